#include "search/regex_matcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/settings_record.h"
#include "core/tables.h"
#include "files/output_file.h"
#include "pattern/pattern_table.h"
#include "pattern/replacement.h"
#include "platform/files.h"
#include "search/literal_matcher.h"
#include "search/matcher_setup.h"
#include "search/search_context.h"
#include "support/expressions.h"
#include "support/regex_reference.h"
#include "support/run_kv.h"
#include "support/run_reset.h"

namespace kv {
namespace {

using kvtest::TempDir;

using kvtest::Found;
using kvtest::Generated;
using kvtest::Generator;
using kvtest::Mode;
using kvtest::Reference;
using kvtest::RefExpr;
using kvtest::RefItem;

class RegexMatcherTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    configure({});
  }

  void configure(Mode mode) { kvtest::resetForExpressions(mode.caseSensitive, mode.maximal); }

  void compile(const std::vector<std::string>& strings) {
    std::vector<std::string> args = {"kv", "FILE"};
    args.insert(args.end(), strings.begin(), strings.end());
    compilePatterns(args, 2);
    prepareMatchers(patternTable);
  }

  // The main loop over `text` in a file, as the driver runs it without a
  // viewer: a match of an entry with a replacement is replaced by its
  // expansion, every other match is kept. Returns the matches of `watched`
  // (all entries when null) in the order they were reported, as file
  // offsets; `changed` gets the file's bytes afterwards.
  std::vector<Found> loop(const std::string& text, std::string* changed = nullptr,
                          const PatternEntry* watched = nullptr) {
    TempDir dir;
    dir.write("f.txt", text);
    file_.path = dir.file("f.txt");
    platform::Handle h = platform::openRead(file_.path.c_str());
    EXPECT_NE(h, platform::kNoHandle);
    output_->file = &file_;
    output_->construct(h);
    SearchContext& c = *context_;
    openContext(c, h, *output_);
    EXPECT_EQ(c.matcher, &regexMatch);
    std::vector<Found> found;
    do {
      readBlock(c);
      const long base = long(c.blockCount - 1) * kBlockSize - long(c.blockStart);
      while (findNext(c)) {
        handOver(c);
        const PatternEntry& e = *c.matchEntry;
        if (!watched || watched == &e) found.push_back({base + c.matchPos, c.matchLength});
        unsigned consumed = 0;
        if (e.replaceSource) {
          ExpandedReplacement r =
              expandReplacement(e, c.matchParts(), c.at(c.matchPos), c.expansion);
          output_->prepareReplacement();
          output_->append(r.text, r.text + r.length);
          consumed = c.matchLength;
        }
        advance(c, consumed);
      }
      endBlock(c);
    } while (!c.lastBlock);
    platform::closeFile(h);
    output_->commit();
    if (changed) *changed = dir.read("f.txt");
    return found;
  }

  // The matches of one expression as "offset:text".
  std::vector<std::string> matches(const std::string& expression, const std::string& text) {
    compile({expression});
    std::vector<std::string> out;
    for (const Found& f : loop(text)) {
      out.push_back(std::to_string(f.start) + ":" + text.substr(size_t(f.start), size_t(f.length)));
    }
    return out;
  }

  std::unique_ptr<SearchContext> context_ = std::make_unique<SearchContext>();
  CurrentFile file_;  // the file the loop searches, whose copy the writer names
  std::unique_ptr<OutputFile> output_ = std::make_unique<OutputFile>();
};

