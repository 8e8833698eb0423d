#include "search/search_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/string_totals.h"
#include "core/tables.h"
#include "files/output_file.h"
#include "pattern/pattern_table.h"
#include "platform/files.h"
#include "search/literal_matcher.h"
#include "search/literal_set.h"
#include "search/matcher_setup.h"
#include "search/union_region.h"
#include "support/expressions.h"
#include "support/reference_search.h"
#include "support/run_kv.h"
#include "support/run_reset.h"

namespace kv {
namespace {

using kvtest::EntryTable;
using kvtest::RefEntry;
using kvtest::RefMatch;
using kvtest::RefRows;
using kvtest::TempDir;

// File offset of the limit of the b-th full block (1-based): the carry-over
// of the next block starts there.
constexpr long limitOffset(long b) { return b * kBlockSize - kCarryOver; }

struct Seen {
  RefMatch match;
  int block;      // blockCount when it was reported
  BufferPos pos;  // matchPos in the buffer
};

struct LoopResult {
  std::vector<Seen> seen;
  std::vector<uint64_t> reads;  // bytes of each readBlock
  bool readAhead = false;       // a thread read blocks ahead of the search
  bool inOwnBuffer = true;      // every block was searched in the context's own buffer
  std::vector<RefMatch> matches() const {
    std::vector<RefMatch> m;
    for (const Seen& s : seen) m.push_back(s.match);
    return m;
  }
};

void setWordSet(const std::string& bytes) {
  std::memset(settings.wordSet, 0, sizeof settings.wordSet);
  for (char c : bytes) setAdd(settings.wordSet, uint8_t(c));
}

std::string range(char from, char to) {
  std::string s;
  for (char c = from; c <= to; ++c) s += c;
  return s;
}

const std::string kDefaultWordChars = range('A', 'Z') + range('a', 'z') + range('0', '9') + "_";

class SearchContextTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    configure(false, false);
  }

  // Random inputs and sets of strings searched by the literal set, compared
  // with the reference search.
  void checkLiteralSet(uint32_t seed, size_t minLength, size_t spread, int iterations,
                       bool wholeWords, bool duplicates);
  void configure(bool caseSensitive, bool wholeWords) {
    resetGlobals();
    settings.caseSensitive = caseSensitive;
    settings.wholeWords = wholeWords;
    setWordSet(kDefaultWordChars);
    buildFoldTable(foldTable, caseSensitive);
  }

  // The main loop over the file at `path`, as the driver runs it without a
  // viewer: every match of an entry with a replacement is replaced, every
  // other one kept; the changed copy is committed at the end.
  LoopResult runLoop(const std::string& path, EntryTable& table, const std::vector<RefEntry>& rows,
                     int64_t knownSize = kSizeUnknown) {
    LoopResult r;
    file_.path = path;
    platform::Handle h = platform::openRead(path.c_str());
    EXPECT_NE(h, platform::kNoHandle);
    output_->file = &file_;
    output_->construct(h);
    openContext(*context_, h, *output_, knownSize);
    SearchContext& c = *context_;
    do {
      uint64_t before = c.bytesRead;
      readBlock(c);
      r.reads.push_back(c.bytesRead - before);
      if (c.input.readingAhead) r.readAhead = true;
      if (c.buffer != c.ownBuffer) r.inOwnBuffer = false;
      const int64_t base = int64_t(c.blockCount - 1) * kBlockSize - c.blockStart;
      while (findNext(c)) {
        handOver(c);
        size_t index = table.indexOf(c.matchEntry);
        r.seen.push_back({{uint64_t(base + c.matchPos), index}, int(c.blockCount), c.matchPos});
        if (rows[index].hasReplacement) {
          const auto* text = reinterpret_cast<const uint8_t*>(rows[index].replacement.data());
          output_->prepareReplacement();
          output_->append(text, text + rows[index].replacement.size());
          advance(c, c.matchLength);
        } else {
          advance(c, 0);
        }
      }
      endBlock(c);
    } while (!c.lastBlock);
    stopReadingAhead(c.input);
    platform::closeFile(h);
    output_->commit();
    return r;
  }

  // Runs the loop over `input` in a fresh file and checks the reported
  // matches and the file's final bytes against the whole-file reference.
  // With `sizeKnown` the file is opened as the file set opens a regular
  // file (its size known), so that a big one may be read ahead; whether it
  // was is returned.
  bool expectLikeReference(const std::string& input, const std::vector<RefEntry>& rows,
                           const std::string& what, bool sizeKnown = false) {
    TempDir dir;
    dir.write("f.txt", input);
    EntryTable table(rows);
    kvtest::RefOptions opt{settings.caseSensitive != 0, settings.wholeWords != 0, settings.wordSet};
    kvtest::RefResult want = kvtest::referenceRun(input, rows, opt);
    LoopResult got =
        runLoop(dir.file("f.txt"), table, rows, sizeKnown ? int64_t(input.size()) : kSizeUnknown);
    EXPECT_EQ(got.matches(), want.matches) << what;
    const std::string output = dir.read("f.txt");
    EXPECT_EQ(output.size(), want.output.size()) << what;
    EXPECT_TRUE(output == want.output) << what;
    EXPECT_EQ(got.readAhead, !got.inOwnBuffer) << what;
    return got.readAhead;
  }

  std::unique_ptr<SearchContext> context_ = std::make_unique<SearchContext>();
  CurrentFile file_;  // the file the loop searches, whose copy the writer names
  std::unique_ptr<OutputFile> output_ = std::make_unique<OutputFile>();
};

TEST_F(SearchContextTest, ReadsFullBlocksAndEndsWithAShortOne) {
  struct Case {
    size_t size;
    std::vector<uint64_t> reads;
  };
  const std::vector<Case> cases = {
      {0, {0}},
      {100, {100}},
      {32768, {32768, 0}},
      {65536, {32768, 32768, 0}},
      {70000, {32768, 32768, 4464}},
  };
  for (const Case& k : cases) {
    TempDir dir;
    dir.write("f", std::string(k.size, 'x'));
    EntryTable table(RefRows{{"nothing"}});
    LoopResult r = runLoop(dir.file("f"), table, {{"nothing"}});
    EXPECT_EQ(r.reads, k.reads) << k.size;
    EXPECT_EQ(context_->blockCount, k.reads.size()) << k.size;
    // The last block's limit is its data end.
    EXPECT_EQ(context_->limit, context_->dataEnd) << k.size;
    EXPECT_EQ(context_->dataEnd, context_->blockStart + k.reads.back()) << k.size;
  }
}

// A pipe delivers a few bytes per read; every block but the last is still full.
TEST_F(SearchContextTest, ReadsFullBlocksFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    std::string chunk(1000, 'p');
    for (int i = 0; i < 70; ++i) ASSERT_EQ(write(fd, chunk.data(), chunk.size()), 1000);
    close(fd);
  });
  EntryTable table(RefRows{{"p"}});
  output_->construct(platform::kNoHandle);
  openContext(*context_, fds[0], *output_);
  std::vector<int> reads;
  do {
    uint64_t before = context_->bytesRead;
    readBlock(*context_);
    reads.push_back(int(context_->bytesRead - before));
    endBlock(*context_);
  } while (!context_->lastBlock);
  // Whatever the reads left behind is drained, so the writer always finishes.
  char rest[4096];
  while (read(fds[0], rest, sizeof rest) > 0) {
  }
  writer.join();
  close(fds[0]);
  EXPECT_EQ(reads, (std::vector<int>{32768, 32768, 70000 - 65536}));
  EXPECT_EQ(context_->readFailed, 0);
}

