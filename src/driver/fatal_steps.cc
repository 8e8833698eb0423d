#include "driver/fatal_steps.h"

#include "core/fatal.h"
#include "core/globals.h"
#include "driver/config_file.h"
#include "driver/help_pages.h"
#include "driver/screen_restore.h"
#include "platform/files.h"
#include "platform/keyboard.h"

namespace kv {

namespace {

void say(const char* text) { platform::writeText(platform::kStderr, text); }

}  // namespace

void showHelpPages(int page) {
  if (page < 1 || page > kHelpPageCount) return;
  platform::Keyboard& keys = platform::keyboard();
  for (;;) {
    say(helpPage(page));
    if (page == 2) {
      say(kDefaultOptionsLead);
      say(savedOptionsText);
    }
    // The menu follows every page, also when no key can be read to choose
    // from it; the reason then stands on a line of its own.
    say(kHelpMenu);
    if (!keys.present()) {
      say("\n");
      say(kMsgNoHelpTerminal);
      return;
    }
    // An extended key has character code 0, and a break ends the wait with the
    // empty key: both leave, like every key but 1 to 8. Leaving ends the
    // menu's line, so that what the shell writes next starts a line.
    int next = int(keys.readKey().ch) - '0';
    if (next < 1 || next > kHelpPageCount) {
      say("\n");
      return;
    }
    page = next;
  }
}

void registerFatalSteps() {
  FatalSteps steps;
  steps.restoreScreen = restoreScreen;
  steps.showHelp = showHelpPages;
  steps.orderlyExit = orderlyExit;
  setFatalSteps(steps);
}

}  // namespace kv