TEST_F(RegexMatcherTest, EveryMatchOnePerCall) {
  struct Case {
    const char* expression;
    const char* text;
    Mode mode;
    std::vector<std::string> want;
  };
  const Mode minimal{};
  const Mode maximal{true, false};
  const Case cases[] = {
      {"[0-9]{2,4}", "a1234z", minimal, {"1:12", "1:123", "1:1234", "2:23", "2:234", "3:34"}},
      {"[0-9]{~2,4}", "a1234z", minimal, {"1:12", "1:123", "1:1234"}},
      {"[0-9]{2,4~}", "a1234z", minimal, {"1:1234", "2:234", "3:34"}},
      {"[0-9]{~2,4~}", "a1234z", minimal, {"1:1234"}},
      {"[0-9]{2,4}", "a1234z", maximal, {"1:1234"}},
      // The leading context holds in maximal mode as well: a search resumed
      // inside a run of digits finds none that starts there.
      {"[0-9]{~2,4}", "12345678", maximal, {"0:1234"}},
      {"[0-9]{2,4}", "12345678", maximal, {"0:1234", "4:5678"}},
      {"[a-z]*x", "abcx", maximal, {}},
      {"[a-z]*x", "abcx", minimal, {"0:abcx", "1:bcx", "2:cx", "3:x"}},
      {"[a-z]+[0-9]+", "ab12", minimal, {"0:ab1", "0:ab12", "1:b1", "1:b12"}},
      {"[a-z]+[0-9]+", "ab12", maximal, {"0:ab12"}},
      {"a+", "xaa", maximal, {"1:aa"}},
      {"^abc", "abc abc\nabc\rabc", minimal, {"0:abc", "8:abc"}},
      {"abc$", "abc\nabc\r\nabcd abc\rabc", minimal, {"0:abc", "4:abc", "18:abc"}},
      {"\\r~\\n", "a\nb\r\nc", minimal, {"1:\n"}},
      // Sets of a "$"-anchored expression never take a line end, so an empty
      // match ends at each one.
      {".*$", "ab\r\ncd", maximal, {"0:ab", "2:", "3:", "4:cd"}},
      {".*", "ab\r\ncd", maximal, {"0:ab\r\ncd"}},
      {"a*", "ba", minimal, {"0:", "1:", "1:a"}},
      {"x'ab'+", "xabxab xab", maximal, {"0:xabxab", "7:xab"}},
      {"'ab'+x", "abababx", minimal, {"0:abababx", "2:ababx", "4:abx"}},
      {"Cat", "xCATx xcatx xcAtx", minimal, {"1:CAT", "7:cat", "13:cAt"}},
      {"[a-z]", "Q", minimal, {}},
      {"q", "Q", minimal, {"0:Q"}},
      {"Cat", "xCATx xCatx", Mode{false, true}, {"7:Cat"}},
      {"^", "a\n\nb", minimal, {"0:", "2:", "3:"}},
      {"a?", "", minimal, {}},
  };
  for (const Case& c : cases) {
    configure(c.mode);
    EXPECT_EQ(matches(c.expression, c.text), c.want)
        << c.expression << " on \"" << c.text << "\" maximal " << c.mode.maximal;
  }
}

TEST_F(RegexMatcherTest, ReplacementsInsertParts) {
  struct Case {
    std::vector<std::string> strings;
    Mode mode;
    const char* text;
    const char* changed;
  };
  const Case cases[] = {
      {{"[0-9]+x", "=", "<\\i>"}, {}, "12x", "<12x>"},
      {{"[0-9]+x", "=", "\\1"}, {}, "12x", "12"},
      {{"[a-z]+[0-9]+", "=", "\\2\\1"}, {true, false}, "ab12", "12ab"},
      {{"[a-z]+[0-9]+", "=", "\\2\\1"}, {}, "ab12", "1ab2"},
      {{"[A-Z]+abcd[0-9]{2}", "=", "<\\3|\\1>"}, {}, "XYabcd12", "<12|XY>"},
      {{"[A-Z]+abcd[0-9]{2}", "=", "\\1|\\2|\\3|\\0"},
       {},
       "..XYabcd12..",
       "..XY|abcd|12|XYabcd12.."},
      {{"'ab'{2,3}c", "=", "(\\1)"}, {}, "abababc", "(ababab)"},
      {{"a?b", "=", "[\\1]"}, {}, "b ab", "[] [a]"},
      // After a replaced empty match the search goes on at its start behind
      // the replacement: "^" and a leading context look at that.
      {{"^ *", "=", "> "}, {}, "a\n  b\n", "> a\n>   b\n"},
      {{"^a?", "=", "X"}, {}, "a", "Xa"},
      {{"[a-z]{~0,3}", "=", "x"}, {}, "ab\n", "xab\n"},
      {{"[a-z]{~0,3}", "=", "1"}, {}, "ab\n", "11111\n"},
      {{"<[^>]*>", "=", "\\z"}, {}, "<p>Hi <b>x</b></p>", "Hi x"},
  };
  for (const Case& c : cases) {
    configure(c.mode);
    compile(c.strings);
    std::string changed;
    loop(c.text, &changed);
    EXPECT_EQ(changed, c.changed) << c.strings[0] << " = " << c.strings[2];
  }
}