// A read error ends the input where it happened and keeps any changed copy
// from replacing the original.
TEST_F(SearchContextTest, ReadErrorEndsTheFileAndFailsTheCopy) {
  TempDir dir;
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EntryTable table(RefRows{{"x"}});
  output_->construct(platform::kNoHandle);
  openContext(*context_, fd, *output_);
  readBlock(*context_);
  close(fd);
  EXPECT_EQ(context_->lastBlock, 1);
  EXPECT_EQ(context_->readFailed, 1);
  EXPECT_TRUE(output_->copyFailed);
  EXPECT_EQ(context_->dataEnd, context_->blockStart);
}

TEST_F(SearchContextTest, BlockBoundaryCases) {
  const std::string needle20(20, 'n');
  struct Case {
    const char* name;
    size_t size;
    long at;  // file offset of the string
    std::string find;
    int block;           // block in which it must be reported
    long posFromBuffer;  // matchPos - bufferStart there
  };
  const long carry = kCarryOver;
  const std::vector<Case> cases = {
      {"starts 10 before the limit, ends after it", 40000, limitOffset(1) - 10, needle20, 1,
       carry + limitOffset(1) - 10},
      {"starts at the limit: the next block's carry-over", 40000, limitOffset(1), "mark", 2, 0},
      {"starts at the last byte before the limit", 40000, limitOffset(1) - 1, "mark", 1,
       carry + limitOffset(1) - 1},
      {"across the 32768-byte block end", 40000, kBlockSize - 2, "mark", 2, carry - 2},
      {"in the last 1500 bytes of a 65536-byte file", 65536, 65536 - 700, "mark", 3, carry - 700},
  };
  for (const Case& k : cases) {
    std::string input(k.size, '.');
    input.replace(size_t(k.at), k.find.size(), k.find);
    TempDir dir;
    dir.write("f", input);
    EntryTable table(RefRows{{k.find}});
    LoopResult r = runLoop(dir.file("f"), table, {{k.find}});
    ASSERT_EQ(r.seen.size(), 1u) << k.name;
    EXPECT_EQ(r.seen[0].match.offset, uint64_t(k.at)) << k.name;
    EXPECT_EQ(r.seen[0].block, k.block) << k.name;
    EXPECT_EQ(long(r.seen[0].pos) - context_->bufferStart, k.posFromBuffer) << k.name;
  }
}

TEST_F(SearchContextTest, KeptMatchesOverlapAndTiesGoToTheFirstEntry) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<RefEntry> rows;
    std::vector<RefMatch> want;
  };
  const std::vector<Case> cases = {
      {"aa in aaaa", "aaaa", {{"aa"}}, {{0, 0}, {1, 0}, {2, 0}}},
      {"two entries at one place", "xxabcxx", {{"abc"}, {"ab"}}, {{2, 0}, {2, 1}}},
      {"the same, other order", "xxabcxx", {{"ab"}, {"abc"}}, {{2, 0}, {2, 1}}},
      {"different entries overlap", "abcd", {{"cd"}, {"abc"}, {"bc"}}, {{0, 1}, {1, 2}, {2, 0}}},
  };
  for (const Case& k : cases) {
    TempDir dir;
    dir.write("f", k.input);
    EntryTable table(k.rows);
    EXPECT_EQ(runLoop(dir.file("f"), table, k.rows).matches(), k.want) << k.name;
  }
}

TEST_F(SearchContextTest, ReplacementResumesOverlappedEntriesAfterIt) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<RefEntry> rows;
    std::vector<RefMatch> want;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"pending match inside the replaced text",
       "abcde cde",
       {{"abc", true, "X"}, {"cde"}},
       {{0, 0}, {6, 1}},
       "Xde cde"},
      {"replaced matches do not overlap", "aaaa", {{"aa", true, "b"}}, {{0, 0}, {2, 0}}, "bb"},
      {"a kept entry before the replacement stays",
       "xabc",
       {{"xa"}, {"abc", true, "Y"}},
       {{0, 0}, {1, 1}},
       "xY"},
      {"deleting", "a-b-c", {{"-", true, ""}}, {{1, 0}, {3, 0}}, "abc"},
  };
  for (const Case& k : cases) {
    TempDir dir;
    dir.write("f", k.input);
    EntryTable table(k.rows);
    EXPECT_EQ(runLoop(dir.file("f"), table, k.rows).matches(), k.want) << k.name;
    EXPECT_EQ(dir.read("f"), k.output) << k.name;
  }
}

// A replacement that consumes 30 bytes past the limit: the next block starts
// 30 bytes into its carry-over, and those bytes are not handed over again.
TEST_F(SearchContextTest, ReplacementPastTheLimitSkipsIntoTheNextBlock) {
  std::string input(40000, '.');
  const long at = limitOffset(1) - 10;
  input.replace(size_t(at), 40, std::string(40, 'R'));
  input.replace(size_t(at + 38), 4, "xyzz");  // "xy" starts inside the replaced text
  const std::vector<RefEntry> rows = {{std::string(38, 'R') + "xy", true, "<>"}, {"yz"}, {"zz"}};
  TempDir dir;
  dir.write("f", input);
  EntryTable table(rows);
  LoopResult r = runLoop(dir.file("f"), table, rows);
  ASSERT_EQ(r.matches(), (std::vector<RefMatch>{{uint64_t(at), 0}, {uint64_t(at + 40), 2}}));
  EXPECT_EQ(r.seen[1].block, 2);
  EXPECT_EQ(long(r.seen[1].pos) - context_->bufferStart, 30);
  std::string want = input;
  want.replace(size_t(at), 40, "<>");
  EXPECT_EQ(dir.read("f"), want);
}

TEST_F(SearchContextTest, PlaceholderMakesOneEmptyMatchAtTheStart) {
  for (size_t size : {size_t(0), size_t(5)}) {
    TempDir dir;
    dir.write("f", std::string(size, 'v'));
    EntryTable table(RefRows{}, true);
    LoopResult r = runLoop(dir.file("f"), table, {{""}});
    ASSERT_EQ(r.seen.size(), 1u) << size;
    EXPECT_EQ(r.seen[0].match.offset, 0u);
    EXPECT_EQ(context_->matchLength, 0);
  }
}

// A file left at a find (as one whose name alone is wanted is) leaves
// entries of the literal set with next matches; a context that then serves
// another table (here the viewer placeholder's) takes none of them for its
// own.
TEST_F(SearchContextTest, FileLeftAtAFindLeavesNothingForTheNextTable) {
  TempDir dir;
  dir.write("f", "ab cd ef gh ab cd");
  {
    EntryTable many(RefRows{{"ab"}, {"cd"}, {"ef"}, {"gh"}});
    ASSERT_EQ(literalSet.filter, LiteralSet::Filter::kNibbles);
    file_.path = dir.file("f");
    platform::Handle h = platform::openRead(file_.path.c_str());
    ASSERT_NE(h, platform::kNoHandle);
    output_->file = &file_;
    output_->construct(h);
    openContext(*context_, h, *output_);
    readBlock(*context_);
    ASSERT_TRUE(findNext(*context_));
    EXPECT_EQ(context_->matchPos, context_->blockStart);
    stopReadingAhead(context_->input);
    platform::closeFile(h);
    output_->commit();
  }
  EntryTable placeholder(RefRows{}, true);
  LoopResult r = runLoop(dir.file("f"), placeholder, {{""}});
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].match.offset, 0u);
  EXPECT_EQ(context_->matchLength, 0);
}

struct WordCase {
  const char* name;
  std::string wordChars;
  std::string input;
  std::vector<RefEntry> rows;
  std::vector<RefMatch> want;
};

