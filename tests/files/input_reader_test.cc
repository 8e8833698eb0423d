// The input as the search and the viewer read it: from a pipe, whatever the
// viewer reads ahead (anywhere, in any order, as far as the input goes) the
// search still reads every byte in order, and the viewer's reads give the
// input's bytes at their offsets; a file is read ahead at its offsets.
#include "files/input_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/run_kv.h"

namespace kvtest {
namespace {

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + "\n";
  s.resize(n);
  return s;
}

// Reads the whole input as the search does, a block at a time, letting the
// viewer read ahead before some of the blocks (at offsets from where the
// search stands); checks both against the input.
void readWithViewer(kv::InputReader& reader, const std::string& input, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<char> block(32768);
  std::vector<char> ahead(16384);
  std::string searched;
  for (;;) {
    if (rng() % 2 == 0) {
      // The viewer reads a few blocks on from where the search stands.
      const int blocks = int(rng() % 5);
      for (int k = 0; k < blocks; ++k) {
        const uint64_t offset = reader.consumed + uint64_t(rng() % 4) * 16384 + rng() % 100;
        const long got = kv::readAhead(reader, 0, offset, ahead.data(), ahead.size());
        const size_t want =
            offset < input.size() ? std::min<size_t>(ahead.size(), input.size() - offset) : 0;
        ASSERT_EQ(got, long(want)) << "offset " << offset;
        if (want == 0) continue;
        ASSERT_TRUE(std::string(ahead.data(), size_t(got)) == input.substr(offset, want))
            << "offset " << offset;
      }
    }
    size_t got = 0;
    while (got < block.size()) {
      const long n = kv::readInput(reader, block.data() + got, block.size() - got);
      ASSERT_GE(n, 0);
      if (n == 0) break;
      got += size_t(n);
    }
    searched.append(block.data(), got);
    if (got < block.size()) break;
  }
  EXPECT_EQ(searched.size(), input.size());
  EXPECT_TRUE(searched == input);
}

TEST(InputReaderTest, PipeReadAheadKeepsEveryByteForTheSearch) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    const std::string input = pattern(200000 + seed * 7777);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
      size_t done = 0;
      while (done < input.size()) {
        const ssize_t n =
            write(fds[1], input.data() + done, std::min<size_t>(5000, input.size() - done));
        if (n <= 0) break;
        done += size_t(n);
      }
      close(fds[1]);
    });
    kv::InputReader reader;
    kv::openInput(reader, fds[0]);
    EXPECT_FALSE(kv::isSeekable(reader));
    readWithViewer(reader, input, seed);
    writer.join();
    close(fds[0]);
  }
}