// After a replacement, a pending match of an expression that looks at the
// text before it is tried again against the changed text.
TEST_F(RegexMatcherTest, PendingMatchesAreCheckedAgainAfterAReplacement) {
  struct Case {
    std::vector<std::string> strings;  // the first entry's replacement changes the context
    Mode mode;
    const char* text;
    std::vector<Found> second;  // the second entry's matches
    const char* changed;
  };
  const Case cases[] = {
      {{"\\n", "=", "x", "^abc"}, {}, "\nabc", {}, "xabc"},
      {{"\\n", "=", "\\n\\n", "^abc"}, {}, "\nabc", {{1, 3}}, "\n\nabc"},
      {{"b", "=", "1", "[0-9]{~2,3}"}, {}, "b23", {}, "123"},
      {{"b", "=", "1", "[0-9]{~2,3}"}, {true, false}, "b23", {}, "123"},
      {{"b", "=", "c", "[0-9]{~2,3}"}, {}, "b234", {{1, 2}, {1, 3}}, "c234"},
      {{"b", "=", "c", "[0-9]{~2,3}"}, {true, false}, "b234", {{1, 3}}, "c234"},
  };
  for (const Case& c : cases) {
    configure(c.mode);
    compile(c.strings);
    std::string changed;
    std::vector<Found> got = loop(c.text, &changed, patternTable.begin + 1);
    EXPECT_EQ(got, c.second) << c.strings[3] << " on " << c.text;
    EXPECT_EQ(changed, c.changed) << c.strings[3] << " on " << c.text;
  }
}

// A repetition that would need bytes past the end of a full block cannot be
// decided there; at the end of the file it is simply not taken.
TEST_F(RegexMatcherTest, DataEndOfFullAndLastBlocks) {
  configure({true, false});
  const long limitOffset = kBlockSize - kCarryOver;
  // 'aaaaaaaaaa'+ starting one byte before the limit runs into the end of
  // the full block before it stops; the next block starts at the limit.
  std::string text = std::string(size_t(limitOffset - 1), 'b') + std::string(3000, 'a');
  compile({"'aaaaaaaaaa'+"});
  std::vector<Found> got = loop(text);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (Found{limitOffset, 2540}));
  // Short of the end of the block the same expression is decided at once.
  text = std::string(size_t(limitOffset - 1), 'b') + std::string(100, 'a') + std::string(2000, 'b');
  got = loop(text);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (Found{limitOffset - 1, 100}));
}

TEST_F(RegexMatcherTest, RandomExpressionsAgreeWithTheReference) {
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    Generator gen(seed, seed % 3 == 0 ? 254 : 6);
    Generated g = gen.expression();
    std::string text = gen.text(40 + seed % 40);
    Mode mode{seed % 2 == 0, seed % 5 == 0};
    configure(mode);
    compile({g.source});
    std::vector<Found> want = Reference(g.expr, text, mode).run();
    std::vector<Found> got = loop(text);
    ASSERT_EQ(got, want) << "seed " << seed << " expression " << g.source << " maximal "
                         << mode.maximal << " text " << ::testing::PrintToString(text);
  }
}

// The guides of expressions (a literal run, or either of two bytes) give
// the reference's matches through every scan this machine has, over texts
// long enough for the vector scans.
TEST_F(RegexMatcherTest, EveryLiteralScanGivesTheReferenceMatches) {
  constexpr LiteralScan kScans[] = {LiteralScan::kPlain, LiteralScan::kSse2, LiteralScan::kAvx2};
  for (uint32_t seed = 1; seed <= 240; ++seed) {
    Generator gen(seed * 104729, seed % 3 == 0 ? 254 : 6);
    Generated g = gen.expression();
    std::string text = gen.text(100 + seed * 37 % 1900);
    Mode mode{seed % 2 == 0, seed % 5 == 0};
    configure(mode);
    const std::vector<Found> want = Reference(g.expr, text, mode).run();
    for (LiteralScan kind : kScans) {
      if (!scanAvailable(kind)) continue;
      useLiteralScan(kind);
      compile({g.source});
      const std::vector<Found> got = loop(text);
      useFastestLiteralScan();
      ASSERT_EQ(got, want) << "seed " << seed << " scan " << int(kind) << " expression "
                           << g.source;
    }
  }
}

