/*
 * Compiles regular expressions and checks the items, counts, marks, sets, flags, find text and
 * skip tables made from them, and the messages that refuse bad ones. compile() runs
 * compilePatterns on one expression, then prepareMatchers, and returns the first entry of the
 * global table; dumpItems() writes that entry's items as text, so that a case is one expression
 * beside one line. Case sensitivity and the word set are global settings and must be in place
 * before compile(). An entry has to be checked before the next compile, which builds the table
 * anew.
 */
#include "pattern/regex_compiler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/settings_record.h"
#include "core/tables.h"
#include "pattern/pattern_table.h"
#include "pattern/string_pool.h"
#include "search/matcher_setup.h"
#include "support/expressions.h"
#include "support/run_reset.h"

namespace kv {
namespace {

// Controls, space, backslash and bytes from 127 up are written as two hex digits. Escaping the
// backslash as well keeps a real one apart from the start of such a code.
std::string byteName(int b) {
  if (b > 32 && b < 127 && b != '\\') return std::string(1, char(b));
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02x", b);
  return hex;
}

// A set as its ranges of members: "0-9A-Z".
std::string setText(const uint8_t* set) {
  std::string out;
  // The counter is an int because it must reach 256 to end the loop; a byte would wrap from 255 to
  // 0.
  for (int b = 0; b < 256;) {
    if (!setHas(set, uint8_t(b))) {
      ++b;
      continue;
    }
    // Finds the last member of the unbroken stretch that begins at b. The members a, b and c print
    // as "a-c", a lone a as "a"; the search goes on at e + 1.
    int e = b;
    while (e + 1 < 256 && setHas(set, uint8_t(e + 1))) ++e;
    out += byteName(b);
    if (e > b) out += "-" + byteName(e);
    b = e + 1;
  }
  return out;
}

// The compiled items, one word each: c(a,A) a character with its two forms,
// r"abc" a literal run, s[a-z] a set; then {min,max} and P (possessive),
// L (leading context).
std::string dumpItems(const PatternEntry& e) {
  std::string out;
  for (int i = 0; i < e.regexItemCount; ++i) {
    const RegexItem& it = e.regexItems[i];
    if (!out.empty()) out += ' ';
    if (it.flags & kItemChar) {
      out += "c(" + byteName(it.operand.chars[0]) + "," + byteName(it.operand.chars[1]) + ")";
    } else if (it.flags & kItemRun) {
      // A run keeps its length in the byte just before its text. Reading that length, rather than
      // looking for a final zero, also handles empty runs and runs that contain zero bytes.
      out += "r\"" +
             std::string(reinterpret_cast<const char*>(it.operand.run), it.operand.run[-1]) + "\"";
    } else {
      // An item with neither flag is a set, and its operand is an index into the entry's own
      // regexSets.
      out += "s[" + setText(e.regexSets[it.operand.set]) + "]";
    }
    out += "{" + std::to_string(it.minCount) + "," + std::to_string(it.maxCount) + "}";
    if (it.flags & kItemPossessive) out += "P";
    if (it.flags & kItemLeading) out += "L";
  }
  return out;
}

class RegexCompilerTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // Comes after the base SetUp so that the case-insensitive configuration has the last word.
    configure(false);
  }

  static void configure(bool caseSensitive) { kvtest::resetForExpressions(caseSensitive); }

  static const PatternEntry& compile(const std::string& expression, size_t poolBytes = kPoolBytes) {
    compilePatterns({"kv", "FILE", expression}, 2, poolBytes);
    prepareMatchers(patternTable);
    return *patternTable.begin;
  }
};

using RegexCompilerDeathTest = RegexCompilerTest;

