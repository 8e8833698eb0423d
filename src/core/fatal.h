// The one way the program ends after an error it cannot recover from.
// fatal() restores the user's screen, writes a line end and the message to
// standard error, shows help pages 1 to 8 when asked, runs the clean-ups and
// the orderly-exit step (saving the settings under /d) and exits with 255, or
// with 128 + the signal's number when a break signal brought the end about.
// Restoring the screen, the help pages and the orderly exit live above this
// floor: the spine registers them at start-up (setFatalSteps), so this
// component calls nothing but the platform.
#pragma once

namespace kv {

constexpr int kExitFatal = 255;

// Raised by every component whose fixed allocation fails or whose region overflows.
constexpr char kMsgOutOfMemory[] = "OUT OF MEMORY - can no longer proceed\n";

// page 0: a fatal error with `message`; pages 1 to 8: the help pages.
// `message` carries its own line end (all but "Disk_write_error" have one).
[[noreturn]] void fatal(int page, const char* message);

// Shorthand for fatal(0, message).
[[noreturn]] inline void fatal(const char* message) { fatal(0, message); }

// Ends the run with 255 and no message (still running the orderly-exit step).
[[noreturn]] void exitQuietly();

// The steps of every fatal exit that live above this floor, registered by the
// spine at start-up. A step that is not registered is skipped.
struct FatalSteps {
  void (*restoreScreen)() = nullptr;  // gives the user's screen and drive back; safe to run twice
  void (*showHelp)(int page) = nullptr;  // fatal's page argument when it is not 0
  void (*orderlyExit)() = nullptr;       // the last step before the process ends
};
void setFatalSteps(const FatalSteps& steps);

// Runs the registered screen-restore step: for an exit that writes its own
// message and then calls exitQuietly().
void restoreScreenForExit();

// Work every fatal exit does before the process ends, so that no temporary
// file outlives the run (an open changed copy, a dearchiver's output). Each
// routine must be safe to run when there is nothing to clean up. Run in the
// reverse order of registration; registering a routine twice runs it once.
constexpr int kMaxFatalCleanups = 8;
void addFatalCleanup(void (*cleanup)());
// Runs the clean-ups now (each at most once in the process).
void runFatalCleanups();

// Where the searches of several files run in worker processes, the end of
// the run belongs to the file that brought it about: fatal() and
// exitQuietly() first hand what they were asked (`quiet` for exitQuietly)
// to this routine, which must not return in a worker (it reports the end to
// the first process) and may return in the first process once it has
// finished the files before (fatal and exitQuietly then go on as always).
using ExitHook = void (*)(int page, const char* message, bool quiet);
void setExitHook(ExitHook hook);

}  // namespace kv

namespace kv {

// For fuzz targets only: a hook that fatal() calls before anything else. It
// may throw to return control to the fuzzer; the program never sets it.
using FatalHook = void (*)(int page, const char* message);
void setFatalHook(FatalHook hook);

}  // namespace kv
