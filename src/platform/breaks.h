// Break handling. SIGINT (the break key) and every other signal that would
// end the process (SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF) only set flags: the run state the caller passes in
// becomes 4 (abort), the polled break flag is set and the signal's number is
// kept for the exit code. A signal the parent set to be ignored stays
// ignored. SIGXFSZ and SIGPIPE are ignored, so a file-size limit shows as a
// short write and a closed pipe as a write error. Crash signals give the
// terminal back before the process dies; SIGTSTP gives it back and stops,
// SIGCONT takes it again. SIGCHLD gets its default action, also when the
// parent ignored it, so that a child's exit status can be waited for. The handlers are installed
// before the terminal library starts, so it never installs its own.
#pragma once

#include <csignal>

namespace kv::platform {

constexpr int kAbortState = 4;

void installBreakHandler(volatile std::sig_atomic_t* runState);
bool breakFlag();
void clearBreakFlag();
// The number of the last break signal received, 0 when none came (an ESC in
// the viewer aborts without one). Not cleared by clearBreakFlag.
int breakSignal();
// The exit code of a run that a signal cut short: 128 + the signal's number.
constexpr int kSignalExitBase = 128;

// Called from signal context: must be async-signal-safe. `release` gives the
// terminal back (crash, stop), `retake` takes it again after SIGCONT.
void setTerminalHooks(void (*release)(), void (*retake)());

}  // namespace kv::platform