// A count without an upper bound compiles to 254, so "+" is {1,254} and "*" is {0,254}. An
// operator after plain letters takes only the last one: "abc+" splits into "ab" and a repeated
// "c". After a quoted string it repeats the whole joined run, so "x'ab'+" repeats "xab". A second
// operator replaces the first: "a+?" ends as {0,1}.
TEST_F(RegexCompilerTest, CompilesItemsCountsAndMarks) {
  struct Case {
    const char* expression;
    const char* items;
    // A first "^" gives 65 = 1 + 64 and a last "$" gives 2, so "^$" gives 67. The 64 also appears
    // alone where an item is leading context.
    int flags;  // regexFlags
  };
  // An item is marked P without being asked when the item after it must be present and cannot
  // begin with one of its bytes: "\d\s" marks the digits, while in "ab*" the "b" may be absent and
  // "a" stays unmarked. A dot takes all 256 bytes in ".*", but in ".*$" it leaves out line feed
  // and carriage return.
  const Case cases[] = {
      // The next item's first bytes decide possessive marking: "a"/"A" is in
      // [A-Z], digits are not in "abcd".
      {"[A-Z]+abcd[0-9]{2}", "s[A-Z]{1,254} r\"abcd\"{1,1}P s[0-9]{2,2}", 0},
      {"ab*", "c(a,A){1,1} c(b,B){0,254}", 0},
      {"abc", "r\"abc\"{1,1}", 0},
      {"abc+", "r\"ab\"{1,1}P c(c,C){1,254}", 0},
      {"x'ab'+", "r\"xab\"{1,254}", 0},
      {"'ab'+x", "r\"ab\"{1,254}P c(x,X){1,1}", 0},
      {"'a'", "r\"a\"{1,1}", 0},
      {"''", "r\"\"{1,1}", 0},
      // An empty run keeps its minimum count only; a possessive or
      // leading-context one keeps its counts.
      {"''*x", "r\"\"{0,0} c(x,X){1,1}", 0},
      {"''{3,9}''+", "r\"\"{3,3} r\"\"{1,1}", 0},
      {"''{2,5~}", "r\"\"{2,5}P", 0},
      {"''~", "r\"\"{0,0}PL", 64},
      {"'a\\x42'?", "r\"ab\"{0,1}", 0},
      {"[\\l^aeiou]", "s[b-df-hj-np-tv-z]{1,1}", 0},
      {"[^yz]", "s[\\x00-x{-\\xff]{1,1}", 0},
      {"[a^b]", "s[a-b]{1,1}", 0},
      {"[a-]", "s[a]{1,1}", 0},
      {"[-a]", "s[-a]{1,1}", 0},
      {"[z-a]", "s[a-z]{1,1}", 0},
      {"\\d\\s", "s[0-9]{1,1}P s[\\x09-\\x0d\\x20]{1,1}", 0},
      {"\\w", "s[0-9A-Z_a-z]{1,1}", 0},
      {"a{ 2 , 3 }", "c(a,A){2,3}", 0},
      {"a{3}", "c(a,A){3,3}", 0},
      {"a{3,}", "c(a,A){3,254}", 0},
      {"a{,3}", "c(a,A){0,3}", 0},
      {"a{}", "c(a,A){0,0}", 0},
      {"a{~}", "c(a,A){0,0}L", 64},
      {"a{~0~}", "c(a,A){0,0}PL", 64},
      {"[0-9]{~2,4}", "s[0-9]{2,4}L", 64},
      {"[0-9]{2,4~}", "s[0-9]{2,4}P", 0},
      {"[0-9]{~2,4~}", "s[0-9]{2,4}PL", 64},
      {"\\r~\\n", "c(\\x0d,\\x0d){0,0}PL c(\\x0a,\\x0a){1,1}", 64},
      // An operator with no item before it, or after a possessive or
      // leading-context item, is an ordinary byte.
      {"+a", "r\"+a\"{1,1}", 0},
      {"*", "c(*,*){1,1}", 0},
      {"a~*", "c(a,A){0,0}PL c(*,*){1,1}", 64},
      {"a{~1}+b", "c(a,A){1,1}PL r\"+b\"{1,1}", 64},
      {"a+?", "c(a,A){0,1}", 0},
      {"^abc", "r\"abc\"{1,1}", 65},
      {"a^b", "r\"a^b\"{1,1}", 0},
      {"abc$", "r\"abc\"{1,1}", 2},
      {"a$b", "r\"a$b\"{1,1}", 0},
      {"a\\$", "r\"a$\"{1,1}", 0},
      {".*$", "s[\\x00-\\x09\\x0b-\\x0c\\x0e-\\xff]{0,254}", 2},
      {".*", "s[\\x00-\\xff]{0,254}", 0},
      {"^$", "", 67},
      {"", "", 0},
      {"[\\w\\.]{2,}@[\\w\\.]{4,}", "s[.0-9A-Z_a-z]{2,254}P c(@,@){1,1}P s[.0-9A-Z_a-z]{4,254}", 0},
      {"\\x41\\.+", "c(a,A){1,1}P c(.,.){1,254}", 0},
  };
  for (const Case& c : cases) {
    const PatternEntry& e = compile(c.expression);
    EXPECT_EQ(dumpItems(e), c.items) << c.expression;
    EXPECT_EQ(e.regexFlags, c.flags) << c.expression;
  }
}

