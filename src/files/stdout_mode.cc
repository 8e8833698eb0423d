#include "files/stdout_mode.h"

#include <algorithm>
#include <cstring>

#include "core/globals.h"

namespace kv {

namespace {

// inMatchLine values: the emitter is inside a line that holds a match. Right
// after a match nothing of it has been dealt with yet: a line feed before
// `emitted` then ends the line before the match, not the match line (a match
// of length 0 or a deletion at a line start).
constexpr uint8_t kMatchLineDealing = 1;
constexpr uint8_t kMatchLineStarted = 2;

void writeName(StdoutEmitter& e) {
  const std::string& path = e.output->file->path;
  e.stream->put(path.data(), path.size());
  e.stream->put("\n", 1);
  e.namePending = 0;
}

// The stream offset of the oldest byte the window holds.
uint64_t windowLow(const OutputFile& o) { return o.offsetOf(o.validStart); }

// The stream offset of the write position. (streamOffset runs ahead of it
// while append is still copying a chunk.)
uint64_t writeOffset(const OutputFile& o) { return o.offsetOf(o.writePos); }

// The window byte of a stream offset at or after windowLow.
const uint8_t* windowByte(const OutputFile& o, uint64_t offset) {
  const int64_t fromData = int64_t(offset) - int64_t(o.blocksFlushed * kWindowBlock);
  return o.at(BufferPos(int64_t(o.dataStart) + fromData));
}

// Calls fn(bytes, count) for the stream bytes [offset, offset + n) in order:
// from the window where it holds them, else read back into the writer's transferBuffer a
// piece at a time. Stops early only when a read-back fails.
template <class Fn>
void forEachPiece(OutputFile& o, uint64_t offset, uint64_t n, Fn fn) {
  const uint64_t low = windowLow(o);
  while (n > 0) {
    if (offset >= low) {
      fn(windowByte(o, offset), size_t(n));
      return;
    }
    const size_t k = size_t(std::min<uint64_t>({n, low - offset, uint64_t(kTransferBufferSize)}));
    const size_t got = o.readBack(offset, o.transferBuffer, k);
    if (got == 0) return;
    fn(o.transferBuffer, got);
    offset += got;
    n -= got;
  }
}

// The stream byte before `offset`; the start of the file counts as following
// a line feed. -1 when it cannot be read.
int byteBefore(OutputFile& o, uint64_t offset) {
  if (offset == 0) return '\n';
  if (offset - 1 >= windowLow(o)) return *windowByte(o, offset - 1);
  uint8_t byte;
  return o.readBack(offset - 1, &byte, 1) == 1 ? byte : -1;
}

void putLineNumber(StdoutStream& out, uint64_t number) {
  char text[24];
  char* p = text + sizeof text;
  *--p = '\t';
  *--p = ':';
  do {
    *--p = char('0' + number % 10);
    number /= 10;
  } while (number != 0);
  out.put(p, size_t(text + sizeof text - p));
}

// Writes bytes of the stream. `before` is the stream byte in front of them
// and is kept up to date, so that a range written in several pieces numbers
// each line once. outLineNo is the number of the line the bytes begin in and
// follows every line feed written.
void writeOut(StdoutEmitter& e, const uint8_t* from, const uint8_t* to, int& before) {
  if (from == to) return;
  if (e.namePending) writeName(e);
  if (!settings.outLineNumbers) {
    e.stream->put(from, size_t(to - from));
    before = to[-1];
    return;
  }
  while (from < to) {
    if (before == '\n') putLineNumber(*e.stream, e.outLineNo);
    const void* lf = std::memchr(from, '\n', size_t(to - from));
    const uint8_t* end = lf ? static_cast<const uint8_t*>(lf) + 1 : to;
    e.stream->put(from, size_t(end - from));
    if (lf) ++e.outLineNo;
    before = end[-1];
    from = end;
  }
}

uint64_t countLineFeeds(OutputFile& o, uint64_t offset, uint64_t n) {
  uint64_t count = 0;
  forEachPiece(o, offset, n, [&count](const uint8_t* p, size_t k) {
    count += uint64_t(std::count(p, p + k, uint8_t('\n')));
  });
  return count;
}

// Writes the n stream bytes from `offset` on, with the file-name line and
// line numbers; outLineNo is the number of the line at `offset`.
void writeRange(StdoutEmitter& e, uint64_t offset, uint64_t n) {
  OutputFile& o = *e.output;
  int before = settings.outLineNumbers ? byteBefore(o, offset) : 0;
  forEachPiece(o, offset, n, [&](const uint8_t* p, size_t k) { writeOut(e, p, p + k, before); });
}

// Stream bytes before `emitted` that one call of the emitter has dealt with
// to write them but not written yet: the stretches dealt with one after the
// other (a match, the rest of its line) are written as one. While some are
// held, outLineNo stays the number of the line at their start; they are
// written before anything passes over bytes or moves `emitted` otherwise,
// and when the call ends.
struct Held {
  uint64_t from = 0;
  uint64_t n = 0;
};

inline void writeHeld(StdoutEmitter& e, Held& held) {
  if (held.n == 0) return;
  writeRange(e, held.from, held.n);
  held.n = 0;
}

// Writes what emitMatch held for the stream, before anything else is
// written to it.
void writeCarried(StdoutStream& out) {
  if (!out.carriedBy) return;
  StdoutEmitter& e = *out.carriedBy;
  out.carriedBy = nullptr;
  // outLineNo is the number of the line the held bytes lie in.
  Held held{e.carriedFrom, e.carriedBytes};
  e.carriedBytes = 0;
  writeHeld(e, held);
}

// Deals with the next n bytes from `emitted`: writes them (holding them for
// the stretches that follow) or passes over them, keeping outLineNo the
// number of the line at `emitted` once the held bytes are written.
void deal(StdoutEmitter& e, uint64_t n, bool write, Held& held) {
  if (n == 0) return;
  if (write) {
    if (held.n == 0) {
      held.from = e.emitted;
    } else if (held.from + held.n != e.emitted) {
      writeHeld(e, held);
      held.from = e.emitted;
    }
    held.n += n;
  } else {
    writeHeld(e, held);
    if (settings.outLineNumbers) e.outLineNo += countLineFeeds(*e.output, e.emitted, n);
  }
  e.emitted += n;
  if (e.inMatchLine) e.inMatchLine = kMatchLineDealing;
}

// Passes over everything before `offset`, a place in the line that holds
// the write position.
void skipTo(StdoutEmitter& e, uint64_t offset, Held& held) {
  writeHeld(e, held);
  e.emitted = offset;
  e.outLineNo = e.output->row;
}

void refreshLineStart(StdoutEmitter& e) {
  const OutputFile& o = *e.output;
  if (o.lineStart() != kNoPos) e.lineStartOffset = o.offsetOf(o.lineStart());
}

// The bytes from `emitted` up to and including the first line feed among the
// next n, or all n when none is there.
uint64_t throughLineFeed(StdoutEmitter& e, uint64_t n, bool* found) {
  uint64_t taken = 0;
  *found = false;
  forEachPiece(*e.output, e.emitted, n, [&](const uint8_t* p, size_t k) {
    if (*found) return;
    const void* lf = std::memchr(p, '\n', k);
    if (lf) {
      taken += uint64_t(static_cast<const uint8_t*>(lf) - p) + 1;
      *found = true;
    } else {
      taken += k;
    }
  });
  return *found ? taken : n;
}

}  // namespace

void StdoutStream::flush() {
  if (used == 0 || failed) {
    used = 0;
    return;
  }
  write(buffer, used);
  used = 0;
}

void StdoutStream::write(const void* bytes, size_t n) {
  if (platform::writeFile(handle, bytes, n) != long(n)) {
    // A closed pipe or a full device: the filter has nobody to write to.
    failed = true;
    failure = platform::lastErrorCode();
    RunState = kRunQuit;
  }
}

void StdoutStream::put(const void* bytes, size_t n) {
  if (failed || n == 0) return;
  if (lineToEnd) {
    // The previous file's output ended inside a line (its last line has
    // no line feed): this file's output starts on a line of its own.
    lineToEnd = false;
    putBytes("\n", 1);
  }
  putBytes(bytes, n);
  lastByte = static_cast<const uint8_t*>(bytes)[n - 1];
}

// The buffer is written whenever it is full, so what has reached standard
// output depends only on how many bytes were put, never on the pieces they
// came in: a message on standard error then lands at the same place
// however the output was put together.
void StdoutStream::putBytes(const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  constexpr size_t kSize = kStdoutBufferSize;
  if (used > 0) {
    const size_t k = n < kSize - used ? n : kSize - used;
    std::memcpy(buffer + used, p, k);
    used += k;
    p += k;
    n -= k;
    if (used < kSize) return;
    flush();
    if (failed) return;
  }
  if (n >= kSize) {
    const size_t whole = n - n % kSize;
    write(p, whole);
    p += whole;
    n -= whole;
  }
  std::memcpy(buffer, p, n);
  used = n;
}

void StdoutEmitter::start(OutputFile& followed, StdoutStream& into) {
  output = &followed;
  stream = &into;
  emitted = 0;
  pendingMatch = 0;
  inMatchLine = 0;
  outLineNo = 1;
  lineStartOffset = 0;
  namePending = settings.outFileNames;
  matchEmitted = 0;
  carriedFrom = 0;
  carriedBytes = 0;
}

void StdoutEmitter::streamGrew() { emitPending(*this); }

void StdoutEmitter::lineStartLeaves(uint64_t offset) { lineStartOffset = offset; }

uint64_t StdoutEmitter::rereadFrom() const {
  // Nothing before the byte in front of `emitted` is read again, except,
  // with /o! and nothing written yet, everything from the start of the file.
  const bool mayRestart = settings.outOnlyIfFound && !matchEmitted;
  return !mayRestart && emitted > 0 ? emitted - 1 : 0;
}

size_t StdoutEmitter::keptHead(uint64_t at, const uint8_t* bytes, size_t count) const {
  // Of the bytes at the write position only a pending match and the rest of
  // the line it lies in are read.
  if (inMatchLine == 0 && pendingMatch == 0) return 0;
  if (emitted != at || pendingMatch >= count) return count;
  const void* lineEnd = std::memchr(bytes + pendingMatch, '\n', count - pendingMatch);
  return lineEnd ? size_t(static_cast<const uint8_t*>(lineEnd) - bytes) + 1 : count;
}

void emitMatch(StdoutEmitter& e, uint32_t length) {
  const Settings& s = settings;
  const OutputFile& o = *e.output;
  writeCarried(*e.stream);
  // With lines to write, the file-name line comes with the first of them;
  // with only names to write, it is all this file gives.
  if (e.namePending && !s.outMatches && !s.outNonMatches) writeName(e);
  refreshLineStart(e);
  const uint64_t lineStartAt = e.lineStartOffset;
  Held held;
  if (s.outOnlyIfFound && s.outNonMatches && !e.matchEmitted) {
    // Nothing was written before the file's first match: the lines before
    // the match line come now, or for strings all the bytes before the match.
    e.emitted = 0;
    e.outLineNo = 1;
    deal(e, s.outWholeLine ? lineStartAt : writeOffset(o), true, held);
  }
  e.matchEmitted = 1;
  e.pendingMatch = uint16_t(std::max<uint32_t>(e.pendingMatch, length));
  const uint64_t matchAt = writeOffset(o);
  if (s.outWholeLine && s.outMatches) {
    // Lines before the match line are not written here; its text before the
    // match is.
    if (e.emitted < lineStartAt) skipTo(e, lineStartAt, held);
    deal(e, matchAt - e.emitted, true, held);
  }
  if (held.n != 0 && held.from >= lineStartAt && e.emitted == matchAt && !s.logEnabled) {
    // Text of the match line alone: it goes out with the match and the rest
    // of the line. (Not while a log is written: a failure to write it ends
    // the run before the emitter runs again.)
    e.outLineNo = o.row;
    e.carriedFrom = held.from;
    e.carriedBytes = held.n;
    e.stream->carriedBy = &e;
  } else {
    skipTo(e, matchAt, held);
  }
  // For strings alone, an empty match or deletion leaves nothing pending and
  // the bytes after it are between strings.
  e.inMatchLine = s.outWholeLine || e.pendingMatch > 0 ? kMatchLineStarted : 0;
}

void emitPending(StdoutEmitter& e) {
  const Settings& s = settings;
  OutputFile& o = *e.output;
  if (s.outOnlyIfFound && !e.matchEmitted) return;
  const uint64_t writeAt = writeOffset(o);
  Held held;
  if (e.stream->carriedBy == &e) {
    held = Held{e.carriedFrom, e.carriedBytes};
    e.carriedBytes = 0;
    e.stream->carriedBy = nullptr;
  } else {
    writeCarried(*e.stream);
  }

  if (e.pendingMatch > 0) {
    if (e.emitted + e.pendingMatch > writeAt) {
      const uint64_t arrived = writeAt - e.emitted;
      deal(e, arrived, s.outMatches, held);
      e.pendingMatch = uint16_t(e.pendingMatch - arrived);
    } else {
      deal(e, e.pendingMatch, s.outMatches, held);
      e.pendingMatch = 0;
      if (!s.outWholeLine) e.inMatchLine = 0;  // only the string was wanted
    }
  }

  if (e.inMatchLine && e.pendingMatch == 0) {
    if (e.inMatchLine == kMatchLineDealing && byteBefore(o, e.emitted) == '\n') {
      e.inMatchLine = 0;  // the match (or its replacement) ended the line
    } else if (e.emitted != writeAt) {
      bool found;
      const uint64_t taken = throughLineFeed(e, writeAt - e.emitted, &found);
      deal(e, taken, s.outMatches, held);
      if (found) e.inMatchLine = 0;
    }
  }

  if (!e.inMatchLine) {
    if (s.outWholeLine && !o.atEnd) {
      // Complete lines before the one holding the write position hold no
      // match; that one stays undecided until it ends or a match comes.
      refreshLineStart(e);
      if (e.lineStartOffset > e.emitted) {
        if (s.outNonMatches)
          deal(e, e.lineStartOffset - e.emitted, true, held);
        else
          skipTo(e, e.lineStartOffset, held);
      }
    } else if (s.outNonMatches) {
      // The bytes between strings, or the file's last line (with or without
      // a line feed) once all of it is there.
      deal(e, writeAt - e.emitted, true, held);
    } else {
      skipTo(e, writeAt, held);
    }
  }
  writeHeld(e, held);
}

void flushStdout(StdoutStream& out) {
  writeCarried(out);
  out.flush();
}

void startFileOutput(StdoutStream& out) {
  out.used = 0;
  out.failed = false;
  out.lastByte = '\n';
  out.lineToEnd = false;
}

void passToStdout(StdoutStream& out, const void* bytes, size_t n) { out.put(bytes, n); }

void endFileOutput(StdoutStream& out) {
  writeCarried(out);
  // The file's last line may lack a line feed; it is ended only when another
  // file writes after it, so the last file's bytes stay exactly as they are.
  // Matched strings alone (/o$) have nothing between them, across files too.
  const bool writesLines = settings.outWholeLine || settings.outNonMatches;
  if (writesLines && out.lastByte != '\n') out.lineToEnd = true;
  if (out.interactive) out.flush();
}

bool stdoutFailed(const StdoutStream& out) { return out.failed; }

int stdoutFailure(const StdoutStream& out) { return out.failure; }

void setStdoutTarget(StdoutStream& out, platform::Handle handle) {
  out.carriedBy = nullptr;
  out.used = 0;
  out.failed = false;
  out.failure = 0;
  out.lastByte = '\n';
  out.lineToEnd = false;
  out.handle = handle;
  out.interactive = platform::isCharDevice(handle);
}

}  // namespace kv
