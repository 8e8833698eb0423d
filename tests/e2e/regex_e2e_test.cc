// Regular expressions through the real binary: the finds /xnk counts, the
// files that automatic replacements write, and the start-up errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_kv.h"

namespace {

using kvtest::KvResult;
using kvtest::KvRun;
using kvtest::TempDir;

class RegexE2eTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(d_.file("bin").c_str(), 0777), 0); }

  KvResult kv(std::vector<std::string> args) {
    KvRun run;
    run.args = std::move(args);
    run.cwd = d_.path();
    run.env["PATH"] = d_.file("bin");  // no configuration file along it
    return runKv(run);
  }

  TempDir d_;
};

// The finds of the report's "Total" line.
long totalFinds(const std::string& report) {
  static const std::regex kTotal("\nTotal +([0-9]+) +[0-9]+\n");
  std::smatch m;
  if (!std::regex_search(report, m, kTotal)) return -1;
  return std::stol(m[1]);
}

TEST_F(RegexE2eTest, CountsEveryFind) {
  struct Case {
    const char* options;
    const char* expression;
    const char* text;
    long finds;
  };
  const Case cases[] = {
      {"/xnkq", "[0-9]{2,4}", "a1234z", 6},
      {"/xnkq", "[0-9]{~2,4}", "a1234z", 3},
      {"/xnkq", "[0-9]{2,4~}", "a1234z", 3},
      {"/xnkq", "[0-9]{~2,4~}", "a1234z", 1},
      {"/x+nkq", "[0-9]{2,4}", "a1234z", 1},
      {"/x+nkq", "[a-z]*x", "abcx", 0},
      {"/xnkq", "^abc", "abc abc\nabc\r\n", 2},
      {"/xnkq", "abc$", "abc\nabc\r\nabcd abc\rabc", 3},
      {"/xnkq", "\\r~\\n", "a\nb\r\nc\n", 2},
      {"/x+nkq", "[\\w\\.]{2,}@[\\w\\.]{4,}", "mail a.b@host.org, zz@q.\n", 1},
  };
  for (const Case& c : cases) {
    d_.write("a.txt", c.text);
    KvResult r = kv({c.options, "A.TXT", "/", c.expression});
    EXPECT_EQ(r.err, "") << c.expression;
    EXPECT_EQ(totalFinds(r.out), c.finds) << c.options << " " << c.expression << "\n" << r.out;
    EXPECT_EQ(r.code, c.finds > 0 ? 0 : 1) << c.expression;
    EXPECT_EQ(d_.read("a.txt"), c.text) << "a find-only run leaves the file alone";
  }
}

TEST_F(RegexE2eTest, ReplacementsUseTheParts) {
  struct Case {
    const char* options;
    std::vector<std::string> strings;
    const char* text;
    const char* changed;
  };
  const Case cases[] = {
      {"/xn+q", {"[0-9]+x", "=", "<\\i>"}, "12x 7x", "<12x> <7x>"},
      {"/xn+q", {"[0-9]+x", "=", "\\1"}, "12x", "12"},
      {"/x+n+q", {"[a-z]+[0-9]+", "=", "\\2\\1"}, "ab12 cd345", "12ab 345cd"},
      {"/xn+q", {"[a-z]+[0-9]+", "=", "\\2\\1"}, "ab12", "1ab2"},
      {"/xn+q", {"[A-Z]+abcd[0-9]{2}", "=", "\\3"}, "XYabcd12!", "12!"},
      {"/x+n+q", {"\\r~\\n", "=", "\\r\\n"}, "a\nb\r\nc\n", "a\r\nb\r\nc\r\n"},
      // A replaced empty match at a line start: the search goes on at that
      // start behind the replacement, where "^" no longer holds.
      {"/xn+q", {"^ *", "=", "> "}, "a\n  b\n", "> a\n>   b\n"},
      {"/xn+q", {"^a?", "=", "X"}, "a", "Xa"},
      {"/xn+q", {"^", "=", "# "}, "one\n\ntwo", "# one\n# \n# two"},
      // So does a leading context: the x before "a" is now a letter.
      {"/xn+q", {"[a-z]{~0,3}", "=", "x"}, "ab\n", "xab\n"},
  };
  for (const Case& c : cases) {
    d_.write("a.txt", c.text);
    std::vector<std::string> args = {c.options, "A.TXT", "/"};
    args.insert(args.end(), c.strings.begin(), c.strings.end());
    KvResult r = kv(args);
    EXPECT_EQ(r.err, "") << c.strings[0];
    EXPECT_EQ(r.code, 0) << c.strings[0];
    EXPECT_EQ(d_.read("a.txt"), c.changed) << c.options << " " << c.strings[0];
  }
}

