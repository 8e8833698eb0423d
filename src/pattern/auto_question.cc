#include "pattern/auto_question.h"

#include "core/fatal.h"
#include "core/globals.h"
#include "pattern/pattern_table.h"
#include "platform/files.h"
#include "platform/keyboard.h"

namespace kv {

void askAutoReplace() {
  if (replaceStringCount == 0 || !settings.noPrompt) return;
  if (settings.skipAutoQuestion || settings.stdoutMode) return;
  platform::Keyboard& keys = platform::keyboard();
  // Checked before the question is written, so that the message stands alone.
  if (!keys.present()) fatal(kMsgNoTerminalForQuestion);
  platform::writeText(platform::kStderr, kMsgAutoQuestion);
  // A break during the wait gives the empty key, which counts as "no".
  uint8_t answer = keys.readKey().ch;
  // The answer ends the question's line: what follows on the user's screen
  // (the shell's next output, once the run gives the screen back) starts a
  // line of its own.
  platform::writeText(platform::kStderr, "\n");
  if (answer != 'y' && answer != 'Y') {
    // Every match is shown now, and the viewer's prompt shows its column.
    settings.noPrompt = 0;
    settings.trackPosition = 1;
  }
}

}  // namespace kv