TEST_F(SearchContextTest, WholeWordsLookAtTheChangedTextBefore) {
  const std::string az = range('a', 'z');
  const std::vector<WordCase> cases = {
      {"between a space and a dot", kDefaultWordChars, "a cat.", {{"cat"}}, {{2, 0}}},
      {"the whole file", kDefaultWordChars, "cat", {{"cat"}}, {{0, 0}}},
      {"at the start and the end", kDefaultWordChars, "cat cat", {{"cat"}}, {{0, 0}, {4, 0}}},
      {"not in longer words", kDefaultWordChars, "cats concat cat_1 Cat9", {{"cat"}}, {}},
      {"letters only as word bytes", az, "cat_1 cat9 cats", {{"cat"}}, {{0, 0}, {6, 0}}},
      {"a replacement before it makes a word",
       kDefaultWordChars,
       "-.cat",
       {{"-", true, "a"}, {".cat"}},
       {{0, 0}}},
      {"the same without the replacement",
       kDefaultWordChars,
       "-.cat",
       {{"-"}, {".cat"}},
       {{0, 0}, {1, 1}}},
      {"a rejected match is searched again one byte on",
       kDefaultWordChars,
       "cacat ca",
       {{"ca"}},
       {{6, 0}}},
  };
  for (const WordCase& k : cases) {
    configure(false, true);
    setWordSet(k.wordChars);
    TempDir dir;
    dir.write("f", k.input);
    EntryTable table(k.rows);
    EXPECT_EQ(runLoop(dir.file("f"), table, k.rows).matches(), k.want) << k.name;
  }
}

// The byte before a match at the start of a block's carry-over was handed
// over in the previous block: it is read back from the writer.
TEST_F(SearchContextTest, WholeWordsAcrossTheBlockLimit) {
  configure(false, true);
  for (char before : {'x', ' '}) {
    std::string input(40000, ' ');
    input[size_t(limitOffset(1) - 1)] = before;
    input.replace(size_t(limitOffset(1)), 3, "cat");
    TempDir dir;
    dir.write("f", input);
    EntryTable table(RefRows{{"cat"}});
    LoopResult r = runLoop(dir.file("f"), table, {{"cat"}});
    EXPECT_EQ(r.seen.size(), before == ' ' ? 1u : 0u) << before;
  }
}

// The expression matcher resumes at the same start rather than one byte on,
// and after a replacement re-checks pending matches that look back.
std::vector<BufferPos> matcherCalls;
std::vector<BufferPos> pendingAtCall;  // the entry's nextMatch when it was called
BufferPos scriptedMatcher(SearchContext& c, BufferPos start, const PatternEntry& entry) {
  matcherCalls.push_back(start);
  pendingAtCall.push_back(c.state(entry).nextMatch);
  return start < c.blockStart + 4 ? BufferPos(c.blockStart + 4) : c.noMatch();
}

TEST_F(SearchContextTest, ExpressionMatchesResumeAtTheSameStart) {
  TempDir dir;
  dir.write("f", "0123456789");
  EntryTable table(RefRows{{"a"}, {"b"}});
  table[1].regexFlags = kRegexLooksBack;
  platform::Handle h = platform::openRead(dir.file("f").c_str());
  output_->construct(h);
  openContext(*context_, h, *output_);
  context_->matcher = &scriptedMatcher;
  for (PatternEntry* e : {&table[0], &table[1]})
    context_->state(*e).nextMatch = context_->blockStart;
  matcherCalls.clear();
  pendingAtCall.clear();
  readBlock(*context_);
  const BufferPos s = context_->blockStart;
  EXPECT_EQ(matcherCalls, (std::vector<BufferPos>{s, s}));
  // A new block never resumes a match of the previous one.
  EXPECT_EQ(pendingAtCall, (std::vector<BufferPos>{kNoPos, kNoPos}));
  ASSERT_TRUE(findNext(*context_));
  EXPECT_EQ(context_->matchEntry, &table[0]);
  handOver(*context_);
  matcherCalls.clear();
  advance(*context_, 0);
  EXPECT_EQ(matcherCalls, (std::vector<BufferPos>{BufferPos(s + 4)}));

  // Entry 1 is still pending at s + 4; replacing one byte there searches it
  // again from s + 5, and entry 0, pending after it and looking back, is
  // asked to check its match again.
  ASSERT_TRUE(findNext(*context_));
  EXPECT_EQ(context_->matchEntry, &table[1]);
  handOver(*context_);
  context_->state(table[0]).nextMatch = BufferPos(s + 8);  // pending, after the replacement
  table[0].regexFlags = kRegexLooksBack;
  matcherCalls.clear();
  advance(*context_, 1);
  EXPECT_EQ(matcherCalls, (std::vector<BufferPos>{BufferPos(s + 8), BufferPos(s + 5)}));
  EXPECT_TRUE(context_->state(table[0]).recheck);
  EXPECT_FALSE(context_->state(table[1]).recheck);
  platform::closeFile(h);
}

// Random files through the real block loop, with matches packed around the
// block limits and block ends, against the whole-file reference.
TEST_F(SearchContextTest, BlockLoopAgreesWithTheReference) {
  std::mt19937 rng(77031);
  const std::string alphabet = std::string("abAB \0_.", 8);
  for (int iter = 0; iter < 60; ++iter) {
    const bool cs = iter % 4 == 1;
    const bool words = iter % 3 == 2;
    configure(cs, words);
    size_t size = rng() % 3 == 0 ? rng() % 2000 : 30000 + rng() % 75000;
    std::string input(size, ' ');
    for (char& ch : input) ch = alphabet[rng() % alphabet.size()];

    std::vector<RefEntry> rows;
    int entries = 1 + int(rng() % 4);
    for (int i = 0; i < entries; ++i) {
      std::string find;
      size_t n = 1 + rng() % (i == 0 ? 300 : 4);
      if (n > 255) n = 200 + rng() % 56;  // now and then a long one
      for (size_t j = 0; j < n; ++j) find += alphabet[rng() % alphabet.size()];
      RefEntry e{find};
      if (rng() % 2) {
        e.hasReplacement = true;
        e.replacement = std::string(rng() % 4, 'R') + "rep";
        // Under whole words the replacement ends like the string it
        // replaces, so the word test of a following match sees the same
        // kind of byte whichever block it falls in.
        if (words) e.replacement.back() = find.back();
      }
      rows.push_back(e);
    }
    // Occurrences near every block limit and block end.
    for (long b = 1; long(b * kBlockSize) - 2000 < long(size); ++b) {
      for (long edge : {limitOffset(b), b * long(kBlockSize)}) {
        for (int k = 0; k < 6; ++k) {
          const std::string& f = rows[rng() % rows.size()].find;
          long at = edge - long(f.size()) + long(rng() % (2 * f.size() + 3)) - 1;
          if (at >= 0 && at + long(f.size()) <= long(size)) input.replace(size_t(at), f.size(), f);
        }
      }
    }
    expectLikeReference(input, rows, "iteration " + std::to_string(iter));
  }
}

// A big file whose size is known, in a run that asks nothing of the user:
// after its first blocks a thread reads it ahead, and the finds and the
// changed copy are still the reference's, with matches at every kind of
// block edge. With the viewer (no /n) the search reads every block itself.
TEST_F(SearchContextTest, BigFileReadAheadAgreesWithTheReference) {
  std::mt19937 rng(90211);
  const std::string alphabet = "abAB _.";
  for (int iter = 0; iter < 8; ++iter) {
    configure(iter % 2 == 1, iter % 3 == 2);
    settings.noPrompt = iter < 6 ? 1 : 0;
    const size_t size = 4 * kBlockSize + kLeastBytesAhead + rng() % 600000;
    std::string input(size, ' ');
    for (char& ch : input) ch = alphabet[rng() % alphabet.size()];
    std::vector<RefEntry> rows;
    for (int i = 0, n = 1 + int(rng() % 4); i < n; ++i) {
      std::string find;
      for (size_t j = 1 + rng() % (i == 0 ? 40 : 4); j > 0; --j)
        find += alphabet[rng() % alphabet.size()];
      RefEntry e{find};
      if (rng() % 2) e = RefEntry{find, true, std::string(rng() % 4, 'R') + find.back()};
      rows.push_back(e);
    }
    for (long b = 1; long(b * kBlockSize) < long(size); ++b) {
      for (long edge : {limitOffset(b), b * long(kBlockSize)}) {
        const std::string& f = rows[rng() % rows.size()].find;
        long at = edge - long(f.size()) + long(rng() % (2 * f.size() + 3)) - 1;
        if (at >= 0 && at + long(f.size()) <= long(size)) input.replace(size_t(at), f.size(), f);
      }
    }
    // The writer keeps the text only where some part of the run reads it.
    replaceStringCount = uint16_t(std::count_if(
        rows.begin(), rows.end(), [](const RefEntry& e) { return e.hasReplacement; }));
    const bool readAhead =
        expectLikeReference(input, rows, "iteration " + std::to_string(iter), true);
    replaceStringCount = 0;
    EXPECT_EQ(readAhead, settings.noPrompt == 1) << iter;
  }
  settings.noPrompt = 0;
}

