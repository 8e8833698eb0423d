// The output window: appending with line counting, flushing full blocks,
// taking bytes back, and reading back blocks that have left the window.
// Creating, committing and discarding the changed copy is output_commit.cc.
#include "files/output_file.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/globals.h"
#include "core/messages.h"
#include "pattern/pattern_table.h"
#include "platform/file_commit.h"

namespace kv {

namespace {

// Appends shorter than this register every line start they hold; longer ones
// count their lines and register only the last ring's worth.
constexpr size_t kCountedChunk = 4096;

// Blocks of the changed copy handed to the disk at a time (1 MB).
constexpr int kWritebackBlocks = 64;

// True when some part of the run reads the output stream although no
// replacement is ever written: the log, the viewer, standard-output mode, the
// union regions and the look-behind of whole words and expressions.
bool streamIsRead() {
  if (!settings.noPrompt || settings.logEnabled || settings.stdoutMode || replaceStringCount != 0)
    return true;
  if (settings.wholeWords) return true;
  for (const PatternEntry& e : patternTable.entries()) {
    if (e.unionSize > 1) return true;
    if (readsTextBefore(e)) return true;
  }
  return false;
}

// True when the text is read only to write the matches (or their
// replacements) and the lines that hold them: grep mode that writes no other
// lines, where nothing looks at the text before a match (whole words, an
// expression's look-behind or line start), at columns or at union regions.
bool onlyMatchLinesRead() {
  const Settings& s = settings;
  if (!s.stdoutMode || !s.outMatches || s.outNonMatches) return false;
  if (s.trackPosition || s.wholeWords) return false;
  for (const PatternEntry& e : patternTable.entries()) {
    if (e.unionSize > 1 || readsTextBefore(e)) return false;
  }
  return true;
}

// True when some part of the run reads line starts other than that of the
// line at the write position, or the line count without line numbers: the
// viewer, the log, the column of a match, the union regions. Grep mode
// alone reads only the current line's start, and the count only to number
// the lines it writes.
bool lineRingRead() {
  if (!settings.stdoutMode || settings.trackPosition || settings.logEnabled) return true;
  for (const PatternEntry& e : patternTable.entries()) {
    if (e.unionSize > 1) return true;
  }
  return false;
}

// Calls mark(p) for every line feed p in [p, end), in order. Text lines
// are short, and a memchr call per line costs more than comparing the line
// itself; 64 bytes are compared at a time, so that a loop decision is taken
// per 64 bytes and per line feed, not per 16 bytes. The last comparison
// reads up to 63 bytes past `end`, which stay inside the window's slack and
// are masked off.
static_assert(kWindowSlack >= 63, "the line-feed scan reads up to 63 bytes past the data");
template <typename Mark>
inline void forEachLineFeed(const uint8_t* p, const uint8_t* end, Mark mark) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  auto part = [lf](const uint8_t* q) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf))));
  };
  for (; p < end; p += 64) {
    uint64_t bits = part(p) | part(p + 16) << 16 | part(p + 32) << 32 | part(p + 48) << 48;
    if (end - p < 64) bits &= (uint64_t(1) << (end - p)) - 1;
    for (; bits; bits &= bits - 1) mark(p + __builtin_ctzll(bits));
  }
#else
  for (; p < end; ++p)
    if (*p == '\n') mark(p);
#endif
}

// The number of line feeds in [p, end): 16 bytes compared at a time, each
// byte lane counting its line feeds for up to 255 steps before the lanes
// are summed. Nothing outside the range is read.
uint64_t countLineFeedsSse2(const uint8_t* p, const uint8_t* end) {
  uint64_t total = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    __m128i lanes = zero;
    for (long steps = std::min<long>((end - p) / 16, 255); steps > 0; --steps, p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, lf));
    }
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    total += uint64_t(_mm_cvtsi128_si32(sums)) + uint64_t(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; p < end; ++p) total += *p == '\n';
  return total;
}

