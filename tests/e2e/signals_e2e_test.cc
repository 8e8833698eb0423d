// Signals through the real binary: every terminating signal sent to kv in the
// middle of a run (a changed copy open, the viewer waiting for a key) ends it
// like the break key, with 128 + the signal's number, the original as it was
// and no temporary file; a file-size limit is the disk-full failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_kv.h"
#include "support/tmux.h"

namespace kvtest {
namespace {

using kvtest::shellQuote;

// The names in `listing` (one per line) that look like temporary copies.
std::vector<std::string> temporaryCopies(const std::string& listing) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string name = listing.substr(start, end - start);
    if (name.rfind("TMP", 0) == 0) found.push_back(name);
    start = end + 1;
  }
  return found;
}

struct SignalCase {
  int signal;
  const char* name;
};

class SignalMidRun : public testing::TestWithParam<SignalCase> {};

// kv waits in the viewer for the answer about the second match, after the
// first replacement started the changed copy; the signal goes to kv's own
// process id.
TEST_P(SignalMidRun, EndsLikeTheBreakKeyWith128PlusTheSignal) {
  const SignalCase c = GetParam();
  const std::string text = "foo 1\nfoo 2\nfoo 3\n";
  TempDir dir;
  dir.write("a.txt", text);
  Tmux tmux;
  std::string command = "cd " + shellQuote(dir.path()) +
                        " && sh -c 'echo $$ > pid; exec \"$0\" \"$@\"' " + shellQuote(KV_BINARY) +
                        " /q a.txt / foo = bar; echo rc=$? > rc; ls -a > listing; " +
                        "printf 'after\\n'; exec sleep 600";
  ASSERT_TRUE(tmux.start(command, 25, 80, {"TERM=tmux-256color"}));
  ASSERT_TRUE(tmux.waitFor("foo 1")) << tmux.capture();
  tmux.sendKeys("y");
  ASSERT_TRUE(tmux.waitFor("bar 1")) << tmux.capture();
  std::string pid = dir.read("pid");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(pid_t(std::stol(pid)), c.signal), 0);
  ASSERT_TRUE(tmux.waitFor("after")) << tmux.capture();
  EXPECT_EQ(dir.read("rc"), "rc=" + std::to_string(128 + c.signal) + "\n");
  EXPECT_EQ(dir.read("a.txt"), text);
  EXPECT_EQ(temporaryCopies(dir.read("listing")), std::vector<std::string>{});
  EXPECT_FALSE(tmux.cursor().alternateScreen);
}