// Entries with the same find string, empty strings among them, are searched
// once but reported as every entry on its own would be: at each place in table
// order, each with its own find, with replacements by one of them moving the
// others on.
TEST_F(SearchContextTest, RepeatedAndEmptyStringsAgreeWithTheReference) {
  std::mt19937 rng(52113);
  const std::string alphabet = "abAB .-_";
  for (int iter = 0; iter < 80; ++iter) {
    configure(iter % 4 == 1, iter % 3 != 0);
    size_t size = rng() % 3 == 0 ? rng() % 300 : 30000 + rng() % 40000;
    std::string input(size, ' ');
    for (char& ch : input) ch = alphabet[rng() % alphabet.size()];
    std::vector<std::string> pool;
    for (int i = 1 + int(rng() % 3); i > 0; --i) {
      std::string f;
      for (size_t j = rng() % 4; j > 0; --j) f += alphabet[rng() % alphabet.size()];
      pool.push_back(f);
    }
    std::vector<RefEntry> rows;
    for (int i = 2 + int(rng() % 7); i > 0; --i) {
      RefEntry e{pool[rng() % pool.size()]};
      if (rng() % 3 == 0) {
        e.hasReplacement = true;
        e.replacement = std::string(rng() % 3, 'R') + (rng() % 2 ? "-" : "x");
      }
      rows.push_back(e);
    }
    expectLikeReference(input, rows, "iteration " + std::to_string(iter));
  }
}

// Under whole words a member of a group that had its find waits where the
// word test let it; a replacement by another entry that ends at a place the
// waiting member's word test refused lets the later member find it there.
TEST_F(SearchContextTest, RepeatedStringsSplitWhereAReplacementEnds) {
  configure(false, true);
  const std::string input = " .-a. ";
  const std::vector<RefEntry> rows = {{"."}, {".-a", true, "zz-"}, {"."}};
  expectLikeReference(input, rows, "split");
  TempDir dir;
  dir.write("f.txt", input);
  EntryTable table(rows);
  LoopResult got = runLoop(dir.file("f.txt"), table, rows);
  EXPECT_EQ(got.matches(), (std::vector<RefMatch>{{1, 0}, {1, 1}, {4, 2}}));
}

// Each find string is searched once however often it is given.
TEST_F(SearchContextTest, EachFindStringIsSearchedOnce) {
  std::vector<RefEntry> rows;
  for (int i = 0; i < 16000; ++i) rows.push_back(RefEntry{i % 2 ? "a" : ""});
  rows.push_back(RefEntry{"A"});
  rows.push_back(RefEntry{"ab"});
  EntryTable table(rows);
  ASSERT_EQ(patternTable.searched.size(), 3u);
  EXPECT_EQ(patternTable.searched[0].entry, &table[0]);
  EXPECT_EQ(patternTable.searched[1].entry, &table[1]);
  EXPECT_EQ(patternTable.searched[2].entry, &table[16001]);
  EXPECT_EQ(patternTable.nextSame[1], &table[3]);
  EXPECT_EQ(patternTable.nextSame[15999], &table[16000]);
  EXPECT_EQ(patternTable.nextSame[16000], nullptr);
  EXPECT_EQ(patternTable.searchedIndex[16000], 1u);

  TempDir dir;
  dir.write("f.txt", "xa Ab");
  LoopResult got = runLoop(dir.file("f.txt"), table, rows);
  // 5 places for each empty string, 2 for each "a" and "A", 1 for "ab".
  EXPECT_EQ(got.seen.size(), size_t(8000 * 5 + 8001 * 2 + 1));
  EXPECT_EQ(context_->count(table[0]).findCount, 5u);
  EXPECT_EQ(context_->count(table[16000]).findCount, 2u);
  // At the place of "a" both groups have their finds in table order, "A"
  // (folded to "a") last; the next place starts with the first empty string.
  EXPECT_EQ(got.seen[8000].match, (RefMatch{1, 0}));
  EXPECT_EQ(got.seen[8001].match, (RefMatch{1, 1}));
  EXPECT_EQ(got.seen[8002].match, (RefMatch{1, 2}));
  EXPECT_EQ(got.seen[8000 + 16000].match, (RefMatch{1, 16000}));
  EXPECT_EQ(got.seen[8000 + 16001].match, (RefMatch{2, 0}));
}

// Strings of `minLength` bytes and up to `spread` more (rarely up to 30
// more when `spread` is 3). With `duplicates`, some strings are given again
// (in another case form, too), each copy with a replacement or none of its
// own, anywhere in the table.
void SearchContextTest::checkLiteralSet(uint32_t seed, size_t minLength, size_t spread,
                                        int iterations, bool wholeWords, bool duplicates) {
  std::mt19937 rng(seed);
  const std::string alphabet = std::string("abcAB. \n\0", 9);
  for (int iter = 0; iter < iterations; ++iter) {
    configure(iter % 3 == 1, wholeWords);
    size_t size = rng() % 4 == 0 ? rng() % 500 : 33000 + rng() % 70000;
    std::string input(size, ' ');
    for (char& ch : input) ch = alphabet[rng() % alphabet.size()];
    const size_t count = iter % 2 ? 4 + rng() % 20 : kNibbleStrings + 1 + rng() % 60;
    std::vector<RefEntry> rows;
    std::set<std::string> seen;
    while (rows.size() < count) {
      std::string f;
      const size_t more = spread == 3 && rng() % 8 == 0 ? 30 : spread + 1;
      for (size_t n = minLength + rng() % more; n > 0; --n) f += alphabet[rng() % alphabet.size()];
      // The strings given again are added below.
      if (!seen.insert(kvtest::refFolded(f, settings.caseSensitive != 0)).second) continue;
      RefEntry e{f};
      if (rng() % 4 == 0) {
        e.hasReplacement = true;
        e.replacement = std::string(rng() % 3, 'R');
      }
      rows.push_back(e);
    }
    const size_t distinct = rows.size();
    if (duplicates) {
      for (size_t copies = 1 + rng() % (distinct + 1); copies > 0; --copies) {
        RefEntry e = rows[rng() % rows.size()];
        if (!settings.caseSensitive && rng() % 2) {
          for (char& ch : e.find) ch = char(std::toupper(uint8_t(ch)));
        }
        e.hasReplacement = rng() % 3 == 0;
        e.replacement = e.hasReplacement ? std::string(rng() % 3, 'S') : "";
        rows.insert(rows.begin() + long(rng() % (rows.size() + 1)), e);
      }
    }
    for (long b = 1; long(b * kBlockSize) - 2000 < long(size); ++b) {
      for (long edge : {limitOffset(b), b * long(kBlockSize)}) {
        for (int k = 0; k < 6; ++k) {
          const std::string& f = rows[rng() % rows.size()].find;
          long at = edge - long(f.size()) + long(rng() % (2 * f.size() + 3)) - 1;
          if (at >= 0 && at + long(f.size()) <= long(size)) input.replace(size_t(at), f.size(), f);
        }
      }
    }
    {
      EntryTable table(rows);
      ASSERT_EQ(literalSet.filter,
                count > kNibbleStrings ? LiteralSet::Filter::kSlots : LiteralSet::Filter::kNibbles);
      // Every string given again joins the set with its group.
      ASSERT_EQ(patternTable.searched.size(), distinct);
      for (const SearchedEntry& searched : patternTable.searched) ASSERT_TRUE(searched.inSet);
    }
    expectLikeReference(input, rows, "iteration " + std::to_string(iter));
  }
}