#if defined(__x86_64__)
// The same with 64 bytes a step: the line feeds of two 32-byte compares
// make one 64-bit mask, whose set bits are counted.
__attribute__((target("avx2,popcnt"))) uint64_t countLineFeedsAvx2(const uint8_t* p,
                                                                   const uint8_t* end) {
  uint64_t total = 0;
  const __m256i lf = _mm256_set1_epi8('\n');
  for (; end - p >= 64; p += 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const uint64_t mask = uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, lf)))) |
                          uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, lf))))
                              << 32;
    total += uint64_t(_mm_popcnt_u64(mask));
  }
  return total + countLineFeedsSse2(p, end);
}
#endif

uint64_t countLineFeeds(const uint8_t* p, const uint8_t* end) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (avx2) return countLineFeedsAvx2(p, end);
#endif
  return countLineFeedsSse2(p, end);
}

}  // namespace

void OutputFile::construct(platform::Handle input) {
  releaseHandles();
  bufStart = kWindowOrigin;
  dataStart = BufferPos(bufStart + kHistorySize);
  validStart = writePos = dataStart;
  textEnd = BufferPos(bufStart + kWindowCapacity);
  // The first line of the file counts as starting after a line end.
  *at(BufferPos(dataStart - 1)) = '\n';
  row = 1;
  streamOffset = 0;
  blocksFlushed = 0;
  std::fill(std::begin(lineRing), std::end(lineRing), kNoPos);
  lineRing[1] = dataStart;
  takeBacks = 0;
  takenBackTo = 0;
  atEnd = 0;
  tempName.clear();
  target = nullptr;
  ownTarget.clear();
  replacementRefused = false;
  copyMode = 0;
  copyRewound = false;
  handle = platform::kNoHandle;
  enabled = streamIsRead() ? 1 : 0;
  dropsPassedLines = onlyMatchLinesRead() ? 1 : 0;
  keepsLineRing = lineRingRead() ? 1 : 0;
  countsRows = keepsLineRing || settings.outLineNumbers ? 1 : 0;

  inputHandle = input;
  inputBase = 0;
  if (input == platform::kStdin) {
    const int64_t at = platform::seekFile(input, 0, platform::SeekFrom::kCurrent);
    if (at > 0) inputBase = uint64_t(at);
  }
  inputRereadable = input != platform::kNoHandle ? -1 : 0;
  streamChanged = false;
  spoolHandle = platform::kNoHandle;
  spoolStart = spoolEnd = 0;
  readableFrom = 0;
  copyFailed = false;
  inputFellShort = false;
}

void OutputFile::releaseHandles() {
  if (spoolHandle != platform::kNoHandle) platform::closeFile(spoolHandle);
  spoolHandle = platform::kNoHandle;
  if (copyOpen()) discard();
  if (keptInput != platform::kNoHandle) platform::closeFile(keptInput);
  keptInput = platform::kNoHandle;
}

void OutputFile::append(const uint8_t* from, const uint8_t* to) {
  if (!enabled || from == to) return;
  size_t n = size_t(to - from);
  streamOffset += n;
  for (;;) {
    size_t k = std::min<size_t>(n, size_t(textEnd - writePos));
    uint8_t* dest = at(writePos);
    if (!keepsLineRing) {
      appendCurrentLine(from, k, dest);
    } else if (k < kCountedChunk) {
      // Register the start of every line that a line feed among the new
      // bytes begins. Only the last 32 survive in the ring, which is all it
      // promises.
      std::memcpy(dest, from, k);
      uint64_t line = row;
      forEachLineFeed(dest, dest + k, [&](const uint8_t* lf) {
        ++line;
        lineRing[line % kLineRingSize] = positionAt(lf + 1);
      });
      row = line;
    } else {
      // A long stretch: count its lines, and register only the starts of
      // the last 32, the ones that survive in the ring.
      const uint64_t count = countLineFeeds(from, from + k);
      uint64_t line = row + count;
      row = line;
      const uint8_t* lf = from + k;
      for (uint64_t i = std::min<uint64_t>(count, kLineRingSize); i > 0; --i, --line) {
        lf = static_cast<const uint8_t*>(memrchr(from, '\n', size_t(lf - from)));
        lineRing[line % kLineRingSize] = positionAt(dest + (lf - from) + 1);
      }
      std::memcpy(dest, from, k);
    }
    writePos = BufferPos(writePos + k);
    if (settings.stdoutMode && follower) follower->streamGrew();
    if (k == n) return;
    n -= k;
    from += k;
    flushBlock();
  }
}

