// The title picture and the screen set-up at start-up.
#include "driver/title_screen.h"

#include "core/globals.h"
#include "driver/screen_restore.h"
#include "pattern/pattern_table.h"
#include "platform/keyboard.h"
#include "platform/video.h"

namespace kv {

// Our own drawing of the product name.
const char kTitlePicture[] =
    "\n"
    "\n"
    "   \xB3"
    "  /      /\\      \xB3"
    "      \\          / \xDA"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xBF"
    " \xDA"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xBF"
    "  \xC4"
    "\xC2"
    "\xC4"
    " \xB3"
    "\\     \xB3\n"
    "   \xB3"
    " /      /  \\     \xB3"
    "       \\        /  \xB3"
    "      \xB3"
    " \xB3"
    "     \xB3"
    "   \xB3"
    "  \xB3"
    " \\    \xB3\n"
    "   \xB3"
    "/      /    \\    \xB3"
    "        \\      /   \xB3"
    "      \xB3"
    " \xC3"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xD9"
    "   \xB3"
    "  \xB3"
    "  \\   \xB3\n"
    "   \xB3"
    "\\     /\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\\   \xB3"
    "         \\    /    \xB3"
    "      \xB3"
    " \xB3"
    "  \\      \xB3"
    "  \xB3"
    "   \\  \xB3\n"
    "   \xB3"
    " \\   /        \\  \xB3"
    "          \\  /     \xB3"
    "      \xB3"
    " \xB3"
    "   \\     \xB3"
    "  \xB3"
    "    \\ \xB3\n"
    "   \xB3"
    "  \\ /          \\ \xC0"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "      \\/      \xC0"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xC4"
    "\xD9"
    " \xB3"
    "    \\   \xC4"
    "\xC1"
    "\xC4"
    " \xB3"
    "     \\\xB3\n"
    "\n"
    "   \xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD"
    "\xCD\n"
    "\n"
    "             Kalvorin 1.5.1 - made by the Kalvorin developers\n"
    "\n"
    "              A multiple-file text scan/view/replace utility\n"
    "\n"
    "     This program comes with no warranty of any kind: it changes your\n"
    "       files, so keep backups of anything you cannot afford to lose.\n"
    "\n"
    "        Please report problems through the project's issue tracker.\n"
    "\n"
    "\n"
    "\n";

namespace {

// The viewer without find strings has a placeholder entry without a source.
bool findStringsGiven() {
  // The empty test comes first because begin may be followed only when the table holds an entry.
  return !patternTable.empty() && patternTable.begin->findSource != nullptr;
}

}  // namespace

// Works only on the cells of s, so a caller that wants the title on the terminal must refresh the
// video afterwards, as setUpScreen does after each call.
void drawTitle(Screen& s) {
  writeTextPage(s, kTitlePicture, kAttrTitle, 0);
  // With no rows, s.rows - 1 would be -1, and its conversion to size_t would put the pointer far
  // outside the cells.
  if (s.rows == 0) return;
  // The cells lie row after row: with 25 rows of 80 columns the last row starts at cell 24 * 80 =
  // 1920.
  platform::Cell* last = s.video + size_t(s.rows - 1) * s.columns;
  // The whole row is blanked first, so that the bar's colour also covers the part the text does
  // not reach.
  platform::fillCells(last, platform::makeCell(' ', kAttrPressAnyKey), s.columns);
  // Stopping at s.columns cuts the text on a narrow screen; this is the last row, so one cell more
  // would lie past the end of the cells.
  for (int i = 0; kPressAnyKeyToStart[i] && i < s.columns; ++i)
    last[i] = platform::makeCell(uint8_t(kPressAnyKeyToStart[i]), kAttrPressAnyKey);
}

// Installed by setUpScreen as the screen restorer. RunState is read at the moment of the restore,
// so a quit that keeps the screen must have set it before then.
void releaseTerminal() {
  platform::Video& v = platform::video();
  if (RunState == kRunQuitKeepScreen)
    v.releaseKeepingScreen();
  else
    v.release();
}

void setUpScreen(Screen& s) {
  if (settings.stdoutMode) return;
  // Registered before takeOver changes the terminal, so that the way back exists before any later
  // step can fail.
  setScreenRestorer(releaseTerminal);
  platform::Video& v = platform::video();
  bool taken = false;
  if (screenToBeSaved() && v.present()) {
    platform::VideoMode mode = platform::videoModeSize(settings.videoMode, v.terminalSize());
    // takeOver can refuse; taken then stays false and the set-up goes on as it does without a
    // terminal.
    taken = v.takeOver(mode.size.rows, mode.size.columns, mode.monochrome, mode.followTerminal);
  }
  if (taken) {
    // Taken before the row store is allocated, so that running out of
    // memory there still gives the terminal back.
    settings.screenTaken = 1;
    // Size and cells are asked of the video after the take-over, not copied from mode, so that the
    // Screen's bounds match the memory it draws on.
    initScreen(s, v.rows(), v.columns(), v.cells(), kTitlePicture);
    v.hideCursor();
  } else {
    // Without a terminal the default size stands in, and the null pointer says that there is no
    // video memory to use.
    initScreen(s, platform::kDefaultTerminalSize.rows, platform::kDefaultTerminalSize.columns,
               nullptr, kTitlePicture);
  }
  // Only the title and the wait are skipped here; the Screen is already set up either way.
  if (!findStringsGiven()) return;
  drawTitle(s);
  if (!taken) return;
  // Comes before the quickStart test: a quick start leaves out the wait, not the title.
  v.refresh(true);
  // The key only starts the run; a break during the wait ends it at once. A
  // resize draws the title again at the new size.
  if (settings.quickStart || !platform::keyboard().present()) return;
  // Any key value other than kResizeKey ends the loop, and the key itself is dropped.
  while (platform::keyboard().readKey() == platform::kResizeKey) {
    if (!v.resizeToTerminal()) continue;
    // The Screen must get the new size and cells before drawTitle, which takes its rows, columns
    // and cell pointer from it.
    resizeScreen(s, v.rows(), v.columns(), v.cells());
    drawTitle(s);
    v.refresh(true);
  }
}

}  // namespace kv