// Matches next to the first block's limit (32768 - 1500 bytes into the file),
// where the search moves from one block to the next: each find is counted
// once, and the text before the next block's first byte is known, also when
// nothing else of the run keeps the text that has passed.
TEST_F(RegexE2eTest, FindsNextToTheBlockLimit) {
  struct Case {
    const char* options;
    std::vector<std::string> strings;
    const char* snippet;  // placed so that its second byte is the first of the next block
    long finds;
    const char* changedSnippet;  // the snippet in the file afterwards
  };
  const Case cases[] = {
      // A kept maximal match over the limit: no shorter one inside it.
      {"/x+nkq", {"a+"}, "aaaa", 1, "aaaa"},
      {"/x+nkq", {"[0-9]{2,4}"}, "1234567", 2, "1234567"},
      // The carriage return before the limit makes the line feed after it
      // part of a line end, so only the lone line feed further on is found.
      {"/xnkq", {"\\r~\\n"}, "\r\nx\n", 1, "\r\nx\n"},
      {"/xn+kq", {"\\r~\\n", "=", "\\r\\n"}, "\r\nx\n", 1, "\r\nx\r\n"},
  };
  const size_t limitOffset = 32768 - 1500;
  for (const Case& c : cases) {
    std::string text(limitOffset - 1, ' ');
    text += c.snippet;
    text += std::string(5000, ' ');
    d_.write("a.txt", text);
    std::vector<std::string> args = {c.options, "A.TXT", "/"};
    args.insert(args.end(), c.strings.begin(), c.strings.end());
    KvResult r = kv(args);
    EXPECT_EQ(r.err, "") << c.strings[0];
    EXPECT_EQ(totalFinds(r.out), c.finds) << c.options << " " << c.strings[0] << "\n" << r.out;
    std::string changed = text;
    changed.replace(limitOffset - 1, std::strlen(c.snippet), c.changedSnippet);
    EXPECT_EQ(d_.read("a.txt"), changed) << c.options << " " << c.strings[0];
  }
}

// Stripping the tags of HTML files into .TXT copies, the originals kept.
// A match whose leading context is the text before it is checked again when
// a replacement changes that text: after x becomes \r, the line feed follows
// a carriage return and "\r~\n" no longer matches it.
TEST_F(RegexE2eTest, ReplacementChangesTheLeadingContextOfTheNextMatch) {
  struct Case {
    const char* expression;
  } cases[] = {{"\\r~\\n"}, {"\\r{~0~}\\n"}};
  for (const Case& c : cases) {
    d_.write("t.txt", "x\n");
    KvResult r = kv({"/xn+q", "t.txt", "/", "x", "=", "\\r", c.expression, "=", "Z"});
    EXPECT_EQ(r.code, 0) << c.expression << r.err;
    EXPECT_EQ(d_.read("t.txt"), "\r\n") << c.expression;
  }
}