// Every match replaced as it is found: after a replaced empty match the
// search goes on at the same start (or one byte on, in maximal mode) with
// the replacement in front of it, so "^" no longer holds there unless the
// replacement ends a line ("^ *" = "> " puts one prefix on each line).
TEST_F(RegexMatcherTest, RandomReplacementsAgreeWithTheReference) {
  struct Replacement {
    const char* source;
    const char* text;
  };
  const Replacement replacements[] = {{"X", "X"}, {"> ", "> "},    {"\\n", "\n"},
                                      {"a", "a"}, {"b\\n", "b\n"}, {"", ""}};
  // A first item that tests its leading context and may be empty: its empty
  // matches are replaced and the search goes on behind the replacement.
  struct Lead {
    const char* source;
    const char* bytes;  // the set's bytes, all bytes when null
    int max;
  };
  const Lead leads[] = {{".{~0,2}", nullptr, 2},
                        {"[ab]{~0,3}", "ab", 3},
                        {"\\s{~0,1}", "\t\n\v\f\r ", 1},
                        {"[Ab1]{~0,2}", "Ab1", 2}};
  for (uint32_t seed = 1; seed <= 1000; ++seed) {
    Generator gen(seed * 31337, seed % 3 == 0 ? 254 : 6);
    Generated g = gen.expression(1, 4, 2);
    if (seed % 3 == 1) {
      const Lead& lead = leads[(seed / 3) % 4];
      RefItem it{};
      it.kind = RefItem::kSet;
      std::memset(it.set, lead.bytes ? 0 : 0xFF, sizeof it.set);
      for (const char* b = lead.bytes; b && *b; ++b) setAdd(it.set, uint8_t(*b));
      it.min = 0;
      it.max = lead.max;
      it.leading = true;
      g.expr.items.insert(g.expr.items.begin(), it);
      g.source.insert(g.expr.lineStart ? 1 : 0, lead.source);
    }
    std::string text = gen.text(30 + seed % 40);
    const Replacement& r = replacements[(seed / 2) % 6];
    Mode mode{seed % 2 == 0, seed % 5 == 0};
    configure(mode);
    compile({g.source, "=", r.source});
    std::string wantChanged;
    std::vector<Found> want = Reference(g.expr, text, mode).runReplacing(r.text, &wantChanged);
    std::string changed;
    std::vector<Found> got = loop(text, &changed);
    ASSERT_EQ(got, want) << "seed " << seed << " expression " << g.source << " = " << r.source
                         << " maximal " << mode.maximal << " text "
                         << ::testing::PrintToString(text);
    ASSERT_EQ(changed, wantChanged) << "seed " << seed << " expression " << g.source;
  }
}

// Many items that can take the same bytes: a start offers matches through
// many combinations of counts, most of them no longer than one reported
// already, and the places the items reach from there overlap.
TEST_F(RegexMatcherTest, ManyOverlappingItemsAgreeWithTheReference) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    Generator gen(seed * 104729, 3);
    Generated g = gen.expression(5, 8);
    std::string text = gen.text(24 + seed % 16);
    Mode mode{seed % 4 == 0, seed % 3 == 0};
    configure(mode);
    compile({g.source});
    std::vector<Found> want = Reference(g.expr, text, mode).run();
    std::vector<Found> got = loop(text);
    ASSERT_EQ(got, want) << "seed " << seed << " expression " << g.source << " maximal "
                         << mode.maximal << " text " << ::testing::PrintToString(text);
  }
}

// A maximal match kept just before a block's limit sends the next search
// past its first part, beyond the limit; the next block must begin that
// entry's search there too, not at the limit, so that the matches across the
// limit are the ones the same text gives inside one block.
TEST_F(RegexMatcherTest, KeptMaximalMatchesAcrossTheLimitAsInsideOneBlock) {
  struct Case {
    const char* expression;
    const char* snippet;
  };
  const Case cases[] = {
      {"a+", "aaaa"},
      {"'ab'+", "ababab"},
      {"[0-9]{2,4}", "123456789"},
      // The next search starts after the first part, not after the match.
      {"x*[a-z]+", "xxabc"},
      {"[0-9]{~2,4}", "12345678"},
  };
  configure({true, false});
  const long limitOffset = kBlockSize - kCarryOver;
  const size_t fileSize = size_t(kBlockSize) + 5000;
  // The snippet's matches as offsets from its start, in a text of spaces
  // (which no expression here takes) with the snippet at `at`.
  auto matchesAt = [&](const std::string& snippet, long at) {
    std::string text(fileSize, ' ');
    text.replace(size_t(at), snippet.size(), snippet);
    std::vector<Found> got = loop(text);
    for (Found& f : got) f.start -= at;
    return got;
  };
  for (const Case& c : cases) {
    compile({c.expression});
    const std::string snippet = c.snippet;
    const std::vector<Found> inside = matchesAt(snippet, 100);
    ASSERT_FALSE(inside.empty()) << c.expression;
    for (long before = 1; before < long(snippet.size()); ++before) {
      EXPECT_EQ(matchesAt(snippet, limitOffset - before), inside)
          << c.expression << " with " << before << " bytes before the limit";
    }
    resetPatternTable();
  }
}

