/*
 * Checks the literal search, its fold and skip tables and its scan variants against expected
 * offsets and against slower reference searches. A test picks the case mode, builds an entry
 * table, lays a text into a fresh search context and compares the reported positions with the
 * expected ones. The order matters: the fold table and the entries' skip tables depend on the case
 * mode, so the mode is set before an entry is built. The closing random test compares literalMatch
 * and the available scans with two reference searches on the same input.
 */
#include "search/literal_matcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/tables.h"
#include "files/output_file.h"
#include "support/reference_search.h"
#include "support/run_reset.h"

namespace kv {
namespace {

using kvtest::EntryTable;
using kvtest::RefEntry;
using kvtest::RefRows;

class LiteralMatcher : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    setCase(false);
  }

  // May be called repeatedly within one test. The reset runs before the setting is stored, so
  // nothing it does can undo the choice, and the fold table is rebuilt from the same flag so that
  // the two agree.
  void setCase(bool caseSensitive) {
    resetGlobals();
    settings.caseSensitive = caseSensitive;
    buildFoldTable(foldTable, caseSensitive);
  }

  // An empty context whose block holds `text` from blockStart. A last block
  // ends at the text; a full block keeps the usual limit and dataEnd (the
  // block beyond the text is filled with '.').
  SearchContext& contextWith(const std::string& text, bool lastBlock) {
    // Each call replaces the context, so a reference returned by an earlier call dangles
    // afterwards. The text must fit into the buffer after blockStart, as its length is not
    // checked.
    context_ = std::make_unique<SearchContext>();
    output_ = std::make_unique<OutputFile>();
    openContext(*context_, platform::kNoHandle, *output_);
    SearchContext& c = *context_;
    std::memset(c.buffer + c.blockStart, '.', kBlockSize);
    std::memcpy(c.buffer + c.blockStart, text.data(), text.size());
    if (lastBlock) c.dataEnd = c.limit = BufferPos(c.blockStart + text.size());
    return c;
  }

  // Every match literalMatch reports, as offsets from blockStart, searching
  // again one byte after each.
  std::vector<long> allMatches(SearchContext& c, PatternEntry& e) {
    std::vector<long> found;
    for (BufferPos p = c.blockStart;;) {
      BufferPos m = literalMatch(c, p, e);
      // A miss is reported as a position above the limit, not as a special value.
      if (m > c.limit) break;
      found.push_back(long(m) - c.blockStart);
      // Stepping one byte, not the length of the match, keeps overlapping matches: "aa" in "aaaa"
      // gives 0, 1 and 2.
      p = BufferPos(m + 1);
    }
    return found;
  }

  std::unique_ptr<SearchContext> context_;
  std::unique_ptr<OutputFile> output_;
};

struct FindCase {
  const char* name;
  bool caseSensitive;
  std::string find;
  std::string text;
  std::vector<long> matches;
};

TEST_F(LiteralMatcher, FindsEveryOccurrenceThroughTheFoldTable) {
  // The explicit length keeps the zero byte; built from the bare literal, the string would be
  // empty.
  const std::string z("\0", 1);
  // Some rows aim at shortcuts in folding. '@' and '`', like '[' and '{', differ only in bit 0x20,
  // just as the two cases of a letter do, yet must not match each other. In the late-difference
  // row the text repeats every three bytes, so a candidate can agree on 20 of the 21 bytes and
  // fail only on the last.
  const std::vector<FindCase> cases = {
      {"mixed case folds", false, "Cat", "xCATx xcatx xcAtx", {1, 7, 13}},
      {"case-sensitive exact", true, "Cat", "xCATx xcatx xCatx", {13}},
      {"overlapping", false, "aa", "aaaa", {0, 1, 2}},
      {"high bytes never fold", false, "\xE9t", "\xC9T \xE9T \xE9t", {3, 6}},
      {"punctuation is not a letter", false, "@[", "`{ @[ `[ @{", {3}},
      {"zero bytes", false, "a" + z + "b", "a" + z + "a" + z + "b" + z, {2}},
      {"one byte", true, "x", "xyxxXx", {0, 2, 3, 5}},
      {"one letter, either case", false, "q", "Qq.q", {0, 1, 3}},
      {"at both ends", false, "ab", "ab......................................ab", {0, 40}},
      {"absent", false, "abd", "abcabcabcabcabcabcabcabcabcabcabcabcabc", {}},
      {"long with a late difference",
       false,
       "abcabcabcabcabcabcabd",
       "abcabcabcabcabcabcabcabcabcabcabcabcabdx",
       {18}},
      {"repeated byte", false, "zzzz", std::string(40, 'z'),
       [] {
         std::vector<long> v;
         // Four bytes fit into 40 at the starts 0 to 36, which makes 37 overlapping matches.
         for (long i = 0; i <= 36; ++i) v.push_back(i);
         return v;
       }()},
  };
  for (const FindCase& fc : cases) {
    setCase(fc.caseSensitive);
    EntryTable table(RefRows{{fc.find}});
    SearchContext& c = contextWith(fc.text, true);
    EXPECT_EQ(allMatches(c, table[0]), fc.matches) << fc.name;
  }
}

