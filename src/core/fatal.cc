#include "core/fatal.h"

#include <cstdlib>

#include "platform/breaks.h"
#include "platform/files.h"

namespace kv {

namespace {

FatalHook fatalHook = nullptr;
ExitHook exitHook = nullptr;
FatalSteps steps;
void (*cleanups[kMaxFatalCleanups])() = {};
int cleanupCount = 0;

void runCleanups() {
  // Each routine runs at most once, even if it ends in another fatal error.
  while (cleanupCount > 0) {
    void (*cleanup)() = cleanups[--cleanupCount];
    cleanup();
  }
}

void say(const char* text) { platform::writeText(platform::kStderr, text); }

}  // namespace

void setFatalHook(FatalHook hook) { fatalHook = hook; }

void setExitHook(ExitHook hook) { exitHook = hook; }

void runFatalCleanups() { runCleanups(); }

// Hands the end of the run to the exit hook once.
static void handToHook(int page, const char* message, bool quiet) {
  ExitHook hook = exitHook;
  exitHook = nullptr;
  if (hook) hook(page, message, quiet);
}

void setFatalSteps(const FatalSteps& registered) { steps = registered; }

void addFatalCleanup(void (*cleanup)()) {
  for (int i = 0; i < cleanupCount; ++i)
    if (cleanups[i] == cleanup) return;
  if (cleanupCount < kMaxFatalCleanups) cleanups[cleanupCount++] = cleanup;
}

void restoreScreenForExit() {
  if (steps.restoreScreen) steps.restoreScreen();
}

void fatal(int page, const char* message) {
  if (fatalHook) fatalHook(page, message);
  handToHook(page, message, false);
  restoreScreenForExit();
  if (message) {
    say("\n");
    say(message);
  }
  if (page != 0 && steps.showHelp) steps.showHelp(page);
  exitQuietly();
}

void exitQuietly() {
  handToHook(0, nullptr, true);
  runCleanups();
  if (steps.orderlyExit) steps.orderlyExit();
  // An end that a signal brought about (a break at the help pages or in a
  // dialogue) tells the shell which signal it was.
  int sig = platform::breakSignal();
  std::exit(sig ? platform::kSignalExitBase + sig : kExitFatal);
}

}  // namespace kv