// Many strings are searched together by the literal set (nibble filter for a
// few, slots beyond); the finds are those of searching each on its own:
// overlapping strings, ties, replacements that move the others, matches that
// reach over the block limit. Longer strings move the bytes the nibble
// filter tests away from the start, and strings past eight bytes are
// confirmed beyond the first word. Under whole words the places the set
// gives are tested as each string's own would be. Strings given several
// times are tested once and each copy has its own finds, in table order.
TEST_F(SearchContextTest, LiteralSetAgreesWithTheReference) {
  struct Lengths {
    uint32_t seed;
    size_t minLength, spread;
    int iterations;
    bool wholeWords, duplicates;
  };
  for (const Lengths& c :
       {Lengths{90417, 2, 3, 60, false, false}, Lengths{90418, 3, 2, 16, false, false},
        Lengths{90419, 6, 10, 16, false, false}, Lengths{90420, 9, 40, 12, false, false},
        Lengths{90421, 2, 3, 40, true, false}, Lengths{90422, 5, 12, 16, true, false},
        Lengths{90423, 2, 3, 40, false, true}, Lengths{90424, 6, 10, 12, false, true},
        Lengths{90425, 2, 3, 40, true, true}, Lengths{90426, 5, 12, 12, true, true}}) {
    SCOPED_TRACE(c.seed);
    checkLiteralSet(c.seed, c.minLength, c.spread, c.iterations, c.wholeWords, c.duplicates);
  }
}

// Expressions and too few strings leave the set empty; whole words do not.
// Strings of the set that begin at one place have their finds there in
// table order, whatever the filter groups them by: here the nibble filter
// puts each string in a bucket of its own, the longest last, and the slots
// list them under one key. A replacement passes over the places inside the
// text it took, also those of strings at its own place.
TEST_F(SearchContextTest, LiteralSetFindsAtOnePlaceInTableOrder) {
  struct Case {
    const char* name;
    size_t fillers;  // strings that never match, after the four
    bool replace;    // "abcde" is replaced by "#"
    std::vector<RefMatch> want;
    std::string output;
  };
  const std::string input = "xabcdefx abc abcd";
  const std::vector<RefMatch> kept = {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {9, 3}, {13, 2}, {13, 3}};
  const std::vector<RefMatch> replaced = {{1, 0}, {1, 1}, {9, 3}, {13, 2}, {13, 3}};
  const std::vector<Case> cases = {
      {"nibble buckets", 4, false, kept, input},
      {"slots", 40, false, kept, input},
      {"nibble buckets, replaced", 4, true, replaced, "x#fx abc abcd"},
      {"slots, replaced", 40, true, replaced, "x#fx abc abcd"},
  };
  for (const Case& k : cases) {
    std::vector<RefEntry> rows = {{"abcdef"}, {"abcde", k.replace, "#"}, {"abcd"}, {"abc"}};
    for (size_t i = 0; i < k.fillers; ++i) rows.push_back(RefEntry{"q" + std::to_string(100 + i)});
    TempDir dir;
    dir.write("f", input);
    EntryTable table(rows);
    ASSERT_EQ(literalSet.filter,
              k.fillers > 20 ? LiteralSet::Filter::kSlots : LiteralSet::Filter::kNibbles);
    EXPECT_EQ(runLoop(dir.file("f"), table, rows).matches(), k.want) << k.name;
    EXPECT_EQ(dir.read("f"), k.output) << k.name;
  }
}

// Under whole words a place is refused when the text before it, as it is
// at any find before it, touches it: a replacement that ends there later and
// leaves something else before it does not bring it back. Here "-q" follows
// "zz" where the set's first scan step ends; "zz" becomes "z." and "-q"
// stays refused, with several strings or with few.
TEST_F(SearchContextTest, RefusedWholeWordStaysRefusedAfterAReplacementEndsThere) {
  const std::string input = std::string(1022, ' ') + "zz-q rest\n";
  for (const bool many : {true, false}) {
    configure(false, true);
    std::vector<RefEntry> rows = {{"zz", true, "z."}, {"-q", true, "Q"}};
    if (many) rows.insert(rows.end(), {RefEntry{"ab"}, RefEntry{"cd"}});
    TempDir dir;
    dir.write("f", input);
    EntryTable table(rows);
    EXPECT_EQ(runLoop(dir.file("f"), table, rows).matches(), (std::vector<RefMatch>{{1022, 0}}))
        << many;
    EXPECT_EQ(dir.read("f"), std::string(1022, ' ') + "z.-q rest\n") << many;
  }
}

// Thousands of strings in the set, many of them sharing their first bytes
// (so that a slot lists many and a place is the start of several), agree
// with each string searched on its own: every find in order, ties in table
// order, replacements that pass over the strings inside them, also where
// some strings are given again.
TEST_F(SearchContextTest, LiteralSetOfThousandsAgreesWithTheReference) {
  std::mt19937 rng(61207);
  const std::string alphabet = "abcAB_. ";
  for (int iter = 0; iter < 4; ++iter) {
    configure(iter % 2 == 1, false);
    std::string input(40000 + rng() % 30000, ' ');
    for (char& ch : input) ch = alphabet[rng() % alphabet.size()];
    std::vector<RefEntry> rows;
    std::set<std::string> seen;
    while (rows.size() < 3000) {
      std::string f = rng() % 2 ? "ab" : "";
      for (size_t n = 2 + rng() % 6; n > 0; --n) f += alphabet[rng() % alphabet.size()];
      if (!seen.insert(kvtest::refFolded(f, settings.caseSensitive != 0)).second) continue;
      RefEntry e{f};
      if (iter >= 2 && rng() % 5 == 0) {
        e.hasReplacement = true;
        e.replacement = std::string(rng() % 3, 'R');
      }
      rows.push_back(e);
    }
    // Odd runs give some strings again, with replacements of their own.
    for (int copies = iter % 2 ? 600 : 0; copies > 0; --copies) {
      RefEntry e = rows[rng() % rows.size()];
      e.hasReplacement = iter >= 2 && rng() % 3 == 0;
      e.replacement = e.hasReplacement ? std::string(rng() % 3, 'S') : "";
      rows.insert(rows.begin() + long(rng() % (rows.size() + 1)), e);
    }
    {
      EntryTable table(rows);
      ASSERT_EQ(literalSet.filter, LiteralSet::Filter::kSlots);
      ASSERT_EQ(patternTable.searched.size(), 3000u);
    }
    expectLikeReference(input, rows, "iteration " + std::to_string(iter));
  }
}

