#include "driver/fatal.h"

#include <cstdlib>

#include "driver/config_file.h"
#include "driver/globals.h"
#include "driver/help_pages.h"
#include "driver/screen_restore.h"
#include "platform/breaks.h"
#include "platform/files.h"
#include "platform/keyboard.h"

namespace kv {

namespace {

FatalHook fatalHook = nullptr;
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

// Shows pages until a key other than 1 to 8 is pressed.
void showHelp(int page) {
  platform::Keyboard& keys = platform::keyboard();
  for (;;) {
    say(helpPage(page));
    if (page == 2) {
      say(kDefaultOptionsLead);
      say(savedOptionsText);
    }
    if (!keys.present()) {
      say("\n");
      say(kMsgNoHelpTerminal);
      return;
    }
    say(kHelpMenu);
    // An extended key has character code 0, and a break ends the wait with the
    // empty key: both leave, like every key but 1 to 8.
    int next = int(keys.readKey().ch) - '0';
    if (next < 1 || next > kHelpPageCount) return;
    page = next;
  }
}

}  // namespace

void setFatalHook(FatalHook hook) { fatalHook = hook; }

void addFatalCleanup(void (*cleanup)()) {
  for (int i = 0; i < cleanupCount; ++i)
    if (cleanups[i] == cleanup) return;
  if (cleanupCount < kMaxFatalCleanups) cleanups[cleanupCount++] = cleanup;
}

void fatal(int page, const char* message) {
  if (fatalHook) fatalHook(page, message);
  restoreScreen();
  if (message) {
    say("\n");
    say(message);
  }
  if (page >= 1 && page <= kHelpPageCount) showHelp(page);
  exitQuietly();
}

void exitQuietly() {
  runCleanups();
  orderlyExit();
  // An end that a signal brought about (a break at the help pages or in a
  // dialogue) tells the shell which signal it was.
  int sig = platform::breakSignal();
  std::exit(sig ? platform::kSignalExitBase + sig : kExitFatal);
}

}  // namespace kv
