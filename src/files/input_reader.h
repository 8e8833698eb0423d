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

}  // namespace kv
