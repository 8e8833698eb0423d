// The viewer's key loop. After the page around a match has been composed,
// askUser keeps a status and prompt line at the bottom of the screen, lets
// the user scroll, switch to hex, move and show a highlighted row, read the
// key help and start the replacement editor, and returns one answer to the
// main loop: 'y' replace, 'n' keep, 'a' replace this and the rest of the
// string's matches in the file, 's' apply the user's substitution, 'N' next
// file, 'Q' quit, 'K' quit keeping the screen, 27 abort.
//
// The Viewer holds the fixed prompts as ready-made cells and the buffers the
// bottom lines are built in, each with room for a fixed number of screen
// rows; a line that would not fit is cut (see drawPromptLine). It also
// carries the "Searching" line shown in the same area while no match is on
// screen (status_line.h) and the substitution of the replacement
// editor (screen/replacement_editor.h).
//
// Nothing here draws without a terminal; asking for an answer without one
// ends the run through fatal().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pattern/replacement.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "screen/prompt_cells.h"
#include "screen/screen.h"

namespace kv {

struct SearchContext;
struct OutputFile;

constexpr char kMsgNoTerminalForViewer[] =
    "No terminal to show the matches on: use /n to replace without asking\n";
// A terminal whose type (TERM unset, unknown, or without cursor addressing)
// gives no screen to draw on: keys could still be read, but nothing shown.
constexpr char kMsgTerminalCannotShow[] =
    "The terminal type in TERM cannot show the matches: use /n to replace without asking\n";

// Answers of the key loop besides 'y', 'n', 'a' and 's'.
constexpr int kAnswerAbort = 27;
constexpr int kAnswerNextFile = 'N';
constexpr int kAnswerQuit = 'Q';
constexpr int kAnswerKeepScreen = 'K';

constexpr int kSearchLineRows = 2;  // rows of room for the "Searching" line
constexpr int kBottomLineRows = 4;  // rows of room for the prompt, selection and input lines
constexpr int kUserTextSize = 160;  // the typed substitution and its end mark
constexpr int kMaxUserText = kUserTextSize - 1;
constexpr int kMaxStretch = 200;  // longest stretch a substitution may replace
// Room for the compiled substitution: its literal bytes, their end mark and
// the piece list can be longer than the typed text (about five bytes for
// every three typed characters when literals and part references alternate).
constexpr int kUserTemplateSize = 2 * kUserTextSize;

// The key help, 13 lines, shown above the last row by '?'.
constexpr int kKeyHelpLines = 13;
extern const char* const kKeyHelp[kKeyHelpLines];
constexpr char kKeyHelpContinue[] = "                          Press any key to continue";

struct Viewer {
  // The "Searching" line (status_line.h).
  std::unique_ptr<Cell[]> searchLine;  // kSearchLineRows rows of cells
  Cell* searchLineEnd = nullptr;
  // The bottom lines, each kBottomLineRows rows of cells.
  std::unique_ptr<Cell[]> promptLine;
  std::unique_ptr<Cell[]> selectLine;
  std::unique_ptr<Cell[]> inputLine;
  Cell* promptCursor = nullptr;  // end of the built prompt line
  Cell* selectLineEnd = nullptr;
  size_t lineCapacity = 0;  // cells a bottom line may hold: it needs at most kBottomLineRows rows
  size_t searchCapacity = 0;

  Cell instructionCells[kInstructionCells + 1];
  Cell nextDoneCells[sizeof(kNextDonePrompt)];
  Cell yesNoCells[sizeof(kYesNoPrompt)];
  Cell doneCells[sizeof(kDonePrompt)];

  // The spinner and progress bar of the "Searching" line; the positions are
  // cell indices in video memory.
  Cell spinnerCells[4];
  uint16_t spinnerIndex = 0;
  size_t spinnerPos = 0;
  uint16_t progressCells = 0;
  uint64_t progressBytes = 0;
  uint64_t progressMark = 0;
  uint64_t progressStep = 0;
  size_t progressPos = 0;

  // The prompt line as last drawn: the digits of its Row number (-1 forces
  // a full rebuild), the percentage, and where both stand in promptLine.
  int16_t shownDigits = -1;
  unsigned shownPercent = 0;
  size_t percentCell = 0;
  size_t rowDigitsCell = 0;
  uint8_t scrolled = 0;  // scrolled or moved the highlight since the page was composed

  Screen* screen = nullptr;

  // The match the key loop asks about (null outside askUser): a resize of
  // the terminal lays its page out again.
  SearchContext* askingContext = nullptr;
  OutputFile* askingOutput = nullptr;

  // The replacement of the match being asked about, as the main loop
  // expanded it (shown on the prompt line).
  ExpandedReplacement shownReplacement{nullptr, 0};

  // The replacement editor's substitution: the typed text, its compiled
  // template and the expansion the main loop writes for an 's' answer.
  uint8_t userText[kUserTextSize] = {};
  uint16_t userLength = 0;
  uint8_t userCompiled[kUserTemplateSize] = {};
  ReplacementTemplate userTemplate;
  ExpandedReplacement userReplacement{nullptr, 0};
  // The stretch the substitution replaces, relative to the match: it runs
  // from the match start + startAdjust to the match end + endAdjust.
  int16_t startAdjust = 0;
  int16_t endAdjust = 0;

  ~Viewer();  // no longer the search's wait hook
};

// Builds the Viewer on the Screen: no adjustments; outside standard-output
// mode also the line buffers for the screen's width and the prompt cells.
void constructViewer(Viewer& viewer, Screen* screen);

// The key loop for the current match of `context`; `replacement` is the
// match's expanded replacement (ignored when its entry has none).
int askUser(Viewer& viewer, SearchContext& context, OutputFile& output,
            ExpandedReplacement replacement);

// Builds (or updates in place) the status and prompt line and shows it.
void drawPromptLine(Viewer& viewer, SearchContext& context, OutputFile& output);

// The rows a line of cells takes on a screen `columns` wide: a line fills its
// rows cell by cell, except that a wide character that would begin in a
// row's last cell begins the next row; the row after a full one counts too.
int lineRows(const Cell* first, const Cell* end, int columns);

// Shows the cells [first, end) in the bottom rows of the screen, above
// `extraRows` rows that are left as they are; the status area becomes
// exactly the rows used, and the page is redrawn when it shrank. Returns the
// rows the line takes.
int showCells(Viewer& viewer, const Cell* first, const Cell* end, int extraRows);

// Waits for a key after showing the screen. The empty key {0, 0} means the
// wait was ended by a break or a lost terminal; platform::kResizeKey that
// the terminal was resized (see followResize).
platform::Key waitForKey();

// After a resize of a terminal whose size the screen follows: video memory,
// the Screen and the bottom lines' buffers take the new size, and the screen
// is drawn again with what it showed: the page around the match being asked
// about (composed afresh around the match, or, once the user has scrolled,
// laid out from the same text at its top) with the prompt line on the new
// last rows, else the page as it stood, cut or padded, with the "Searching"
// line. Whatever a caller showed over it (the key help, the Done question,
// the editor's lines) it shows again itself. False when no resize was
// pending (or no memory was to be had for it).
bool followResize(Viewer& viewer);

// Moves the highlighted row one row up (-1) or down (+1); at the top or
// bottom of the page the page scrolls instead.
void moveHighlight(Screen& screen, int direction);

// Shows or hides the highlight of the highlighted row.
void toggleHighlight(Screen& screen);

}  // namespace kv
