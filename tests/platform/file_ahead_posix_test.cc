// A file read ahead on a thread: the blocks taken are, one for one, the
// blocks that reading in place would give (the same bytes, the same short
// last block, a failed read at the same block, the same number of reads),
// for reads that stop short anywhere, fail at any block, or meet a file
// that is longer or shorter than it was when it was opened; the thread
// writes only the block area of a slot, never one the user holds, reads no
// more than the ring holds ahead, takes no signal, and stops when told.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_ahead.h"

namespace kv::platform {
namespace {

constexpr size_t kBlock = 100;
constexpr size_t kOffset = 16;  // the user's own bytes go in front of the block
constexpr size_t kSlot = kOffset + kBlock + 8;

// The reads the thread makes come from a script: the bytes they give, in
// order, and for each read the most it gives (-1: the read fails). Past the
// script's steps a read gives what it asks for, while bytes are left.
struct Script {
  std::string data;
  std::vector<long> steps;
  size_t at = 0;
  size_t calls = 0;
  bool signalsBlocked = true;
};
Script script;

void resetScript() {
  script.at = 0;
  script.calls = 0;
  script.signalsBlocked = true;
}

long scriptedRead(Handle, void* dest, size_t count) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  if (!sigismember(&mask, SIGINT) || !sigismember(&mask, SIGTERM)) script.signalsBlocked = false;
  const size_t call = script.calls++;
  long most = call < script.steps.size() ? script.steps[call] : long(count);
  if (most < 0) return -1;
  const size_t n = std::min({size_t(most), count, script.data.size() - script.at});
  std::copy_n(script.data.data() + script.at, n, static_cast<char*>(dest));
  script.at += n;
  return long(n);
}

struct Block {
  std::string bytes;
  bool failed;
  bool operator==(const Block& o) const { return bytes == o.bytes && failed == o.failed; }
};

// How the search reads blocks in place: until the block is full or a read
// gives nothing or fails; a read that stops short exactly at the size the
// file had when it was opened is its end.
std::vector<Block> readInPlace(int64_t endAt) {
  std::vector<Block> blocks;
  uint64_t position = 0;
  bool ended = false;
  for (;;) {
    std::string b(kBlock, '\0');
    size_t got = 0;
    bool failed = false;
    while (got < kBlock && !ended) {
      const long n = scriptedRead(kNoHandle, &b[got], kBlock - got);
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      if (size_t(n) < kBlock - got && endAt >= 0 && position + uint64_t(n) == uint64_t(endAt))
        ended = true;
      got += size_t(n);
      position += uint64_t(n);
    }
    b.resize(got);
    blocks.push_back({b, failed});
    if (got < kBlock) return blocks;
  }
}

// The same file through the thread. Each slot taken gets the user's bytes
// in front of its block, which must still be there the next time the slot
// comes round.
std::vector<Block> readThroughThread(FileAhead& ahead, int64_t endAt) {
  std::vector<Block> blocks;
  EXPECT_TRUE(startAhead(ahead, kNoHandle, 0, endAt, scriptedRead));
  std::map<uint8_t*, std::string> marks;  // what the user put in front of each slot's block
  for (int k = 0;; ++k) {
    const AheadBlock b = takeBlock(ahead);
    if (!b.slot) {
      ADD_FAILURE() << "no block " << k << " before the last one";
      break;
    }
    auto seen = marks.find(b.slot);
    if (seen != marks.end()) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b.slot), kOffset), seen->second)
          << "block " << k;
    }
    std::string mark = "mark " + std::to_string(k);
    mark.resize(kOffset, '.');
    std::copy_n(mark.data(), kOffset, b.slot);
    marks[b.slot] = mark;
    blocks.push_back(
        {std::string(reinterpret_cast<char*>(b.slot) + kOffset, size_t(b.size)), b.failed});
    handBack(ahead);
    if (size_t(b.size) < kBlock) break;
  }
  EXPECT_EQ(takeBlock(ahead).slot, nullptr) << "a block after the last one";
  stopAhead(ahead);
  EXPECT_FALSE(aheadRunning(ahead));
  return blocks;
}

std::string bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char('a' + rng() % 26);
  return s;
}

std::vector<long> randomSteps(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<long> steps(count);
  for (long& s : steps) s = long(1 + rng() % (kBlock + kBlock / 2));
  return steps;
}

struct Case {
  const char* name;
  std::string data;
  std::vector<long> steps;
  int64_t endAt;
  size_t blocks;  // blocks expected
  long lastSize;  // bytes in the last one
  bool lastFailed;
};

std::vector<Case> cases() {
  std::vector<long> errorAtTen(10, long(kBlock));
  errorAtTen.push_back(30);
  errorAtTen.push_back(-1);
  std::vector<long> endShort(10, long(kBlock));
  endShort.push_back(30);
  return {
      {"full blocks to a block boundary",
       bytes(kBlock * 40, 1),
       {},
       int64_t(kBlock * 40),
       41,
       0,
       false},
      {"ends in a block at its known size",
       bytes(kBlock * 70 + 37, 2),
       {},
       int64_t(kBlock * 70 + 37),
       71,
       37,
       false},
      {"short reads fill the blocks", bytes(kBlock * 50 + 5, 3), randomSteps(600, 4), -1, 51, 5,
       false},
      {"a read fails in block ten", bytes(kBlock * 80, 5), errorAtTen, int64_t(kBlock * 80), 11, 30,
       true},
      {"the first read fails", bytes(kBlock * 80, 6), {-1}, int64_t(kBlock * 80), 1, 0, true},
      // Longer than when it was opened: read to its new end, unless a read
      // stops short exactly at the old one.
      {"grown, read on", bytes(kBlock * 60, 7), {}, 1000, 61, 0, false},
      {"grown, short at the old end", bytes(kBlock * 60, 8), endShort, int64_t(kBlock * 10 + 30),
       11, 30, false},
      // Shorter: the short read is not its end, the next read is.
      {"shrunk", bytes(2345, 9), {}, 5000, 24, 45, false},
      {"empty", "", {}, 0, 1, 0, false},
  };
}