INSTANTIATE_TEST_SUITE_P(All, SignalMidRun,
                         testing::Values(SignalCase{SIGINT, "INT"}, SignalCase{SIGTERM, "TERM"},
                                         SignalCase{SIGHUP, "HUP"}, SignalCase{SIGQUIT, "QUIT"},
                                         SignalCase{SIGUSR1, "USR1"}, SignalCase{SIGUSR2, "USR2"},
                                         SignalCase{SIGALRM, "ALRM"},
                                         SignalCase{SIGVTALRM, "VTALRM"},
                                         SignalCase{SIGPROF, "PROF"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ESC is the user's own abort and keeps the code that follows the finds: the
// file had a replacement, so its finds count and the code is 0, not a
// signal's.
TEST(SignalExit, EscapeKeepsTheDesignsCode) {
  TempDir dir;
  dir.write("a.txt", "foo 1\nfoo 2\n");
  Tmux tmux;
  std::string command = "cd " + shellQuote(dir.path()) + " && " + shellQuote(KV_BINARY) +
                        " /q a.txt / foo = bar; echo rc=$? > rc; exec sleep 600";
  ASSERT_TRUE(tmux.start(command, 25, 80, {"TERM=tmux-256color"}));
  ASSERT_TRUE(tmux.waitFor("foo 1")) << tmux.capture();
  tmux.sendKeys("y");
  ASSERT_TRUE(tmux.waitFor("bar 1")) << tmux.capture();
  tmux.sendKey("Escape");
  for (int i = 0; i < 500 && dir.read("rc").empty(); ++i) usleep(20000);
  EXPECT_EQ(dir.read("rc"), "rc=0\n");
  EXPECT_EQ(dir.read("a.txt"), "foo 1\nfoo 2\n");
}

// Runs a shell command line without a controlling terminal; its exit code.
int runShell(const std::string& command) {
  int status = std::system(("setsid -w /bin/sh -c " + shellQuote(command)).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file-size limit set by the shell, with the shell's default action for
// SIGXFSZ: the writes past it come back short, which is the disk-full
// failure, and the original stays whole with no temporary file beside it.
TEST(SignalExit, FileSizeLimitIsTheDiskFullFailure) {
  TempDir dir;
  std::string text(200000, 'x');
  text += "foo\n";
  dir.write("T.TXT", text);
  std::string command = "cd " + shellQuote(dir.path()) + " && trap - XFSZ && ulimit -f 40 && " +
                        shellQuote(KV_BINARY) +
                        " /n+q T.TXT / foo = bar >out 2>err </dev/null; echo $? > rc; ls -a > "
                        "listing";
  ASSERT_EQ(runShell(command), 0);
  EXPECT_EQ(dir.read("rc"), "255\n");
  EXPECT_EQ(dir.read("err"),
            "\nDisk Full - free space must be at least the size of the largest changed file\n");
  EXPECT_EQ(dir.read("T.TXT"), text);
  EXPECT_EQ(temporaryCopies(dir.read("listing")), std::vector<std::string>{});
}

// The signal comes while kv waits for its dearchiver: the dearchiver sends
// it to its parent, so the moment is known without a terminal. The run ends
// before any file is scanned, with 128 + the signal and no temporary file of
// the dearchiver's output left in TMPDIR.
TEST(SignalExit, SignalWhileTheDearchiverRunsEndsTheRun) {
  const SignalCase cases[] = {{SIGINT, "INT"},   {SIGTERM, "TERM"}, {SIGHUP, "HUP"},
                              {SIGQUIT, "QUIT"}, {SIGUSR1, "USR1"}, {SIGALRM, "ALRM"}};
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("a.gz", "foo a\n");
    dir.write("b.txt", "foo b\n");
    dir.write("sig.sh",
              std::string("#!/bin/sh\nkill -") + c.name + " $PPID\nexec /bin/cat \"$1\"\n");
    ASSERT_EQ(chmod(dir.file("sig.sh").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    KvRun run;
    run.cwd = dir.path();
    run.args = {"/o", "/z(.gz ./sig.sh)", "a.gz", "b.txt", "/", "foo"};
    run.env["PATH"] = "/usr/bin:/bin";
    run.env["TMPDIR"] = dir.file("tmp");
    KvResult r = runKv(run);
    EXPECT_EQ(r.code, 128 + c.signal);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.read("b.txt"), "foo b\n");
    EXPECT_EQ(
        runShell("ls -A " + shellQuote(dir.file("tmp")) + " > " + shellQuote(dir.file("listing"))),
        0);
    EXPECT_EQ(dir.read("listing"), "");
  }
}

// The signal comes while the dearchiver is still busy (it sleeps after
// writing part of its output): kv ends it rather than waiting for it, so the
// dearchiver never gets to its last step, its output file is deleted, and
// the run ends with 128 + the signal before any file is scanned.
TEST(SignalExit, SignalEndsABusyDearchiver) {
  const SignalCase cases[] = {{SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}};
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("a.gz", "foo a\n");
    dir.write("b.txt", "foo b\n");
    // The sleep's standard error is not kept open, so a sleep left behind
    // by the ended shell holds nothing of the test's.
    dir.write("slow.sh", std::string("#!/bin/sh\necho foo partial\nkill -") + c.name +
                             " $PPID\nsleep 5 2>/dev/null\necho finished > finished\n");
    ASSERT_EQ(chmod(dir.file("slow.sh").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    KvRun run;
    run.cwd = dir.path();
    run.args = {"/o", "/z(.gz ./slow.sh)", "a.gz", "b.txt", "/", "foo"};
    run.env["PATH"] = "/usr/bin:/bin";
    run.env["TMPDIR"] = dir.file("tmp");
    KvResult r = runKv(run);
    EXPECT_EQ(r.code, 128 + c.signal);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(dir.exists("finished"));
    EXPECT_EQ(
        runShell("ls -A " + shellQuote(dir.file("tmp")) + " > " + shellQuote(dir.file("listing"))),
        0);
    EXPECT_EQ(dir.read("listing"), "");
  }
}

// A parent that ignores SIGCHLD hands the ignore on, and the system would
// then reap kv's children by itself, losing the dearchiver's exit status:
// kv takes the default action back, so the archive is scanned as usual.
TEST(SignalExit, InheritedChildIgnoreDoesNotLoseTheDearchiversStatus) {
  TempDir dir;
  dir.write("a.gz", "foo a\n");
  dir.write("cat.sh", "#!/bin/sh\nexec /bin/cat \"$1\"\n");
  ASSERT_EQ(chmod(dir.file("cat.sh").c_str(), 0755), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGCHLD, SIG_IGN);
    if (chdir(dir.path().c_str()) != 0) _exit(90);
    if (!freopen("/dev/null", "r", stdin) || !freopen("out", "w", stdout) ||
        !freopen("err", "w", stderr))
      _exit(91);
    setsid();
    setenv("PATH", "/usr/bin:/bin", 1);
    execl(KV_BINARY, "kv", "/o", "/z(.gz ./cat.sh)", "a.gz", "/", "foo", (char*)nullptr);
    _exit(92);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // grep mode counts finds only with /k
  EXPECT_EQ(dir.read("err"), "");
  EXPECT_EQ(dir.read("out"), "foo a\n");
}

// A background job of a shell without job control starts with SIGINT and
// SIGQUIT ignored; kv keeps them ignored, so the same dearchiver's signals
// change nothing and the run ends as it would have.
TEST(SignalExit, InheritedIgnoreStaysIgnored) {
  TempDir dir;
  dir.write("a.gz", "foo a\n");
  dir.write("b.txt", "foo b\n");
  dir.write("sig.sh", "#!/bin/sh\nkill -INT $PPID\nkill -QUIT $PPID\nexec /bin/cat \"$1\"\n");
  ASSERT_EQ(chmod(dir.file("sig.sh").c_str(), 0755), 0);
  std::string command = "cd " + shellQuote(dir.path()) + " && PATH=/usr/bin:/bin; " +
                        shellQuote(KV_BINARY) +
                        " /o '/z(.gz ./sig.sh)' a.gz b.txt / foo > out 2> err < /dev/null & wait "
                        "$!; echo $? > rc";
  ASSERT_EQ(runShell(command), 0);
  EXPECT_EQ(dir.read("rc"), "1\n");  // grep mode counts finds only with /k
  EXPECT_EQ(dir.read("out"), "foo a\nfoo b\n");
  EXPECT_EQ(dir.read("err"), "");
}

}  // namespace
}  // namespace kvtest
