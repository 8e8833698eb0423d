#include "screen/viewer.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "core/fatal.h"
#include "core/globals.h"
#include "files/input_reader.h"
#include "files/output_file.h"
#include "platform/clock.h"
#include "screen/arrow_repeat.h"
#include "screen/replacement_editor.h"
#include "screen/status_line.h"
#include "screen/text_page.h"
#include "screen/text_window.h"
#include "screen/viewer_keys.h"
#include "search/search_context.h"

namespace kv {

using platform::Key;
using platform::makeCell;

// showKeyHelp takes entries from the front, so on a short screen the last ones are dropped.
const char* const kKeyHelp[kKeyHelpLines] = {
    "SPACE, PgDn - move down one page",
    "b, PgUp     - move up one page",
    "Up Arrow    - move up one line (accelerated)",
    "Down Arrow  - move down one line (accelerated)",
    "f           - move up one line (non-acclerated)",
    "v           - move down one line (non-acclerated)",
    "h           - return to original position ",
    "l           - toggle highlighted line",
    "k           - move highlighted line up one line",
    "m           - move highlighted line down one line ",
    "n           - move to next string (next file if no strings present)",
    "TAB         - toggle between text and hex screens ",
    "ESC         - quit and abort all changes",
};

namespace {

constexpr Cell kStatusBlank = makeCell(' ', kAttrStatus);
// sizeof counts the closing NUL, so it gives 4 for a mark that is 3 cells wide.
constexpr char kCutMark[] = "...";

std::unique_ptr<Cell[]> allocateCells(size_t count) {
  std::unique_ptr<Cell[]> cells(new (std::nothrow) Cell[count]);
  if (!cells) fatal(kMsgOutOfMemory);
  return cells;
}

uint8_t upperCase(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c; }

// Zero counts as one digit, which matches what printf writes for it.
int decimalDigits(uint64_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// How far the page's end lies into the file, in percent, rounded half up.
// Replacements that lengthen the text can take it past 100.
unsigned pagePercent(const Screen& screen, const OutputFile& output) {
  const uint64_t size = screen.file->size;
  if (size == 0) return 0;
  int64_t end = int64_t(output.streamOffset) + screen.matchToPageEnd;
  if (end < 0) end = 0;
  uint64_t q = uint64_t(end) * 200 / size;
  return unsigned(q / 2 + (q & 1));
}

bool replaceable(const PatternEntry& entry, const CurrentFile& file) {
  return entry.findSource && entry.replaceSource && !file.fileProtected;
}

// Cells for `bytes` as escapedCells makes them, in at most `maxCells`: cut
// with "..." when they do not fit.
Cell* escapedCellsCut(Cell* dest, const uint8_t* bytes, const uint8_t* end, size_t maxCells) {
  if (escapedLength(bytes, end) <= maxCells) return escapedCells(dest, dest + maxCells, bytes, end);
  if (maxCells < sizeof kCutMark) return dest;
  // The text gives up three cells for the mark: with maxCells 10, up to 7 cells of text are
  // followed by the dots.
  dest = escapedCells(dest, dest + maxCells - (sizeof kCutMark - 1), bytes, end);
  return textToCells(dest, dest + sizeof kCutMark, kCutMark, kAttrStatus);
}

// The full prompt line: a blank, the path, the percentage, Row and Col, and
// the question (with the replacement for a string that can be replaced).
// When it all does not fit the buffer, the path and the replacement share
// the room that the fixed parts leave, so the question always shows.
void buildPromptLine(Viewer& v, const SearchContext& context, unsigned percent) {
  Screen& screen = *v.screen;
  const PatternEntry& entry = *context.matchEntry;
  char numbers[96];
  if (context.matchLength != 0 && !v.scrolled) {
    snprintf(numbers, sizeof numbers, "%4u%% Row %llu Col %llu  ", percent,
             (unsigned long long)screen.lineNumber, (unsigned long long)screen.column->column);
  } else {
    snprintf(numbers, sizeof numbers, "%4u%% Row %llu  ", percent,
             (unsigned long long)screen.lineNumber);
  }
  const std::string& path = screen.file->path;
  bool withReplacement = replaceable(entry, *screen.file);
  static constexpr char kReplaceWith[] = "replace/w  ";
  const uint8_t* repl = v.shownReplacement.text;
  const uint8_t* replEnd = repl ? repl + v.shownReplacement.length : repl;
  size_t question = withReplacement ? (sizeof kReplaceWith - 1) + promptLength(v.yesNoCells)
                                    : promptLength(v.nextDoneCells);
  size_t fixed = 1 + std::string_view(numbers).size() + question;
  size_t room = v.lineCapacity > fixed ? v.lineCapacity - fixed : 0;
  size_t pathWant = path.size();
  size_t replWant = withReplacement ? escapedLength(repl, replEnd) : 0;
  size_t pathRoom = pathWant, replRoom = replWant;
  if (pathWant + replWant > room) {
    if (replWant <= room / 2) {
      pathRoom = room - replWant;
    } else if (pathWant <= room / 2) {
      replRoom = room - pathWant;
    } else {
      replRoom = room / 2;
      pathRoom = room - replRoom;
    }
  }

  Cell* line = v.promptLine.get();
  Cell* limit = line + v.lineCapacity;
  Cell* p = line;
  if (p < limit) *p++ = kStatusBlank;
  p = pathCells(p, limit, path, pathRoom, kAttrStatus);
  v.percentCell = size_t(p - line);
  v.rowDigitsCell = v.percentCell + 10;  // after "%4u%% Row "
  p = textToCells(p, limit, numbers, kAttrStatus);
  if (withReplacement) {
    p = textToCells(p, limit, kReplaceWith, kAttrStatus);
    if (repl && size_t(limit - p) >= replRoom) p = escapedCellsCut(p, repl, replEnd, replRoom);
    p = appendCells(p, limit, v.yesNoCells);
  } else {
    p = appendCells(p, limit, v.nextDoneCells);
  }
  v.promptCursor = p;
}

// Overwrites the characters of `text` from cell `at` of the prompt line,
// keeping their attributes.
void overwrite(Viewer& v, size_t at, const char* text) {
  // There is no bounds check here, so the caller must know that the text lies within the line
  // already built.
  Cell* line = v.promptLine.get();
  for (size_t i = 0; text[i]; ++i) {
    Cell& c = line[at + i];
    c = makeCell(uint8_t(text[i]), platform::cellAttribute(c));
  }
}

// The key help over the lower rows of the page, then one key (a resize
// draws it again at the new size).
void showKeyHelp(Viewer& v) {
  Screen& screen = *v.screen;
  for (;;) {
    screen.statusRows = 0;
    int lines = std::min(kKeyHelpLines, int(screen.rows) - 1);
    if (lines < 0) lines = 0;
    std::string text;
    for (int i = 0; i < lines; ++i) {
      text += kKeyHelp[i];
      text += '\n';
    }
    writeTextPage(screen, text.c_str(), kAttrKeyHelp, uint16_t(screen.rows - 1 - lines));
    if (screen.video && screen.rows > 0) {
      Cell* last = screen.video + size_t(screen.rows - 1) * screen.columns;
      textToCells(last, last + screen.columns, kKeyHelpContinue, kAttrStatus);
    }
    if (waitForKey() != platform::kResizeKey) return;
    followResize(v);
  }
}

}  // namespace

namespace {

// The bottom lines' buffers for the screen's width; the built lines are
// gone (built again when next shown).
void allocateLines(Viewer& viewer) {
  size_t columns = std::max<size_t>(viewer.screen->columns, 1);
  // A line of n cells takes n / columns + 1 rows, so a buffer of r rows
  // holds at most r * columns - 1 cells of line.
  viewer.lineCapacity = kBottomLineRows * columns - 1;
  viewer.searchCapacity = kSearchLineRows * columns - 1;
  viewer.searchLine = allocateCells(kSearchLineRows * columns);
  viewer.promptLine = allocateCells(kBottomLineRows * columns);
  viewer.selectLine = allocateCells(kBottomLineRows * columns);
  viewer.inputLine = allocateCells(kBottomLineRows * columns);
  viewer.searchLineEnd = viewer.searchLine.get();
  viewer.promptCursor = viewer.promptLine.get();
  viewer.selectLineEnd = viewer.selectLine.get();
  viewer.shownDigits = -1;
}

}  // namespace

namespace {

// While the search waits for a pipe, a resized terminal is followed at once
// and the screen is shown, as between two blocks.
void followWhileWaiting(void* viewer) {
  followResize(*static_cast<Viewer*>(viewer));
  platform::video().refresh(true);
}

}  // namespace

Viewer::~Viewer() { clearInputWaitHook(this); }

void constructViewer(Viewer& viewer, Screen* screen) {
  viewer.screen = screen;
  viewer.startAdjust = viewer.endAdjust = 0;
  if (settings.stdoutMode) return;
  setInputWaitHook(followWhileWaiting, &viewer);
  allocateLines(viewer);
  static constexpr uint8_t kSpinner[4] = {'-', '/', '|', '\\'};
  for (int i = 0; i < 4; ++i) viewer.spinnerCells[i] = makeCell(kSpinner[i], kAttrStatus);
  viewer.spinnerIndex = 0;
  promptCells(viewer.nextDoneCells, kNextDonePrompt);
  promptCells(viewer.yesNoCells, kYesNoPrompt);
  promptCells(viewer.doneCells, kDonePrompt);
  promptCells(viewer.instructionCells, kInstructionText);
}

bool followResize(Viewer& viewer) {
  platform::Video& video = platform::video();
  if (settings.stdoutMode || !viewer.screen || !video.resizePending()) return false;
  if (!video.resizeToTerminal()) return false;
  Screen& screen = *viewer.screen;
  const bool asking = viewer.askingContext && screen.heldFirst != kNoRow;
  // The page's top and the highlight's screen row, from the old ring.
  int k = 0;
  TextPos top = 0;
  if (asking && viewer.scrolled) {
    k = prepareRelayout(screen);
    top = screen.record(screen.shownTop).start;
  }
  resizeScreen(screen, video.rows(), video.columns(), video.cells());
  allocateLines(viewer);
  buildSearchLine(viewer);
  if (!asking) {
    // Between matches: the page as it stood and the "Searching" line.
    showPage(screen);
    redrawSearchLine(viewer);
    return true;
  }
  SearchContext& context = *viewer.askingContext;
  OutputFile& output = *viewer.askingOutput;
  // The page is laid out for the rows the prompt line leaves it.
  buildPromptLine(viewer, context, pagePercent(screen, output));
  const int promptRows =
      lineRows(viewer.promptLine.get(), viewer.promptCursor, std::max<int>(screen.columns, 1));
  screen.statusRows = uint16_t(std::clamp(promptRows, 0, std::max(int(screen.rows) - 1, 0)));
  if (!viewer.scrolled) {
    releaseReader(screen);
    composePage(screen);
  } else {
    if (!settings.hexScreen) {
      // The top row's text line from its start, as the new width folds it.
      uint64_t stepped = 0;
      TextPos start = previousRowStart(screen, top, true, &stepped);
      if (start != kNoTextPos) {
        top = start;
        screen.matchToPageEnd -= int64_t(stepped);
      }
    }
    relayout(screen, top, std::min(k, std::max(screen.textRows() - 1, 0)));
    showPage(screen);
  }
  viewer.shownDigits = -1;
  drawPromptLine(viewer, context, output);
  return true;
}

namespace {

// Whether the cell is the left half of a wide character whose right half
// follows.
bool wideLead(const Cell* cell, const Cell* end) {
  return (*cell & platform::kCellWide) && cell + 1 < end && (cell[1] & platform::kCellWideRight);
}

}  // namespace

int lineRows(const Cell* first, const Cell* end, int columns) {
  if (columns < 2) return int(end - first) / std::max(columns, 1) + 1;
  // A wide character that would begin in a row's last cell begins the next
  // row instead.
  size_t at = 0;
  for (const Cell* c = first; c < end; ++c, ++at) {
    if (wideLead(c, end) && at % size_t(columns) == size_t(columns) - 1) ++at;
  }
  return int(at / size_t(columns)) + 1;
}

int showCells(Viewer& viewer, const Cell* first, const Cell* end, int extraRows) {
  Screen& screen = *viewer.screen;
  int columns = screen.columns > 0 ? screen.columns : 1;
  int r = lineRows(first, end, columns);
  // The page keeps at least one row, whatever the lines ask for.
  int rowsUsed = std::min(r + extraRows, std::max(int(screen.rows) - 1, 0));
  if (screen.statusRows > rowsUsed) {
    screen.statusRows = uint16_t(rowsUsed);
    showPage(screen);
  }
  if (!settings.stdoutMode && screen.video) {
    int firstRow = int(screen.rows) - r - extraRows;
    int lowestRow = int(screen.rows) - rowsUsed;  // rows above it belong to the page
    int bottom = int(screen.rows) - extraRows;    // the rows from here on are left alone
    for (int row = std::max(firstRow, lowestRow); row < bottom && row < firstRow + r; ++row)
      platform::fillCells(screen.video + size_t(row) * columns, kStatusBlank, size_t(columns));
    size_t at = 0;
    for (const Cell* c = first; c < end; ++c, ++at) {
      if (columns >= 2 && wideLead(c, end) && at % size_t(columns) == size_t(columns) - 1) ++at;
      int row = firstRow + int(at / size_t(columns));
      if (row >= lowestRow && row < bottom)
        screen.video[size_t(row) * columns + at % size_t(columns)] = *c;
    }
  }
  screen.statusRows = uint16_t(rowsUsed);
  return r;
}

void drawPromptLine(Viewer& viewer, SearchContext& context, OutputFile& output) {
  Screen& screen = *viewer.screen;
  int digits = decimalDigits(screen.lineNumber);
  unsigned percent = pagePercent(screen, output);
  // The percentage is updated in place only while it keeps its four cells.
  bool inPlace = digits == viewer.shownDigits && percent < 10000 && viewer.shownPercent < 10000 &&
                 viewer.promptLine.get() + viewer.rowDigitsCell + digits <= viewer.promptCursor;
  if (inPlace) {
    char text[32];
    snprintf(text, sizeof text, "%llu", (unsigned long long)screen.lineNumber);
    overwrite(viewer, viewer.rowDigitsCell, text);
    if (percent != viewer.shownPercent) {
      snprintf(text, sizeof text, "%4u", percent);
      overwrite(viewer, viewer.percentCell, text);
    }
  } else {
    buildPromptLine(viewer, context, percent);
  }
  viewer.shownDigits = int16_t(digits);
  viewer.shownPercent = percent;
  showCells(viewer, viewer.promptLine.get(), viewer.promptCursor, 0);
}

Key waitForKey() {
  // The refresh comes before the blocking read, so the user sees the latest drawing while being
  // asked.
  platform::video().refresh(true);
  return platform::keyboard().readKey();
}

void moveHighlight(Screen& screen, int direction) {
  RingIndex old = screen.highlightRow;
  uint16_t oldScreenRow = screen.highlightScreenRow;
  if (direction < 0) {
    // At the edge of the page the text moves instead: scrollRows takes highlightRow and lineNumber
    // along, so the highlight keeps its screen row.
    if (screen.highlightRow == screen.shownTop) {
      scrollRows(screen, -1);
      return;
    }
    screen.highlightRow = prevRow(screen, screen.highlightRow);
    // Rows folded from one text line share its number. Going up, the row just entered decides
    // whether a line end was crossed; going down it is the row being left, so there the count is
    // adjusted before highlightRow moves.
    screen.lineNumber -= screen.record(screen.highlightRow).endsLine;
    screen.highlightScreenRow = uint16_t(oldScreenRow - 1);
  } else {
    if (screen.highlightRow == screen.shownBottom) {
      scrollRows(screen, 1);
      return;
    }
    screen.lineNumber += screen.record(screen.highlightRow).endsLine;
    screen.highlightRow = nextRow(screen, screen.highlightRow);
    screen.highlightScreenRow = uint16_t(oldScreenRow + 1);
  }
  if (screen.highlightShown && screen.highlightRow != old) {
    recolourRow(screen, oldScreenRow, kBackgroundGreen, kBackgroundBlue);
    recolourRow(screen, screen.highlightScreenRow, kBackgroundBlue, kBackgroundGreen);
  }
}

// Only the colours and the flag change. moveHighlight keeps the position up to date while the
// highlight is hidden, so it reappears on the current row.
void toggleHighlight(Screen& screen) {
  if (screen.highlightShown) {
    recolourRow(screen, screen.highlightScreenRow, kBackgroundGreen, kBackgroundBlue);
  } else {
    recolourRow(screen, screen.highlightScreenRow, kBackgroundBlue, kBackgroundGreen);
  }
  screen.highlightShown = !screen.highlightShown;
}

namespace {

// The rows a scrolling key moves the page by (negative: up), or 0. `step`
// is what the arrow repeat gives an arrow key.
int scrollRowsFor(ViewerAction action, int step, int pageRows) {
  switch (action) {
    case ViewerAction::kPageDown:
      return pageRows;
    case ViewerAction::kPageUp:
      return -pageRows;
    case ViewerAction::kLineUp:
      return -1;
    case ViewerAction::kLineDown:
      return 1;
    case ViewerAction::kArrowUp:
      return -step;
    case ViewerAction::kArrowDown:
      return step;
    default:
      return 0;
  }
}

int highlightMoveFor(ViewerAction action) {
  if (action == ViewerAction::kHighlightUp) return -1;
  if (action == ViewerAction::kHighlightDown) return 1;
  return 0;
}

// The Done menu: its prompt until a key is pressed. K, Q and N are its
// answers; ESC still aborts; any other key (or the wait ending without one)
// leaves it with 0.
int doneMenu(Viewer& viewer, SearchContext& context, OutputFile& output) {
  Key done = platform::kResizeKey;
  while (done == platform::kResizeKey) {
    showCells(viewer, viewer.doneCells, viewer.doneCells + promptLength(viewer.doneCells), 0);
    done = waitForKey();
    if (done == platform::kResizeKey) followResize(viewer);
  }
  const uint8_t c = upperCase(done.ch);
  if (c == kAnswerKeepScreen) drawPromptLine(viewer, context, output);
  if (c == kAnswerKeepScreen || c == kAnswerQuit || c == kAnswerNextFile) return c;
  return c == platform::kKeyEsc ? kAnswerAbort : 0;
}

// The decision a key gives for the match shown, or 0 when it gives none.
int decisionFor(ViewerAction action, Viewer& viewer, SearchContext& context, OutputFile& output) {
  const PatternEntry& entry = *context.matchEntry;
  const bool changeable = entry.findSource && replaceable(entry, *viewer.screen->file);
  switch (action) {
    case ViewerAction::kNo:
      // In the file viewer (no find strings) n goes to the next file.
      return entry.findSource ? 'n' : kAnswerNextFile;
    case ViewerAction::kYes:
      return changeable ? 'y' : 0;
    case ViewerAction::kAll:
      return changeable ? 'a' : 0;
    case ViewerAction::kSubstitute:
      if (changeable && context.matchLength <= kMaxStretch &&
          editReplacement(viewer, context, output) == 's')
        return 's';
      return 0;
    case ViewerAction::kAbort:
      return kAnswerAbort;
    default:
      return 0;
  }
}

}  // namespace

int askUser(Viewer& viewer, SearchContext& context, OutputFile& output,
            ExpandedReplacement replacement) {
  if (!platform::keyboard().present()) fatal(kMsgNoTerminalForViewer);
  Screen& screen = *viewer.screen;
  // A screen drawn into video memory of its own (the terminal could not be
  // taken over) shows the page and the prompt nowhere: an answer typed
  // blind could replace text the user never saw.
  if (screen.ownVideo && screen.video == screen.ownVideo.get()) fatal(kMsgTerminalCannotShow);
  viewer.shownReplacement = replacement;
  viewer.startAdjust = viewer.endAdjust = 0;
  viewer.shownDigits = -1;
  viewer.scrolled = 0;
  viewer.askingContext = &context;
  viewer.askingOutput = &output;
  ArrowRepeat arrows;
  int answer = 0;
  while (answer == 0) {
    drawPromptLine(viewer, context, output);
    const int pageRows = int(screen.rows) - 1 - int(screen.statusRows);
    Key key = waitForKey();
    if (key == platform::kResizeKey) {
      followResize(viewer);
      continue;
    }
    if (key.ch == 0 && key.scan == 0) {
      // The wait ended without a key: a break (the run is being aborted) or
      // a terminal that went away.
      if (RunState != kRunGo) {
        answer = kAnswerAbort;
        break;
      }
      fatal(kMsgNoTerminalForViewer);
    }
    const ViewerAction action = viewerAction(key);
    // Every key tells the arrow repeat whether an arrow is being held.
    int step = 0;
    if (key.ch != 0) {
      arrows.characterKey();
    } else {
      step = arrows.extendedKey(key.scan, platform::clock().ticks(), pageRows);
    }
    const int rowsToScroll = scrollRowsFor(action, step, pageRows);
    const int highlightMove = highlightMoveFor(action);
    if (rowsToScroll != 0 || highlightMove != 0) {
      if (!viewer.scrolled) {
        // From the first move on the prompt line shows no column.
        viewer.scrolled = 1;
        viewer.shownDigits = -1;
        drawPromptLine(viewer, context, output);
      }
      if (rowsToScroll != 0) {
        scrollRows(screen, rowsToScroll);
      } else {
        moveHighlight(screen, highlightMove);
      }
      continue;
    }
    switch (action) {
      case ViewerAction::kToggleHex:
        toggleHex(screen);
        viewer.shownDigits = -1;
        break;
      case ViewerAction::kHome:
        releaseReader(screen);
        composePage(screen);
        viewer.shownDigits = -1;
        viewer.scrolled = 0;
        break;
      case ViewerAction::kToggleHighlight:
        toggleHighlight(screen);
        break;
      case ViewerAction::kKeyHelp:
        showKeyHelp(viewer);
        drawPromptLine(viewer, context, output);
        showPage(screen);
        break;
      case ViewerAction::kDone:
        answer = doneMenu(viewer, context, output);
        break;
      default:
        answer = decisionFor(action, viewer, context, output);
        break;
    }
  }
  releaseReader(screen);
  viewer.askingContext = nullptr;
  viewer.askingOutput = nullptr;
  if (answer != kAnswerKeepScreen) redrawSearchLine(viewer);
  return answer;
}

}  // namespace kv