TEST(FileAhead, BlocksAreThoseReadInPlace) {
  FileAhead* ahead = newFileAhead(kSlot, kOffset, kBlock);
  ASSERT_NE(ahead, nullptr);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    script.data = c.data;
    script.steps = c.steps;
    resetScript();
    const std::vector<Block> inPlace = readInPlace(c.endAt);
    const size_t readsInPlace = script.calls;
    resetScript();
    const std::vector<Block> ahead1 = readThroughThread(*ahead, c.endAt);
    EXPECT_TRUE(ahead1 == inPlace);
    EXPECT_EQ(script.calls, readsInPlace) << "reads made";
    EXPECT_TRUE(script.signalsBlocked);
    ASSERT_EQ(ahead1.size(), c.blocks);
    EXPECT_EQ(long(ahead1.back().bytes.size()), c.lastSize);
    EXPECT_EQ(ahead1.back().failed, c.lastFailed);
    std::string all;
    for (size_t k = 0; k < ahead1.size(); ++k) {
      all += ahead1[k].bytes;
      if (k + 1 < ahead1.size()) {
        EXPECT_EQ(ahead1[k].bytes.size(), kBlock) << "block " << k;
      }
    }
    EXPECT_EQ(all, c.data.substr(0, all.size()));
  }
  deleteFileAhead(ahead);
}

// Waits (without a clock) until the thread has read `count` blocks ahead.
void waitForBlocks(const FileAhead& ahead, int count) {
  while (blocksWaiting(ahead) < count) std::this_thread::yield();
}

TEST(FileAhead, HeldSlotsAreNotRefilled) {
  FileAhead* ahead = newFileAhead(kSlot, kOffset, kBlock);
  ASSERT_NE(ahead, nullptr);
  script.data = bytes(kBlock * 300, 11);
  script.steps = {};
  resetScript();
  ASSERT_TRUE(startAhead(*ahead, kNoHandle, 0, -1, scriptedRead));
  // Block 0 taken and kept while block 1 is taken too: every other slot
  // fills, and both keep their bytes.
  const AheadBlock first = takeBlock(*ahead);
  const AheadBlock second = takeBlock(*ahead);
  ASSERT_NE(first.slot, nullptr);
  ASSERT_NE(second.slot, nullptr);
  EXPECT_NE(first.slot, second.slot);
  waitForBlocks(*ahead, kAheadSlots - 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first.slot) + kOffset, kBlock),
            script.data.substr(0, kBlock));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(second.slot) + kOffset, kBlock),
            script.data.substr(kBlock, kBlock));
  // The thread reads no further than the ring holds.
  EXPECT_EQ(script.calls, size_t(kAheadSlots));
  EXPECT_EQ(blocksWaiting(*ahead), kAheadSlots - 2);
  // Handing back the first frees its slot only once half the ring is free;
  // taking on from there reads on in order.
  handBack(*ahead);
  std::string rest = std::string(reinterpret_cast<char*>(second.slot) + kOffset, kBlock);
  for (int k = 2; k < 100; ++k) {
    const AheadBlock b = takeBlock(*ahead);
    ASSERT_NE(b.slot, nullptr);
    rest.append(reinterpret_cast<char*>(b.slot) + kOffset, size_t(b.size));
    handBack(*ahead);
  }
  EXPECT_EQ(rest, script.data.substr(kBlock, kBlock * 99));
  stopAhead(*ahead);
  deleteFileAhead(ahead);
}

TEST(FileAhead, StopsWhereverTheUserLeaves) {
  FileAhead* ahead = newFileAhead(kSlot, kOffset, kBlock);
  ASSERT_NE(ahead, nullptr);
  script.data = bytes(kBlock * 1000, 12);
  script.steps = {};
  // Left before any block is taken, after some, with the thread waiting for
  // room (every slot but the one held is full: it can read no further), and
  // with the thread asleep until half the ring is free or still reading;
  // each time a new start reads the file from its beginning.
  struct Leave {
    int taken;
    bool handedBack;
    int waitFor;  // blocks read ahead before the user leaves
  };
  const Leave leaves[] = {
      {0, true, 0},   {1, false, kAheadSlots - 1}, {3, true, 0}, {40, true, kAheadSlots / 2},
      {200, true, 0},
  };
  for (const Leave& l : leaves) {
    SCOPED_TRACE(l.taken);
    resetScript();
    ASSERT_TRUE(startAhead(*ahead, kNoHandle, 0, -1, scriptedRead));
    std::string got;
    for (int k = 0; k < l.taken; ++k) {
      const AheadBlock b = takeBlock(*ahead);
      ASSERT_NE(b.slot, nullptr);
      got.append(reinterpret_cast<char*>(b.slot) + kOffset, size_t(b.size));
      if (l.handedBack) handBack(*ahead);
    }
    waitForBlocks(*ahead, l.waitFor);
    stopAhead(*ahead);
    EXPECT_FALSE(aheadRunning(*ahead));
    EXPECT_EQ(takeBlock(*ahead).slot, nullptr);
    EXPECT_EQ(got, script.data.substr(0, got.size()));
    EXPECT_LE(script.calls, size_t(l.taken + kAheadSlots));
  }
  // A thread that is never waited for is stopped by the delete.
  resetScript();
  ASSERT_TRUE(startAhead(*ahead, kNoHandle, 0, -1, scriptedRead));
  deleteFileAhead(ahead);
}

}  // namespace
}  // namespace kv::platform