// Whole words, expressions and too few strings leave the set empty.
TEST_F(SearchContextTest, LiteralSetOnlyWherePlainStringsAreMany) {
  RefRows many = {{"ab"}, {"cd"}, {"ef"}, {"gh"}};
  RefRows few = {{"ab"}, {"cd"}, {"ef"}};
  RefRows shared = {{"ab"}, {"cd"}, {"ef"}, {"ab"}, {"x"}};
  {
    EntryTable table(many);
    EXPECT_EQ(literalSet.filter, LiteralSet::Filter::kNibbles);
    EXPECT_TRUE(patternTable.searched[3].inSet);
  }
  {
    EntryTable table(few);
    EXPECT_EQ(literalSet.filter, LiteralSet::Filter::kNone);
  }
  {
    // A one-byte string keeps its own search, and a string given twice
    // counts once: three strings are too few.
    EntryTable table(shared);
    EXPECT_EQ(literalSet.filter, LiteralSet::Filter::kNone);
  }
  {
    // A string given twice joins the set as one string, for both entries.
    RefRows again = many;
    again.push_back(RefEntry{"cd"});
    EntryTable table(again);
    EXPECT_EQ(literalSet.filter, LiteralSet::Filter::kNibbles);
    ASSERT_EQ(patternTable.searched.size(), 4u);
    EXPECT_TRUE(patternTable.searched[1].inSet);
    EXPECT_EQ(patternTable.nextSame[1], &table[4]);
  }
  // Whole words where no replacement can change the text before a place:
  // no string has one and no viewer is shown.
  configure(false, true);
  {
    EntryTable table(many);
    EXPECT_EQ(literalSet.filter, LiteralSet::Filter::kNibbles);
  }
  configure(false, false);
  settings.regex = 1;
  {
    EntryTable table(many);
    EXPECT_EQ(literalSet.filter, LiteralSet::Filter::kNone);
  }
}

// A new file never sees the expression matcher's dead ends of an earlier one:
// after openContext no slot counts for the current generation, also when the
// count starts fresh (slots of unknown content) or wraps around.
TEST_F(SearchContextTest, NewFileLeavesNoDeadEndLive) {
  // The slots serve expressions.
  settings.regex = 1;
  EntryTable table(RefRows{{"x"}});
  const PatternEntry* entry = &*patternTable.begin;
  struct Case {
    uint32_t generation;  // before openContext
    uint32_t written;     // generation of the slot written before it
  };
  const std::vector<Case> cases = {
      {0, 1},           // fresh count: whatever the slots hold is stale
      {7, 7},           // the previous file's last block
      {UINT32_MAX, 1},  // the count wraps to where it began
      {UINT32_MAX, UINT32_MAX},
  };
  for (const Case& k : cases) {
    DeadEnds& d = context_->regex.deadEnds;
    d.generation = k.generation;
    d.slot[100] = {entry, k.written, BufferPos(2000), 1, 0};
    output_->construct(platform::kNoHandle);
    openContext(*context_, platform::kNoHandle, *output_);
    EXPECT_NE(d.generation, 0u) << k.generation;
    for (const DeadEnd& slot : d.slot)
      ASSERT_FALSE(slot.entry == entry && slot.generation == d.generation)
          << k.generation << " " << k.written;
  }
}

// A literal search never reads the dead-end slots and never clears them: the
// count stays 0, so that the first expression run clears them.
TEST_F(SearchContextTest, LiteralSearchLeavesTheDeadEndSlotsToExpressions) {
  EntryTable table(RefRows{{"x"}});
  const PatternEntry* entry = &*patternTable.begin;
  DeadEnds& d = context_->regex.deadEnds;
  d.generation = 0;
  d.slot[100] = {entry, 1, BufferPos(2000), 1, 0};
  settings.regex = 0;
  output_->construct(platform::kNoHandle);
  openContext(*context_, platform::kNoHandle, *output_);
  EXPECT_EQ(d.generation, 0u);
  EXPECT_EQ(d.slot[100].entry, entry);  // not written
  settings.regex = 1;
  openContext(*context_, platform::kNoHandle, *output_);
  EXPECT_EQ(d.generation, 1u);
  EXPECT_EQ(d.slot[100].entry, nullptr);
}

// Every file starts each entry from the same state, kept by the context and
// not in the compiled table: a literal string's matches are its processed
// find text long, nothing is pending or handed over, All is not answered and
// nothing is counted. closeContext adds the file's counts per string to the
// run's totals and clears them.
TEST_F(SearchContextTest, FileStatesStartFromTheTableAndCountsGoToTheTotals) {
  compilePatterns({"kv", "FILE", "one", "=", "1", "two", "&", "three", "a\\x00b"}, 2);
  prepareMatchers(patternTable);
  ASSERT_EQ(patternTable.size(), 4u);
  TempDir dir;
  dir.write("f", std::string("one two three one a\0b", 22));
  const std::vector<uint16_t> lengths = {3, 3, 5, 3};
  const std::vector<uint64_t> finds = {2, 1, 1, 1};
  for (int file = 0; file < 2; ++file) {
    SCOPED_TRACE(file);
    platform::Handle h = platform::openRead(dir.file("f").c_str());
    output_->construct(h);
    openContext(*context_, h, *output_);
    for (size_t i = 0; i < patternTable.size(); ++i) {
      const PatternEntry& e = patternTable.begin[i];
      const EntryState& st = context_->state(e);
      EXPECT_EQ(st.matchLength, lengths[i]) << i;
      EXPECT_EQ(st.matchOutPos, kNoPos) << i;
      EXPECT_EQ(st.replaceAll, 0) << i;
      EXPECT_EQ(st.resumeSkip, 0) << i;
      EXPECT_EQ(context_->count(e).findCount, 0u) << i;
      EXPECT_EQ(context_->count(e).replaceCount, 0u) << i;
      if (file == 0) {
        EXPECT_EQ(st.nextMatch, kNoPos) << i;
        EXPECT_EQ(st.unionSeen, 0) << i;
      }
    }
    readBlock(*context_);
    while (findNext(*context_)) {
      handOver(*context_);
      EntryState& st = context_->state(*context_->matchEntry);
      EXPECT_EQ(st.matchOutPos, output_->writePos);
      st.replaceAll = 1;
      advance(*context_, context_->matchEntry == patternTable.begin ? context_->matchLength : 0);
    }
    endBlock(*context_);
    for (size_t i = 0; i < patternTable.size(); ++i) {
      EXPECT_EQ(context_->count(patternTable.begin[i]).findCount, finds[i]) << i;
      EXPECT_EQ(stringTotal(i).findCount, finds[i] * uint64_t(file)) << i;
    }
    closeContext(*context_);
    platform::closeFile(h);
    for (size_t i = 0; i < patternTable.size(); ++i) {
      EXPECT_EQ(context_->count(patternTable.begin[i]).findCount, 0u) << i;
      EXPECT_EQ(stringTotal(i).findCount, finds[i] * uint64_t(file + 1)) << i;
      EXPECT_EQ(stringTotal(i).replaceCount, i == 0 ? 2u * uint64_t(file + 1) : 0u) << i;
    }
  }
  // The viewer placeholder's empty match.
  compilePatterns({"kv", "FILE"}, 2);
  prepareMatchers(patternTable);
  output_->construct(platform::kNoHandle);
  openContext(*context_, platform::kNoHandle, *output_);
  EXPECT_EQ(context_->state(*patternTable.begin).matchLength, 0);
}

// The matches of one file through a context and writer of its own, with
// every match kept; the file's counts go to the run's totals at its end.
std::vector<RefMatch> searchAlone(const std::string& path, SearchContext& c, OutputFile& out) {
  std::vector<RefMatch> found;
  platform::Handle h = platform::openRead(path.c_str());
  EXPECT_NE(h, platform::kNoHandle);
  out.construct(h);
  openContext(c, h, out);
  do {
    readBlock(c);
    const int64_t base = int64_t(c.blockCount - 1) * kBlockSize - c.blockStart;
    while (findNext(c)) {
      handOver(c);
      found.push_back({uint64_t(base + c.matchPos), size_t(c.matchEntry - patternTable.begin)});
      advance(c, 0);
    }
    endBlock(c);
  } while (!c.lastBlock);
  closeContext(c);
  platform::closeFile(h);
  return found;
}