TEST_F(RegexE2eTest, StripsTagsIntoNewCopies) {
  const std::string page = "<html><p>Hello, <b>world</b>!</p>\n<br></html>\n";
  d_.write("page.htm", page);
  d_.write("other.htm", "<i>x</i> < y\n");
  KvResult r = kv({"/xn+qb+(.TXT)", "*.htm", "<[^>]*>", "=", "\\z"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d_.read("page.htm"), page);
  EXPECT_EQ(d_.read("page.TXT"), "Hello, world!\n\n");
  // A "<" without a ">" before the end is no tag.
  EXPECT_EQ(d_.read("other.TXT"), "x < y\n");
}

TEST_F(RegexE2eTest, BadExpressionsStopAtStartUp) {
  struct Case {
    std::vector<std::string> strings;
    const char* message;
  };
  const Case cases[] = {
      {{"abc", "=", "\\4"}, "Regular expression number is not found"},
      {{"[abc"}, "Regular expression set missing ]"},
      {{"a'bc"}, "String in regular expression is missing closing quotation mark"},
      {{"a{2,x}"}, "Syntax error in min/max occurences of regular expression"},
      {{"a{5,2}"}, "Minimum # of occurences cannot be greater than maximum"},
      {{"a{255}"}, "Minimum # of occurences cannot be greater than maximum"},
      {{std::string(256, '.')}, "Regular expressions cannot have more than 255 items"},
  };
  d_.write("a.txt", "abc\n");
  for (const Case& c : cases) {
    std::vector<std::string> args = {"/xn+q", "A.TXT", "/"};
    args.insert(args.end(), c.strings.begin(), c.strings.end());
    KvResult r = kv(args);
    EXPECT_EQ(r.err, std::string("\n") + c.message + "\n") << c.strings[0];
    EXPECT_EQ(r.out, "") << c.strings[0];
    EXPECT_EQ(r.code, 255) << c.strings[0];
    EXPECT_EQ(d_.read("a.txt"), "abc\n");
  }
}

// Runs kv on `args` in `dir` with standard output into the file "out",
// sends it `sig` after `delay` (none when 0) and waits for its end at most
// `bound`. Returns its exit code (128 + the number of a signal that ended it),
// or -1 when it was still running then (it is killed).
int runWithBound(const TempDir& dir, const std::vector<std::string>& args, int sig,
                 std::chrono::milliseconds delay, std::chrono::seconds bound) {
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || chdir(dir.path().c_str()) != 0) _exit(250);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    setenv("PATH", dir.file("bin").c_str(), 1);
    std::vector<std::string> copy = args;
    std::string bin = KV_BINARY;
    std::vector<char*> argv = {bin.data()};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(253);
  }
  if (pid < 0) return -2;
  const auto start = std::chrono::steady_clock::now();
  bool sent = sig == 0;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    const auto now = std::chrono::steady_clock::now();
    if (!sent && now - start >= delay) {
      kill(pid, sig);
      sent = true;
    }
    if (now - start >= delay + bound) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An expression of 255 items that can each take any byte offers, at every
// start, a match through every way of sharing the bytes among the items. It
// is worked out in polynomial time: the 300-byte file gives its 45,450
// matches (every start, every length up to the end) promptly, and a larger
// file, which takes long, ends at once when a signal comes.
// An empty quoted run takes no bytes, however often it repeats: an
// expression with a few of them finds exactly what it finds without them,
// and in no more time (each repeated one used to multiply the work by 255).
TEST_F(RegexE2eTest, RepeatedEmptyRunsFindWhatTheExpressionWithoutThemFinds) {
  struct Case {
    const char* with;
    const char* without;
  };
  const Case cases[] = {
      {"''*''*''*''*'*',~x", "'*',~x"},
      {"[a]''*b", "[a]b"},
      {"[a]''+[b]''?", "[a][b]"},
      {"''{3,9}[a-c]+", "[a-c]+"},
  };
  d_.write("t", "ab*cd*ef**x\n*x,x abbcab\nab*x\n");
  for (const Case& c : cases) {
    for (const char* options : {"/xnkq", "/x+nkq"}) {
      ASSERT_EQ(runWithBound(d_, {options, "t", "/", c.with}, 0, std::chrono::milliseconds(0),
                             std::chrono::seconds(60)),
                totalFinds(kv({options, "T", "/", c.without}).out) > 0 ? 0 : 1)
          << options << " " << c.with;
      EXPECT_EQ(totalFinds(d_.read("out")), totalFinds(kv({options, "T", "/", c.without}).out))
          << options << " " << c.with;
    }
  }
}

TEST_F(RegexE2eTest, ExpressionOfManyOverlappingItemsEndsAndObeysBreaks) {
  std::string expression;
  for (int i = 0; i < 255; ++i) expression += ".*";
  std::string small;
  for (int i = 0; i < 300; ++i) small += char('a' + i % 26);
  d_.write("t", small);
  ASSERT_EQ(runWithBound(d_, {"/xnkq", "t", "/", expression}, 0, std::chrono::milliseconds(0),
                         std::chrono::seconds(60)),
            0);
  EXPECT_EQ(totalFinds(d_.read("out")), 45450) << d_.read("out");

  d_.write("t", std::string(20000, 'x'));
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EQ(runWithBound(d_, {"/xnkq", "t", "/", expression}, sig, std::chrono::milliseconds(200),
                           std::chrono::seconds(10)),
              128 + sig)
        << "signal " << sig;
    EXPECT_EQ(d_.read("out"), "") << "a run cut short prints no report";
  }
}

}  // namespace
