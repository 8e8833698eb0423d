// Signal handling. The break key (SIGINT) and the other terminating signals
// only set the run state, the polled break flag and the signal's number; the
// program restores the screen at its
// next test of the run state. Crash signals and SIGTSTP give the terminal back
// first, through the release hook, because nothing else runs before the
// process dies or stops. Everything here is async-signal-safe.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/breaks.h"
#include "platform/terminal_state.h"

namespace kv::platform {
namespace {

volatile std::sig_atomic_t* state = nullptr;
volatile std::sig_atomic_t breakSeen = 0;
volatile std::sig_atomic_t lastBreakSignal = 0;
void (*volatile releaseHook)() = nullptr;
void (*volatile retakeHook)() = nullptr;

// Every signal whose default action ends the process without a core dump
// of a fault acts like the break key: the run ends through its own clean-up,
// which deletes the changed copy and gives the terminal back.
constexpr int kBreakSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                 SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};
// A file-size limit is the disk-full failure (a short write), a closed pipe
// a write error: both are reported by the write that meets them.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

// The keyboard's raw mode goes first: it was taken on top of whatever mode
// the screen had set, and the release hook then puts back the user's own.
void giveTerminalBack() {
  restoreKeyboardTerminal();
  void (*release)() = releaseHook;
  if (release) release();
}

void onBreak(int sig) {
  if (state) *state = kAbortState;
  lastBreakSignal = sig;
  breakSeen = 1;
}

void onCrash(int sig) {
  int saved = errno;
  giveTerminalBack();
  // The handler was reset to the default action on entry (SA_RESETHAND) and
  // the signal is not blocked (SA_NODEFER): raising it again ends the process
  // now, with the signal's own status and core dump.
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

void onStop(int) {
  int saved = errno;
  giveTerminalBack();
  raise(SIGSTOP);  // SIGSTOP cannot be caught: the process stops here
  errno = saved;
}

void onContinue(int) {
  int saved = errno;
  void (*retake)() = retakeHook;
  if (retake) retake();
  resumeKeyboardTerminal();
  errno = saved;
}

void install(int sig, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(sig, &action, nullptr);
}

// A signal the parent set to be ignored stays ignored: under nohup SIGHUP,
// in a background job of a shell without job control SIGINT, and SIGTSTP
// where stopping is not wanted.
void installUnlessIgnored(int sig, void (*handler)(int), int flags) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
      old.sa_handler == SIG_IGN)
    return;
  install(sig, handler, flags);
}

}  // namespace

void installBreakHandler(volatile std::sig_atomic_t* runState) {
  state = runState;
  breakSeen = 0;
  lastBreakSignal = 0;
  // No SA_RESTART: a blocking read of a key must return with EINTR so that
  // the wait ends at once.
  for (int sig : kBreakSignals) installUnlessIgnored(sig, onBreak, 0);
  for (int sig : kCrashSignals) install(sig, onCrash, SA_RESETHAND | SA_NODEFER);
  // A key read interrupted by a stop goes on after SIGCONT.
  installUnlessIgnored(SIGTSTP, onStop, SA_RESTART);
  install(SIGCONT, onContinue, SA_RESTART);
  for (int sig : kIgnoredSignals) install(sig, SIG_IGN, 0);
  // A parent may hand on SIGCHLD ignored, which makes the system reap
  // children by itself: the dearchiver's exit status would then be lost
  // and every run of it reported as failed. kv waits for its own children.
  install(SIGCHLD, SIG_DFL, 0);
}

bool breakFlag() { return breakSeen != 0; }

void clearBreakFlag() { breakSeen = 0; }

int breakSignal() { return int(lastBreakSignal); }

void setTerminalHooks(void (*release)(), void (*retake)()) {
  releaseHook = release;
  retakeHook = retake;
}

}  // namespace kv::platform
