#include "files/input_reader.h"

#include <algorithm>

#include "core/fatal.h"
#include "files/output_file.h"
#include "platform/breaks.h"
#include "platform/file_commit.h"

namespace kv {

namespace {

InputWaitHook waitHook = nullptr;
void* waitHookData = nullptr;

// The input whose thread reads ahead now (one file at a time is read): a
// fatal error stops the thread before the process ends.
InputReader* readerAhead = nullptr;

void stopAheadForExit() {
  if (readerAhead) stopReadingAhead(*readerAhead);
}

// Waits, running the hook, until the pipe has bytes (or its end). False when
// a break came first: the read would wait on, since the signal that should
// have ended it has already been taken.
bool waitForInput(const InputReader& reader) {
  // A file of known size is a regular file, whose reads never wait.
  if (!waitHook || reader.knownSize >= 0 || isSeekable(reader)) return true;
  while (!platform::waitReadable(reader.handle, 0)) {
    if (platform::breakFlag()) return false;
    waitHook(waitHookData);
    platform::waitReadable(reader.handle, kInputWaitSliceMs);
  }
  return true;
}

}  // namespace

void setInputWaitHook(InputWaitHook hook, void* data) {
  waitHook = hook;
  waitHookData = data;
}

void clearInputWaitHook(void* data) {
  if (waitHookData == data) setInputWaitHook(nullptr, nullptr);
}

InputReader::~InputReader() {
  stopReadingAhead(*this);
  platform::deleteFileAhead(ahead);
  if (spool != platform::kNoHandle) platform::closeFile(spool);
}

void openInput(InputReader& reader, platform::Handle handle, int64_t knownSize) {
  stopReadingAhead(reader);
  if (reader.spool != platform::kNoHandle) platform::closeFile(reader.spool);
  reader.spool = platform::kNoHandle;
  reader.handle = handle;
  reader.seekState = handle == platform::kNoHandle ? 0 : -1;
  reader.knownSize = knownSize;
  reader.consumed = 0;
  reader.spoolStart = reader.spoolEnd = 0;
  reader.ended = false;
}

long readInput(InputReader& reader, void* dest, size_t count) {
  long got;
  if (reader.consumed < reader.spoolEnd) {
    const size_t n = size_t(std::min<uint64_t>(count, reader.spoolEnd - reader.consumed));
    got = platform::readAt(reader.spool, reader.consumed - reader.spoolStart, dest, n);
  } else if (reader.ended) {
    got = 0;
  } else {
    got = waitForInput(reader) ? platform::readFile(reader.handle, dest, count) : -1;
    // Short of what was asked, exactly at the size the file had when it was
    // opened: its end. Another read could only find bytes written after
    // this one, as it would find them a moment later.
    if (got > 0 && size_t(got) < count && reader.knownSize >= 0 &&
        reader.consumed + uint64_t(got) == uint64_t(reader.knownSize))
      reader.ended = true;
  }
  if (got > 0) reader.consumed += uint64_t(got);
  return got;
}

bool isSeekable(const InputReader& reader) {
  if (reader.seekState < 0) reader.seekState = platform::canReadAt(reader.handle) ? 1 : 0;
  return reader.seekState == 1;
}

long readAhead(InputReader& reader, uint64_t base, uint64_t offset, void* dest, size_t count) {
  if (isSeekable(reader)) return platform::readAt(reader.handle, base + offset, dest, count);
  if (offset < reader.consumed) return 0;
  if (reader.spoolEnd <= reader.consumed) {
    // Nothing read ahead is waiting for the search: the spool starts again.
    reader.spoolStart = reader.spoolEnd = reader.consumed;
  }
  const uint64_t wanted = offset + count;
  while (reader.spoolEnd < wanted && !reader.ended) {
    // The spool must exist before a byte is taken from the pipe: a byte
    // taken and not kept would be missing from the search.
    if (reader.spool == platform::kNoHandle) {
      reader.spool = platform::createSpool();
      if (reader.spool == platform::kNoHandle) break;
    }
    const long n = platform::readFile(reader.handle, dest,
                                      size_t(std::min<uint64_t>(count, wanted - reader.spoolEnd)));
    if (n <= 0) {
      // The end of the input, or an error (a break) that the search meets
      // again when it reads on.
      if (n == 0) reader.ended = true;
      break;
    }
    if (platform::seekFile(reader.spool, int64_t(reader.spoolEnd - reader.spoolStart),
                           platform::SeekFrom::kStart) < 0 ||
        platform::writeFile(reader.spool, dest, size_t(n)) != n) {
      fatal(kMsgDiskFull);
    }
    reader.spoolEnd += uint64_t(n);
  }
  if (offset >= reader.spoolEnd) return 0;
  const size_t n = size_t(std::min<uint64_t>(count, reader.spoolEnd - offset));
  return platform::readAt(reader.spool, offset - reader.spoolStart, dest, n);
}

bool startReadingAhead(InputReader& reader, size_t bufferBytes, size_t blockOffset,
                       size_t blockBytes) {
  if (!reader.aheadAllowed || reader.readingAhead || reader.ended || reader.knownSize < 0 ||
      reader.consumed < reader.spoolEnd || reader.handle == platform::kNoHandle)
    return false;
  if (uint64_t(reader.knownSize) < reader.consumed + kLeastBytesAhead) return false;
  if (!reader.ahead) {
    reader.ahead = platform::newFileAhead(bufferBytes, blockOffset, blockBytes);
    if (!reader.ahead) return false;
  }
  if (!platform::startAhead(*reader.ahead, reader.handle, reader.consumed, reader.knownSize))
    return false;
  reader.readingAhead = true;
  readerAhead = &reader;
  addFatalCleanup(stopAheadForExit);
  return true;
}

uint8_t* takeAheadBlock(InputReader& reader, long* size, bool* failed) {
  if (!reader.readingAhead) return nullptr;
  const platform::AheadBlock block = platform::takeBlock(*reader.ahead);
  if (!block.slot) return nullptr;
  *size = block.size;
  *failed = block.failed;
  reader.consumed += uint64_t(block.size);
  return block.slot;
}

void handBackBlocks(InputReader& reader) {
  if (reader.readingAhead) platform::handBack(*reader.ahead);
}

void stopReadingAhead(InputReader& reader) {
  if (!reader.readingAhead) return;
  platform::stopAhead(*reader.ahead);
  reader.readingAhead = false;
  if (readerAhead == &reader) readerAhead = nullptr;
}

}  // namespace kv
