// Break handling. SIGINT (the break key), SIGTERM and SIGHUP only set flags:
// the run state the caller passes in becomes 4 (abort) and the polled break
// flag is set. Crash signals give the terminal back before the process dies;
// SIGTSTP gives it back and stops, SIGCONT takes it again. The handlers are
// installed before the terminal library starts, so it never installs its own.
#pragma once

#include <csignal>

namespace kv::platform {

constexpr int kAbortState = 4;

void installBreakHandler(volatile std::sig_atomic_t* runState);
bool breakFlag();
void clearBreakFlag();

// Called from signal context: must be async-signal-safe. `release` gives the
// terminal back (crash, stop), `retake` takes it again after SIGCONT.
void setTerminalHooks(void (*release)(), void (*retake)());

}  // namespace kv::platform