TEST_F(LiteralMatcher, LongestFindStringIsFound) {
  std::string find;
  for (int i = 0; i < kMaxFindLength; ++i) find += char('a' + i % 26);
  EntryTable table(RefRows{{find}});
  // The decoy at offset 2 agrees with the string for 254 bytes and then has '?'. The real copy
  // follows at 2 + 254 + 1 = 257.
  SearchContext& c = contextWith("xx" + find.substr(0, 254) + "?" + find + "yy", true);
  EXPECT_EQ(allMatches(c, table[0]), (std::vector<long>{2 + 255}));
}

// Matches belong to the block in which they start (before limit) and must
// end by dataEnd.
TEST_F(LiteralMatcher, HonoursTheLimitAndTheDataEnd) {
  EntryTable table(RefRows{{"needle"}, {std::string(20, 'k')}});
  const long limitOffset = kBlockSize - kCarryOver;

  struct Case {
    const char* name;
    size_t entry;
    long at;  // offset from blockStart where the string is placed
    bool found;
  };
  // Only the start decides which block owns a match. The 20-byte string placed at limitOffset - 10
  // has half its bytes beyond the limit and is still found here, while one starting exactly at the
  // limit is not.
  const std::vector<Case> full = {
      {"just before the limit", 0, limitOffset - 1, true},
      {"at the limit", 0, limitOffset, false},
      {"across the limit, ending in the carry-over", 1, limitOffset - 10, true},
  };
  for (const Case& k : full) {
    SearchContext& c = contextWith("", false);
    std::string s(reinterpret_cast<const char*>(table[k.entry].findText),
                  table[k.entry].findLength);
    std::memcpy(c.buffer + c.blockStart + k.at, s.data(), s.size());
    BufferPos m = literalMatch(c, c.blockStart, table[k.entry]);
    if (k.found) {
      EXPECT_EQ(long(m) - c.blockStart, k.at) << k.name;
    } else {
      EXPECT_GT(m, c.limit) << k.name;
    }
  }

  // In the last block a string must end by dataEnd; stale bytes after it
  // never complete a match.
  SearchContext& c = contextWith("....needle..need", true);
  // With these two bytes the buffer reads "needle" at offset 12, but its end lies two bytes past
  // dataEnd, so only the match at 4 counts.
  std::memcpy(c.buffer + c.dataEnd, "le", 2);
  EXPECT_EQ(allMatches(c, table[0]), (std::vector<long>{4}));
  SearchContext& d = contextWith("....needle", true);
  EXPECT_EQ(allMatches(d, table[0]), (std::vector<long>{4}));
  // A start at or after the limit finds nothing.
  EXPECT_GT(literalMatch(d, d.limit, table[0]), d.limit);
}

struct SkipCase {
  const char* name;
  bool caseSensitive;
  std::string find;
  std::vector<std::pair<uint8_t, uint8_t>> shifts;  // byte, expected shift
};

// The shift is the find length minus one minus the index of the byte's last occurrence, or the
// full length for an absent byte. In "abcab" the last 'a' is at index 3, giving 5 - 1 - 3 = 1; 'b'
// ends the string and gives 0; 'z' gives 5.
TEST_F(LiteralMatcher, SkipTableGivesTheDistanceFromTheLastOccurrence) {
  const std::vector<SkipCase> cases = {
      {"case-sensitive", true, "abcab", {{'a', 1}, {'b', 0}, {'c', 2}, {'A', 5}, {'z', 5}}},
      {"capitals share the shift",
       false,
       "abcab",
       {{'a', 1}, {'A', 1}, {'b', 0}, {'B', 0}, {'c', 2}, {'C', 2}, {'z', 5}}},
      {"digits have one case", false, "a1", {{'1', 0}, {'a', 1}, {'A', 1}, {'!', 2}}},
      {"high bytes have one case", false, "\xE9x", {{0xE9, 1}, {0xC9, 2}, {'x', 0}, {'X', 0}}},
  };
  for (const SkipCase& sc : cases) {
    setCase(sc.caseSensitive);
    EntryTable table(RefRows{{sc.find}});
    for (auto [byte, shift] : sc.shifts) {
      EXPECT_EQ(table[0].skipTable[byte], shift) << sc.name << " byte " << int(byte);
    }
  }
}