// Two contexts search two files at the same time over one compiled table,
// literal strings and expressions: each finds what it finds alone, and the
// run's totals per string are the sums of the files' counts.
TEST_F(SearchContextTest, TwoContextsSearchSideBySideOverOneTable) {
  struct Case {
    bool regex;
    std::vector<std::string> strings;
  } cases[] = {
      {false, {"ab", "b", "ab", "cab", "x"}},
      {true, {"a[bc]+x", "b.*c", "^ca", "x$", "c{2,}"}},
  };
  std::mt19937 rng(9011);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.regex ? "expressions" : "literal strings");
    if (k.regex) kvtest::resetForExpressions(false);
    std::vector<std::string> args = {"kv", "FILE"};
    args.insert(args.end(), k.strings.begin(), k.strings.end());
    compilePatterns(args, 2);
    prepareMatchers(patternTable);
    TempDir dir;
    std::vector<std::string> paths;
    for (int f = 0; f < 2; ++f) {
      std::string text;
      for (int i = 0; i < 3 * kBlockSize; ++i) text += "abcx\n"[rng() % 5];
      paths.push_back(dir.file("f" + std::to_string(f)));
      dir.write("f" + std::to_string(f), text);
    }
    std::vector<std::vector<RefMatch>> alone;
    for (const std::string& path : paths) alone.push_back(searchAlone(path, *context_, *output_));
    std::vector<StringCount> before;
    for (size_t i = 0; i < patternTable.size(); ++i) before.push_back(stringTotal(i));

    std::vector<std::vector<RefMatch>> together(2);
    std::vector<std::unique_ptr<SearchContext>> contexts;
    std::vector<std::unique_ptr<OutputFile>> outputs;
    for (int f = 0; f < 2; ++f) {
      contexts.push_back(std::make_unique<SearchContext>());
      outputs.push_back(std::make_unique<OutputFile>());
    }
    std::vector<std::thread> threads;
    for (size_t f = 0; f < 2; ++f) {
      threads.emplace_back(
          [&, f] { together[f] = searchAlone(paths[f], *contexts[f], *outputs[f]); });
    }
    for (std::thread& t : threads) t.join();
    for (size_t f = 0; f < 2; ++f) {
      ASSERT_FALSE(alone[f].empty());
      EXPECT_TRUE(together[f] == alone[f]) << "file " << f;
    }
    for (size_t i = 0; i < patternTable.size(); ++i) {
      uint64_t finds = 0;
      for (const std::vector<RefMatch>& file : alone) {
        for (const RefMatch& m : file) finds += m.entry == i;
      }
      EXPECT_EQ(stringTotal(i).findCount - before[i].findCount, finds) << i;
    }
  }
}

