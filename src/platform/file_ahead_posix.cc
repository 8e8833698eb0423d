// The ring of a file read ahead. Block k goes into slot k % kAheadSlots.
// `filled` counts the blocks the thread has read (and published with their
// sizes), `released` the blocks whose slots the user has handed back: the
// thread may fill block k while k < released + kAheadSlots, which never
// reaches the slot the user holds. Each counter has one writer.
//
// Sleeping is arranged so that the side that does not wait makes no system
// call: a side about to sleep sets its flag, then looks at the other side's
// counter once more; the other side moves its counter, then looks at the
// flag (both in sequentially consistent order, so at least one of them sees
// the other) and only then takes the lock to wake it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/file_ahead.h"
#include "platform/spin_pause.h"

namespace kv::platform {

namespace {

// How often the user looks again for a block being read before it sleeps:
// a block's read takes some microseconds, much less than a sleep and a wake.
constexpr int kSpinsForABlock = 2000;
// The thread, once every slot is full, sleeps until this many are free.
// Waking it takes tens of microseconds; the blocks still waiting then keep
// the user busy for longer than that.
constexpr uint64_t kWakeWhenFree = kAheadSlots / 2;
constexpr size_t kSlotAlignment = 64;

long readWhole(Handle handle, void* dest, size_t count) {
  ssize_t n;
  do n = ::read(handle, dest, count);
  while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : long(n);
}

struct BlockFacts {
  long size;
  bool failed;
};

}  // namespace

struct FileAhead {
  size_t slotBytes = 0;
  size_t blockOffset = 0;
  size_t blockBytes = 0;
  uint8_t* memory = nullptr;  // kAheadSlots slots of slotBytes
  BlockFacts facts[kAheadSlots] = {};

  // Set by start, read by the thread.
  Handle handle = kNoHandle;
  uint64_t position = 0;
  int64_t endAt = -1;
  AheadRead read = nullptr;

  // The user's side.
  std::thread thread;
  bool running = false;
  uint64_t taken = 0;      // blocks taken
  bool lastTaken = false;  // the block taken last was the last one

  alignas(64) std::atomic<uint64_t> filled{0};
  alignas(64) std::atomic<uint64_t> released{0};
  std::atomic<bool> userWaits{false};
  std::atomic<bool> threadWaits{false};
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::condition_variable blockRead;
  std::condition_variable roomMade;

  uint8_t* slot(uint64_t block) { return memory + size_t(block % kAheadSlots) * slotBytes; }
};

namespace {

// Waits until block `next` has a slot (or the thread is to stop); false
// when it is to stop.
bool waitForRoom(FileAhead& a, uint64_t next) {
  if (next - a.released.load(std::memory_order_acquire) < uint64_t(kAheadSlots))
    return !a.stopping.load(std::memory_order_relaxed);
  std::unique_lock<std::mutex> hold(a.lock);
  a.threadWaits.store(true);
  while (!a.stopping.load() && next - a.released.load() > uint64_t(kAheadSlots) - kWakeWhenFree)
    a.roomMade.wait(hold);
  a.threadWaits.store(false);
  return !a.stopping.load();
}

void readLoop(FileAhead* ap) {
  FileAhead& a = *ap;
  uint64_t position = a.position;
  bool ended = false;  // a read stopped short at endAt: no more reads
  for (uint64_t next = 0;; ++next) {
    if (!waitForRoom(a, next)) return;
    uint8_t* into = a.slot(next) + a.blockOffset;
    long got = 0;
    bool failed = false;
    while (size_t(got) < a.blockBytes && !ended) {
      const size_t asked = a.blockBytes - size_t(got);
      const long n = a.read(a.handle, into + got, asked);
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      // Short of what was asked, exactly at the size the file had when it
      // was opened: its end, as the search's own reads take it.
      if (size_t(n) < asked && a.endAt >= 0 && position + uint64_t(n) == uint64_t(a.endAt))
        ended = true;
      got += n;
      position += uint64_t(n);
      if (a.stopping.load(std::memory_order_relaxed)) return;
    }
    a.facts[next % kAheadSlots] = BlockFacts{got, failed};
    a.filled.store(next + 1);
    if (a.userWaits.load()) {
      std::lock_guard<std::mutex> hold(a.lock);
      a.blockRead.notify_one();
    }
    if (size_t(got) < a.blockBytes) return;
  }
}

}  // namespace

FileAhead* newFileAhead(size_t slotBytes, size_t blockOffset, size_t blockBytes) {
  const size_t bytes = (slotBytes + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment;
  auto* a = new (std::nothrow) FileAhead;
  if (!a) return nullptr;
  a->memory = static_cast<uint8_t*>(std::aligned_alloc(kSlotAlignment, bytes * kAheadSlots));
  if (!a->memory) {
    delete a;
    return nullptr;
  }
  a->slotBytes = bytes;
  a->blockOffset = blockOffset;
  a->blockBytes = blockBytes;
  return a;
}

void deleteFileAhead(FileAhead* ahead) {
  if (!ahead) return;
  stopAhead(*ahead);
  std::free(ahead->memory);
  delete ahead;
}

bool startAhead(FileAhead& a, Handle handle, uint64_t position, int64_t endAt, AheadRead read) {
  stopAhead(a);
  a.handle = handle;
  a.position = position;
  a.endAt = endAt;
  a.read = read ? read : &readWhole;
  a.taken = 0;
  a.lastTaken = false;
  a.filled.store(0);
  a.released.store(0);
  a.stopping.store(false);
  // The thread takes no signal: the program's handlers run on the thread
  // they always have.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    a.thread = std::thread(readLoop, &a);
    a.running = true;
  } catch (const std::system_error&) {
    a.running = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return a.running;
}

bool aheadRunning(const FileAhead& a) { return a.running; }

AheadBlock takeBlock(FileAhead& a) {
  if (!a.running || a.lastTaken) return AheadBlock{};
  const uint64_t k = a.taken;
  if (a.filled.load(std::memory_order_acquire) <= k) {
    for (int i = 0; i < kSpinsForABlock && a.filled.load(std::memory_order_acquire) <= k; ++i)
      spinPause();
    if (a.filled.load(std::memory_order_acquire) <= k) {
      std::unique_lock<std::mutex> hold(a.lock);
      a.userWaits.store(true);
      // The thread reads every block up to the last one unless it is
      // stopped, which only the user does.
      while (a.filled.load() <= k) a.blockRead.wait(hold);
      a.userWaits.store(false);
    }
  }
  const BlockFacts& facts = a.facts[k % kAheadSlots];
  a.taken = k + 1;
  a.lastTaken = size_t(facts.size) < a.blockBytes;
  return AheadBlock{a.slot(k), facts.size, facts.failed};
}

void handBack(FileAhead& a) {
  if (!a.running || a.taken == 0) return;
  const uint64_t kept = a.taken - 1;
  a.released.store(kept);
  if (a.threadWaits.load() && a.filled.load() - kept <= uint64_t(kAheadSlots) - kWakeWhenFree) {
    std::lock_guard<std::mutex> hold(a.lock);
    a.roomMade.notify_one();
  }
}

void stopAhead(FileAhead& a) {
  if (!a.running) return;
  {
    std::lock_guard<std::mutex> hold(a.lock);
    a.stopping.store(true);
  }
  a.roomMade.notify_one();
  a.thread.join();
  a.running = false;
}

int blocksWaiting(const FileAhead& a) {
  if (!a.running) return 0;
  return int(a.filled.load() - a.taken);
}

}  // namespace kv::platform
