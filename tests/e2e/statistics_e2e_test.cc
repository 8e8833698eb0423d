// The statistics report and the exit code through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "support/run_kv.h"

namespace {

using kvtest::KvResult;
using kvtest::KvRun;
using kvtest::TempDir;

// Each test gets a fresh fixture, so it starts from an empty temporary directory. It writes its
// files there, runs kv in it through kv(), and compares nearly the whole report as text. Spacing
// and row order are therefore part of what is checked, and only the elapsed line goes through
// withoutElapsed() first.
class StatisticsE2eTest : public testing::Test {
 protected:
  // The ASSERT matters here: a fatal failure in SetUp keeps the test body from running with a PATH
  // that names no directory.
  void SetUp() override { ASSERT_EQ(mkdir(d_.file("bin").c_str(), 0777), 0); }

  // `input` is handed on as a pointer, not copied here, so the caller's string must live until the
  // call returns.
  KvResult kv(std::vector<std::string> args, const std::string* input = nullptr) {
    KvRun run;
    run.args = std::move(args);
    run.cwd = d_.path();
    run.env["PATH"] = d_.file("bin");  // no configuration file along it
    run.stdinData = input;
    return runKv(run);
  }

  TempDir d_;
};

// The report without its last line, whose elapsed time depends on the
// machine; that line's own layout is checked here.
std::string withoutElapsed(const std::string& out) {
  // The pattern wants 31 spaces after the equals sign, then at most five more as padding, then a
  // number with exactly one decimal: "0.3" may have all five in front of it, and a longer number
  // may have fewer.
  static const std::regex kElapsed("Time elapsed         = {31} {0,5}[0-9]+\\.[0-9] sec\n$");
  std::smatch m;
  // This is EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value. Without a match the whole text is returned, so the caller's comparison fails too and
  // shows it.
  EXPECT_TRUE(std::regex_search(out, m, kElapsed)) << out;
  return m.empty() ? out : out.substr(0, size_t(m.position(0)));
}

// The leading newline is the blank line between the string table and the file table. Uses wrap the
// array in std::string, since two character arrays cannot be joined with +.
const char kFileHeader[] =
    "\n"
    "File name                                                Finds    Replacements\n";

TEST_F(StatisticsE2eTest, FindOnlyReport) {
  d_.write("one.txt", "cat dog cat\ncatalog\n");
  d_.write("two.txt", "no match here\n");
  d_.write("three.txt", "a cat\n");
  KvResult r = kv({"/nkq", "*.TXT", "/", "cat", "dog"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0) << "with /k, finds alone give exit code 0";
  // "cat" counts 4: two in the first line of one.txt, one inside "catalog", one in three.txt. With
  // its single "dog", one.txt also reaches 4. two.txt has no finds and so no row, yet it counts as
  // searched, and its 14 bytes are in the total: 20 + 14 + 6 = 40.
  EXPECT_EQ(withoutElapsed(r.out),
            "\n"
            "String(s)                                                Finds    Replacements\n"
            "\"cat\"                                                       4            0\n"
            "\"dog\"                                                       1            0\n" +
                std::string(kFileHeader) +
                "one.txt                                                     4            0\n"
                "three.txt                                                   1            0\n"
                "Total                                                       5            0\n"
                "\n"
                "Total files searched =                                      3\n"
                "Total bytes scanned  =                                     40\n");
}

TEST_F(StatisticsE2eTest, ExitCodeFollowsTotalFinds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* changed;  // a.txt afterwards
  };
  const Case cases[] = {
      {"found, not replaced, no /k", {"/nq", "A.TXT", "/", "foo"}, 1, "foo foo\n"},
      {"found, with /k", {"/nkq", "A.TXT", "/", "foo"}, 0, "foo foo\n"},
      {"nothing found, with /k", {"/nkq", "A.TXT", "/", "zzz"}, 1, "foo foo\n"},
      {"replaced, no /k", {"/n+q", "A.TXT", "/", "foo", "=", "bar"}, 0, "bar bar\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because a replacing case changes the file.
    d_.write("a.txt", "foo foo\n");
    KvResult r = kv(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, "");
    // args[0] is the option word, so this looks for the k switch there and not in the search
    // string.
    if (c.args[0].find('k') == std::string::npos) {
      EXPECT_EQ(r.out, "") << "no report without /k";
    }
    EXPECT_EQ(d_.read("a.txt"), c.changed);
  }
}

TEST_F(StatisticsE2eTest, ReplacementsAndBackupListedOnce) {
  d_.write("a.txt", "old old\n");
  d_.write("b.txt", "old\n");
  d_.write("c.txt", "new\n");
  KvResult r = kv({"/n+kbq", "*.TXT", "/", "old", "=", "new"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  // c.txt holds only the replacement text, so it gets no row and, below, no backup, but it is
  // still searched: 8 + 4 + 4 = 16 bytes.
  EXPECT_EQ(withoutElapsed(r.out),
            "\n"
            "String(s)                                                Finds    Replacements\n"
            "\"old\" = \"new\"                                               3            3\n" +
                std::string(kFileHeader) +
                "a.txt                                                       2            2\n"
                "b.txt                                                       1            1\n"
                "Total                                                       3            3\n"
                "\n"
                "Total files searched =                                      3\n"
                "Total bytes scanned  =                                     16\n");
  EXPECT_EQ(d_.read("a.BAK"), "old old\n");
  EXPECT_EQ(d_.read("b.BAK"), "old\n");
  EXPECT_FALSE(d_.exists("c.BAK"));
}

// A replaced empty match is a replacement of its string as much as of its
// file: the string's count and the total agree, whether or not the match
// took any text, in one file and over several (searched side by side).
TEST_F(StatisticsE2eTest, ReplacedEmptyMatchesCountForTheirString) {
  struct Case {
    std::vector<std::string> args;
    long replacements;  // in the file total; 0: as many as the total says
  };
  // "abc\n" has four empty matches, one before each byte including the newline. The *.TXT case
  // doubles that to 8 with b.txt. The b* cases mix empty matches with one that takes text, so they
  // only require the two counts to agree.
  const Case cases[] = {
      {{"/n+kq", "A.TXT", "/", "", "=", "-"}, 4},  // before each of "abc\n"
      {{"/xn+kq", "A.TXT", "/", "''", "=", "-"}, 4},  {{"/xn+kq", "A.TXT", "/", "b*", "=", "-"}, 0},
      {{"/x+n+kq", "A.TXT", "/", "b*", "=", "-"}, 0}, {{"/n+kq", "*.TXT", "/", "", "=", "-"}, 8},
  };
  // Group 1 is the replacements column of the string's row, group 2 that of the Total row. [\s\S]*
  // crosses the lines between them, and the digits required after "Total" keep "Total files
  // searched" from matching.
  static const std::regex kCounts(
      R"(\n"[^\n]*" += "-" +[0-9]+ +([0-9]+)\n[\s\S]*\nTotal +[0-9]+ +([0-9]+)\n)");
  for (const Case& c : cases) {
    d_.write("a.txt", "abc\n");
    d_.write("b.txt", "xyz\n");
    KvResult r = kv(c.args);
    EXPECT_EQ(r.err, "");
    std::smatch m;
    // This must be fatal, as the groups are read next. They point into r.out, which has to stay
    // unchanged while m is in use.
    ASSERT_TRUE(std::regex_search(r.out, m, kCounts)) << r.out;
    const long total = std::stol(m[2]);
    EXPECT_GT(total, 0) << c.args[0] << " " << c.args[3];
    if (c.replacements) {
      EXPECT_EQ(total, c.replacements) << c.args[0] << " " << c.args[3];
    }
    EXPECT_EQ(std::stol(m[1]), total) << c.args[0] << " " << c.args[3] << "\n" << r.out;
  }
}

TEST_F(StatisticsE2eTest, NoFilesFound) {
  KvResult r = kv({"/nkq", "NONE.TXT", "/", "x"});
  // The missing name and the empty run are each told on standard error, while the report still
  // comes out in full with zero totals. The code is 1 because nothing was found, even with /k.
  EXPECT_EQ(r.err, "kv: NONE.TXT: no such file\nNo files found\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(withoutElapsed(r.out),
            "\n"
            "String(s)                                                Finds    Replacements\n"
            "\"x\"                                                         0            0\n" +
                std::string(kFileHeader) +
                "Total                                                       0            0\n"
                "\n"
                "Total files searched =                                      0\n"
                "Total bytes scanned  =                                      0\n");
}

TEST_F(StatisticsE2eTest, StandardInputIsListedByItsName) {
  std::string input = "piped text with a word\n";
  // With no "/" and no file name, the lone argument is the search string and the text comes from
  // standard input. Its 23 bytes include the newline.
  KvResult r = kv({"/nkq", "word"}, &input);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(withoutElapsed(r.out),
            "\n"
            "String(s)                                                Finds    Replacements\n"
            "\"word\"                                                      1            0\n" +
                std::string(kFileHeader) +
                "Standard Input                                              1            0\n"
                "Total                                                       1            0\n"
                "\n"
                "Total files searched =                                      1\n"
                "Total bytes scanned  =                                     23\n");
}

}  // namespace
