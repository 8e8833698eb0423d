/*
 * Checks how a file of search strings is split into tokens and how those tokens join the command
 * line in the pattern table. The `tokens` helper calls the reader directly with a fresh string
 * pool, while the other tests set settings.stringFileName and run the whole pattern compilation.
 * Splitting leaves escapes as they are; they are resolved later, when the patterns are compiled.
 * The table is reset between runs within one test, and fatal errors are checked in child
 * processes.
 */
#include "pattern/string_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"
#include "pattern/pattern_table.h"
#include "pattern/string_pool.h"
#include "support/run_kv.h"
#include "support/run_reset.h"

namespace kv {
namespace {

using kvtest::TempDir;

class StringFileTest : public kvtest::RunTest {
 protected:
  // The strings of a file holding `content`.
  std::vector<std::string> tokens(const std::string& content) {
    dir.write("strings", content);
    // The pool has to exist before reading, since the strings are stored in it.
    stringPool.create(kPoolBytes, false);
    std::vector<StringSlot> slots;
    readStringFile(dir.file("strings").c_str(), slots);
    std::vector<std::string> out;
    for (const StringSlot& s : slots) {
      // A string may contain zero bytes, so the terminator is looked up at `length`, not searched
      // for.
      EXPECT_EQ(s.text[s.length], 0) << "no zero byte after the string";
      out.emplace_back(reinterpret_cast<const char*>(s.text), s.length);
    }
    return out;
  }

  void useStringFile(const std::string& content) {
    dir.write("strings", content);
    std::string name = dir.file("strings");
    // Strictly less, to leave room for the terminator that strcpy adds. A failed ASSERT leaves
    // only this helper, not the test that called it.
    ASSERT_LT(name.size(), sizeof settings.stringFileName);
    std::strcpy(settings.stringFileName, name.c_str());
  }

  TempDir dir;
};

struct TokenCase {
  std::string content;
  std::vector<std::string> strings;
};

TEST_F(StringFileTest, SplitsFilesIntoStrings) {
  // A ";" starts a comment only where a token could start, so "a;b" is one string. `""` gives an
  // empty string, not nothing. A backslash before a quote keeps the quote from ending the token,
  // and both characters stay in the text. The end of the file ends an unquoted token just as white
  // space does.
  const TokenCase cases[] = {
      // Two quoted words with a comment after them; a backslash-quote pair.
      {"\"two words\" ; a comment\nx\\\"y\n", {"two words", "x\\\"y"}},
      // A token that runs into a quote ends there; the quote opens the next.
      {"abc\" de\"", {"abc", " de"}},
      {"; only\n   ; comments\r\n\t;\n", {}},
      {"", {}},
      {"; a comment without a line end", {}},
      {"a;b c;", {"a;b", "c;"}},
      {"x ;comment\ny", {"x", "y"}},
      {" \t\v\f\r\nlone\n", {"lone"}},
      {"\"\"", {""}},
      {"\"a b\"c", {"a b", "c"}},
      {"\"keeps ; and\ttabs\"", {"keeps ; and\ttabs"}},
      {"\"a\\\"b\"", {"a\\\"b"}},
      {"= & =", {"=", "&", "="}},
      {std::string("a\0b c\xff", 6), {std::string("a\0b", 3), "c\xff"}},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.content);
    resetPatternTable();
    EXPECT_EQ(tokens(c.content), c.strings);
  }
}

TEST_F(StringFileTest, FileStringsFollowTheCommandLineAsOneList) {
  // The replacement operator on the command line, its operand in the file.
  useStringFile("b\n");
  // The first two entries are not patterns, so the list begins with "a". The file's "b" must
  // follow "=" directly, as if typed there, and become its operand instead of a second pattern.
  compilePatterns({"kv", "FILE", "a", "="}, 2);
  ASSERT_EQ(patternTable.size(), 1u);
  EXPECT_STREQ(patternTable.begin->replaceSource, "b");
  EXPECT_EQ(patternTable.begin->replacement.literalLength, 1);

  // A union whose operator and second member come from the file.
  resetPatternTable();
  useStringFile("& \"second one\" third");
  compilePatterns({"kv", "FILE", "first"}, 2);
  // "first" and "second one" form one union: its size is read from the first member, and the
  // second has index 2. "third" has no operator before it and stands alone with size 1.
  ASSERT_EQ(patternTable.size(), 3u);
  EXPECT_STREQ(patternTable.begin[1].findSource, "second one");
  EXPECT_EQ(patternTable.begin[0].unionSize, 2);
  EXPECT_EQ(patternTable.begin[1].unionIndex, 2);
  EXPECT_EQ(patternTable.begin[2].unionSize, 1);
}

TEST_F(StringFileTest, EscapesOfFileStringsAreResolvedWhenCompiled) {
  settings.caseSensitive = 1;
  useStringFile("X\\\"Y \"\\x41 \\t\"");
  compilePatterns({"kv", "FILE"}, 2);
  ASSERT_EQ(patternTable.size(), 2u);
  // findSource keeps the four characters as written, while findText holds the three resolved
  // bytes. In the second string the seven characters `\x41 \t` also shrink to three.
  EXPECT_STREQ(patternTable.begin[0].findSource, "X\\\"Y");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(patternTable.begin[0].findText),
                        patternTable.begin[0].findLength),
            "X\"Y");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(patternTable.begin[1].findText),
                        patternTable.begin[1].findLength),
            "A \t");
}