// The first-item filter of an expression: a single character or a set
// becomes a one-byte search for the bytes it accepts.
TEST_F(LiteralMatcher, ExpressionFirstItemBecomesAOneByteFilter) {
  settings.regex = 1;
  ByteSet sets[1] = {};
  for (uint8_t d = '0'; d <= '9'; ++d) setAdd(sets[0], d);
  RegexItem charItem{};
  charItem.flags = kItemChar;
  charItem.operand.chars[0] = 'q';
  charItem.operand.chars[1] = 'Q';
  charItem.minCount = 1;
  RegexItem setItem{};
  setItem.flags = kItemSet;
  // An index into the entry's regexSets, which the loop below points at the local array.
  setItem.operand.set = 0;
  setItem.minCount = 1;

  struct Case {
    const char* name;
    RegexItem* item;
    std::string text;
    std::vector<long> matches;
  };
  const std::vector<Case> cases = {
      {"single character, both forms", &charItem, "aqbQc", {1, 3}},
      {"set", &setItem, "a1b22c", {1, 3, 4}},
  };
  for (const Case& k : cases) {
    EntryTable table(RefRows{{"xyz"}});
    PatternEntry& e = table[0];
    e.regexItems = k.item;
    e.regexItemCount = 1;
    e.regexSets = sets;
    // The entry was built for the literal "xyz", so the table has to be built again once the item
    // fields are in place. It then describes a one-byte search without a find text: 0 for an
    // accepted byte, 1 for the others.
    buildSkipTable(e);
    EXPECT_EQ(e.findLength, 1) << k.name;
    EXPECT_EQ(e.findText, nullptr) << k.name;
    for (int b = 0; b < 256; ++b) {
      bool accepted = k.item == &charItem ? (b == 'q' || b == 'Q') : (b >= '0' && b <= '9');
      EXPECT_EQ(e.skipTable[b], accepted ? 0 : 1) << k.name << " byte " << b;
    }
    SearchContext& c = contextWith(k.text, true);
    EXPECT_EQ(allMatches(c, e), k.matches) << k.name;
  }
}

// Random texts and strings: literalMatch, the plain shift search over the
// skip table and the plain definition agree on every match, from every kind
// of start, with limits and data ends anywhere.
TEST_F(LiteralMatcher, AgreesWithTheReferenceOnRandomTexts) {
  // The fixed seed makes a failing iteration number repeatable.
  std::mt19937 rng(20240611);
  const std::string alphabets[] = {"ab", "abAB", "aA\0zZ \n", "eE\xE9\xC9@`[{_", "abcdefghij"};
  for (int iter = 0; iter < 1500; ++iter) {
    bool cs = rng() % 3 == 0;
    setCase(cs);
    const std::string& alpha = alphabets[rng() % 5];
    size_t len = 1 + rng() % (iter % 10 == 0 ? 3000 : 200);
    std::string text(len, ' ');
    for (char& ch : text) ch = alpha[rng() % alpha.size()];
    // Most strings are taken from the text (case flipped at random), so
    // they occur; some are random.
    size_t n = 1 + rng() % std::min<size_t>(len, iter % 50 == 0 ? 255 : 12);
    std::string find;
    if (rng() % 4 != 0) {
      // The start is at most len - n, so the piece always has n bytes.
      find = text.substr(rng() % (len - n + 1), n);
      for (char& ch : find)
        if (rng() % 2 && ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z')) ch ^= 0x20;
    } else {
      for (size_t i = 0; i < n; ++i) find += alpha[rng() % alpha.size()];
    }
    EntryTable table(RefRows{{find}});
    PatternEntry& e = table[0];
    SearchContext& c = contextWith(text, true);
    // Only the limit moves; dataEnd stays at the end of the text, so a match may run past the
    // limit.
    c.limit = BufferPos(c.blockStart + rng() % (len + 1));
    const std::string folded = kvtest::refFolded(find, cs);
    // The last permitted start, inclusive: before the limit, and early enough to end by dataEnd.
    // With 10 bytes of text, a limit at offset 8 and n = 4 it is min(7, 6) = 6. It can lie before
    // the chosen start, and then nothing may be found.
    const long lastStart = std::min<long>(long(c.limit) - 1, long(c.dataEnd) - long(n));
    for (int s = 0; s < 4; ++s) {
      BufferPos start = BufferPos(c.blockStart + rng() % (len + 1));
      long want = kvtest::referenceFind(c.buffer, start, lastStart, folded, cs);
      long shift = kvtest::referenceShiftSearch(c.buffer, start, lastStart, e.skipTable, e.findText,
                                                n, foldTable);
      ASSERT_EQ(shift, want) << "iteration " << iter;
      BufferPos got = literalMatch(c, start, e);
      if (want < 0) {
        ASSERT_GT(got, c.limit) << "iteration " << iter;
      } else {
        ASSERT_EQ(long(got), want) << "iteration " << iter << " find '" << find << "'";
      }
      // The scans take the last start directly and must return the reference's own value, negative
      // on a miss, unlike literalMatch. Kinds that are not available on this machine are skipped.
      for (LiteralScan kind : {LiteralScan::kPlain, LiteralScan::kSse2, LiteralScan::kAvx2}) {
        if (!scanAvailable(kind)) continue;
        ASSERT_EQ(scanLiteral(kind, c.buffer, start, lastStart, e.findText, unsigned(n)), want)
            << "scan " << int(kind) << " iteration " << iter;
      }
    }
  }
}

}  // namespace
}  // namespace kv
