// A file read in blocks, in order, on a thread of its own, while the one
// that uses the blocks works on the block before. The thread makes exactly
// the reads that the user of the blocks would make itself, in the same
// order and of the same sizes: each block is filled by reading until it is
// full, a read gives nothing or fails, or a read that stops short ends at
// the size the file had when it was opened (its end: nothing more is read).
// A block that is not full is the last one; the thread reads nothing after
// it. So a read error or a file that shrinks or grows while it is read is
// met at the same block, with the same bytes, as without the thread.
//
// The blocks go into a ring of kAheadSlots buffers of `slotBytes` each, a
// block at `blockOffset` in its slot, so that the user can search a block in
// place (with bytes of its own put in front of it) instead of copying it.
// The user holds the slot it took last until it hands it back; the thread
// fills the others. Blocks change hands through two counters; one side
// sleeps only when it has to wait (the thread when every slot is full, the
// user when the next block is not read yet), and the thread is woken only
// once half the ring is free again, so that wakes are rare.
//
// The thread takes no signal. It is started per file and must be stopped
// (stopAhead) before the handle is closed, before the process forks and
// before it exits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"

namespace kv::platform {

// Slots in the ring: with a block of 32 KB, half a megabyte, so that a big
// file costs little more memory than a small one. The thread is woken when
// half of them are free, so that the other half covers the time it takes
// to wake.
constexpr int kAheadSlots = 16;

// How the thread reads the next bytes of `handle`: as read(2), the number
// read, 0 at the end, -1 on an error. nullptr: read(2) itself. Tests give
// scripted reads.
using AheadRead = long (*)(Handle handle, void* dest, size_t count);

// One block as the thread read it.
struct AheadBlock {
  uint8_t* slot = nullptr;  // its slot (the bytes start at blockOffset); null: no block
  long size = 0;            // bytes read; fewer than a block only in the last one
  bool failed = false;      // a read failed after `size` bytes
};

// The ring and its thread, opaque. Made once and started for each file it
// reads.
struct FileAhead;

// Null when there is no memory for the ring.
FileAhead* newFileAhead(size_t slotBytes, size_t blockOffset, size_t blockBytes);
// Stops the thread first.
void deleteFileAhead(FileAhead* ahead);

// Starts the thread on `handle`, whose next byte is the file's byte
// `position`; `endAt` is the size the file had when it was opened (or -1:
// unknown). False when no thread could be started: nothing has been read.
bool startAhead(FileAhead& ahead, Handle handle, uint64_t position, int64_t endAt,
                AheadRead read = nullptr);

// Whether a thread has been started and not stopped.
bool aheadRunning(const FileAhead& ahead);

// The next block, waiting until it is read. The slot of the block taken
// before stays the caller's until handBack. After the last block: no block.
AheadBlock takeBlock(FileAhead& ahead);

// Gives the thread back every slot before the one taken last.
void handBack(FileAhead& ahead);

// Stops the thread and waits for it to end (a read under way is finished
// first). The slot taken last keeps its bytes until the next start.
void stopAhead(FileAhead& ahead);

// Blocks read and not taken yet.
int blocksWaiting(const FileAhead& ahead);

}  // namespace kv::platform