void OutputFile::appendCurrentLine(const uint8_t* from, size_t k, uint8_t* dest) {
  // Only the start of the line at the write position is read: it begins
  // after the last line feed of the new bytes, or where it began before.
  const void* lastFeed = memrchr(from, '\n', k);
  if (countsRows) row += countLineFeeds(from, from + k);
  const size_t tail = lastFeed ? size_t(static_cast<const uint8_t*>(lastFeed) - from) : 0;
  if (lastFeed) lineRing[row % kLineRingSize] = positionAt(dest + tail + 1);
  if (!dropsPassedLines) {
    std::memcpy(dest, from, k);
    return;
  }
  // The emitter reads nothing of the complete lines it passes over: only
  // the bytes it asks for (a pending match with the rest of the line it lies
  // in), and the line at the write position with the line feed before it
  // (the byte before a line start tells that it is one) are kept.
  const size_t head = follower ? follower->keptHead(offsetOf(writePos), from, k) : 0;
  if (head >= tail) {
    std::memcpy(dest, from, k);
  } else {
    std::memcpy(dest, from, head);
    std::memcpy(dest + tail, from + tail, k - tail);
  }
}

bool OutputFile::canRereadInput() {
  if (inputRereadable < 0) inputRereadable = platform::canReadAt(inputHandle) ? 1 : 0;
  return inputRereadable == 1;
}

void OutputFile::flushBlock() {
  // The standard-output emitter needs the offset of a line start that is
  // about to leave the window.
  if (follower && lineStart() != kNoPos) follower->lineStartLeaves(offsetOf(lineStart()));
  const BufferPos keep = BufferPos(textEnd - kHistorySize);
  // What of the block's last bytes goes on to the history area: all of
  // them, except where grep mode reads nothing before the follower's first
  // byte again (the window moves only after the emitter has run).
  BufferPos keepFrom = keep;
  if (dropsPassedLines && follower) {
    const uint64_t needed = follower->rereadFrom();
    if (needed > offsetOf(keep)) keepFrom = BufferPos(keep + (needed - offsetOf(keep)));
  }
  ++blocksFlushed;
  if (copyOpen()) {
    if (platform::writeFile(handle, at(dataStart), kWindowBlock) != kWindowBlock) diskFull();
    // Let the disk take the copy while the rest of the file is scanned, so
    // that flushing it before the commit does not wait for all of it at once.
    if (blocksFlushed % kWritebackBlocks == 0)
      platform::startWriteback(handle, (blocksFlushed - kWritebackBlocks) * kWindowBlock,
                               uint64_t(kWritebackBlocks) * kWindowBlock);
  } else if (streamChanged || !canRereadInput()) {
    spoolBlock();
  }
  writePos = dataStart;
  validStart = bufStart;
  std::memcpy(at(BufferPos(bufStart + (keepFrom - keep))), at(keepFrom),
              size_t(textEnd - keepFrom));
  // A position strictly after `keep` is still held, 16,384 lower; anything at
  // or before it has left the window.
  auto moved = [keep](BufferPos p) { return p > keep ? BufferPos(p - kWindowBlock) : kNoPos; };
  for (BufferPos& p : lineRing) p = moved(p);
  for (EntryState& e : entryStates) {
    if (e.matchOutPos >= bufStart)
      e.matchOutPos =
          e.matchOutPos > keep ? BufferPos(e.matchOutPos - kWindowBlock) : BufferPos(bufStart - 1);
  }
}

