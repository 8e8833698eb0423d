/*
 * Checks how replacement text is compiled into a template and how that template is then expanded
 * for a match. compileReplacement writes the unescaped literal bytes, a zero byte and, when parts
 * are referenced, a list of two-byte pieces into `area`; the first fixture reads these back
 * through `tmpl`. The second fixture adds a hand-made match and runs the compiled template through
 * expandReplacement. The meaning of an escape depends on settings.regex, so it has to be set
 * before compiling. Bad input ends the process, so those cases run as death tests in a child
 * process.
 */
#include "pattern/replacement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"
#include "pattern/pattern_table.h"
#include "support/run_reset.h"

namespace kv {
namespace {

// The pointer is valid only while `s` lives. A temporary argument lasts until the end of the full
// expression, which covers the call it is passed to.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Takes the length explicitly, so zero bytes inside the data survive, as the "\0" template needs.
std::string text(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

class ReplacementTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // The fill value marks untouched bytes, which the limit test looks for. The size leaves room
    // for the 65536-character source, so that case fails on its length and not on memory.
    area.assign(100000, 0xEE);
  }

  // Compiles into the start of `area`; returns how many bytes were used.
  size_t compile(const std::string& source, uint8_t itemCount = 0, size_t room = 0) {
    uint8_t* start = area.data();
    // A `room` of 0 stands for the whole area. The limit passed on is exclusive: with room 6 the
    // last byte that may be written is area[5].
    uint8_t* end = compileReplacement(tmpl, itemCount, start, start + (room ? room : area.size()),
                                      u8(source), source.size());
    return size_t(end - start);
  }

  std::string literal() const { return text(tmpl.literalText, tmpl.literalLength); }

  // The piece list as (kind, value) pairs, end piece included.
  std::vector<std::pair<int, int>> pieces() const {
    std::vector<std::pair<int, int>> out;
    // A template without part references has a null list, reported here as an empty vector.
    if (!tmpl.pieces) return out;
    const uint8_t* p = tmpl.pieces;
    for (;; p += 2) {
      // The value byte of the end piece is not read but reported as 0, so the expectations do not
      // depend on it.
      out.push_back({p[0], p[0] == kPieceEnd ? 0 : p[1]});
      if (p[0] == kPieceEnd) break;
    }
    return out;
  }