TEST_F(StringFileTest, OnlyCommentsGiveThePlaceholderOrInGrepModeNothing) {
  useStringFile("; nothing here\n");
  compilePatterns({"kv", "FILE"}, 2);
  ASSERT_EQ(patternTable.size(), 1u);
  // With no string at all the table still gets one entry, recognisable by its null source. With
  // stdoutMode set it stays empty and outNonMatches is switched on instead.
  EXPECT_EQ(patternTable.begin->findSource, nullptr);

  resetPatternTable();
  settings.stdoutMode = 1;
  compilePatterns({"kv", "FILE"}, 2);
  EXPECT_TRUE(patternTable.empty());
  EXPECT_EQ(settings.outNonMatches, 1);
}

TEST_F(StringFileTest, WhiteSpaceAndCommentsTakeNoRoom) {
  // Far more file bytes than a small pool's string region, nearly all of them
  // blanks and comments: only the strings are stored.
  useStringFile(std::string(3000, ' ') + "; " + std::string(3000, 'c') + "\n" +
                "a b c d e f g h i j k l m n o p");
  compilePatterns({"kv", "FILE"}, 2, 4096);
  EXPECT_EQ(patternTable.size(), 16u);
  EXPECT_STREQ(patternTable.begin[15].findSource, "p");
}

using StringFileDeathTest = StringFileTest;

TEST_F(StringFileDeathTest, BadFilesStopTheRun) {
  const struct {
    std::string content;
    const char* message;
  } cases[] = {
      {"\"abc", "Unclosed quote in string input file"},
      {"abc\"", "Unclosed quote in string input file"},
      {"ok \"", "Unclosed quote in string input file"},
      {"\"a\\\"", "Unclosed quote in string input file"},
      {"bad\\", "Invalid escape character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    useStringFile(c.content);
    EXPECT_EXIT(compilePatterns({"kv", "FILE"}, 2), ::testing::ExitedWithCode(255),
                std::string("^\n") + c.message + "\n$");
  }
}

TEST_F(StringFileDeathTest, MissingOrUnreadableFileIsInvalid) {
  // The name is set directly because useStringFile would create the file. The valid pattern "a" on
  // the command line does not save the run.
  std::strcpy(settings.stringFileName, (dir.path() + "/absent").c_str());
  EXPECT_EXIT(compilePatterns({"kv", "FILE", "a"}, 2), ::testing::ExitedWithCode(255),
              "^\nInvalid string input file\n$");
  // On POSIX systems a directory can be opened for reading and fails only at the read, so both
  // steps have to lead to the same message.
  std::strcpy(settings.stringFileName, dir.path().c_str());  // a directory
  EXPECT_EXIT(compilePatterns({"kv", "FILE", "a"}, 2), ::testing::ExitedWithCode(255),
              "^\nInvalid string input file\n$");
}

TEST_F(StringFileDeathTest, FileLargerThanTheStringRegionIsOutOfMemory) {
  // A single token of 5000 bytes has to be stored in full, so unlike blanks and comments it cannot
  // fit a pool of 4096.
  useStringFile(std::string(5000, 'w'));
  EXPECT_EXIT(compilePatterns({"kv", "FILE"}, 2, 4096), ::testing::ExitedWithCode(255),
              "^\nOUT OF MEMORY - can no longer proceed\n$");
}

}  // namespace
}  // namespace kv
