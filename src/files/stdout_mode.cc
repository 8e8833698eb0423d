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

// The buffered standard output. It is flushed at exit too, so that a run
// ended by a fatal error keeps the lines it wrote before.
struct StdoutStream {
  uint8_t buffer[kStdoutBufferSize];
  size_t used = 0;
  platform::Handle handle = platform::kStdout;
  bool failed = false;
  int failure = 0;  // the system's error code of the failed write
  bool interactive = platform::isCharDevice(platform::kStdout);
  uint8_t lastByte = '\n';  // the last byte written, a line feed before any
  bool lineToEnd = false;   // a line feed goes before the next byte written

  ~StdoutStream() { flush(); }

  void flush() {
    if (used == 0 || failed) {
      used = 0;
      return;
    }
    write(buffer, used);
    used = 0;
  }

  void write(const void* bytes, size_t n) {
    if (platform::writeFile(handle, bytes, n) != long(n)) {
      // A closed pipe or a full device: the filter has nobody to write to.
      failed = true;
      failure = platform::lastErrorCode();
      RunState = kRunQuit;
    }
  }

  void put(const void* bytes, size_t n) {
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
  void putBytes(const void* bytes, size_t n) {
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
};

StdoutStream& out() {
  static StdoutStream stream;
  return stream;
}

void writeName(OutputFile& o) {
  out().put(currentPath.data(), currentPath.size());
  out().put("\n", 1);
  o.namePending = 0;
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
// from the window where it holds them, else read back into transferBuffer a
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
    const size_t got = o.readBack(offset, transferBuffer, k);
    if (got == 0) return;
    fn(transferBuffer, got);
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

void putLineNumber(uint64_t number) {
  char text[24];
  char* p = text + sizeof text;
  *--p = '\t';
  *--p = ':';
  do {
    *--p = char('0' + number % 10);
    number /= 10;
  } while (number != 0);
  out().put(p, size_t(text + sizeof text - p));
}

// Writes bytes of the stream. `before` is the stream byte in front of them
// and is kept up to date, so that a range written in several pieces numbers
// each line once. outLineNo is the number of the line the bytes begin in and
// follows every line feed written.
void writeOut(OutputFile& o, const uint8_t* from, const uint8_t* to, int& before) {
  if (from == to) return;
  if (o.namePending) writeName(o);
  if (!settings.outLineNumbers) {
    out().put(from, size_t(to - from));
    before = to[-1];
    return;
  }
  while (from < to) {
    if (before == '\n') putLineNumber(o.outLineNo);
    const void* lf = std::memchr(from, '\n', size_t(to - from));
    const uint8_t* end = lf ? static_cast<const uint8_t*>(lf) + 1 : to;
    out().put(from, size_t(end - from));
    if (lf) ++o.outLineNo;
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
void writeRange(OutputFile& o, uint64_t offset, uint64_t n) {
  int before = settings.outLineNumbers ? byteBefore(o, offset) : 0;
  forEachPiece(o, offset, n, [&](const uint8_t* p, size_t k) { writeOut(o, p, p + k, before); });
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

inline void writeHeld(OutputFile& o, Held& held) {
  if (held.n == 0) return;
  writeRange(o, held.from, held.n);
  held.n = 0;
}

// The text of a match line before its match, held by emitMatch for the
// emitter's next call, which writes it with the match and the rest of the
// line. Nothing touches those bytes of the window in between: the window
// moves only after the emitter has run.
Held carried;
OutputFile* carriedBy = nullptr;

// Writes what emitMatch held, before anything else is written.
void writeCarried() {
  if (!carriedBy) return;
  OutputFile& o = *carriedBy;
  carriedBy = nullptr;
  // outLineNo is the number of the line the held bytes lie in.
  writeHeld(o, carried);
}

// Deals with the next n bytes from `emitted`: writes them (holding them for
// the stretches that follow) or passes over them, keeping outLineNo the
// number of the line at `emitted` once the held bytes are written.
void deal(OutputFile& o, uint64_t n, bool write, Held& held) {
  if (n == 0) return;
  if (write) {
    if (held.n == 0) {
      held.from = o.emitted;
    } else if (held.from + held.n != o.emitted) {
      writeHeld(o, held);
      held.from = o.emitted;
    }
    held.n += n;
  } else {
    writeHeld(o, held);
    if (settings.outLineNumbers) o.outLineNo += countLineFeeds(o, o.emitted, n);
  }
  o.emitted += n;
  if (o.inMatchLine) o.inMatchLine = kMatchLineDealing;
}

// Passes over everything before `offset`, a place in the line that holds
// the write position.
void skipTo(OutputFile& o, uint64_t offset, Held& held) {
  writeHeld(o, held);
  o.emitted = offset;
  o.outLineNo = o.row;
}

void refreshLineStart(OutputFile& o) {
  if (o.lineStart() != kNoPos) o.lineStartOffset = o.offsetOf(o.lineStart());
}

// The bytes from `emitted` up to and including the first line feed among the
// next n, or all n when none is there.
uint64_t throughLineFeed(OutputFile& o, uint64_t n, bool* found) {
  uint64_t taken = 0;
  *found = false;
  forEachPiece(o, o.emitted, n, [&](const uint8_t* p, size_t k) {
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

void emitMatch(OutputFile& o, uint32_t length) {
  const Settings& s = settings;
  writeCarried();
  // With lines to write, the file-name line comes with the first of them;
  // with only names to write, it is all this file gives.
  if (o.namePending && !s.outMatches && !s.outNonMatches) writeName(o);
  refreshLineStart(o);
  const uint64_t lineStartAt = o.lineStartOffset;
  Held held;
  if (s.outOnlyIfFound && s.outNonMatches && !o.matchEmitted) {
    // Nothing was written before the file's first match: the lines before
    // the match line come now, or for strings all the bytes before the match.
    o.emitted = 0;
    o.outLineNo = 1;
    deal(o, s.outWholeLine ? lineStartAt : writeOffset(o), true, held);
  }
  o.matchEmitted = 1;
  o.pendingMatch = uint16_t(std::max<uint32_t>(o.pendingMatch, length));
  const uint64_t matchAt = writeOffset(o);
  if (s.outWholeLine && s.outMatches) {
    // Lines before the match line are not written here; its text before the
    // match is.
    if (o.emitted < lineStartAt) skipTo(o, lineStartAt, held);
    deal(o, matchAt - o.emitted, true, held);
  }
  if (held.n != 0 && held.from >= lineStartAt && o.emitted == matchAt && !s.logEnabled) {
    // Text of the match line alone: it goes out with the match and the rest
    // of the line. (Not while a log is written: a failure to write it ends
    // the run before the emitter runs again.)
    o.outLineNo = o.row;
    carried = held;
    carriedBy = &o;
  } else {
    skipTo(o, matchAt, held);
  }
  // For strings alone, an empty match or deletion leaves nothing pending and
  // the bytes after it are between strings.
  o.inMatchLine = s.outWholeLine || o.pendingMatch > 0 ? kMatchLineStarted : 0;
}

void emitPending(OutputFile& o) {
  const Settings& s = settings;
  if (s.outOnlyIfFound && !o.matchEmitted) return;
  const uint64_t writeAt = writeOffset(o);
  Held held;
  if (carriedBy == &o) {
    held = carried;
    carriedBy = nullptr;
  } else {
    writeCarried();
  }

  if (o.pendingMatch > 0) {
    if (o.emitted + o.pendingMatch > writeAt) {
      const uint64_t arrived = writeAt - o.emitted;
      deal(o, arrived, s.outMatches, held);
      o.pendingMatch = uint16_t(o.pendingMatch - arrived);
    } else {
      deal(o, o.pendingMatch, s.outMatches, held);
      o.pendingMatch = 0;
      if (!s.outWholeLine) o.inMatchLine = 0;  // only the string was wanted
    }
  }

  if (o.inMatchLine && o.pendingMatch == 0) {
    if (o.inMatchLine == kMatchLineDealing && byteBefore(o, o.emitted) == '\n') {
      o.inMatchLine = 0;  // the match (or its replacement) ended the line
    } else if (o.emitted != writeAt) {
      bool found;
      const uint64_t taken = throughLineFeed(o, writeAt - o.emitted, &found);
      deal(o, taken, s.outMatches, held);
      if (found) o.inMatchLine = 0;
    }
  }

  if (!o.inMatchLine) {
    if (s.outWholeLine && !o.atEnd) {
      // Complete lines before the one holding the write position hold no
      // match; that one stays undecided until it ends or a match comes.
      refreshLineStart(o);
      if (o.lineStartOffset > o.emitted) {
        if (s.outNonMatches)
          deal(o, o.lineStartOffset - o.emitted, true, held);
        else
          skipTo(o, o.lineStartOffset, held);
      }
    } else if (s.outNonMatches) {
      // The bytes between strings, or the file's last line (with or without
      // a line feed) once all of it is there.
      deal(o, writeAt - o.emitted, true, held);
    } else {
      skipTo(o, writeAt, held);
    }
  }
  writeHeld(o, held);
}

void emitRange(OutputFile& o, uint64_t n) {
  writeCarried();
  writeRange(o, o.emitted, n);
}

void flushStdout() {
  writeCarried();
  out().flush();
}

void startFileOutput() {
  out().used = 0;
  out().failed = false;
  out().lastByte = '\n';
  out().lineToEnd = false;
}

void passToStdout(const void* bytes, size_t n) { out().put(bytes, n); }

void endFileOutput() {
  writeCarried();
  // The file's last line may lack a line feed; it is ended only when another
  // file writes after it, so the last file's bytes stay exactly as they are.
  // Matched strings alone (/o$) have nothing between them, across files too.
  const bool writesLines = settings.outWholeLine || settings.outNonMatches;
  if (writesLines && out().lastByte != '\n') out().lineToEnd = true;
  if (out().interactive) out().flush();
}

bool stdoutFailed() { return out().failed; }

int stdoutFailure() { return out().failure; }

void setStdoutTarget(platform::Handle handle) {
  carriedBy = nullptr;
  out().used = 0;
  out().failed = false;
  out().failure = 0;
  out().lastByte = '\n';
  out().lineToEnd = false;
  out().handle = handle;
  out().interactive = platform::isCharDevice(handle);
}

}  // namespace kv
