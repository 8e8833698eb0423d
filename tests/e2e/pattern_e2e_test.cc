// The string arguments as the built kv sees them: replacements made from
// escaped and empty templates, the string input file, and every bad-string
// message with its exit code, the files untouched.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_kv.h"

namespace {

using kvtest::KvResult;
using kvtest::KvRun;
using kvtest::runKv;
using kvtest::TempDir;

// Passes find and replacement strings to kv and compares its messages, its exit code and the bytes
// left in the searched file. The table-driven tests append each case's strings to a fixed start of
// the command line, and kv() runs the result inside the test's temporary directory. Each case gets
// a directory of its own, so no case sees files of another. Successful runs must change the file
// exactly as listed, while failing runs must leave it as it was.
KvResult kv(const TempDir& dir, std::vector<std::string> args) {
  KvRun run;
  run.args = std::move(args);
  run.cwd = dir.path();
  return runKv(run);
}

struct ReplaceCase {
  std::string name;
  std::vector<std::string> args;  // after "/n+q t.txt /"
  // A std::string can carry a zero byte; the "zero byte" case passes the length 4 because a plain
  // literal would end at "a".
  std::string before;
  std::string after;
};

TEST(PatternE2eTest, ReplacesWithTheCompiledTemplates) {
  // Longer than the 255 characters allowed for a find string: that limit does not hold for
  // replacements.
  const std::string longReplacement(400, 'L');
  // Strings pair up from left to right. In the last case a becomes c, & becomes - and b becomes -,
  // so "a&b" ends as "c--".
  const ReplaceCase cases[] = {
      {"plain", {"foo", "=", "bar"}, "foo x foo\n", "bar x bar\n"},
      {"\\z ends", {"a", "=", "b\\z"}, "a-a\n", "b-b\n"},
      {"lone \\z deletes", {"a", "=", "\\z"}, "banana\n", "bnn\n"},
      {"final = deletes", {"na", "="}, "banana\n", "ba\n"},
      {"escapes in both", {"\\t", "=", "\\x41\\r"}, "1\t2\n", "1A\r2\n"},
      {"zero byte", {"\\0", "=", "-"}, std::string("a\0b\n", 4), "a-b\n"},
      {"folded find", {"ABC", "=", "x"}, "abc ABC aBc\n", "x x x\n"},
      {"long literal", {"m", "=", longReplacement}, "m\n", longReplacement + "\n"},
      // After a replacement "&" is a find string of its own, not a conjunction.
      {"a = c & b", {"a", "=", "c", "&", "b"}, "a&b\n", "c&b\n"},
      {"& after =", {"a", "=", "c", "&", "=", "-", "b", "=", "-"}, "a&b\n", "c--\n"},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("t.txt", c.before);
    std::vector<std::string> args = {"/n+q", "t.txt", "/"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KvResult r = kv(dir, args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(dir.read("t.txt"), c.after);
  }
}

// \x41 is "A". With c in the options only that byte matches and the later "a" stays, whereas the
// "folded find" case above matches either case.
TEST(PatternE2eTest, CaseSensitiveEscapeFindsTheExactByte) {
  TempDir dir;
  dir.write("t.txt", "ABC abc\n");
  KvResult r = kv(dir, {"/n+qc", "t.txt", "/", "\\x41", "=", "z"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(dir.read("t.txt"), "zBC abc\n");
}

TEST(PatternE2eTest, StringFileSuppliesStringsAfterTheCommandLine) {
  TempDir dir;
  dir.write("t.txt", "say \"hi\" two words\n");
  // The replacement operator stands on the command line, its operand and a
  // second pair in the file, with a comment and a backslash-quote pair.
  dir.write("strings.txt", "\"2 words\" ; the replacement\n\\\"hi\\\" = 'hello'\n");
  // The command line ends in "=", so the file's first string, 2 words, becomes the replacement for
  // "two words". The single quotes around hello are ordinary characters and reach the output.
  KvResult r = kv(dir, {"/n+q", "/i(strings.txt)", "t.txt", "/", "two words", "="});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(dir.read("t.txt"), "say 'hello' 2 words\n");
}

struct BadCase {
  std::vector<std::string> strings;
  std::string message;
};

TEST(PatternE2eTest, BadStringsStopWithTheirMessage) {
  // 256 characters is one past the limit, and \x4 lacks its second hex digit. \z is accepted in a
  // replacement but not as a find string; \1 and \i are refused in these runs without /x.
  const BadCase cases[] = {
      {{"a", "&", "b", "=", "c"}, "Cannot have replacements with conjunctions"},
      {{std::string(256, 'x')}, "Find strings cannot be greater than 255 characters"},
      {{"\\x4"}, "Invalid escape character"},
      {{"\\X"}, "Invalid escape character"},
      {{"\\1"}, "Invalid escape character"},
      {{"\\z"}, "Invalid escape character"},
      {{"a\\"}, "Invalid escape character"},
      {{"a", "=", "\\i"}, "Invalid escape character"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    dir.write("t.txt", "a b c x\n");
    std::vector<std::string> args = {"/n+q", "t.txt", "/"};
    args.insert(args.end(), c.strings.begin(), c.strings.end());
    KvResult r = kv(dir, args);
    // The table holds the bare message; kv puts a line end before and after it.
    EXPECT_EQ(r.err, "\n" + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(dir.read("t.txt"), "a b c x\n");
  }
}

TEST(PatternE2eTest, BadStringFilesStopWithTheirMessage) {
  const struct {
    const char* content;  // null: no file
    std::string message;
  } cases[] = {
      {nullptr, "Invalid string input file"},
      {"ok \"unclosed", "Unclosed quote in string input file"},
      {"\\q", "Invalid escape character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    dir.write("t.txt", "ok\n");
    // With null content s.txt is never created, which makes the first case the missing file.
    if (c.content) dir.write("s.txt", c.content);
    KvResult r = kv(dir, {"/n+q", "/i(s.txt)", "t.txt", "/", "ok", "=", "no"});
    EXPECT_EQ(r.err, "\n" + c.message + "\n");
    EXPECT_EQ(r.code, 255);
    // "ok" is in the file and has a replacement, so an unchanged file shows that kv stopped before
    // replacing anything.
    EXPECT_EQ(dir.read("t.txt"), "ok\n");
  }
}

TEST(PatternE2eTest, AutomaticReplacementQuestionNeedsATerminal) {
  TempDir dir;
  dir.write("t.txt", "a\n");
  // Without the + after n kv has to ask its question, and the run ends when no terminal can
  // answer.
  KvResult r = kv(dir, {"/nq", "t.txt", "/", "a", "=", "b"});
  EXPECT_EQ(r.err,
            "\nNo terminal to answer \"Make replacements automatically without prompting "
            "(y/n)\"\n");
  EXPECT_EQ(r.code, 255);
  // The second run also depends on this: it needs the "a" still there to replace.
  EXPECT_EQ(dir.read("t.txt"), "a\n");
  // /n+ does not ask.
  r = kv(dir, {"/n+q", "t.txt", "/", "a", "=", "b"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("t.txt"), "b\n");
}

// The statistics rows of a report: each row's name and its two counts, in order.
std::vector<std::string> reportRows(const std::string& out) {
  std::vector<std::string> rows;
  std::istringstream in(out);
  std::regex row(R"((.*\S)\s+(\d+)\s+(\d+))");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row))
      rows.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
  }
  return rows;
}

// Thousands of copies of one string, or of the empty string, are searched as
// one; each copy keeps its own finds and replacements in the statistics.
TEST(PatternE2eTest, ManyCopiesOfAStringKeepTheirOwnCounts) {
  TempDir dir;
  dir.write("t.txt", "a-a\na");
  std::vector<std::string> args = {"/n+kq", "t.txt", "/", "a", "=", "b"};
  for (int i = 0; i < 16000; ++i) args.push_back("a");
  KvResult r = kv(dir, args);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(dir.read("t.txt"), "b-b\nb");
  std::vector<std::string> want = {"\"a\" = \"b\" 3 3"};
  want.insert(want.end(), 16000, "\"a\" 0 0");
  want.insert(want.end(), {"t.txt 3 3", "Total 3 3"});
  EXPECT_EQ(reportRows(r.out), want);

  // Every empty string is found at each of the 5 bytes.
  std::vector<std::string> empties = {"/nkq", "t.txt", "/"};
  for (int i = 0; i < 16000; ++i) empties.push_back("");
  r = kv(dir, empties);
  EXPECT_EQ(r.code, 0);
  want.assign(16000, "\"\" 5 0");
  want.insert(want.end(), {"t.txt 80000 0", "Total 80000 0"});
  EXPECT_EQ(reportRows(r.out), want);
}

}  // namespace