  std::vector<uint8_t> area;
  ReplacementTemplate tmpl;
};

struct LiteralCase {
  std::string source;
  std::string bytes;
};

// With part references off, "\0" is a plain zero byte. An escaped backslash is consumed first, so
// in `\\z` the "z" stays, while `\z` disappears.
TEST_F(ReplacementTest, LiteralTemplatesResolveEscapesAndDropZ) {
  const LiteralCase cases[] = {
      {"b\\z", "b"},
      {"\\z", ""},
      {"", ""},
      {"a\\zb\\z\\zc", "abc"},
      {"\\0", std::string(1, '\0')},
      {"x\\ty\\r\\n", "x\ty\r\n"},
      {"\\x41\\=\\&", "A=&"},
      {"\\\\z", "\\z"},
      {"{\\{}", "{{}"},
      {"UPPER", "UPPER"},
  };
  for (const LiteralCase& c : cases) {
    SCOPED_TRACE(c.source);
    size_t used = compile(c.source);
    EXPECT_EQ(literal(), c.bytes);
    EXPECT_EQ(tmpl.pieces, nullptr);
    EXPECT_EQ(tmpl.literalText, area.data());
    EXPECT_EQ(area[c.bytes.size()], 0) << "zero byte after the literal text";
    // The space used follows the result, not the source: `a\zb\z\zc` has 9 characters but takes 3
    // bytes and the zero byte, 4 in all.
    EXPECT_EQ(used, c.bytes.size() + 1);
  }
}

struct PieceCase {
  std::string source;
  int items;
  std::string bytes;
  std::vector<std::pair<int, int>> pieces;
};

// Kind 1 copies the next `value` literal bytes, kind 2 inserts a part (0 is the whole match) and
// kind 0 ends the list. For `a\3bc\z\{12}d` the literal text is "abcd", cut into runs of 1, 2 and
// 1 around parts 3 and 12; the `\z` does not split "bc".
TEST_F(ReplacementTest, PartReferencesBuildPieceLists) {
  settings.regex = 1;
  // A run length is held in one byte, so 300 literal bytes need two pieces, 255 + 45.
  const std::string run300(300, 'x');
  const PieceCase cases[] = {
      {"<\\i>", 2, "<>", {{1, 1}, {2, 0}, {1, 1}, {0, 0}}},
      {"\\1", 2, "", {{2, 1}, {0, 0}}},
      {"\\2\\1", 2, "", {{2, 2}, {2, 1}, {0, 0}}},
      {"\\0", 0, "", {{2, 0}, {0, 0}}},
      {"a\\3bc\\z\\{12}d", 12, "abcd", {{1, 1}, {2, 3}, {1, 2}, {2, 12}, {1, 1}, {0, 0}}},
      {"\\{}", 1, "", {{2, 0}, {0, 0}}},
      {"\\t\\i", 1, "\t", {{1, 1}, {2, 0}, {0, 0}}},
      {run300 + "\\i", 1, run300, {{1, 255}, {1, 45}, {2, 0}, {0, 0}}},
      {"plain", 3, "plain", {}},
  };
  for (const PieceCase& c : cases) {
    SCOPED_TRACE(c.source);
    size_t used = compile(c.source, uint8_t(c.items));
    EXPECT_EQ(literal(), c.bytes);
    EXPECT_EQ(pieces(), c.pieces);
    if (!c.pieces.empty()) {
      // The list sits right after the literal text and its zero byte.
      EXPECT_EQ(tmpl.pieces, area.data() + c.bytes.size() + 1);
      // Two bytes per piece, end piece included: `<\i>` uses 2 + 1 + 2 * 4 = 11 bytes.
      EXPECT_EQ(used, c.bytes.size() + 1 + 2 * c.pieces.size());
    }
  }
}

TEST_F(ReplacementTest, NinetyNineReferencesFitTheList) {
  settings.regex = 1;
  std::string source;
  // One place is left for the end piece, so the list is exactly full. Adjacent references put no
  // literal piece between them.
  for (int i = 0; i < kMaxPieces - 1; ++i) source += "\\i";
  compile(source, 1);
  EXPECT_EQ(pieces().size(), size_t(kMaxPieces));
}

using ReplacementDeathTest = ReplacementTest;

TEST_F(ReplacementDeathTest, BadTemplatesStopTheRun) {
  std::string hundred;
  // One reference more than the list can hold together with its end piece.
  for (int i = 0; i < kMaxPieces; ++i) hundred += "\\i";
  // The same `\1` is a bad escape without regex and a part number with it, then checked against
  // the item count. The eleven-digit number does not fit 32 bits and still has to be reported as
  // not found, not wrap to a small valid part.
  const struct {
    bool regex;
    std::string source;
    int items;
    const char* message;
  } cases[] = {
      {false, "\\1", 0, "Invalid escape character"},
      {false, "\\i", 0, "Invalid escape character"},
      {false, "ab\\", 0, "Invalid escape character"},
      {false, "\\x4", 0, "Invalid escape character"},
      {true, "\\q", 5, "Invalid escape character"},
      {true, "x\\", 5, "Invalid escape character"},
      {true, "\\4", 3, "Regular expression number is not found"},
      {true, "\\1", 0, "Regular expression number is not found"},
      {true, "\\{256}", 255, "Regular expression number is not found"},
      {true, "\\{99999999999}", 255, "Regular expression number is not found"},
      {true, "\\{2", 5, "Number of regular expression item is missing }"},
      {true, "\\{x}", 5, "Number of regular expression item is missing }"},
      {true, hundred, 1, "Too many part references in replacement"},
      {false, std::string(65536, 'r'), 0, "Replacements cannot be greater than 65535 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 20));
    settings.regex = c.regex;
    EXPECT_EXIT(compile(c.source, uint8_t(c.items)), ::testing::ExitedWithCode(255),
                std::string("^\n") + c.message + "\n$");
  }
}

TEST_F(ReplacementDeathTest, NothingIsWrittenAtOrBeyondTheLimit) {
  const char* oom = "^\nOUT OF MEMORY - can no longer proceed\n$";
  // Five bytes and their zero byte need six places.
  EXPECT_EXIT(compile("abcde", 0, 5), ::testing::ExitedWithCode(255), oom);
  compile("abcde", 0, 6);
  EXPECT_EQ(literal(), "abcde");
  // The byte at the limit keeps its fill value. The failed attempt above ran in a child process,
  // so it left this area alone.
  EXPECT_EQ(area[6], 0xEE);
  // With pieces the list must fit too: "a", zero, then (1,1) (2,0) (0,0).
  settings.regex = 1;
  // The template needs 1 + 1 + 3 * 2 = 8 bytes, so 7 is one short.
  EXPECT_EXIT(compile("a\\i", 1, 7), ::testing::ExitedWithCode(255), oom);
  EXPECT_EQ(compile("a\\i", 1, 8), 8u);
  EXPECT_EQ(area[8], 0xEE);
}

// A match of `[0-9]+x` style: items with the counts a matcher left behind.
class ExpansionTest : public ReplacementTest {
 protected:
  void SetUp() override {
    ReplacementTest::SetUp();
    settings.regex = 1;
    entry = PatternEntry{};
    runBytes[0] = 3;  // length byte of the run "abc"
    // Copies the terminator too, filling the 5 bytes. The item's operand points past the length
    // byte, so the length is found just before the text.
    std::memcpy(runBytes + 1, "abc", 4);
    items[0] = RegexItem{};
    items[0].flags = kItemSet;
    states[0].gotCount = 2;  // "12"
    items[1] = RegexItem{};
    items[1].flags = kItemRun;
    items[1].operand.run = runBytes + 1;
    // For a run the count is in repetitions, not bytes: 2 * 3 = 6. The parts take 2 + 6 + 0 + 1 =
    // 9 bytes, the length of `match`.
    states[1].gotCount = 2;  // "abcabc"
    items[2] = RegexItem{};
    items[2].flags = kItemChar;
    states[2].gotCount = 0;  // empty part
    items[3] = RegexItem{};
    items[3].flags = kItemChar;
    states[3].gotCount = 1;  // "x"
    entry.regexItems = items;
    entry.regexItemCount = 4;
    matchLength = uint16_t(match.size());
  }

  std::string expand(const std::string& source) {
    compileReplacement(entry, area.data(), area.data() + area.size(), u8(source), source.size());
    ExpandedReplacement r =
        expandReplacement(entry, MatchParts{matchLength, states}, u8(match), area_);
    // Copies the result out, because r.text may point into storage that the next compile or
    // expansion reuses.
    return text(r.text, r.length);
  }

  const std::string match = "12abcabcx";
  uint16_t matchLength = 0;  // of the current match
  ItemState states[4] = {};  // what the items took in it
  ExpansionArea area_;       // where the expansions are built
  uint8_t runBytes[5];
  RegexItem items[4];
  PatternEntry entry;
};

// Part numbers start at 1 for items[0]. A part's position is the sum of the parts before it: `\4`
// starts at 2 + 6 + 0 = 8, the "x".
TEST_F(ExpansionTest, PartsComeFromTheItemsInOrder) {
  const LiteralCase cases[] = {
      {"<\\i>", "<12abcabcx>"},  {"\\1", "12"},           {"\\2", "abcabc"},
      {"[\\3]", "[]"},           {"\\4\\1", "x12"},       {"\\0-\\{4}", "12abcabcx-x"},
      {"lit\\zeral", "literal"}, {"\\1\\t\\1", "12\t12"},
  };
  for (const LiteralCase& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(expand(c.source), c.bytes);
  }
}

TEST_F(ExpansionTest, LiteralTemplatesAreReturnedInPlace) {
  settings.regex = 0;
  std::string longText(1000, 'L');
  uint8_t* end = compileReplacement(entry, area.data(), area.data() + area.size(), u8(longText),
                                    longText.size());
  ASSERT_NE(end, nullptr);
  ExpandedReplacement r =
      expandReplacement(entry, MatchParts{matchLength, states}, u8(match), area_);
  // The same pointer comes back, so the text is not copied into area_ and stays valid only as long
  // as the compiled template.
  EXPECT_EQ(r.text, entry.replacement.literalText);
  EXPECT_EQ(r.length, 1000);
}

TEST_F(ExpansionTest, ExpansionsUpToTheAreaLimit) {
  // The item counts still add up to 9. `\i` has to take its length from here, not from them.
  matchLength = 10;
  std::string big(kMaxExpansion - 10, 'p');
  std::string longMatch(10, 'm');
  compileReplacement(entry, area.data(), area.data() + area.size(), u8(big + "\\i"),
                     big.size() + 2);
  ExpandedReplacement r =
      expandReplacement(entry, MatchParts{matchLength, states}, u8(longMatch), area_);
  EXPECT_EQ(r.length, kMaxExpansion);
  EXPECT_EQ(text(r.text, r.length), big + longMatch);
}

using ExpansionDeathTest = ExpansionTest;

TEST_F(ExpansionDeathTest, TooLongExpansionStopsTheRun) {
  matchLength = 10;
  // One byte more than in the test above: kMaxExpansion - 9 + 10 is one past the limit.
  std::string big(kMaxExpansion - 9, 'p');
  std::string longMatch(10, 'm');
  compileReplacement(entry, area.data(), area.data() + area.size(), u8(big + "\\i"),
                     big.size() + 2);
  EXPECT_EXIT(expandReplacement(entry, MatchParts{matchLength, states}, u8(longMatch), area_),
              ::testing::ExitedWithCode(255), "^\nRegular expression replacement is too long\n$");
  // Parts alone can overflow too.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "\\i";  // 40 x 9 bytes
  EXPECT_EXIT(expand(many), ::testing::ExitedWithCode(255),
              "^\nRegular expression replacement is too long\n$");
}

}  // namespace
}  // namespace kv