// Texts of a few blocks, so that matches start in the carry-over area and
// near the limits; counts stay small enough for every match to fit.
TEST_F(RegexMatcherTest, RandomExpressionsAcrossBlocksAgreeWithTheReference) {
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    Generator gen(seed * 7919, 4);
    Generated g = gen.expression();
    std::string text = gen.text(size_t(kBlockSize) * 2 + 777);
    Mode mode{seed % 3 == 0, seed % 2 == 0};
    configure(mode);
    compile({g.source});
    std::vector<Found> want = Reference(g.expr, text, mode).run();
    std::vector<Found> got = loop(text);
    ASSERT_EQ(got.size(), want.size()) << "seed " << seed << " expression " << g.source;
    ASSERT_EQ(got, want) << "seed " << seed << " expression " << g.source;
  }
}

// Texts of long runs of the bytes a first item takes, so that a start's
// first item ends where the starts after it would end it too: where the rest
// fails from there, those starts fail the same way; where the run is longer
// than the item may take, or the first item gives bytes back, they do not.
TEST_F(RegexMatcherTest, LongRunsOfTheFirstItemAgreeWithTheReference) {
  auto set = [](const char* bytes) {
    RefItem it{};
    it.kind = RefItem::kSet;
    std::memset(it.set, 0, sizeof it.set);
    for (const char* p = bytes; *p; ++p) setAdd(it.set, uint8_t(*p));
    return it;
  };
  auto counted = [](RefItem it, int min, int max, bool possessive = false) {
    it.min = min;
    it.max = max;
    it.possessive = possessive;
    return it;
  };
  RefItem one{};
  one.kind = RefItem::kChar;
  one.bytes = "1";
  auto run = [](const char* bytes) {
    RefItem it{};
    it.kind = RefItem::kRun;
    it.bytes = bytes;
    return it;
  };
  RefItem letterB{};
  letterB.kind = RefItem::kChar;
  letterB.bytes = "b";
  RefItem letterA = letterB;
  letterA.bytes = "a";
  const RefItem ab = set("ab");
  struct Case {
    const char* source;
    RefExpr expr;
  };
  const std::vector<Case> cases = {
      {"[ab]{2,}1{1}[ab]{4,}", {{counted(ab, 2, 254), one, counted(ab, 4, 254)}}},
      {"[ab]{3,}1{1}[ab]{2,5}$", {{counted(ab, 3, 254), one, counted(ab, 2, 5)}, false, true}},
      {"[ab]*1{1}[ab]{3}", {{counted(ab, 0, 254), one, counted(ab, 3, 3)}}},
      {"[ab]{2,6~}1{1}[ab]{2,}", {{counted(ab, 2, 6, true), one, counted(ab, 2, 254)}}},
      {"[ab]{0,4~}1{1}a{1}", {{counted(ab, 0, 4, true), one, counted(set("a"), 1, 1)}}},
      // The first item may give bytes to the next one, or stops at its
      // largest count: later starts end it elsewhere.
      {"[ab]{2,4}b{1}1{1}", {{counted(ab, 2, 4), letterB, one}}},
      {"[ab]{2,5}[ab1]{2}1{1}", {{counted(ab, 2, 5), counted(set("ab1"), 2, 2), one}}},
      {"^[ab]{2,}1{1}[ab]{3,}", {{counted(ab, 2, 254), one, counted(ab, 3, 254)}, true}},
      // A later item that every match holds guides the starts; the first
      // item then takes the bytes up to it in one pass, within its counts.
      {"[ab]{1,3}1{1}", {{counted(ab, 1, 3), one}}},
      {"a{2,7}'1a'", {{counted(letterA, 2, 7), run("1a")}}},
      {"[ab]+'1b'[ab]?", {{counted(ab, 1, 254), run("1b"), counted(ab, 0, 1)}}},
      {"[ab]{3,}[ ]{1}[ab]+", {{counted(ab, 3, 254), set(" "), counted(ab, 1, 254)}}},
      // The guiding item's bytes are the first item's too: one start has
      // several matches, at each occurrence the first item reaches.
      {"[ab1]{1,5}1{1}", {{counted(set("ab1"), 1, 5), one}}},
      {"[ab]+'ab'", {{counted(ab, 1, 254), run("ab")}}},
      {"[ab1 ]{2,}'1a'", {{counted(set("ab1 "), 2, 254), run("1a")}}},
  };
  // Runs of 1 to 40 bytes of 'a'/'b' (mostly 'a') between single other bytes.
  auto runs = [](std::mt19937& rng, size_t length) {
    static const char kBetween[] = "11\n A";
    std::string t;
    while (t.size() < length) {
      const unsigned n = 1 + rng() % 40;
      for (unsigned i = 0; i < n; ++i) t += rng() % 4 ? 'a' : 'b';
      t += kBetween[rng() % (sizeof kBetween - 1)];
    }
    return t;
  };
  std::mt19937 rng(20240611);
  for (const Case& c : cases) {
    for (uint32_t round = 0; round < 42; ++round) {
      Mode mode{round % 2 != 0, round % 3 == 0};
      // The last rounds run over more than two blocks.
      const size_t length = round < 40 ? 200 + round * 13 : size_t(kBlockSize) * 2 + 999;
      const std::string text = runs(rng, length);
      configure(mode);
      compile({c.source});
      std::vector<Found> want = Reference(c.expr, text, mode).run();
      std::vector<Found> got = loop(text);
      ASSERT_EQ(got, want) << c.source << " maximal " << mode.maximal << " text "
                           << ::testing::PrintToString(text);
    }
  }
}