TEST_F(RegexCompilerTest, CaseSensitiveItemsKeepTheirBytes) {
  configure(true);
  // Case-sensitive characters hold the same byte twice; otherwise they hold the lower and the
  // upper form, and runs are lower-cased. The plain "C" joins the quoted "De" into one run.
  EXPECT_EQ(dumpItems(compile("Ab*C'De'")), "c(A,A){1,1} c(b,b){0,254}P r\"CDe\"{1,1}");
  configure(false);
  EXPECT_EQ(dumpItems(compile("Ab*C'De'")), "c(a,A){1,1} c(b,B){0,254}P r\"cde\"{1,1}");
  // Sets are never folded.
  EXPECT_EQ(dumpItems(compile("[A-C]")), "s[A-C]{1,1}");
}

TEST_F(RegexCompilerTest, FirstItemGivesTheFindTextAndSkipTable) {
  struct Case {
    const char* expression;
    const char* findText;  // null: no find text
    int findLength;
    const char* zeroShift;  // the bytes whose skip-table entry is 0
  };
  // Only the first item counts. A run that must occur gives its text, and the bytes that match its
  // last one shift by 0. An optional run gives nothing. A set or a single character gives length 1
  // without a text, and its own bytes shift by 0, even for the optional "q" in "q?z".
  const Case cases[] = {
      {"Abc+", "ab", 2, "Bb"},          {"'xyz'{2}q", "xyz", 3, "Zz"},
      {"'xyz'*q", nullptr, 0, nullptr}, {"[b-d]x", nullptr, 1, "b-d"},
      {"q?z", nullptr, 1, "Qq"},        {"", nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    const PatternEntry& e = compile(c.expression);
    if (c.findText) {
      ASSERT_NE(e.findText, nullptr) << c.expression;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.findText), e.findLength), c.findText)
          << c.expression;
    } else {
      EXPECT_EQ(e.findText, nullptr) << c.expression;
    }
    EXPECT_EQ(e.findLength, c.findLength) << c.expression;
    if (c.zeroShift) {
      // Gathering the zero shifts in a set lets setText() write them in byte order, which is why
      // upper case comes first in "Bb".
      ByteSet zero = {};
      for (int b = 0; b < 256; ++b) {
        if (e.skipTable[b] == 0) setAdd(zero, uint8_t(b));
      }
      EXPECT_EQ(setText(zero), c.zeroShift) << c.expression;
    }
  }
}

TEST_F(RegexCompilerTest, ClassesReadTheWordSet) {
  // With "q" as the only word byte, "\w" must become that one byte and "[\W]" the other 255, which
  // shows that the classes are taken from the setting when the expression is compiled.
  std::memset(settings.wordSet, 0, sizeof settings.wordSet);
  setAdd(settings.wordSet, 'q');
  EXPECT_EQ(dumpItems(compile("\\w[\\W]")), "s[q]{1,1}P s[\\x00-pr-\\xff]{1,1}");
}

