// The union test against a model of the region: members hand their matches
// over to the real writer, and the test's answer, the members' unionSeen and
// the find counts are compared with what the region rules give on the
// stream offsets.
#include "search/union_region.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "files/writer_test_support.h"

namespace kvtest {
namespace {

constexpr int kNone = -1;

class UnionTest : public WriterTest {
 protected:
  void makeUnion(int size) {
    entries_.assign(size_t(size) + 1, kv::PatternEntry{});
    for (int i = 0; i < size; ++i) {
      entries_[size_t(i)].unionIndex = uint8_t(i + 1);
      entries_[size_t(i)].unionSize = uint8_t(size);
    }
    entries_.back().unionIndex = 0;  // the sentinel
    kv::patternTable.begin = entries_.data();
    kv::patternTable.end = entries_.data() + size;
    // The members' states for this file, which the writer keeps in step.
    kv::openContext(*context_, kv::platform::kNoHandle, out_);
  }
  kv::EntryState& state(int m) { return context_->state(entries_[size_t(m)]); }
  uint64_t findsOf(int m) { return context_->count(entries_[size_t(m)]).findCount; }
  void setRegion(int lines, int bytes, int minimum) {
    kv::settings.unionLines = uint16_t(lines);
    kv::settings.unionBytes = uint16_t(bytes);
    kv::settings.unionMinStrings = int16_t(minimum);
  }
  // A match of member `m` at the end of the stream, as findNext and handOver
  // leave it; then the union test.
  bool matchAtEnd(int m) {
    kv::PatternEntry& e = entries_[size_t(m)];
    ++context_->count(e).findCount;
    state(m).matchOutPos = out_.writePos;
    return kv::unionTest(*context_, out_, e);
  }

  std::vector<kv::PatternEntry> entries_;
  std::unique_ptr<kv::SearchContext> context_ = std::make_unique<kv::SearchContext>();
};

// Text is appended piece by piece; after each piece one member matches.
struct Step {
  const char* text;
  int member;
  bool confirmed;
};

TEST_F(UnionTest, RegionsByLinesBytesAndFile) {
  struct Case {
    const char* name;
    int lines, bytes, minimum, size;
    std::vector<Step> steps;
  } cases[] = {
      {"b then a on one line", 1, 0, -1, 2, {{"x ", 1, false}, {"b y ", 0, true}}},
      {"a alone", 1, 0, -1, 2, {{"", 0, false}}},
      {"a, b on the next line", 1, 0, -1, 2, {{"", 0, false}, {"a\n", 1, false}}},
      {"the same under /u2", 2, 0, -1, 2, {{"", 0, false}, {"a\n", 1, true}}},
      {"/u2 does not reach two lines back", 2, 0, -1, 2, {{"", 0, false}, {"a\n\n", 1, false}}},
      {"/u:5, 5 bytes apart", 0, 5, -1, 2, {{"", 0, false}, {"a1234", 1, true}}},
      {"/u:5, 6 bytes apart", 0, 5, -1, 2, {{"", 0, false}, {"a12345", 1, false}}},
      {"/u0 over the whole file",
       0,
       0,
       -1,
       2,
       {{"", 0, false}, {"a\nlong\nlong\nfile\n", 1, true}}},
      {"a b a", 1, 0, -1, 2, {{"", 0, false}, {"a ", 1, true}, {"b ", 0, true}}},
      {"/u1::2, two of three", 1, 0, 2, 3, {{"", 0, false}, {"a ", 2, true}, {"c\n", 1, false}}},
      {"/u1::2, a then b", 1, 0, 2, 3, {{"x", 0, false}, {"a ", 1, true}}},
      {"/u::2 anywhere", 0, 0, 2, 3, {{"", 0, false}, {"a\n\n\n", 2, true}}},
      {"minimum above the size", 1, 0, 5, 2, {{"", 0, false}, {"a ", 1, true}}},
  };
  for (const Case& c : cases) {
    openFile("in.txt", "");
    makeUnion(c.size);
    setRegion(c.lines, c.bytes, c.minimum);
    uint64_t confirmedFinds = 0;
    for (const Step& s : c.steps) {
      append(s.text);
      bool got = matchAtEnd(s.member);
      EXPECT_EQ(got, s.confirmed) << c.name << " after \"" << s.text << "\"";
      confirmedFinds += s.confirmed;
    }
    uint64_t finds = 0;
    for (int i = 0; i < c.size; ++i) finds += findsOf(i);
    EXPECT_EQ(finds, confirmedFinds) << c.name << ": a failed test takes its find back";
  }
}

// Random member matches on random text against the region model; unionSeen
// must mark exactly the members in the region.
TEST_F(UnionTest, AgreesWithTheRegionModel) {
  std::mt19937 rng(34);
  struct Region {
    int lines, bytes, minimum;
  } regions[] = {{1, 0, -1},  {3, 0, -1},    {32, 0, 2}, {0, 1, -1},
                 {0, 700, 2}, {0, 1500, -1}, {0, 0, -1}, {0, 0, 2}};
  for (const Region& r : regions) {
    openFile("in.txt", "");
    const int size = 2 + int(rng() % 3);
    makeUnion(size);
    setRegion(r.lines, r.bytes, r.minimum);
    std::string stream;
    std::vector<long> last(size_t(size), kNone);  // stream offset of each member's latest match
    for (int step = 0; step < 3000; ++step) {
      // Short lines, so that 32 of them stay inside the window's history.
      std::string piece = randomText(rng, rng() % 30, 12);
      append(piece);
      stream += piece;
      const int m = int(rng() % unsigned(size));
      last[size_t(m)] = long(stream.size());
      bool got = matchAtEnd(m);

      const long now = long(stream.size());
      long regionStart = 0;
      if (r.lines != 0) {
        long line = 0;  // lines before the current one to go back
        regionStart = now;
        while (regionStart > 0 && !(stream[size_t(regionStart - 1)] == '\n' && ++line == r.lines))
          --regionStart;
      } else if (r.bytes != 0) {
        regionStart = std::max(0L, now - r.bytes);
      }
      int seen = 0;
      for (int i = 0; i < size; ++i) {
        const bool in = last[size_t(i)] != kNone && last[size_t(i)] >= regionStart;
        ASSERT_EQ(state(i).unionSeen, in ? 1 : 0)
            << "member " << i << " step " << step << " region " << r.lines << ":" << r.bytes;
        seen += in;
      }
      const int wanted = r.minimum > 0 ? std::min(r.minimum, size) : size;
      ASSERT_EQ(got, seen >= wanted) << "step " << step;
    }
  }
}

// A member whose match has left the window still counts for the whole-file
// region and no longer for a line region; a line whose start has left the
// window reaches back to the start of the buffer.
TEST_F(UnionTest, PositionsThatLeftTheWindow) {
  for (int lines : {0, 1}) {
    openFile("in.txt", "");
    makeUnion(2);
    setRegion(lines, 0, -1);
    append("x\n");
    EXPECT_FALSE(matchAtEnd(0));
    append(std::string(40000, 'y'));
    EXPECT_EQ(state(0).matchOutPos, kv::BufferPos(out_.bufStart - 1));
    EXPECT_EQ(matchAtEnd(1), lines == 0) << "lines " << lines;
  }
}

}  // namespace
}  // namespace kvtest