// Expressions of many items whose places outnumber what the dead-end cache
// holds side by side go through the table of places; written with fewer
// items of the same meaning they do not. Both must give the same matches,
// also for two such expressions searched in turn (each takes the table over
// from the other).
TEST_F(RegexMatcherTest, ManyItemsGiveWhatFewItemsOfTheSameMeaningGive) {
  auto times = [](const char* item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += item;
    return out;
  };
  struct Case {
    std::vector<std::string> few, many;
    bool acrossBlocks;  // the matches stay short enough for texts of a block and more
  };
  const std::vector<Case> cases = {
      {{".*.*"}, {times(".*", 200)}, false},
      {{"[ab]*[ab]*1{1}"}, {times("[ab]*", 150) + "1{1}"}, true},
      {{"^[^1]*[^1]*1{1}$"}, {"^" + times("[^1]*", 120) + "1{1}$"}, true},
      {{"a{1}[ab ]{0,254}[ab ]{0,254}b{1}"}, {"a{1}" + times("[ab ]{0,254}", 90) + "b{1}"}, true},
      {{"[ab]*[ab]*1{1}", ".*.*"}, {times("[ab]*", 150) + "1{1}", times(".*", 200)}, false},
  };
  std::mt19937 rng(4242);
  auto text = [&rng](size_t length) {
    static const char kBytes[] = "aab1\n b";
    std::string t;
    for (size_t i = 0; i < length; ++i) t += kBytes[rng() % (sizeof kBytes - 1)];
    return t;
  };
  for (const Case& c : cases) {
    for (int round = 0; round < (c.acrossBlocks ? 6 : 4); ++round) {
      Mode mode{round % 2 != 0, false};
      const std::string t = text(round < 4 ? 200 + size_t(round) * 40 : size_t(kBlockSize) + 900);
      configure(mode);
      compile(c.few);
      ASSERT_FALSE(needsPlaceTable(*patternTable.begin)) << c.few[0];
      const std::vector<Found> want = loop(t);
      resetPatternTable();
      configure(mode);
      compile(c.many);
      ASSERT_TRUE(needsPlaceTable(*patternTable.begin)) << c.many[0];
      ASSERT_EQ(loop(t), want) << c.few[0] << " maximal " << mode.maximal;
    }
  }
}

// A break (the run aborting) ends the search of a block at once, matches
// still ahead in it included, so that no expression keeps the run going.
TEST_F(RegexMatcherTest, BreakEndsTheSearchAtOnce) {
  compile({"[0-9]+"});
  const std::string text = "a1 b22 c333\n";
  ASSERT_FALSE(loop(text).empty()) << "matches without a break";
  RunState = kRunAbort;
  EXPECT_TRUE(loop(text).empty());
  RunState = kRunGo;
}

}  // namespace
}  // namespace kv