TEST(InputReaderTest, FileIsReadAheadAtItsOffsets) {
  TempDir dir;
  const std::string input = pattern(100000);
  dir.write("f", "HEAD" + input);
  const int fd = open(dir.file("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
  kv::InputReader reader;
  kv::openInput(reader, fd);
  EXPECT_TRUE(kv::isSeekable(reader));
  char buf[100];
  ASSERT_EQ(kv::readAhead(reader, 4, 50000, buf, sizeof buf), long(sizeof buf));
  EXPECT_EQ(std::string(buf, sizeof buf), input.substr(50000, sizeof buf));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4) << "the search's position stays";
  ASSERT_EQ(kv::readInput(reader, buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), input.substr(0, 10));
  close(fd);
}

// A file whose size is known from its opening: a read that stops short
// exactly at that size is its end, and what is written after it is not read
// (the read after it is not made). A read that stops short elsewhere (the
// file grew or shrank since it was opened), a read that fills what was asked
// however far it went, and a file of unknown size are read until a read
// gives nothing, as ever.
TEST(InputReaderTest, FileOfKnownSizeEndsAtAShortReadThatReachesIt) {
  struct Case {
    const char* name;
    size_t size;        // bytes in the file when it is opened
    int64_t known;      // the size the opener knew
    size_t ask;         // bytes asked of each read
    bool seesAppended;  // bytes written after the first read are read too
  };
  const Case cases[] = {
      {"short read at the size", 100, 100, 4096, false},
      {"size unknown", 100, kv::kSizeUnknown, 4096, true},
      {"grew since it was opened", 100, 60, 4096, true},
      {"shrank since it was opened", 100, 160, 4096, true},
      {"a full read that reaches the size", 100, 100, 100, true},
      {"an empty file", 0, 0, 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("f", pattern(c.size));
    const int fd = open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    kv::InputReader reader;
    kv::openInput(reader, fd, c.known);
    std::vector<char> buf(c.ask);
    ASSERT_EQ(kv::readInput(reader, buf.data(), c.ask), long(c.size));
    const int w = open(dir.file("f").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(w, "appended", 8), 8);
    close(w);
    const long n = kv::readInput(reader, buf.data(), c.ask);
    if (c.seesAppended) {
      ASSERT_EQ(n, 8);
      EXPECT_EQ(std::string(buf.data(), 8), "appended");
      EXPECT_EQ(kv::readInput(reader, buf.data(), c.ask), 0);
    } else {
      EXPECT_EQ(n, 0);
    }
    EXPECT_TRUE(kv::isSeekable(reader));
    close(fd);
  }
}

// The search's reads of a file with a thread ahead of it: blocks of
// kAheadBlock bytes, the first `inPlace` read by readInput, then, once the
// thread has started, taken from it; `whenFull` runs once the thread has
// filled its whole ring. The file's bytes as the blocks gave them; false in
// *started when no thread started.
constexpr size_t kAheadBlock = 32768;
constexpr size_t kAheadOffset = 1501;
constexpr size_t kAheadBuffer = kAheadOffset + kAheadBlock + 64;

std::string readBlocks(kv::InputReader& reader, int inPlace, bool* started,
                       const std::function<void()>& whenFull = nullptr) {
  std::string got;
  std::vector<char> block(kAheadBlock);
  for (int k = 0; k < inPlace; ++k) {
    size_t n = 0;
    while (n < kAheadBlock) {
      const long r = kv::readInput(reader, block.data() + n, kAheadBlock - n);
      if (r <= 0) break;
      n += size_t(r);
    }
    got.append(block.data(), n);
    if (n < kAheadBlock) {
      *started = false;
      return got;
    }
  }
  *started = kv::startReadingAhead(reader, kAheadBuffer, kAheadOffset, kAheadBlock);
  if (!*started) return got;
  if (whenFull) {
    while (kv::platform::blocksWaiting(*reader.ahead) < kv::platform::kAheadSlots)
      std::this_thread::yield();
    whenFull();
  }
  for (;;) {
    long size = 0;
    bool failed = false;
    uint8_t* b = kv::takeAheadBlock(reader, &size, &failed);
    if (!b) {
      ADD_FAILURE() << "no block after " << got.size() << " bytes";
      break;
    }
    EXPECT_FALSE(failed);
    got.append(reinterpret_cast<char*>(b) + kAheadOffset, size_t(size));
    kv::handBackBlocks(reader);
    if (size_t(size) < kAheadBlock) break;
  }
  EXPECT_EQ(reader.consumed, got.size());
  kv::stopReadingAhead(reader);
  EXPECT_FALSE(reader.readingAhead);
  return got;
}

TEST(InputReaderTest, ThreadReadsAheadOnlyABigFileOfKnownSize) {
  struct Case {
    const char* name;
    size_t size;
    bool knownSize;
    int inPlace;  // blocks read before the thread is asked for
    bool starts;
  };
  const size_t big = 3 << 20;
  const Case cases[] = {
      {"big, size known", big, true, 4, true},
      {"big, size unknown", big, false, 4, false},
      {"less than the least left", 4 * kAheadBlock + kv::kLeastBytesAhead - 1, true, 4, false},
      {"just the least left", 4 * kAheadBlock + kv::kLeastBytesAhead, true, 4, true},
      {"small", 5000, true, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string input = pattern(c.size);
    dir.write("f", input);
    const int fd = open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    kv::InputReader reader;
    kv::openInput(reader, fd, c.knownSize ? int64_t(c.size) : kv::kSizeUnknown);
    bool started = false;
    const std::string got = readBlocks(reader, c.inPlace, &started);
    EXPECT_EQ(started, c.starts);
    if (started) {
      EXPECT_TRUE(got == input);
    }
    close(fd);
  }
}

// Another process truncates or extends the file while the thread has its
// ring full: the blocks after it read the file as it is then, as the
// search's own reads would, to its new end.
TEST(InputReaderTest, ThreadReadsAFileThatChangesWhileItIsRead) {
  const size_t size = 4 << 20;
  struct Case {
    const char* name;
    long change;  // bytes added (or, negative, cut off the end)
  };
  const Case cases[] = {
      {"unchanged", 0},
      {"truncated", -(1 << 20) - 777},
      {"truncated at a block boundary", -(1 << 20)},
      {"extended", 100001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string input = pattern(size);
    dir.write("f", input);
    const int fd = open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    kv::InputReader reader;
    kv::openInput(reader, fd, int64_t(size));
    const std::string path = dir.file("f");
    std::string expected = input;
    if (c.change < 0) expected.resize(size - size_t(-c.change));
    if (c.change > 0) expected += pattern(size_t(c.change));
    bool started = false;
    const std::string got = readBlocks(reader, 4, &started, [&] {
      if (c.change < 0) {
        ASSERT_EQ(truncate(path.c_str(), off_t(expected.size())), 0);
      }
      if (c.change > 0) {
        const int w = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(write(w, expected.data() + size, size_t(c.change)), c.change);
        close(w);
      }
    });
    EXPECT_TRUE(started);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    close(fd);
  }
}

}  // namespace
}  // namespace kvtest
