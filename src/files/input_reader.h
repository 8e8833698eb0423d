// The input of one file as the search reads it: in order, a block at a time,
// and, for the viewer, ahead of the search: while a match is on the screen
// the user may scroll on through the text after the search buffer. A file
// that positioned reads reach is read there without moving its position. A
// pipe cannot be read at an offset, and what is read from it is gone from
// it: the bytes the viewer reads ahead are kept in a spool (an unlinked
// temporary file) until the search reads them in their turn. Memory stays
// fixed however far the viewer reads; the spool holds only the bytes read
// ahead and not yet searched, and starts again once they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_ahead.h"
#include "platform/files.h"

namespace kv {

// The size of a regular file as its handle described it when it was opened,
// where the opener knows it; or none.
constexpr int64_t kSizeUnknown = -1;

struct InputReader {
  platform::Handle handle = platform::kNoHandle;
  // Whether positioned reads reach it (a regular file): asked of the host
  // only when the viewer or a wait first needs to know (-1 until then).
  mutable int8_t seekState = -1;
  uint64_t consumed = 0;  // bytes the search has read
  int64_t knownSize = kSizeUnknown;
  // The spool holds the input's bytes [spoolStart, spoolEnd) from its first
  // byte on; once the search has read them all, it starts again.
  platform::Handle spool = platform::kNoHandle;
  uint64_t spoolStart = 0;
  uint64_t spoolEnd = 0;
  // The pipe has given its last byte (or failed), or the file has been
  // read to its end.
  bool ended = false;
  // The thread that reads a big file's blocks ahead of the search (made on
  // first need, kept for the next files), and whether it reads this file.
  platform::FileAhead* ahead = nullptr;
  bool readingAhead = false;
  // A thread may be started for this input: false while other files are
  // searched at the same time (set after openInput, which leaves it alone).
  bool aheadAllowed = true;

  InputReader() = default;
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;
  ~InputReader();
};

// Runs while the search's read waits for input that has nothing yet (a pipe
// from a slow program): before the wait and again after every signal or
// kInputWaitSliceMs of it. The screen sets it to follow a resized terminal
// and show what is drawn; `data` is handed to it. nullptr: none.
using InputWaitHook = void (*)(void* data);
constexpr int kInputWaitSliceMs = 200;
void setInputWaitHook(InputWaitHook hook, void* data);
// Removes the hook when it was set with `data`.
void clearInputWaitHook(void* data);

// Starts reading `handle` (a new file), forgetting the previous one's spool.
// `knownSize` is the size of the regular file behind it when it was opened,
// if the opener knows it: a read that stops short exactly there has reached
// the end, and no read after it is made. (A file that grows while it is read
// makes a read stop short elsewhere, or no read stop short there, and is
// read until a read gives nothing.)
void openInput(InputReader& reader, platform::Handle handle, int64_t knownSize = kSizeUnknown);

// Whether positioned reads reach the input (a regular file).
bool isSeekable(const InputReader& reader);

// The search's read: the next bytes in order, from the spool while it holds
// bytes read ahead, then from the input (running the wait hook while a pipe
// has nothing). As platform::readFile: the number read, 0 at the end, -1 on
// an error or when a break ended the wait.
long readInput(InputReader& reader, void* dest, size_t count);

// The viewer's read of up to `count` bytes at `offset` of the stream, at or
// after what the search has read; `base` is where the stream begins in a
// file that positioned reads reach. `dest` also serves as the buffer through
// which bytes go from a pipe to the spool. The number read (fewer at the
// end of the input), 0 when there are none, -1 on an error.
long readAhead(InputReader& reader, uint64_t base, uint64_t offset, void* dest, size_t count);

// A regular file of known size with at least this many bytes left is worth
// a thread that reads its blocks ahead of the search; a smaller rest costs
// more to start the thread for than its reads take.
constexpr uint64_t kLeastBytesAhead = uint64_t(1) << 20;

// Has a thread read the input's next blocks, in the search's place, into a
// ring of buffers laid out as the search's own (`bufferBytes` each, a block
// of `blockBytes` at `blockOffset`), when the input is a regular file of
// known size with at least kLeastBytesAhead bytes left. Only for runs in
// which nothing but the search reads the input at its position (no viewer
// reading ahead). False when no thread reads ahead: readInput goes on.
bool startReadingAhead(InputReader& reader, size_t bufferBytes, size_t blockOffset,
                       size_t blockBytes);

// While a thread reads ahead: the next block, read exactly as the search
// would read it through readInput until the block is full or a read gives
// nothing or fails (`*failed`). The buffer returned (null when no thread
// reads ahead) stays the caller's until the next handBackBlocks; the one
// returned before that, until handBackBlocks.
uint8_t* takeAheadBlock(InputReader& reader, long* size, bool* failed);
// Every buffer taken before the last one goes back to the thread.
void handBackBlocks(InputReader& reader);

// Stops the thread that reads ahead, if one does (before the input is
// closed or the file left early). The buffer taken last keeps its bytes.
void stopReadingAhead(InputReader& reader);

}  // namespace kv
