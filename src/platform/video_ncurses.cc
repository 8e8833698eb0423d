// The terminal's video: video memory drawn through ncursesw on /dev/tty.
//
// The program's cells live in `cells_`; `shown_` holds what was last handed
// to the curses screen, so a refresh builds characters only for the cells that
// changed. Taking over opens the terminal with newterm, which also puts the
// terminal into the library's own mode (no echo, no line editing), so that
// keys typed ahead do not appear on the screen; endwin gives the user's mode
// back. Keys are not read here: the keyboard reads /dev/tty itself, and
// switches to raw mode only while it waits; its saved mode is then this
// program mode, so every release first has the keyboard put its mode back,
// and only then leaves, or the keyboard would undo the user's mode.
//
// Signals. A crash or Ctrl-Z releases the terminal from the signal handler
// (through the terminal hooks), and SIGCONT takes it again. Curses calls are
// not reentrant, so every method that calls curses marks itself busy: a
// handler that finds the screen busy writes the leave or enter sequences
// itself and leaves the full redraw to the interrupted method, which redoes
// it when it finishes. A resize only sets flags: the next refresh follows
// the terminal's new size with the curses screen, and a video memory that
// follows the terminal takes it when the program calls resizeToTerminal
// (never in a handler: it allocates).
//
// Cells hold Unicode characters: each is drawn with its combining marks, a
// wide one over its two cells, and '?' where the locale cannot show it in
// its cells.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <ncurses.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "platform/breaks.h"
#include "platform/terminal_state.h"
#include "platform/video.h"

namespace kv::platform {

VideoMode videoModeSize(uint16_t videoMode, ScreenSize terminal) {
  if (videoMode == 0) return {terminal, false, true};
  switch (videoMode & 0xFF) {
    case 0x00:
    case 0x01:
      return {{25, 40}, false};
    case 0x02:
    case 0x03:
      return {{25, 80}, false};
    case 0x07:
      return {{25, 80}, true};
    case 0x40:
      return {{50, 80}, false};
    default:
      return {terminal, false, true};
  }
}

CellStyle cellStyle(uint8_t attribute, int colours, bool monochrome) {
  // Text-mode colour numbers (blue is 1, red 4) as the terminal numbers them.
  static constexpr int16_t kTerminalColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  int foreground = attribute & 0x0F;
  int background = (attribute >> 4) & 0x07;
  CellStyle style;
  style.blink = (attribute & 0x80) != 0;
  if (monochrome || colours < 8) {
    if ((foreground & 7) == 0 && background == 0) {
      style.hidden = true;
      style.blink = false;
      return style;
    }
    style.bold = (foreground & 8) != 0;
    if (background == 7)
      style.reverse = true;
    else if ((foreground & 7) == 1)
      style.underline = true;
    return style;
  }
  style.background = kTerminalColour[background];
  style.foreground = kTerminalColour[foreground & 7];
  if (foreground & 8) {
    if (colours >= 16)
      style.foreground = int16_t(style.foreground + 8);
    else
      style.bold = true;
  }
  return style;
}

namespace {

Video& terminalVideo();
Video* current = nullptr;

// Set by a resize: `resized` until the curses screen follows the new size,
// `sizeChanged` until video memory does (or is found to have that size).
volatile std::sig_atomic_t resized = 0;
volatile std::sig_atomic_t sizeChanged = 0;
void onResize(int) {
  resized = 1;
  sizeChanged = 1;
}

int64_t monotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A terminfo string without its padding ("$<5>"), for writing straight to the
// terminal from a signal handler, stored with its terminating NUL in `room`
// bytes; returns its length. Empty when the terminal lacks it.
size_t captureSequence(const char* name, char* out, size_t room) {
  out[0] = '\0';
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return 0;
  size_t n = 0;
  for (; *s && n + 1 < room; ++s) {
    if (s[0] == '$' && s[1] == '<') {
      const char* end = std::strchr(s, '>');
      if (end) {
        s = end;
        continue;
      }
    }
    out[n++] = *s;
  }
  out[n] = '\0';
  return n;
}

// Writes all of a string to the terminal; async-signal-safe.
void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= size_t(n);
  }
}

