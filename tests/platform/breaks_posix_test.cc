#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "platform/breaks.h"
#include "platform/files.h"

namespace kv::platform {
namespace {

// The hooks write one letter each to this descriptor so that the test can
// see which ran and in which order.
int hookFd = -1;
// Hooks run inside signal handlers, where write() is permitted but stdio is not. The "!" quiets
// the unused-result warning, which a cast to void alone does not do in GCC.
void releaseHook() { (void)!::write(hookFd, "R", 1); }
void retakeHook() { (void)!::write(hookFd, "T", 1); }

struct BreakCase {
  int signal;
  const char* name;
};

class BreakSignals : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BreakSignals, SetAbortStateAndFlagAndReturn) {
  volatile std::sig_atomic_t state = 0;
  installBreakHandler(&state);
  clearBreakFlag();
  EXPECT_FALSE(breakFlag());
  EXPECT_EQ(breakSignal(), 0);
  ASSERT_EQ(std::raise(GetParam().signal), 0);  // returns: the process goes on
  EXPECT_EQ(state, kAbortState);
  EXPECT_TRUE(breakFlag());
  EXPECT_EQ(breakSignal(), GetParam().signal);  // kept for the exit code
  clearBreakFlag();
  EXPECT_FALSE(breakFlag());
  EXPECT_EQ(state, kAbortState);  // the run state is the program's to reset
  EXPECT_EQ(breakSignal(), GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(All, BreakSignals,
                         ::testing::Values(BreakCase{SIGINT, "INT"}, BreakCase{SIGTERM, "TERM"},
                                           BreakCase{SIGHUP, "HUP"}, BreakCase{SIGQUIT, "QUIT"},
                                           BreakCase{SIGUSR1, "USR1"}, BreakCase{SIGUSR2, "USR2"},
                                           BreakCase{SIGALRM, "ALRM"},
                                           BreakCase{SIGVTALRM, "VTALRM"},
                                           BreakCase{SIGPROF, "PROF"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Breaks, BreakEndsABlockingReadAtOnce) {
  // Without SA_RESTART a read that a break interrupts returns; with it a
  // wait for a key would go on after Ctrl-C.
  EXPECT_EXIT(
      {
        volatile std::sig_atomic_t state = 0;
        installBreakHandler(&state);
        int p[2];
        if (::pipe(p) != 0) _exit(2);
        pid_t parent = ::getpid();
        if (::fork() == 0) {
          // Breaks until the parent is gone: those before its read() only
          // set the flag, one during it must end the read.
          while (::getppid() == parent) {
            ::kill(parent, SIGINT);
            ::usleep(1000);
          }
          // _exit skips the exit handlers and buffered output copied from the parent, which would
          // otherwise run or appear twice.
          _exit(0);
        }
        char c;
        ssize_t n = ::read(p[0], &c, 1);  // nothing is ever written
        _exit(n < 0 && errno == EINTR && state == kAbortState && breakFlag() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A parent such as nohup passes on an ignored SIGHUP, and installing a handler over it would undo
// that. The signal is therefore ignored before the install, and neither state nor flag may change.
TEST(Breaks, IgnoredHangupStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        volatile std::sig_atomic_t state = 0;
        installBreakHandler(&state);
        std::raise(SIGHUP);
        _exit(state == 0 && !breakFlag() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An inherited "ignore" stays for every break signal, not only SIGHUP: a
// background job of a shell without job control ignores SIGINT and SIGQUIT.
TEST(Breaks, IgnoredInterruptAndQuitStayIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGQUIT, SIG_IGN);
        volatile std::sig_atomic_t state = 0;
        installBreakHandler(&state);
        std::raise(SIGINT);
        std::raise(SIGQUIT);
        _exit(state == 0 && !breakFlag() && breakSignal() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An inherited "ignore" of SIGCHLD is undone: with it the system reaps the
// children itself and their exit status cannot be waited for.
TEST(Breaks, InheritedChildIgnoreIsUndone) {
  EXPECT_EXIT(
      {
        ::signal(SIGCHLD, SIG_IGN);
        volatile std::sig_atomic_t state = 0;
        installBreakHandler(&state);
        pid_t child = ::fork();
        if (child == 0) _exit(7);
        int status = 0;
        bool waited = ::waitpid(child, &status, 0) == child;
        _exit(waited && WIFEXITED(status) && WEXITSTATUS(status) == 7 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A file-size limit makes the write that passes it come back short instead
// of killing the process.
TEST(Breaks, FileSizeLimitIsAShortWrite) {
  EXPECT_EXIT(
      {
        volatile std::sig_atomic_t state = 0;
        installBreakHandler(&state);
        char name[] = "/tmp/kv-xfsz-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd < 0) _exit(2);
        ::unlink(name);
        struct rlimit limit;
        limit.rlim_cur = 1000;
        limit.rlim_max = RLIM_INFINITY;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        char block[4000] = {};
        long written = writeFile(fd, block, sizeof block);
        _exit(written == 1000 && state == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// By default, writing to a pipe without a reader kills the process with SIGPIPE. Reaching exit
// code 0 shows that the process survived and writeFile returned -1.
TEST(Breaks, ClosedPipeIsAWriteError) {
  EXPECT_EXIT(
      {
        volatile std::sig_atomic_t state = 0;
        installBreakHandler(&state);
        int p[2];
        if (::pipe(p) != 0) _exit(2);
        ::close(p[0]);
        _exit(writeFile(p[1], "abc", 3) == -1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct CrashCase {
  int signal;
  const char* name;
};

class CrashSignals : public ::testing::TestWithParam<CrashCase> {};

// The hooks write to descriptor 2, which EXPECT_EXIT captures. "^R$" means release ran once and
// retake did not, and KilledBySignal requires death by the original signal, not an ordinary exit
// code.
TEST_P(CrashSignals, GiveTheTerminalBackThenDieOfTheSignal) {
  const int sig = GetParam().signal;
  EXPECT_EXIT(
      {
        volatile std::sig_atomic_t state = 0;
        installBreakHandler(&state);
        hookFd = 2;
        setTerminalHooks(releaseHook, retakeHook);
        std::raise(sig);
        _exit(0);  // not reached
      },
      ::testing::KilledBySignal(sig), "^R$");
}

INSTANTIATE_TEST_SUITE_P(All, CrashSignals,
                         ::testing::Values(CrashCase{SIGSEGV, "SEGV"}, CrashCase{SIGBUS, "BUS"},
                                           CrashCase{SIGABRT, "ABRT"}, CrashCase{SIGFPE, "FPE"},
                                           CrashCase{SIGILL, "ILL"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike raise(), a real fault happens again if the handler returns to the same instruction. The
// store goes through a pointer to volatile so that the compiler keeps it.
TEST(Breaks, RealFaultStillDies) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer takes a real fault before the program's handler can";
#endif
  EXPECT_EXIT(
      {
        volatile std::sig_atomic_t state = 0;
        installBreakHandler(&state);
        hookFd = 2;
        setTerminalHooks(releaseHook, nullptr);
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        _exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "^R$");
}

// Calling a null hook would fault and end in SIGSEGV, so dying of SIGABRT shows that the handler
// skips it.
TEST(Breaks, CrashWithoutHooksStillDies) {
  EXPECT_EXIT(
      {
        volatile std::sig_atomic_t state = 0;
        installBreakHandler(&state);
        setTerminalHooks(nullptr, nullptr);
        std::raise(SIGABRT);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

// Forks by hand because EXPECT_EXIT waits for the child to end, while this test must see it
// stopped and then wake it.
TEST(Breaks, StopReleasesAndContinueRetakes) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(p[0]);
    volatile std::sig_atomic_t state = 0;
    installBreakHandler(&state);
    hookFd = p[1];
    setTerminalHooks(releaseHook, retakeHook);
    std::raise(SIGTSTP);  // stops here until SIGCONT
    (void)!::write(p[1], "C", 1);
    // A stop is not a break, so the run state must still be 0.
    _exit(state == 0 ? 0 : 1);
  }
  ::close(p[1]);
  int status = 0;
  // WUNTRACED makes waitpid return when the child stops; without it the parent would wait for an
  // exit that needs its own SIGCONT.
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  char seen[8] = {};
  ASSERT_EQ(::read(p[0], seen, 1), 1);
  EXPECT_EQ(seen[0], 'R');  // released before stopping
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  // Waiting for the exit first guarantees that both remaining letters are in the pipe, so one read
  // gets "TC".
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Reads at most 6 bytes into seen[1] to seen[6], which leaves seen[7] as the terminating zero.
  ssize_t n = ::read(p[0], seen + 1, sizeof seen - 2);
  EXPECT_STREQ(seen, "RTC");
  EXPECT_EQ(n, 2);
  ::close(p[0]);
}

}  // namespace
}  // namespace kv::platform