TEST_F(RegexCompilerTest, LongestRunAndMostItemsAreAccepted) {
  std::string run(255, 'r');
  // The "+" takes the last "r" for itself, so 255 letters become a run of 254 and one repeated
  // character.
  const PatternEntry& e = compile(run + "+");
  ASSERT_EQ(e.regexItemCount, 2);
  EXPECT_EQ(e.regexItems[0].operand.run[-1], 254);
  std::string sets;
  for (int i = 0; i < kMaxRegexItems; ++i) sets += "[a]";
  EXPECT_EQ(compile(sets).regexItemCount, kMaxRegexItems);
  // Several expressions share the regions without overlapping.
  compilePatterns({"kv", "F", "'ab'+x", "=", "\\1", "[0-9]cd", "pq'rs'"}, 2);
  prepareMatchers(patternTable);
  ASSERT_EQ(patternTable.size(), 3u);
  EXPECT_EQ(dumpItems(patternTable.begin[0]), "r\"ab\"{1,254}P c(x,X){1,1}");
  EXPECT_EQ(dumpItems(patternTable.begin[1]), "s[0-9]{1,1}P r\"cd\"{1,1}");
  EXPECT_EQ(dumpItems(patternTable.begin[2]), "r\"pqrs\"{1,1}");
}

TEST_F(RegexCompilerDeathTest, RefusesBadExpressionsWithTheirMessages) {
  struct Case {
    std::string expression;
    const char* message;
  };
  // Dots are used because each becomes a set of its own, giving 256 items. Plain letters would
  // join into one run and meet the length limit instead.
  const std::string set256 = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += ".";
    return s;
  }();
  // The highest count is 254, so 255 is refused in either place with the same message as a minimum
  // above the maximum, and so is a number too large for 32 bits. A "~" may stand at either end of
  // the braces but not between the numbers, and an escaped quotation mark does not close a string.
  const Case cases[] = {
      {"[abc", "Regular expression set missing"},
      {"'abc", "String in regular expression is missing closing quotation mark"},
      {"x'a\\'", "String in regular expression is missing closing quotation mark"},
      {"a{2,x}", "Syntax error in min/max occurences of regular expression"},
      {"a{2", "Syntax error in min/max occurences of regular expression"},
      {"a{", "Syntax error in min/max occurences of regular expression"},
      {"a{x}", "Syntax error in min/max occurences of regular expression"},
      {"a{2~3}", "Syntax error in min/max occurences of regular expression"},
      {"a{5,2}", "Minimum # of occurences cannot be greater than maximum"},
      {"a{255}", "Minimum # of occurences cannot be greater than maximum"},
      {"a{0,255}", "Minimum # of occurences cannot be greater than maximum"},
      {"a{99999999999}", "Minimum # of occurences cannot be greater than maximum"},
      {std::string(256, 'r'), "Find strings cannot be greater than 255 characters"},
      {"'" + std::string(256, 'q') + "'", "Find strings cannot be greater than 255 characters"},
      {"\\q", "Invalid escape character"},
      {"a\\z", "Invalid escape character"},
      {"a\\", "Invalid escape character"},
      {"[\\x4]", "Invalid escape character"},
      {set256, "Regular expressions cannot have more than 255 items"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(compile(c.expression), ::testing::ExitedWithCode(255), c.message) << c.expression;
  }
}

TEST_F(RegexCompilerDeathTest, ItemsThatDoNotFitTheirRegionRunOutOfMemory) {
  // A 4096-byte pool gives the items an eighth: far fewer than 100 items.
  std::string sets;
  // 100 sets are well under the limit of 255 items, so it is the room that runs out: an eighth of
  // 4096 is 512 bytes, about 5 for each item.
  for (int i = 0; i < 100; ++i) sets += "[a]";
  EXPECT_EXIT(compile(sets, 4096), ::testing::ExitedWithCode(255),
              "OUT OF MEMORY - can no longer proceed");
}

}  // namespace
}  // namespace kv
