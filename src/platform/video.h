// The screen: video memory the program reads and writes directly, and the
// terminal it is shown on.
//
// Video memory is a rows x columns array of cells, row by row, like
// text-mode memory, except that a cell holds a Unicode character instead of a
// code page 437 byte (glyphCell in cp437.h turns a byte into its glyph): the
// character, up to two combining marks drawn over it, the attribute (bits 0-3
// foreground, 4-6 background, 7 blink) and a few flags. A wide character
// takes two cells: the first is marked kCellWide, the second, which holds the
// same character, kCellWideRight; a half without its other half shows as a
// blank. The program writes cells and calls refresh(); the platform shows the
// cells that changed. refresh(true) shows them now (the program is about to
// wait for a key); refresh(false) shows them at most about 20 times a second,
// so a busy loop may call it as often as it likes.
//
// Video memory has the size asked for in takeOver(). A video that follows
// the terminal (`followTerminal`) is made the terminal's new size when the
// program calls resizeToTerminal() after a resize (the keyboard tells of one
// with kResizeKey); until then, and always for a fixed size, a terminal of
// another size shows the top left of video memory, clipped, or padded with
// blanks. A resize of the terminal is redrawn at the next refresh.
//
// The real implementation draws on the controlling terminal (/dev/tty, never
// standard input or output) in its alternate screen; tests install a headless
// one that keeps the cells in memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::platform {

using Cell = uint64_t;

// The fields of a cell.
constexpr Cell kCellCharacterMask = 0x1FFFFF;       // bits 0-20: the character
constexpr Cell kCellWide = Cell(1) << 21;           // the character takes this cell and the next
constexpr Cell kCellWideRight = Cell(1) << 22;      // the right half of the character to its left
constexpr Cell kCellWordCharacter = Cell(1) << 23;  // the program's own note; not drawn
constexpr int kCellAttributeShift = 24;             // bits 24-31: the attribute
constexpr int kCellMarkShift = 32;                  // bits 32-47 and 48-63: combining marks
constexpr int kCellMarks = 2;
constexpr Cell kCellMarkMask = 0xFFFF;

constexpr Cell makeCell(char32_t character, uint8_t attribute) {
  return (Cell(character) & kCellCharacterMask) | (Cell(attribute) << kCellAttributeShift);
}
constexpr char32_t cellCharacter(Cell cell) { return char32_t(cell & kCellCharacterMask); }
constexpr uint8_t cellAttribute(Cell cell) { return uint8_t(cell >> kCellAttributeShift); }
// The same cell in another attribute.
constexpr Cell withAttribute(Cell cell, uint8_t attribute) {
  return (cell & ~(Cell(0xFF) << kCellAttributeShift)) | (Cell(attribute) << kCellAttributeShift);
}
// Combining mark i (0 or 1) of the cell; 0 when there is none.
constexpr char32_t cellMark(Cell cell, int i) {
  return char32_t((cell >> (kCellMarkShift + 16 * i)) & kCellMarkMask);
}
// The cell with a combining mark added. Only marks of the Basic Multilingual
// Plane are kept, and at most kCellMarks of them; others are left off.
constexpr Cell addMark(Cell cell, char32_t mark) {
  if (mark == 0 || mark > kCellMarkMask) return cell;
  for (int i = 0; i < kCellMarks; ++i) {
    if (cellMark(cell, i) == 0) return cell | (Cell(mark) << (kCellMarkShift + 16 * i));
  }
  return cell;
}

// Stores one cell value into `count` consecutive cells.
inline void fillCells(Cell* at, Cell value, size_t count) {
  for (size_t i = 0; i < count; ++i) at[i] = value;
}

struct ScreenSize {
  uint16_t rows = 0;
  uint16_t columns = 0;
  bool operator==(const ScreenSize&) const = default;
};

// The size used when the terminal does not tell its own.
constexpr ScreenSize kDefaultTerminalSize{25, 80};

class Video {
 public:
  virtual ~Video() = default;

  // True when there is a terminal to draw on.
  virtual bool present() = 0;
  // The terminal's size now (for keeping the user's mode); {0, 0} when there
  // is no terminal.
  virtual ScreenSize terminalSize() = 0;