void OutputFile::spoolBlock() {
  const uint64_t blockEnd = blocksFlushed * kWindowBlock;  // the data area's block ends here
  const uint64_t blockAt = blockEnd - kWindowBlock;
  // What the window goes on holding after this flush, and what it holds now
  // in front of the block (the history area, none before the first block).
  const uint64_t keptFrom = blockEnd - kHistorySize;
  const uint64_t heldFrom = blockAt >= kHistorySize ? blockAt - kHistorySize : blockAt;
  // The earliest byte that may be read again: what the emitter asks for in
  // standard-output mode; the viewer may scroll back to the start.
  const uint64_t need = settings.stdoutMode && follower ? follower->rereadFrom() : 0;
  if (need >= keptFrom) {
    // The window keeps all of it; nothing flushed so far is read again.
    readableFrom = blockEnd;
    return;
  }
  if (need >= heldFrom) {
    // The window still holds everything from `need` on: the spool starts
    // again there, so it never holds more than one line and a block.
    writeSpool(0, need, blockEnd);
    spoolStart = readableFrom = need;
  } else if (spoolHandle != platform::kNoHandle && spoolEnd == blockAt) {
    // A line longer than the window: the spool goes on.
    writeSpool(blockAt - spoolStart, blockAt, blockEnd);
  } else {
    // The first block kept for a stream that the input gave until now: the
    // bytes before it come from the input.
    writeSpool(0, blockAt, blockEnd);
    spoolStart = blockAt;
  }
  spoolEnd = blockEnd;
}

void OutputFile::writeSpool(uint64_t spoolOffset, uint64_t from, uint64_t blockEnd) {
  if (spoolHandle == platform::kNoHandle) {
    spoolHandle = platform::createSpool();
    if (spoolHandle == platform::kNoHandle) diskFull();
  }
  if (platform::seekFile(spoolHandle, int64_t(spoolOffset), platform::SeekFrom::kStart) < 0)
    diskFull();
  // The bytes before the data area lie in the history area right in front
  // of it.
  const uint8_t* first = at(dataStart) - int64_t(blockEnd - kWindowBlock - from);
  const size_t n = size_t(blockEnd - from);
  if (platform::writeFile(spoolHandle, first, n) != long(n)) diskFull();
}

void OutputFile::markStreamChanged() { streamChanged = true; }

void OutputFile::prepareReplacement() {
  if (copyOpen()) return;
  if (settings.stdoutMode)
    markStreamChanged();
  else
    startChangedCopy();
}

size_t OutputFile::readFlushed(uint64_t offset, uint8_t* dest, size_t count) {
  const uint64_t flushedEnd = blocksFlushed * kWindowBlock;
  if (offset >= flushedEnd || offset < readableFrom) return 0;
  count = size_t(std::min<uint64_t>(count, flushedEnd - offset));
  const bool spooled = spoolHandle != platform::kNoHandle;
  long got;
  if (copyOpen()) {
    got = platform::readAt(handle, offset, dest, count);
  } else if (spooled && offset >= spoolStart) {
    if (offset >= spoolEnd) return 0;
    count = size_t(std::min<uint64_t>(count, spoolEnd - offset));
    got = platform::readAt(spoolHandle, offset - spoolStart, dest, count);
  } else if (canRereadInput()) {
    if (spooled) count = size_t(std::min<uint64_t>(count, spoolStart - offset));
    got = platform::readAt(inputHandle, inputBase + offset, dest, count);
  } else {
    got = 0;
  }
  return got < 0 ? 0 : size_t(got);
}

