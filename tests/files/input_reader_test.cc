// The input as the search and the viewer read it: from a pipe, whatever the
// viewer reads ahead (anywhere, in any order, as far as the input goes) the
// search still reads every byte in order, and the viewer's reads give the
// input's bytes at their offsets; a file is read ahead at its offsets.
#include "files/input_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace kvtest
