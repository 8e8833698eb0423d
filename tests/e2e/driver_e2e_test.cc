// End-to-end runs of the main loops: automatic decisions, protected input,
// exit codes and the end-of-run messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_kv.h"

namespace kvtest {
namespace {

struct DriverE2E : ::testing::Test {
  TempDir dir;
  KvResult kv(std::vector<std::string> args, const std::string* input = nullptr) {
    KvRun run;
    run.args = std::move(args);
    run.cwd = dir.path();
    run.stdinData = input;
    return runKv(run);
  }
};

TEST_F(DriverE2E, AutomaticReplacementChangesMatchingFilesOnly) {
  dir.write("one.txt", "foo and foo\nno\n");
  dir.write("two.txt", "nothing here\n");
  struct stat before;
  ASSERT_EQ(stat(dir.file("two.txt").c_str(), &before), 0);
  KvResult r = kv({"/n+q", "*.txt", "/", "foo", "=", "barbaz"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("one.txt"), "barbaz and barbaz\nno\n");
  EXPECT_EQ(dir.read("two.txt"), "nothing here\n");
  struct stat after;
  ASSERT_EQ(stat(dir.file("two.txt").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a file without a match is not rewritten";
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// The exit code follows the run's total of finds, which without /k only
// counts files in which something was replaced.
TEST_F(DriverE2E, ExitCodeFollowsFindsAndKeepStats) {
  dir.write("a.txt", "word\n");
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"/nq", "a.txt", "/", "word"}, 1},
      {{"/nkq", "a.txt", "/", "word"}, 0},
      {{"/nkq", "a.txt", "/", "absent"}, 1},
      {{"/n+q", "a.txt", "/", "word", "=", "word"}, 0},
  };
  for (const Case& c : cases) {
    KvResult r = kv(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args.back() << ": " << r.err;
  }
  EXPECT_EQ(dir.read("a.txt"), "word\n");
}

TEST_F(DriverE2E, NoFilesFoundIsReportedWithExitCodeOne) {
  KvResult r = kv({"/nq", "*.none", "/", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "No files found\n");
  EXPECT_EQ(r.out, "");
}

// Standard input outside grep mode cannot be changed: its matches are only
// counted, even under /n with a replacement.
TEST_F(DriverE2E, RedirectedStandardInputIsProtected) {
  std::string input = "foo foo\n";
  KvResult r = kv({"/n+kq", "foo", "=", "bar"}, &input);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"foo\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Standard Input"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("Total                                                       2            0"),
      std::string::npos)
      << r.out;
}

// Without any string under /n there is nothing to do: no file is scanned.
TEST_F(DriverE2E, NoPromptWithoutStringsScansNothing) {
  dir.write("a.txt", "text\n");
  KvResult r = kv({"/nkq", "a.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.find("a.txt"), std::string::npos) << r.out;
  EXPECT_EQ(dir.read("a.txt"), "text\n");
}

TEST_F(DriverE2E, ReplacementsAcrossManyBlocksKeepEveryOtherByte) {
  std::string text, want;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "line " + std::to_string(i) + (i % 7 == 0 ? " foo" : "") + "\n";
    text += line;
    std::string w = line;
    if (i % 7 == 0) w.replace(w.size() - 4, 3, "quux!");
    want += w;
  }
  dir.write("big.txt", text);
  KvResult r = kv({"/n+q", "big.txt", "/", "foo", "=", "quux!"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(dir.read("big.txt") == want);
}

// Runs kv with standard input on `input` (an open regular file, whose offset
// kv shares) in `cwd`, standard output into `outPath`; returns the exit code.
int runOnSharedInput(int input, const std::string& cwd, const std::string& outPath,
                     const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_WRONLY);
    if (out < 0 || null < 0 || dup2(input, 0) < 0 || dup2(out, 1) < 0 || dup2(null, 2) < 0)
      _exit(127);
    std::vector<char*> argv;
    std::string bin = KV_BINARY;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Grep mode that writes only file names reads no further than the block of a
// file's first match; with statistics (which count every find) or another
// output it reads the whole file.
TEST_F(DriverE2E, NamesOnlyEndsTheFileAtItsFirstMatch) {
  const std::string text = "a foo\n" + std::string(200000, 'x') + "\nfoo\n";
  dir.write("in.txt", text);
  struct Case {
    std::vector<std::string> args;
    off_t readTo;
    std::string outStart;
  } cases[] = {
      {{"/o^"}, 32768, "Standard Input\n"},
      {{"/o^k"}, off_t(text.size()), "Standard Input\n"},
      {{"/o"}, off_t(text.size()), "a foo\n"},
      {{"/o^l(log.txt)"}, off_t(text.size()), "Standard Input\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    int input = open(dir.file("in.txt").c_str(), O_RDONLY);
    ASSERT_GE(input, 0);
    std::vector<std::string> args = c.args;
    args.push_back("foo");
    runOnSharedInput(input, dir.path(), dir.file("out.txt"), args);
    EXPECT_EQ(lseek(input, 0, SEEK_CUR), c.readTo);
    close(input);
    EXPECT_EQ(dir.read("out.txt").substr(0, c.outStart.size()), c.outStart);
  }
}

}  // namespace
}  // namespace kvtest
