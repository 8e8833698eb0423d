/*
 * Compiles argument lists into the global pattern table and checks the entries, unions,
 * replacements, skip tables and run state that come out, as well as the fatal messages for bad
 * strings. The usual path is compile(), which puts two arguments before the strings, runs
 * compilePatterns and then prepareMatchers; table() then copies the entries into plain values to
 * compare. Settings steer the compile, so they are set before it, and loops that compile in this
 * process reset the table on each pass. Fatal cases run in a child process.
 */
#include "pattern/pattern_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"
#include "pattern/string_pool.h"
#include "search/matcher_setup.h"
#include "support/run_reset.h"

namespace kv {
namespace {

// What one entry of the table says, in a form a test can write down.
struct Entry {
  std::string find;     // findText bytes
  std::string source;   // findSource
  bool hasReplacement;  // replaceSource not null
  std::string replace;  // the literal replacement bytes
  int unionIndex;
  int unionSize;
  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this operator through the type's namespace and uses it to print readable
// entries when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{find '" << e.find << "' source '" << e.source << "' "
            << (e.hasReplacement ? "= '" + e.replace + "'" : "(no replacement)") << " union "
            << e.unionIndex << "/" << e.unionSize << "}";
}

// Null gives an empty string, so a missing text and an empty one compare equal here;
// hasReplacement is what separates "no replacement" from "replaced by nothing".
std::string bytes(const uint8_t* p, size_t n) {
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// Copies the entries from begin up to the sentinel, which is left out and checked on its own
// through patternTable.end.
std::vector<Entry> table() {
  std::vector<Entry> out;
  for (const PatternEntry& e : patternTable.entries()) {
    out.push_back({bytes(e.findText, e.findLength), e.findSource ? e.findSource : "",
                   e.replaceSource != nullptr,
                   bytes(e.replacement.literalText, e.replacement.literalLength), e.unionIndex,
                   e.unionSize});
  }
  return out;
}

class PatternTableTest : public kvtest::RunTest {
 protected:
  // kv FILE strings...: the strings begin at index 2.
  static void compile(std::vector<std::string> strings, size_t poolBytes = kPoolBytes) {
    std::vector<std::string> args = {"kv", "FILE"};
    args.insert(args.end(), strings.begin(), strings.end());
    compilePatterns(args, 2, poolBytes);
    prepareMatchers(patternTable);
  }
};

// Expects find bytes equal to the argument itself. The defaults 1 and 1 describe a string outside
// any conjunction, which counts as a union of one.
Entry find(const std::string& text, int index = 1, int size = 1) {
  return {text, text, false, "", index, size};
}
// For arguments whose bytes change on the way, by an escape or by lower-casing: source "\x61"
// gives the find text "a".
Entry findAs(const std::string& text, const std::string& source) {
  return {text, source, false, "", 1, 1};
}
// Only the literal bytes of the replacement are compared, not its source string.
Entry replaced(const std::string& text, const std::string& with) {
  return {text, text, true, with, 1, 1};
}

struct WalkCase {
  std::vector<std::string> strings;
  std::vector<Entry> entries;
  int replacements;
};

// An operator counts only where it can act. A last "&" has nothing to join and becomes a find
// string, and so does the "&" that follows a finished replacement in "a = c & b". After a joining
// "&" the next argument is taken as a string even if it is "=", and a first "=" is a find string
// too. A last "=" does act: it replaces with nothing.
TEST_F(PatternTableTest, WalksOperatorsIntoEntriesAndUnions) {
  const WalkCase cases[] = {
      {{"a", "&", "b", "&", "c"}, {find("a", 1, 3), find("b", 2, 3), find("c", 3, 3)}, 0},
      {{"a", "&", "b", "c"}, {find("a", 1, 2), find("b", 2, 2), find("c")}, 0},
      {{"a", "=", "c", "&", "b"}, {replaced("a", "c"), find("&"), find("b")}, 1},
      {{"a", "="}, {replaced("a", "")}, 1},
      {{"a", "&"}, {find("a"), find("&")}, 0},
      {{"&"}, {find("&")}, 0},
      {{"a=b"}, {find("a=b")}, 0},
      {{"=", "="}, {replaced("=", "")}, 1},
      {{"a", "&", "=", "b"}, {find("a", 1, 2), find("=", 2, 2), find("b")}, 0},
      {{"a", "=", "b", "c", "=", "d"}, {replaced("a", "b"), replaced("c", "d")}, 2},
      {{"x", "a", "&", "b", "&", "c", "y"},
       {find("x"), find("a", 1, 3), find("b", 2, 3), find("c", 3, 3), find("y")},
       0},
      {{"\\x61", "\\0"}, {findAs("a", "\\x61"), findAs(std::string(1, '\0'), "\\0")}, 0},
      {{"ABC", "MiXeD1\\x5A"}, {findAs("abc", "ABC"), findAs("mixed1z", "MiXeD1\\x5A")}, 0},
  };
  for (const WalkCase& c : cases) {
    std::string what;
    for (const std::string& s : c.strings) what += "[" + s + "]";
    SCOPED_TRACE(what);
    resetPatternTable();
    compile(c.strings);
    EXPECT_EQ(table(), c.entries);
    EXPECT_EQ(replaceStringCount, c.replacements);
    // Members of a union count from 1, so the 0 at the end cannot be taken for a real entry.
    EXPECT_EQ(patternTable.end->unionIndex, 0) << "sentinel";
  }
}

TEST_F(PatternTableTest, CaseSensitiveKeepsCaseAndEscapesGiveExactBytes) {
  settings.caseSensitive = 1;
  compile({"ABC", "\\x41", "a\\x00b", "\\ \\tZ"});
  // The length 3 is given explicitly because a string built from the bare literal would stop at
  // the zero byte. In the last string five characters of source become three bytes: space, tab and
  // "Z".
  EXPECT_EQ(table(), (std::vector<Entry>{findAs("ABC", "ABC"), findAs("A", "\\x41"),
                                         findAs(std::string("a\0b", 3), "a\\x00b"),
                                         findAs(" \tZ", "\\ \\tZ")}));
  // Lengths rule, and every text still has its zero byte after it.
  const PatternEntry& zero = patternTable.begin[2];
  EXPECT_EQ(zero.findLength, 3);
  EXPECT_EQ(zero.findText[3], 0);
}

TEST_F(PatternTableTest, EntriesAreFreshAndIndependent) {
  // Gives three entries: "one" with a replacement at index 0, then "two" and "three" joined at 1
  // and 2.
  compile({"one", "=", "1", "two", "&", "three"});
  ASSERT_EQ(patternTable.size(), 3u);
  for (size_t i = 0; i < patternTable.size(); ++i) {
    const PatternEntry& e = patternTable.begin[i];
    EXPECT_EQ(e.regexItems, nullptr);
    EXPECT_EQ(e.regexItemCount, 0);
    ASSERT_NE(e.skipTable, nullptr);
    // Comparing with each earlier entry covers all pairs, so no two entries may share one table.
    for (size_t k = 0; k < i; ++k) EXPECT_NE(e.skipTable, patternTable.begin[k].skipTable);
  }
  // A string without replacement has an empty template; one with a literal
  // replacement has no piece list.
  EXPECT_EQ(patternTable.begin[1].replaceSource, nullptr);
  EXPECT_EQ(patternTable.begin[1].replacement.literalText, nullptr);
  EXPECT_EQ(patternTable.begin[1].replacement.literalLength, 0);
  EXPECT_EQ(patternTable.begin[0].replacement.pieces, nullptr);
  EXPECT_STREQ(patternTable.begin[0].replaceSource, "1");
}

TEST_F(PatternTableTest, EveryEntryGetsItsSkipTableFromTheFinalFindText) {
  // Built after lower-casing: the upper-case letters share the shifts.
  compile({"ABc", "zz"});
  auto shift = [](size_t entry, char byte) {
    return patternTable.begin[entry].skipTable[uint8_t(byte)];
  };
  // The shift is the distance from a byte's last place in the find text to the text's end. For
  // "abc" that is 0 for "c", 1 for "b" and 2 for "a"; a byte that does not occur shifts by the
  // whole length, 3. In "zz" the last "z" decides, giving 0, and "c" gives 2.
  EXPECT_EQ(shift(0, 'c'), 0);
  EXPECT_EQ(shift(0, 'b'), 1);
  EXPECT_EQ(shift(0, 'B'), 1);
  EXPECT_EQ(shift(0, 'a'), 2);
  EXPECT_EQ(shift(0, 'x'), 3);
  EXPECT_EQ(shift(1, 'z'), 0);
  EXPECT_EQ(shift(1, 'c'), 2);
}

TEST_F(PatternTableTest, SourcesOutliveTheArgumentVector) {
  {
    std::vector<std::string> args = {"kv", "FILE", "needle\\t", "=", "hay\\n"};
    compilePatterns(args, 2);
    // Writes "#" over the strings at their old length, so an entry that still pointed into them
    // would show the change.
    for (std::string& s : args) s.assign(s.size(), '#');
  }
  ASSERT_EQ(patternTable.size(), 1u);
  EXPECT_STREQ(patternTable.begin->findSource, "needle\\t");
  EXPECT_STREQ(patternTable.begin->replaceSource, "hay\\n");
  // The five characters of source give four bytes, the last one a line feed.
  EXPECT_EQ(bytes(patternTable.begin->replacement.literalText, 4), "hay\n");
}

TEST_F(PatternTableTest, LongestFindStringIsAcceptedAfterEscapes) {
  // 255 bytes once the escapes are resolved, though the argument is longer.
  std::string text;
  // Four characters of source make one byte: 85 escapes and 170 letters are 510 characters of
  // argument but 85 + 170 = 255 bytes of find text, exactly the limit.
  for (int i = 0; i < 85; ++i) text += "\\x41";
  text += std::string(170, 'b');
  compile({text});
  ASSERT_EQ(patternTable.size(), 1u);
  EXPECT_EQ(patternTable.begin->findLength, 255);
}

// Which entries need the text before their matches kept: what the writer
// asks before it decides to hold nothing.
TEST_F(PatternTableTest, EntriesThatReadTheTextBeforeTheirMatches) {
  struct Case {
    const char* find;
    bool regex;
    bool reads;
  };
  // A leading "^" looks at what stands before the match, and so does an item marked as leading
  // context, by a "~" after it or at the head of its braces. A "~" at the end of the braces is
  // only the possessive mark, and "$" looks the other way. Without regex "^abc" is four plain
  // characters.
  const Case cases[] = {
      {"abc", false, false},  {"^abc", false, false},   {"abc", true, false},
      {"^abc", true, true},   {"a{~1,2}", true, true},  {"\\r~\\n", true, true},
      {"ab~c", true, true},   {"a{1,2~}", true, false}, {"[0-9]+$", true, false},
      {"x+y*z~", true, true},
  };
  for (const Case& c : cases) {
    resetPatternTable();
    // Set before compile(), which decides by it whether the string is read as an expression.
    settings.regex = c.regex;
    compile({c.find});
    ASSERT_EQ(patternTable.size(), 1u);
    EXPECT_EQ(readsTextBefore(*patternTable.begin), c.reads) << c.find << " regex " << c.regex;
  }
}

// With an empty table no line can match, so output of lines without matches is switched on and the
// only-if-found condition is dropped; outMatches keeps its value.
TEST_F(PatternTableTest, NoStringsInGrepModeWritesEveryLine) {
  settings.stdoutMode = 1;
  settings.outMatches = 1;
  settings.outOnlyIfFound = 1;
  compile({});
  EXPECT_TRUE(patternTable.empty());
  EXPECT_EQ(patternTable.end->unionIndex, 0);
  EXPECT_EQ(settings.outMatches, 1);
  EXPECT_EQ(settings.outNonMatches, 1);
  EXPECT_EQ(settings.outOnlyIfFound, 0);
  EXPECT_EQ(RunState, kRunGo);
}

// Outside grep mode an empty list under noPrompt asks the run to quit through RunState. The call
// still returns, and outNonMatches stays 0, unlike in grep mode.
TEST_F(PatternTableTest, NoStringsUnderNoPromptQuits) {
  settings.noPrompt = 1;
  compile({});
  EXPECT_TRUE(patternTable.empty());
  EXPECT_EQ(RunState, kRunQuit);
  EXPECT_EQ(settings.outNonMatches, 0);
}

// The placeholder is a single entry whose find text is one zero byte with length 0. Its null
// findSource tells it from an entry made from an argument. The regex setting is switched off even
// though it was on.
TEST_F(PatternTableTest, NoStringsGivesTheViewerPlaceholder) {
  settings.regex = 1;
  compile({});
  EXPECT_EQ(settings.regex, 0);
  EXPECT_EQ(RunState, kRunGo);
  ASSERT_EQ(patternTable.size(), 1u);
  const PatternEntry& e = *patternTable.begin;
  EXPECT_EQ(e.findSource, nullptr);
  ASSERT_NE(e.findText, nullptr);
  EXPECT_EQ(e.findText[0], 0);
  EXPECT_EQ(e.findLength, 0);
  EXPECT_EQ(e.replaceSource, nullptr);
  EXPECT_EQ(e.unionIndex, 1);
  EXPECT_EQ(e.unionSize, 1);
  EXPECT_EQ(patternTable.end->unionIndex, 0);
}

TEST_F(PatternTableTest, ArgumentsBeforeTheFirstStringAreNotStrings) {
  std::vector<std::string> args = {"kv", "A.TXT", "B.TXT", "/", "x"};
  // The index names the first string: 4 takes "x" alone, and the names and the "/" before it are
  // passed over.
  compilePatterns(args, 4);
  EXPECT_EQ(table(), std::vector<Entry>{find("x")});
  resetPatternTable();
  // An index equal to the argument count means no strings at all, so the placeholder entry
  // appears, known by its null findSource.
  compilePatterns(args, int(args.size()));
  ASSERT_EQ(patternTable.size(), 1u);
  EXPECT_EQ(patternTable.begin->findSource, nullptr);
}

// The largest union takes 255 strings with 254 "&" between them. Indexes run from 1 to 255, and
// each member carries the full size.
TEST_F(PatternTableTest, UnionOfTheLargestSize) {
  std::vector<std::string> strings;
  for (int i = 0; i < kMaxUnionSize; ++i) {
    if (i) strings.push_back("&");
    strings.push_back("s" + std::to_string(i));
  }
  compile(strings);
  ASSERT_EQ(patternTable.size(), size_t(kMaxUnionSize));
  EXPECT_EQ(patternTable.begin[0].unionIndex, 1);
  EXPECT_EQ(patternTable.begin[254].unionIndex, 255);
  for (const PatternEntry& e : patternTable.entries()) EXPECT_EQ(e.unionSize, 255);
}

TEST_F(PatternTableTest, ManyStringsBeyondTheUsualSlotsFitThePool) {
  std::vector<std::string> strings;
  for (int i = 0; i < 400; ++i) {
    strings.push_back(std::string(255, char('a' + i % 26)));
    strings.push_back("=");
    strings.push_back(std::string(255, 'R'));
  }
  // The find and replacement texts alone come to 400 × 510 = 204,000 bytes, and must fit the
  // default pool.
  compile(strings);
  EXPECT_EQ(patternTable.size(), 400u);
  EXPECT_EQ(replaceStringCount, 400);
  EXPECT_EQ(patternTable.begin[399].replacement.literalLength, 255);
}

using PatternTableDeathTest = PatternTableTest;

// The message is built into a regular expression, so a special character in it would have to be
// escaped.
struct FatalCase {
  std::vector<std::string> strings;
  const char* message;
};

TEST_F(PatternTableDeathTest, BadStringsStopTheRun) {
  std::string tooLong(256, 'x');
  // 257 characters of source but 256 bytes once "\t" is resolved: the limit applies to the
  // resolved text.
  std::string tooLongAfterEscapes = std::string(255, 'x') + "\\t";
  std::vector<std::string> hugeUnion;
  // Runs up to and including kMaxUnionSize, which makes 256 members, one too many.
  for (int i = 0; i <= kMaxUnionSize; ++i) {
    if (i) hugeUnion.push_back("&");
    hugeUnion.push_back("u");
  }
  const FatalCase cases[] = {
      {{"a", "&", "b", "=", "c"}, "Cannot have replacements with conjunctions"},
      {{"x", "a", "&", "b", "=", "c"}, "Cannot have replacements with conjunctions"},
      {{tooLong}, "Find strings cannot be greater than 255 characters"},
      {{tooLongAfterEscapes}, "Find strings cannot be greater than 255 characters"},
      {{"\\x4"}, "Invalid escape character"},
      {{"\\X"}, "Invalid escape character"},
      {{"\\1"}, "Invalid escape character"},
      {{"\\z"}, "Invalid escape character"},
      {{"ab\\"}, "Invalid escape character"},
      {{"a", "=", "b\\"}, "Invalid escape character"},
      {{"a", "=", "\\1"}, "Invalid escape character"},
      {hugeUnion, "Conjunctions cannot have more than 255 strings"},
  };
  for (const FatalCase& c : cases) {
    // The union case has hundreds of strings, so it is named by its length; the others are named
    // by their first string.
    SCOPED_TRACE(c.strings.size() > 8 ? "union" : c.strings[0]);
    // Each compile happens in a child process, so the table here is untouched and needs no reset
    // between cases.
    EXPECT_EXIT(compile(c.strings), ::testing::ExitedWithCode(255),
                std::string("^\n") + c.message + "\n$");
  }
}

TEST_F(PatternTableDeathTest, PoolOverflowIsOutOfMemory) {
  // The 1600-character find string below also breaks the 255-character limit, yet this message is
  // expected: room for the source runs out before the length is judged.
  const char* oom = "^\nOUT OF MEMORY - can no longer proceed\n$";
  // Too small a pool to begin with.
  EXPECT_EXIT(compile({"a"}, 499), ::testing::ExitedWithCode(255), oom);
  // More entries than the entry region holds.
  std::vector<std::string> many(200, "e");
  // Even the whole 4096 bytes would leave only about 20 for each of the 200 entries.
  EXPECT_EXIT(compile(many, 4096), ::testing::ExitedWithCode(255), oom);
  // A replacement larger than the string region.
  EXPECT_EXIT(compile({"a", "=", std::string(3000, 'r')}, 4096), ::testing::ExitedWithCode(255),
              oom);
  // A find string whose source alone fills the string region.
  EXPECT_EXIT(compile({std::string(1600, 'f')}, 4096), ::testing::ExitedWithCode(255), oom);
}

TEST_F(PatternTableDeathTest, PartReferencesAreCheckedAgainstTheExpressionsItems) {
  // Makes "\4" a part reference. Without regex a backslash and a digit other than 0, such as "\1",
  // is refused as an invalid escape.
  settings.regex = 1;
  // "abc" is one item, so it has no fourth part.
  EXPECT_EXIT(compile({"abc", "=", "\\4"}), ::testing::ExitedWithCode(255),
              "Regular expression number is not found");
}

}  // namespace
}  // namespace kv