size_t OutputFile::readBack(uint64_t offset, uint8_t* dest, size_t count) {
  const uint64_t flushedEnd = blocksFlushed * kWindowBlock;
  size_t done = 0;
  while (done < count) {
    const uint64_t at_ = offset + done;
    if (at_ >= streamOffset) break;
    if (at_ >= flushedEnd) {
      size_t n = size_t(std::min<uint64_t>(count - done, streamOffset - at_));
      std::memcpy(dest + done, at(BufferPos(dataStart + (at_ - flushedEnd))), n);
      done += n;
      break;
    }
    size_t got = readFlushed(at_, dest + done, count - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

void OutputFile::unwrite(uint32_t n) {
  streamOffset -= n;
  while (n--) {
    writePos = BufferPos(writePos - 1);
    if (*at(writePos) != '\n') continue;
    // The line that this line feed ended is gone. Keep 32 line starts known:
    // the line before the oldest one held begins after the nearest line feed
    // below that oldest start.
    lineRing[row % kLineRingSize] = kNoPos;
    // Before the first block left, the line feed in front of the data area
    // counts: it ends the (empty) line before line 1.
    const int lowest = blocksFlushed == 0 ? validStart - 1 : validStart;
    const BufferPos oldest = lineRing[(row + 1) % kLineRingSize];
    if (oldest != kNoPos) {
      for (int q = oldest - 2; q >= lowest; --q) {
        if (*at(BufferPos(q)) == '\n') {
          lineRing[row % kLineRingSize] = BufferPos(q + 1);
          break;
        }
      }
    }
    --row;
  }
  ++takeBacks;
  takenBackTo = streamOffset;
  if (writePos < dataStart) rewindBlock();
}

void OutputFile::rewindBlock() {
  // The removal reached into the block last written. That block comes back
  // into the data area and its place in the copy is written again, so that
  // the copy on disk keeps holding whole blocks and offsetOf stays true.
  const BufferPos oldWritePos = writePos;
  const uint64_t block = blocksFlushed - 1;
  const BufferPos tail = BufferPos(textEnd - kHistorySize);
  std::memmove(at(tail), at(bufStart), kHistorySize);
  const size_t head = kWindowBlock - kHistorySize;
  bool ok = readFlushed(block * kWindowBlock, at(dataStart), head) == head;
  if (block > 0) {
    ok = ok && readFlushed(block * kWindowBlock - kHistorySize, at(bufStart), kHistorySize) ==
                   size_t(kHistorySize);
    validStart = bufStart;
  } else {
    validStart = dataStart;
    *at(BufferPos(dataStart - 1)) = '\n';
  }
  blocksFlushed = block;
  writePos = BufferPos(oldWritePos + kWindowBlock);
  if (copyOpen()) {
    copyRewound = true;
    ok = ok &&
         platform::seekFile(handle, int64_t(block * kWindowBlock), platform::SeekFrom::kStart) >= 0;
  } else if (spoolHandle != platform::kNoHandle) {
    if (block * kWindowBlock >= spoolStart) {
      spoolEnd = std::min<uint64_t>(spoolEnd, block * kWindowBlock);
    } else {
      platform::closeFile(spoolHandle);
      spoolHandle = platform::kNoHandle;
    }
  }
  if (!ok && !copyFailed) {
    sayOnStandardOutput(kMsgRecreateError);
    copyFailed = true;
  }

  // Positions held in the history area moved up by one block; positions
  // beyond the old write position named removed bytes.
  auto moved = [&](BufferPos p) {
    if (p < bufStart) return p;
    return p <= oldWritePos ? BufferPos(p + kWindowBlock) : writePos;
  };
  for (EntryState& e : entryStates) e.matchOutPos = moved(e.matchOutPos);

  // Line starts: find the last 32 again in what the window now holds.
  std::fill(std::begin(lineRing), std::end(lineRing), kNoPos);
  const BufferPos lowest = blocksFlushed == 0 ? BufferPos(validStart - 1) : validStart;
  uint64_t line = row;
  for (BufferPos q = writePos; q > lowest && row - line < kLineRingSize;) {
    q = BufferPos(q - 1);
    if (*at(q) == '\n') {
      lineRing[line % kLineRingSize] = BufferPos(q + 1);
      if (line == 0) break;
      --line;
    }
  }
}

}  // namespace kv