void writeString(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

constexpr size_t kSequenceRoom = 128;
// A value no cell has: the terminal's cell must be drawn again.
constexpr Cell kNeverShown = ~Cell(0);
constexpr uint8_t kBlankAttribute = 0x07;

class TerminalVideo final : public Video {
 public:
  bool present() override { return openTerminal(); }

  ScreenSize terminalSize() override {
    if (!openTerminal()) return {};
    winsize size{};
    if (::ioctl(fd_, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
      return kDefaultTerminalSize;
    return {uint16_t(size.ws_row), uint16_t(size.ws_col)};
  }

  bool takeOver(uint16_t rows, uint16_t columns, bool monochrome,
                bool followTerminal = false) override {
    if (rows == 0 || columns == 0 || !openTerminal()) return false;
    if (state_ == kTaken) release();
    if (!screen_ && !startCurses()) return false;
    if (!allocate(rows, columns, false)) return false;
    monochrome_ = monochrome || colours_ < 8;
    followTerminal_ = followTerminal;
    for (bool& ready : styleReady_) ready = false;
    cursorWanted_ = true;

    busy_ = 1;
    LocaleScope scope(locale_);
    ::set_term(screen_);
    state_ = kTaken;  // the hooks may act from here on
    followTerminalSize();
    redrawAll_ = true;
    draw();  // enters the alternate screen now, with a blank page
    finishBusy();
    return true;
  }

  bool resizePending() override {
    if (state_ != kTaken || !followTerminal_ || !sizeChanged) return false;
    ScreenSize size = terminalSize();
    if (size.rows == rows_ && size.columns == columns_) {
      sizeChanged = 0;
      return false;
    }
    return true;
  }

  bool resizeToTerminal() override {
    if (!resizePending()) return false;
    ScreenSize size = terminalSize();
    if (!allocate(size.rows, size.columns, true)) return false;
    sizeChanged = 0;
    redrawAll_ = true;
    return true;
  }

  bool taken() override { return state_ == kTaken; }
  Cell* cells() override { return cells_; }
  uint16_t rows() override { return rows_; }
  uint16_t columns() override { return columns_; }

  void hideCursor() override { cursorWanted_ = false; }

  void refresh(bool force) override {
    if (state_ != kTaken) return;
    if (!pacer_.due(monotonicMs(), force) && !fullRedrawPending_) return;
    busy_ = 1;
    LocaleScope scope(locale_);
    draw();
    finishBusy();
  }

  void release() override {
    if (state_ == kSuspended) {
      // A signal gave the terminal back already; it stays with the user.
      state_ = kReleased;
      return;
    }
    if (state_ != kTaken) return;
    busy_ = 1;
    restoreKeyboardTerminal();
    ::endwin();
    state_ = kReleased;
    busy_ = 0;
  }

  void releaseKeepingScreen() override {
    if (state_ != kTaken) return;
    int shownRows = std::min<int>(rows_, LINES);
    int shownColumns = std::min<int>(columns_, COLS);
    release();
    // One row at a time: its characters in the terminal's encoding, trailing
    // blanks dropped, then CR LF (the terminal may not add the CR itself).
    LocaleScope scope(locale_);
    std::string line;
    line.reserve(size_t(shownColumns) * (kCellMarks + 1) * MB_LEN_MAX + 2);
    for (int row = 0; row < shownRows; ++row) {
      line.clear();
      const Cell* cells = cells_ + size_t(row) * columns_;
      int used = shownColumns;
      while (used > 0 && isBlank(cells[used - 1])) --used;
      for (int column = 0; column < used; ++column) {
        Cell cell = cells[column];
        wchar_t text[kCellMarks + 2];
        bool wide =
            (cell & kCellWide) && column + 1 < shownColumns && (cells[column + 1] & kCellWideRight);
        characterText(cell, wide, text);
        for (const wchar_t* c = text; *c; ++c) appendMultibyte(line, *c);
        if (wide) ++column;  // its right half is printed with it
      }
      line += "\r\n";
      writeAll(fd_, line.data(), line.size());
    }
  }

  void retake() override {
    if (state_ != kReleased && state_ != kSuspended) return;
    busy_ = 1;
    restoreKeyboardTerminal();
    state_ = kTaken;
    retakeNow();
    resumeKeyboardTerminal();
    finishBusy();
  }

  // The terminal hooks, run in signal context.
  void releaseFromSignal() {
    if (state_ != kTaken) return;
    restoreKeyboardTerminal();
    if (!busy_) {
      ::endwin();
    } else {
      writeString(fd_, leaveSequence_);
      ::tcsetattr(fd_, TCSANOW, &userMode_);
      rawReleased_ = 1;
    }
    state_ = kSuspended;
  }

  void retakeFromSignal() {
    if (state_ == kTaken) {
      // Stopped without a release (SIGSTOP): whatever was drawn meanwhile is
      // painted over at the next refresh.
      fullRedrawPending_ = 1;
      return;
    }
    if (state_ != kSuspended) return;
    restoreKeyboardTerminal();
    state_ = kTaken;
    if (!busy_) {
      retakeNow(true);
    } else {
      // The interrupted method finishes its own output, now into the
      // alternate screen again, and then draws everything.
      enterRaw();
      retakePending_ = 1;
    }
    resumeKeyboardTerminal();
  }

 private:
  enum State : int { kNever, kTaken, kSuspended, kReleased };

  // The locale the curses calls run in: the user's character type, or UTF-8
  // when the user's is plain ASCII (the "C" locale), since code page 437 has
  // no ASCII form. It is set for this thread only, so the rest of the
  // program's character handling does not change.
  class LocaleScope {
   public:
    explicit LocaleScope(locale_t locale) : old_(locale ? ::uselocale(locale) : nullptr) {}
    ~LocaleScope() {
      if (old_) ::uselocale(old_);
    }

   private:
    locale_t old_;
  };

  // Video memory of rows x columns blank cells, keeping the old cells that
  // fit when `keep`. False, with nothing changed, when there is no memory.
  bool allocate(uint16_t rows, uint16_t columns, bool keep) {
    size_t count = size_t(rows) * columns;
    Cell* cells = new (std::nothrow) Cell[count];
    Cell* shown = new (std::nothrow) Cell[count];
    if (!cells || !shown) {
      delete[] cells;
      delete[] shown;
      return false;
    }
    fillCells(cells, makeCell(' ', kBlankAttribute), count);
    if (keep && cells_) {
      for (int row = 0; row < std::min<int>(rows, rows_); ++row) {
        std::copy(cells_ + size_t(row) * columns_,
                  cells_ + size_t(row) * columns_ + std::min(columns, columns_),
                  cells + size_t(row) * columns);
      }
    }
    fillCells(shown, kNeverShown, count);
    // The signal hooks read these while the screen is held: swapped at once.
    busy_ = 1;
    Cell* oldCells = cells_;
    Cell* oldShown = shown_;
    cells_ = cells;
    shown_ = shown;
    rows_ = rows;
    columns_ = columns;
    finishBusy();
    delete[] oldCells;
    delete[] oldShown;
    return true;
  }

  bool openTerminal() {
    if (fd_ >= 0) return true;
    if (triedOpen_) return false;
    triedOpen_ = true;
    int fd = openTerminalDevice();
    if (fd < 0) return false;
    fd_ = fd;
    return true;
  }

  bool startCurses() {
    if (unusable_) return false;
    locale_ = ::newlocale(LC_CTYPE_MASK, "", locale_t(0));
    if (!locale_ || std::strcmp(::nl_langinfo_l(CODESET, locale_), "ANSI_X3.4-1968") == 0) {
      locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
      if (utf8) {
        if (locale_) ::freelocale(locale_);
        locale_ = utf8;
      }
    }
    LocaleScope scope(locale_);

    // Installed before the library starts, so it installs no handler of its
    // own; the size is followed at the next refresh.
    struct sigaction action {};
    action.sa_handler = onResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &action, nullptr);

    ::tcgetattr(fd_, &userMode_);
    file_ = ::fdopen(fd_, "r+");
    if (!file_) return false;
    busy_ = 1;
    screen_ = ::newterm(nullptr, file_, file_);
    if (!screen_) {
      ::tcsetattr(fd_, TCSANOW, &userMode_);
      busy_ = 0;
      unusable_ = true;
      return false;
    }
    const char* address = tigetstr("cup");
    if (address == nullptr || address == reinterpret_cast<const char*>(-1)) {
      // Nothing can be placed on a terminal without cursor addressing.
      ::endwin();
      ::delscreen(screen_);
      screen_ = nullptr;
      busy_ = 0;
      unusable_ = true;
      return false;
    }
    ::tcgetattr(fd_, &programMode_);
    ::typeahead(-1);  // keys waiting must not cut a refresh short
    ::scrollok(stdscr, FALSE);
    colours_ = 0;
    if (::has_colors() && ::start_color() == OK) {
      ::use_default_colors();
      colours_ = COLORS;
    }
    // Leaving: attributes off, the normal cursor, then the user's screen.
    size_t used = captureSequence("sgr0", leaveSequence_, kSequenceRoom);
    used += captureSequence("cnorm", leaveSequence_ + used, kSequenceRoom - used);
    captureSequence("rmcup", leaveSequence_ + used, kSequenceRoom - used);
    captureSequence("smcup", enterSequence_, kSequenceRoom);
    captureSequence("civis", hideSequence_, kSequenceRoom);

    active = this;
    setTerminalHooks(hookRelease, hookRetake);
    std::atexit(releaseAtExit);
    busy_ = 0;
    return true;
  }

  static bool isBlank(Cell cell) {
    char32_t c = cellCharacter(cell);
    return (c == ' ' || c == 0) && cellMark(cell, 0) == 0 && !(cell & (kCellWide | kCellWideRight));
  }

  // Whether the locale shows the character in `cells` cells (run in the
  // curses locale).
  static bool showable(wchar_t c, int cells) {
    if (c >= 0x20 && c < 0x7F) return cells == 1;
    if (::wcwidth(c) != cells) return false;
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    return std::wcrtomb(bytes, c, &state) != size_t(-1);
  }

  // The characters that draw a cell: its character (or '?' when the
  // terminal cannot show it in the cell's width; a blank for byte 0) and its
  // combining marks, ended by 0. `wide` says the cell has its right half.
  static void characterText(Cell cell, bool wide, wchar_t* text) {
    wchar_t c = wchar_t(cellCharacter(cell));
    int n = 0;
    if (c == 0 || (cell & kCellWideRight) || ((cell & kCellWide) && !wide)) {
      text[n++] = L' ';
    } else if (!showable(c, wide ? 2 : 1)) {
      text[n++] = L'?';
      if (wide) text[n++] = L'?';  // both halves hold a mark
    } else {
      text[n++] = c;
      for (int i = 0; i < kCellMarks; ++i) {
        wchar_t mark = wchar_t(cellMark(cell, i));
        if (mark != 0 && ::wcwidth(mark) == 0) text[n++] = mark;
      }
    }
    text[n] = 0;
  }

  static void appendMultibyte(std::string& out, wchar_t c) {
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    size_t n = std::wcrtomb(bytes, c, &state);
    if (n == size_t(-1) || n == 0) {
      out += '?';
      return;
    }
    out.append(bytes, n);
  }

  // Follows the terminal's size after a resize (or when it was never taken).
  // Everything is drawn again even when the size ends up as it was: the
  // terminal may have scrolled or cut what it showed on the way.
  void followTerminalSize() {
    resized = 0;
    ScreenSize size = terminalSize();
    if (size.rows != LINES || size.columns != COLS) ::resize_term(size.rows, size.columns);
    redrawAll_ = true;
  }

  // Hands the changed cells (all of them after a resize or a retake) to the
  // curses screen and updates the terminal. Runs busy, or in a signal handler
  // (`fromSignal`), where the size is not followed: that allocates, so it
  // waits for the next refresh.
  void draw(bool fromSignal = false) {
    if (resized && !fromSignal) followTerminalSize();
    if (fullRedrawPending_) {
      fullRedrawPending_ = 0;
      redrawAll_ = true;
    }
    int shownRows = std::min<int>(rows_, LINES);
    int shownColumns = std::min<int>(columns_, COLS);
    if (redrawAll_) {
      // The part of the terminal outside video memory stays blank.
      ::wbkgdset(stdscr, ' ');
      ::werase(stdscr);
      ::clearok(curscr, TRUE);
    }
    for (int row = 0; row < shownRows; ++row) {
      const Cell* cells = cells_ + size_t(row) * columns_;
      Cell* shown = shown_ + size_t(row) * columns_;
      for (int column = 0; column < shownColumns; ++column) {
        Cell cell = cells[column];
        bool wide =
            (cell & kCellWide) && column + 1 < shownColumns && (cells[column + 1] & kCellWideRight);
        if (wide) {
          // The two halves are drawn together, as one character.
          if (redrawAll_ || cell != shown[column] || cells[column + 1] != shown[column + 1]) {
            putCell(row, column, cell, true);
            shown[column] = cell;
            shown[column + 1] = cells[column + 1];
          }
          ++column;
          continue;
        }
        if (!redrawAll_ && cell == shown[column]) continue;
        // A wide character drawn here before loses its right half too.
        if ((shown[column] & kCellWide) && column + 1 < shownColumns)
          shown[column + 1] = kNeverShown;
        putCell(row, column, cell, false);
        shown[column] = cell;
      }
    }
    redrawAll_ = false;
    bool cursorShown = cursorWanted_ && shownRows > 0 && shownColumns > 0;
    if (cursorShown) {
      ::leaveok(stdscr, FALSE);
      ::wmove(stdscr, 0, 0);
    } else {
      ::leaveok(stdscr, TRUE);
    }
    if (cursorShown != cursorVisible_) {
      ::curs_set(cursorShown ? 1 : 0);
      cursorVisible_ = cursorShown;
    }
    ::wnoutrefresh(stdscr);
    ::doupdate();
  }

  void putCell(int row, int column, Cell cell, bool wide) {
    uint8_t attribute = cellAttribute(cell);
    if (!styleReady_[attribute]) prepareStyle(attribute);
    wchar_t text[kCellMarks + 2];
    if (styleHidden_[attribute]) {
      text[0] = L' ';
      text[1] = 0;
      if (wide) {
        // A hidden wide character is two blanks.
        putText(row, column + 1, text, attribute);
      }
    } else {
      characterText(cell, wide, text);
      if (wide && text[0] == L'?') {
        text[1] = 0;
        putText(row, column + 1, text, attribute);
      }
    }
    putText(row, column, text, attribute);
  }

  void putText(int row, int column, const wchar_t* text, uint8_t attribute) {
    cchar_t character;
    ::setcchar(&character, text, styleAttributes_[attribute], stylePair_[attribute], nullptr);
    ::mvwadd_wchnstr(stdscr, row, column, &character, 1);
  }

  void prepareStyle(uint8_t attribute) {
    CellStyle style = cellStyle(attribute, colours_, monochrome_);
    attr_t attributes = A_NORMAL;
    if (style.bold) attributes |= A_BOLD;
    if (style.blink) attributes |= A_BLINK;
    if (style.reverse) attributes |= A_REVERSE;
    if (style.underline) attributes |= A_UNDERLINE;
    styleAttributes_[attribute] = attributes;
    stylePair_[attribute] = pairFor(style.foreground, style.background);
    styleHidden_[attribute] = style.hidden;
    styleReady_[attribute] = true;
  }

  // Colour pairs are made when a combination is first drawn; pair 0 is the
  // terminal's default colours, and serves when the terminal has no pair left.
  short pairFor(int16_t foreground, int16_t background) {
    if (foreground < 0 && background < 0) return 0;
    short& pair = pairs_[foreground + 1][background + 1];
    if (pair == 0 && nextPair_ < COLOR_PAIRS && nextPair_ < SHRT_MAX) {
      if (::init_pair(short(nextPair_), foreground, background) == OK) pair = short(nextPair_++);
    }
    return pair;
  }

  // Back to the program's screen after a release, everything drawn again.
  // A terminal resized meanwhile sent its signal to the shell, not here, so
  // the size is looked at again.
  void retakeNow(bool fromSignal = false) {
    LocaleScope scope(locale_);
    ScreenSize size = terminalSize();
    if (size.rows != LINES || size.columns != COLS) resized = 1;
    if (size.rows != rows_ || size.columns != columns_) sizeChanged = 1;
    if (rawReleased_) {
      // The library never saw the release: enter the alternate screen by
      // hand, tell it the terminal's attributes are reset, and repaint.
      if (!rawEntered_) enterRaw();
      ::vid_attr(A_NORMAL, 0, nullptr);
      rawReleased_ = 0;
      rawEntered_ = 0;
    }
    // After endwin the next update puts the program mode and the alternate
    // screen back by itself.
    redrawAll_ = true;
    draw(fromSignal);
  }

  void enterRaw() {
    writeString(fd_, enterSequence_);
    if (!cursorVisible_) writeString(fd_, hideSequence_);
    ::tcsetattr(fd_, TCSANOW, &programMode_);
    rawEntered_ = 1;
  }

  // Leaves a busy stretch; a retake that a signal could not do while it ran
  // is done now.
  void finishBusy() {
    while (retakePending_ && state_ == kTaken) {
      retakePending_ = 0;
      retakeNow();
    }
    retakePending_ = 0;
    busy_ = 0;
  }

  static void hookRelease() {
    if (active) active->releaseFromSignal();
  }
  static void hookRetake() {
    if (active) active->retakeFromSignal();
  }
  static void releaseAtExit() {
    if (active) active->release();
  }

  static TerminalVideo* volatile active;

  int fd_ = -1;
  bool triedOpen_ = false;
  bool unusable_ = false;
  FILE* file_ = nullptr;
  SCREEN* screen_ = nullptr;
  locale_t locale_ = locale_t(0);
  termios userMode_{};
  termios programMode_{};

  Cell* cells_ = nullptr;
  Cell* shown_ = nullptr;
  uint16_t rows_ = 0;
  uint16_t columns_ = 0;
  bool monochrome_ = false;
  bool followTerminal_ = false;
  int colours_ = 0;
  bool redrawAll_ = false;

  bool cursorWanted_ = true;
  bool cursorVisible_ = true;  // what the terminal shows
  RefreshPacer pacer_;

  bool styleReady_[256] = {};
  bool styleHidden_[256] = {};
  attr_t styleAttributes_[256] = {};
  short stylePair_[256] = {};
  short pairs_[17][17] = {};  // [foreground + 1][background + 1]
  int nextPair_ = 1;

  char leaveSequence_[kSequenceRoom] = {};
  char enterSequence_[kSequenceRoom] = {};
  char hideSequence_[kSequenceRoom] = {};

  // Shared with the signal handlers.
  volatile std::sig_atomic_t state_ = kNever;
  volatile std::sig_atomic_t busy_ = 0;
  volatile std::sig_atomic_t rawReleased_ = 0;
  volatile std::sig_atomic_t rawEntered_ = 0;
  volatile std::sig_atomic_t retakePending_ = 0;
  volatile std::sig_atomic_t fullRedrawPending_ = 0;
};

TerminalVideo* volatile TerminalVideo::active = nullptr;

Video& terminalVideo() {
  static TerminalVideo instance;
  return instance;
}

}  // namespace

Video& video() { return current ? *current : terminalVideo(); }

void setVideo(Video* replacement) { current = replacement; }

}  // namespace kv::platform