// Under /x entries are grouped by what they compiled to: the same items,
// counts, sets, runs, anchors and leading contexts. Any difference in these
// keeps them apart.
TEST_F(SearchContextTest, IdenticalExpressionsAreSearchedOnce) {
  struct Case {
    std::vector<std::string> strings;
    bool caseSensitive;
    std::vector<uint32_t> places;  // each entry's place in the searched list
  };
  const Case cases[] = {
      {{"a.c", "a.c", "a.c"}, false, {0, 0, 0}},
      {{"a.c", "=", "X", "b", "a.c", "=", "YY", "a.c"}, false, {0, 1, 0, 0}},
      // Spelt otherwise, compiled alike: a folded letter, a set given twice.
      {{"a.c", "A.C"}, false, {0, 0}},
      {{"a.c", "A.C"}, true, {0, 1}},
      {{"[ab]x", "[ba]x", "[abc]x"}, false, {0, 0, 1}},
      {{"a{1,2}", "a{1,3}", "a{1,2}", "a+", "a{0,2}"}, false, {0, 1, 0, 2, 3}},
      {{"^ab", "ab", "ab$", "^ab", "ab$"}, false, {0, 1, 2, 0, 2}},
      {{"[0-9]{~2,4}", "[0-9]{2,4}", "[0-9]{2,4~}", "[0-9]{~2,4}"}, false, {0, 1, 2, 0}},
      {{"\\r~\\n", "\\n", "\\r~\\n"}, false, {0, 1, 0}},
      // A quoted run and the same letters unquoted are one run; a run and
      // a character after it are not.
      {{"'ab'c", "'abc'", "abc", "'ab'c"}, false, {0, 1, 1, 0}},
      {{"", "", "x", ""}, false, {0, 0, 1, 0}},
      // Members of conjunctions as well, in one or in several.
      {{"a.c", "&", "a.c", "a.c"}, false, {0, 0, 0}},
      {{"a.c", "&", "x", "x", "a.c", "&", "x"}, false, {0, 1, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    kvtest::resetForExpressions(c.caseSensitive);
    std::vector<std::string> args = {"kv", "FILE"};
    args.insert(args.end(), c.strings.begin(), c.strings.end());
    compilePatterns(args, 2);
    prepareMatchers(patternTable);
    ASSERT_EQ(patternTable.size(), c.places.size()) << c.strings[0];
    std::vector<uint32_t> places(patternTable.searchedIndex.begin(),
                                 patternTable.searchedIndex.end());
    EXPECT_EQ(places, c.places) << c.strings[0] << " " << c.strings.back();
    // The first member of a group of several is searched through its walk.
    for (const SearchedEntry& s : patternTable.searched) {
      const size_t first = size_t(s.entry - patternTable.begin);
      EXPECT_EQ(s.regexGroup != 0, patternTable.nextSame[first] != nullptr) << c.strings[0];
    }
  }
}

// What the screen reads of a conjunction's members at each find: every
// entry's pending match (memberMatch) and the counts of its items are those
// of the same run with every entry searched on its own, while members of
// groups walk through a place, wait there or have left it.
TEST_F(SearchContextTest, MembersReadAsIfSearchedAlone) {
  struct Case {
    std::vector<std::string> strings;
    bool maximal;
    bool wholeWords;
    std::string text;
  };
  const Case cases[] = {
      {{"[a-z]+", "&", "[a-z]+", "[0-9]*", "[a-z]+", "&", "[0-9]*"},
       false,
       false,
       "ab 12 cd3 e\n44 fgh"},
      {{"[a-z]+", "&", "[a-z]+", "[0-9]*", "[a-z]+", "&", "[0-9]*"},
       true,
       false,
       "ab 12 cd3 e\n44 fgh"},
      {{"a.?", "&", "a.?", "&", "b", "a.?", "&", "b"}, false, true, "ab a ba aab a"},
      {{"^a*", "&", "b~", "^a*", "&", "b~", "b~"}, false, false, "aab\nb\nabab\n"},
      {{"", "&", "x", "", "&", "x", "x"}, false, false, "axbx x"},
      {{"", "&", "x?", "", "&", "x?", "x"}, true, true, "axbx x"},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<int>> runs[2];
    for (int each = 0; each < 2; ++each) {
      kvtest::resetForExpressions(false, c.maximal);
      settings.wholeWords = c.wholeWords;
      setWordSet(kDefaultWordChars);
      if (each) {
        ASSERT_EQ(setenv(kSearchEachVariable, "1", 1), 0);
      }
      std::vector<std::string> args = {"kv", "FILE"};
      args.insert(args.end(), c.strings.begin(), c.strings.end());
      compilePatterns(args, 2);
      prepareMatchers(patternTable);
      ASSERT_EQ(unsetenv(kSearchEachVariable), 0);
      EXPECT_EQ(patternTable.searched.size() < patternTable.size(), each == 0) << c.strings[0];
      TempDir dir;
      dir.write("f.txt", c.text);
      file_.path = dir.file("f.txt");
      platform::Handle h = platform::openRead(file_.path.c_str());
      ASSERT_NE(h, platform::kNoHandle);
      output_->file = &file_;
      output_->construct(h);
      openContext(*context_, h, *output_);
      SearchContext& ctx = *context_;
      do {
        readBlock(ctx);
        while (findNext(ctx)) {
          handOver(ctx);
          const PatternEntry& found = *ctx.matchEntry;
          const bool counts = found.unionSize <= 1 || unionTest(ctx, *output_, found);
          std::vector<int> row = {int(ctx.matchPos), int(&found - patternTable.begin),
                                  int(ctx.matchLength), counts};
          for (const PatternEntry& e : patternTable.entries()) {
            const MemberMatch m = memberMatch(ctx, e);
            row.push_back(m.matchLength);
            for (unsigned k = 0; k < e.regexItemCount; ++k) row.push_back(m.items[k].gotCount);
          }
          runs[each].push_back(row);
          advance(ctx, 0);
        }
        endBlock(ctx);
      } while (!ctx.lastBlock);
      platform::closeFile(h);
      output_->commit();
    }
    EXPECT_FALSE(runs[0].empty()) << c.strings[0];
    EXPECT_EQ(runs[0], runs[1]) << c.strings[0] << " " << c.text;
  }
}

// KV_SEARCH_EACH=1 has every entry searched on its own, literal strings and
// expressions alike (what the end-to-end tests compare the groups with).
TEST_F(SearchContextTest, SearchEachVariableKeepsEveryEntryApart) {
  for (bool expressions : {false, true}) {
    kvtest::resetForExpressions(false);
    settings.regex = expressions;
    ASSERT_EQ(setenv(kSearchEachVariable, "1", 1), 0);
    compilePatterns({"kv", "FILE", "ab", "ab", "ab"}, 2);
    prepareMatchers(patternTable);
    EXPECT_EQ(patternTable.searched.size(), 3u);
    EXPECT_EQ(patternTable.nextSame[0], nullptr);
    ASSERT_EQ(setenv(kSearchEachVariable, "0", 1), 0);
    prepareSearch(patternTable);
    EXPECT_EQ(patternTable.searched.size(), 1u);
    ASSERT_EQ(unsetenv(kSearchEachVariable), 0);
  }
}

// Runs every search of the set and of single strings through one chosen
// scan while it lives.
struct ChosenScans {
  ChosenScans(SetScan set, LiteralScan single) {
    useSetScan(set);
    useLiteralScan(single);
  }
  ~ChosenScans() {
    useFastestSetScan();
    useFastestLiteralScan();
  }
  ChosenScans(const ChosenScans&) = delete;
  ChosenScans& operator=(const ChosenScans&) = delete;
};

// A random string for the scans' test, often made from one already chosen:
// one that begins like it, one that it begins with, its case twin, itself.
// Bytes that differ from letters in the 0x20 bit alone ([ {, @ `, and
// 0xC9 0xE9) are never folded together.
std::string scanTestString(std::mt19937& rng, const std::vector<RefEntry>& rows,
                           const std::string& alphabet) {
  auto random = [&](size_t n) {
    std::string s;
    for (; n > 0; --n) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  const std::string base = rows.empty() ? random(3) : rows[rng() % rows.size()].find;
  switch (rng() % 9) {
    case 0:
      return random(1 + rng() % 3);
    case 1:
      return random(25 + rng() % 20);
    case 2:
      return base + random(1 + rng() % 6);
    case 3:
      return base.size() > 1 ? base.substr(0, 1 + rng() % (base.size() - 1)) : random(2);
    case 4: {
      std::string twin = base;
      for (char& c : twin) {
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') c = char(c ^ 0x20);
      }
      return twin;
    }
    case 5:
      return rng() % 3 == 0 ? base : random(2 + rng() % 10);
    default:
      return random(2 + rng() % 10);
  }
}

// Every scan this machine has (the set's portable, SSSE3, AVX2, AVX-512 and
// VBMI ones, the single string's portable, SSE2 and AVX2 ones), chosen for
// the whole search, gives the reference's finds and changed file: 1 to 300
// strings of every kind, with and without case, whole words now and then,
// occurrences across block edges and at the end of the file, and big files
// read ahead into the ring.
TEST_F(SearchContextTest, EveryScanGivesTheReferenceFinds) {
  struct Scans {
    SetScan set;
    LiteralScan single;
  };
  constexpr Scans kScans[] = {{SetScan::kPlain, LiteralScan::kPlain},
                              {SetScan::kSsse3, LiteralScan::kSse2},
                              {SetScan::kAvx2, LiteralScan::kAvx2},
                              {SetScan::kAvx512, LiteralScan::kPlain},
                              {SetScan::kAvx512Vbmi, LiteralScan::kSse2}};
  std::mt19937 rng(61207);
  const std::string ascii = std::string("abcABC[{@`\0. ", 13);
  const std::string every = ascii + "\x80\xc9\xe9\xff";
  const std::string around = every + "\n";
  int setRuns = 0;
  for (int iter = 0; iter < 30; ++iter) {
    configure(iter % 3 == 1, iter % 10 == 9);
    const bool big = iter % 10 == 4;
    settings.noPrompt = big ? 1 : 0;
    const size_t size = big             ? 4 * kBlockSize + kLeastBytesAhead + rng() % 100000
                        : iter % 4 == 0 ? rng() % 300
                                        : 33000 + rng() % 70000;
    std::string input(size, ' ');
    for (char& ch : input) ch = around[rng() % around.size()];
    const size_t counts[] = {1 + rng() % 3, 4 + rng() % 21, 25 + rng() % 100, 100 + rng() % 201};
    const size_t count = big ? 30 : counts[iter % 4];
    // Strings without bytes from 0x80 up let the set use whole-byte tables,
    // which the bytes from 0x80 up around them must fail.
    const std::string& strings = iter % 8 < 4 ? every : ascii;
    std::vector<RefEntry> rows;
    while (rows.size() < count) {
      RefEntry e{scanTestString(rng, rows, strings)};
      if (rng() % 5 == 0) e = RefEntry{e.find, true, std::string(rng() % 3, 'R')};
      rows.push_back(e);
    }
    auto plant = [&](const std::string& f, long at) {
      if (at >= 0 && at + long(f.size()) <= long(size)) input.replace(size_t(at), f.size(), f);
    };
    for (int k = 0; k < 60; ++k) {
      const std::string& f = rows[rng() % rows.size()].find;
      plant(f, long(rng() % (size + 1)) - long(f.size()));
    }
    for (long b = 1; long(b * kBlockSize) - 2000 < long(size); ++b) {
      for (long edge : {limitOffset(b), b * long(kBlockSize)}) {
        for (int k = 0; k < 4; ++k) {
          const std::string& f = rows[rng() % rows.size()].find;
          plant(f, edge - long(f.size()) + long(rng() % (2 * f.size() + 3)) - 1);
        }
      }
    }
    plant(rows[rng() % rows.size()].find, 0);
    // The end of the file: the last string planted ends on its last byte.
    const std::string& last = rows[rng() % rows.size()].find;
    plant(last, long(size) - long(last.size()));

    replaceStringCount = uint16_t(std::count_if(
        rows.begin(), rows.end(), [](const RefEntry& e) { return e.hasReplacement; }));
    kvtest::RefOptions opt{settings.caseSensitive != 0, settings.wholeWords != 0, settings.wordSet};
    const kvtest::RefResult want = kvtest::referenceRun(input, rows, opt);
    for (const Scans& s : kScans) {
      if (!setScanAvailable(s.set) || !scanAvailable(s.single)) continue;
      SCOPED_TRACE("iteration " + std::to_string(iter) + " scan " + std::to_string(int(s.set)));
      ChosenScans chosen(s.set, s.single);
      TempDir dir;
      dir.write("f.txt", input);
      EntryTable table(rows);
      if (literalSet.filter != LiteralSet::Filter::kNone) ++setRuns;
      LoopResult got =
          runLoop(dir.file("f.txt"), table, rows, big ? int64_t(input.size()) : kSizeUnknown);
      EXPECT_EQ(got.readAhead, big);
      ASSERT_EQ(got.matches(), want.matches);
      const std::string output = dir.read("f.txt");
      ASSERT_EQ(output.size(), want.output.size());
      ASSERT_TRUE(output == want.output);
    }
    replaceStringCount = 0;
  }
  settings.noPrompt = 0;
  // Most tables had a set of strings for the scans to find.
  EXPECT_GT(setRuns, 40);
}

}  // namespace
}  // namespace kv
