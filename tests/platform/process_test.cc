#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/breaks.h"
#include "support/run_kv.h"

namespace kv::platform {
namespace {

using kvtest::TempDir;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

class ProcessTest : public testing::Test {
 protected:
  // Runs `words` with its standard output into a fresh file; returns the
  // result and leaves the captured bytes in out_.
  ProgramResult run(std::vector<std::string> words) {
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    std::string path = dir_.file("captured");
    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ProgramResult r = runAndWait(argv.data(), fd);
    close(fd);
    out_ = kvtest::readFileBytes(path);
    return r;
  }

  void script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    dir_.write(name, "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(dir_.file(name).c_str(), mode), 0);
  }

  TempDir dir_;
  std::string out_;
};

struct ResultCase {
  std::vector<std::string> argv;
  ProgramResult expected;
};

TEST_F(ProcessTest, ExitStatusDecidesTheResult) {
  script("notexec", "exit 0\n", 0644);
  const ResultCase cases[] = {
      {{"true"}, ProgramResult::kSucceeded},
      {{"false"}, ProgramResult::kFailed},
      {{"sh", "-c", "exit 2"}, ProgramResult::kFailed},
      {{"sh", "-c", "exit 127"}, ProgramResult::kFailed},
      {{"sh", "-c", "kill -KILL $$"}, ProgramResult::kKilled},
      {{"sh", "-c", "kill -TERM $$"}, ProgramResult::kKilled},
      {{"kv-no-such-program-anywhere"}, ProgramResult::kNotRunnable},
      {{dir_.file("absent")}, ProgramResult::kNotRunnable},
      {{dir_.file("notexec")}, ProgramResult::kNotRunnable},
      {{dir_.path()}, ProgramResult::kNotRunnable},
      {{""}, ProgramResult::kNotRunnable},
  };
  for (const ResultCase& c : cases) {
    EXPECT_EQ(run(c.argv), c.expected) << c.argv[0] << (c.argv.size() > 2 ? " " + c.argv[2] : "");
  }
}

TEST_F(ProcessTest, StandardOutputGoesToTheHandleAndOnlyThere) {
  struct stat before;
  ASSERT_EQ(fstat(STDOUT_FILENO, &before), 0);
  // Arguments arrive as given, each one word, and bytes pass unchanged.
  ASSERT_EQ(run({"printf", "%s|%s|\\000\\377\\r\\n", "two words", "-x"}),
            ProgramResult::kSucceeded);
  EXPECT_EQ(out_, std::string("two words|-x|\0\377\r\n", 17));
  struct stat after;
  ASSERT_EQ(fstat(STDOUT_FILENO, &after), 0);
  EXPECT_EQ(before.st_dev, after.st_dev);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A failing program's output is still where it wrote it.
  ASSERT_EQ(run({"sh", "-c", "echo partial; exit 1"}), ProgramResult::kFailed);
  EXPECT_EQ(out_, "partial\n");
}

TEST_F(ProcessTest, ProgramIsFoundAlongPath) {
  ASSERT_EQ(mkdir(dir_.file("first").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.file("second").c_str(), 0755), 0);
  script("second/kvprobe", "echo second \"$@\"\n");
  script("first/other", "echo first\n");
  {
    ScopedEnv path("PATH", dir_.file("first") + ":" + dir_.file("second") + ":/usr/bin:/bin");
    ASSERT_EQ(run({"kvprobe", "a", "b"}), ProgramResult::kSucceeded);
    EXPECT_EQ(out_, "second a b\n");
  }
  {
    // Without the directory on PATH the name is not found, even though a
    // program of that name exists elsewhere.
    ScopedEnv path("PATH", dir_.file("first"));
    EXPECT_EQ(run({"kvprobe"}), ProgramResult::kNotRunnable);
  }
}

// The caller ignores SIGPIPE; the program must not inherit that, or a
// dearchiver writing into a closed pipe would spin instead of ending.
TEST_F(ProcessTest, ChildStartsWithDefaultSigpipe) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  ProgramResult r = run({"cat", "/proc/self/status"});
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_EQ(r, ProgramResult::kSucceeded);
  std::istringstream lines(out_);
  std::string line;
  unsigned long long ignored = ~0ull;
  while (std::getline(lines, line))
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  ASSERT_NE(ignored, ~0ull);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

volatile sig_atomic_t usr1Seen = 0;
void onUsr1(int) { usr1Seen = 1; }

// A signal that the caller handles without SA_RESTART (as the break handler
// is installed) arrives while the caller waits; the wait goes on to the
// program's real end and its real status.
TEST_F(ProcessTest, SignalDuringTheWaitDoesNotEndIt) {
  struct sigaction handler {};
  handler.sa_handler = onUsr1;
  sigemptyset(&handler.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &old), 0);
  usr1Seen = 0;
  // The program waits until the caller sleeps in the wait, signals it, and
  // then writes its output and succeeds.
  ProgramResult r = run({"sh", "-c",
                         "while [ \"$(cut -d' ' -f3 /proc/$PPID/stat)\" != S ]; do :; done; "
                         "kill -USR1 $PPID; echo done"});
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(usr1Seen, 1);
  EXPECT_EQ(r, ProgramResult::kSucceeded);
  EXPECT_EQ(out_, "done\n");
}

TEST(TemporaryDirectoryTest, TmpdirElseTmp) {
  {
    ScopedEnv tmp("TMPDIR", "/var/kvtmp");
    EXPECT_EQ(temporaryDirectory(), "/var/kvtmp");
  }
  {
    ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(temporaryDirectory(), "/tmp");
  }
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  unsetenv("TMPDIR");
  EXPECT_EQ(temporaryDirectory(), "/tmp");
  if (old) setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace kv::platform

namespace kv::platform {
namespace {

// A break while the program runs, in a process of its own with the break
// handler installed (the program signals its parent, so the moment is
// known): the program is ended and reaped, and the result says so. The
// process's exit code is the result; the program's process id is in "pid".
class BreakWhileRunning : public ProcessTest {
 protected:
  int runWithBreakHandler(const std::string& body, bool breakFirst = false) {
    script("prog", body);
    pid_t child = fork();
    if (child == 0) {
      static volatile std::sig_atomic_t state = 0;
      installBreakHandler(&state);
      if (breakFirst) raise(SIGTERM);
      std::string prog = dir_.file("prog");
      const char* argv[] = {prog.c_str(), nullptr};
      int fd = open(dir_.file("out").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      _exit(int(runAndWait(argv, fd)));
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  // True when the program whose id it wrote to "pid" is gone (reaped).
  bool programGone() {
    std::string pid = kvtest::readFileBytes(dir_.file("pid"));
    return !pid.empty() && kill(pid_t(std::stol(pid)), 0) != 0 && errno == ESRCH;
  }
};

TEST_F(BreakWhileRunning, ProgramIsEndedAndReaped) {
  const char* signals[] = {"TERM", "INT", "HUP"};
  for (const char* sig : signals) {
    SCOPED_TRACE(sig);
    unlink(dir_.file("pid").c_str());
    unlink(dir_.file("out").c_str());
    int r = runWithBreakHandler(std::string("echo $$ > ") + dir_.file("pid") + "\nkill -" + sig +
                                " $PPID\nexec sleep 30\n");
    EXPECT_EQ(r, int(ProgramResult::kInterrupted));
    EXPECT_TRUE(programGone());
  }
}

// A program that ignores SIGTERM is killed once its time is up.
TEST_F(BreakWhileRunning, ProgramThatIgnoresTermIsKilled) {
  int r = runWithBreakHandler("trap '' TERM\necho $$ > " + dir_.file("pid") +
                              "\nkill -TERM $PPID\nexec sleep 30\n");
  EXPECT_EQ(r, int(ProgramResult::kInterrupted));
  EXPECT_TRUE(programGone());
}

// After a break nothing is started.
TEST_F(BreakWhileRunning, NothingStartsAfterABreak) {
  int r = runWithBreakHandler("echo ran > " + dir_.file("ran") + "\n", true);
  EXPECT_EQ(r, int(ProgramResult::kInterrupted));
  EXPECT_FALSE(dir_.exists("ran"));
}

}  // namespace
}  // namespace kv::platform