  // Takes the screen over: enters the terminal's alternate screen and gives
  // the program video memory of rows x columns blank cells (attribute 0x07).
  // With `monochrome` attributes are shown as on a monochrome adapter
  // (intensity, underline, reverse) instead of in colour; with
  // `followTerminal` video memory may later follow the terminal's size (see
  // resizeToTerminal). False, with nothing drawn, when there is no terminal,
  // it cannot be drawn on, the size is 0 or the memory cannot be had.
  virtual bool takeOver(uint16_t rows, uint16_t columns, bool monochrome,
                        bool followTerminal = false) = 0;
  // True while the screen is held (between takeOver and release).
  virtual bool taken() = 0;

  // Video memory: rows() x columns() cells, row by row; nullptr before the
  // first takeOver. It stays readable after a release (the last screen).
  virtual Cell* cells() = 0;
  virtual uint16_t rows() = 0;
  virtual uint16_t columns() = 0;

  // True while the screen is held, follows the terminal and the terminal's
  // size is no longer that of video memory.
  virtual bool resizePending() = 0;
  // Makes video memory the terminal's size: the cells that fit keep their
  // place, the others are blank (attribute 0x07); everything is drawn again
  // at the next refresh. cells() changes. False, with nothing changed, when
  // no resize is pending or the memory cannot be had.
  virtual bool resizeToTerminal() = 0;

  // The cursor stands at the top left cell of video memory and is shown
  // there from takeOver on, until hideCursor().
  virtual void hideCursor() = 0;

  // Shows the cells that changed (see above).
  virtual void refresh(bool force) = 0;

  // Gives the terminal back: leaves the alternate screen, so the user's screen
  // and cursor are back, with the normal cursor shape and the terminal's
  // settings as they were. Safe to call twice, and after a signal released it.
  virtual void release() = 0;
  // Quit and keep the screen: gives the terminal back like release(), then
  // prints the last screen's rows (as far as the terminal showed them) onto
  // the user's screen as plain text, each row's line ended, so that the page
  // stays in view and the shell's next output starts on the line below it.
  virtual void releaseKeepingScreen() = 0;
  // Takes the terminal again after a release and draws everything.
  virtual void retake() = 0;
};

// The video in use: the terminal's, unless a test installed another.
Video& video();
void setVideo(Video* replacement);  // nullptr puts the terminal's back

// What a /v mode number asks for. 0 keeps the terminal's size; 0 and 1 (only
// its low byte counts) are 40x25, 2 and 3 80x25, 7 monochrome 80x25 and 0x40
// 80x50. Any other number is not a text mode this program can show
// differently and keeps the terminal's size too.
struct VideoMode {
  ScreenSize size;
  bool monochrome = false;
  bool followTerminal = false;  // the size is the terminal's, and follows it
  bool operator==(const VideoMode&) const = default;
};
VideoMode videoModeSize(uint16_t videoMode, ScreenSize terminal);

// How an attribute is shown on a terminal with `colours` colours (0 when it
// has none). Colours are the terminal's numbers (0 black, 1 red, 2 green,
// 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white, 8-15 their bright forms);
// -1 is the terminal's default. A bright foreground is the bright colour
// where the terminal has 16 colours, else bold. Without colours, or when
// `monochrome`, attributes are shown as a monochrome adapter shows them: a
// light grey background is reverse video, foreground blue on black is
// underlined, bit 3 is bold, and black on black hides the character.
struct CellStyle {
  int16_t foreground = -1;
  int16_t background = -1;
  bool bold = false;
  bool blink = false;
  bool reverse = false;
  bool underline = false;
  bool hidden = false;
  bool operator==(const CellStyle&) const = default;
};
CellStyle cellStyle(uint8_t attribute, int colours, bool monochrome);

// The pace of refresh(false): a refresh is due when at least kRefreshGapMs
// have passed since the last one shown. Times are milliseconds of a monotonic
// clock, given by the caller.
constexpr int64_t kRefreshGapMs = 50;

class RefreshPacer {
 public:
  // True when a refresh at `nowMs` is due (always when forced, and the first
  // time); a due refresh counts as shown from then on.
  bool due(int64_t nowMs, bool force) {
    if (!force && shown_ && nowMs - lastMs_ < kRefreshGapMs) return false;
    shown_ = true;
    lastMs_ = nowMs;
    return true;
  }

 private:
  bool shown_ = false;
  int64_t lastMs_ = 0;
};

}  // namespace kv::platform
