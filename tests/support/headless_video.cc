/*
 * Models a screen as two plain vectors of cells: the memory that the program writes into, and a
 * copy of it that refresh and retake make for the tests to compare. takeOver sizes and blanks the
 * memory; the release calls change only state and counts, so the cells stay readable and retake
 * can show them again. All reading by row or column goes through one bounds-checked accessor, then
 * becomes code page 437 bytes or UTF-8.
 */
#include "support/headless_video.h"

#include <algorithm>
#include <stdexcept>

#include "platform/cp437.h"
#include "platform/text_encoding.h"

namespace kvtest {

using kv::platform::Cell;
using kv::platform::cellAttribute;
using kv::platform::cellCharacter;

namespace {

// Unit tests see one glyph per byte, whatever locale they run in; a test of
// UTF-8 text turns it on for itself.
const bool bytesByDefault = (kv::platform::setUtf8Text(false), true);

}  // namespace

char glyphByte(char32_t character) {
  static const std::vector<char32_t> glyphs = [] {
    std::vector<char32_t> g(256);
    for (int b = 0; b < 256; ++b) g[size_t(b)] = kv::platform::cp437ToUnicode(uint8_t(b));
    return g;
  }();
  // Zero is answered before the search, so an unwritten cell stays a zero byte instead of turning
  // into '?'; the loop can then start at 1.
  if (character == 0) return '\0';
  if (character == ' ') return ' ';
  for (int b = 1; b < 256; ++b)
    if (glyphs[size_t(b)] == character) return char(b);
  return '?';
}

std::string glyphText(const Cell* from, const Cell* to) {
  std::string s;
  for (const Cell* c = from; c < to; ++c) s += glyphByte(cellCharacter(*c));
  return s;
}

namespace {

// Lead byte first, then six bits per following byte: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that
// is C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

HeadlessVideo::HeadlessVideo(uint16_t terminalRows, uint16_t terminalColumns, bool present)
    : present_(present), terminal_{terminalRows, terminalColumns} {}

kv::platform::ScreenSize HeadlessVideo::terminalSize() {
  return present_ ? terminal_ : kv::platform::ScreenSize{};
}

bool HeadlessVideo::takeOver(uint16_t rows, uint16_t columns, bool monochrome,
                             bool followTerminal) {
  // A refused call returns before anything changes, so the earlier screen and the counts survive
  // it.
  if (!present_ || rows == 0 || columns == 0) return false;
  ++takeOverCount_;
  taken_ = true;
  monochrome_ = monochrome;
  follow_ = followTerminal;
  rows_ = rows;
  columns_ = columns;
  cells_.assign(size_t(rows) * columns, kv::platform::makeCell(' ', 0x07));
  // An old copy may have other dimensions; while it is empty, shownRowText gives an empty string.
  shown_.clear();
  cursorVisible_ = true;
  return true;
}

void HeadlessVideo::refresh(bool force) {
  if (!taken_) return;
  ++refreshCount_;
  if (force) ++forcedRefreshCount_;
  shown_ = cells_;
}

void HeadlessVideo::release() {
  if (!taken_) return;
  taken_ = false;
  ++releaseCount_;
}

// Keeps no more rows than both the memory and the terminal have: 50 rows on a 25-row terminal
// leave 25. A call that takes effect raises the release count as well as its own.
void HeadlessVideo::releaseKeepingScreen() {
  if (!taken_) return;
  int shownRows = std::min(rows_, terminal_.rows);
  release();
  ++keepScreenCount_;
  keptRows_.clear();
  for (int row = 0; row < shownRows; ++row) {
    std::string text = trimmedRowText(row);
    // The cut comes after the trimming, so a shortened row can still end in blanks.
    if (text.size() > terminal_.columns) text.resize(terminal_.columns);
    keptRows_.push_back(text);
  }
}

// Needs an earlier successful takeOver, and shows the memory at once without counting a refresh.
void HeadlessVideo::retake() {
  if (taken_ || cells_.empty()) return;
  taken_ = true;
  ++retakeCount_;
  shown_ = cells_;
}

void HeadlessVideo::resizeTerminal(uint16_t rows, uint16_t columns) { terminal_ = {rows, columns}; }

bool HeadlessVideo::resizePending() {
  return taken_ && follow_ && (terminal_.rows != rows_ || terminal_.columns != columns_);
}

bool HeadlessVideo::resizeToTerminal() {
  if (!resizePending()) return false;
  std::vector<Cell> cells(size_t(terminal_.rows) * terminal_.columns,
                          kv::platform::makeCell(' ', 0x07));
  // Copies the overlap of both sizes. The row stride differs on each side: going from 80 to 100
  // columns, column 5 of row 1 moves from index 85 to 105. So rows_ and columns_ must keep the old
  // size until the loop ends.
  for (int row = 0; row < std::min(rows_, terminal_.rows); ++row) {
    for (int column = 0; column < std::min(columns_, terminal_.columns); ++column)
      cells[size_t(row) * terminal_.columns + size_t(column)] =
          cells_[size_t(row) * columns_ + size_t(column)];
  }
  // Pointers obtained from cells() before this are no longer valid.
  cells_ = std::move(cells);
  rows_ = terminal_.rows;
  columns_ = terminal_.columns;
  shown_.clear();
  ++resizeCount_;
  return true;
}

// The empty test covers shown_ before a refresh; once filled, it has the same size as cells_, so
// one range check serves both.
Cell HeadlessVideo::cellAt(const std::vector<Cell>& cells, int column, int row) const {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_ || cells.empty())
    throw std::out_of_range("cell outside video memory");
  return cells[size_t(row) * columns_ + size_t(column)];
}

std::string HeadlessVideo::rowText(int row) const {
  std::string text;
  for (int column = 0; column < columns_; ++column)
    text += glyphByte(cellCharacter(cellAt(cells_, column, row)));
  return text;
}

std::string HeadlessVideo::rowUtf8(int row) const {
  std::string text;
  size_t kept = 0;
  for (int column = 0; column < columns_; ++column) {
    Cell c = cellAt(cells_, column, row);
    if (c & kv::platform::kCellWideRight) continue;
    appendUtf8(text, cellCharacter(c) == 0 ? U' ' : cellCharacter(c));
    for (int i = 0; i < kv::platform::kCellMarks; ++i)
      if (kv::platform::cellMark(c, i)) appendUtf8(text, kv::platform::cellMark(c, i));
    bool blank = cellCharacter(c) == ' ' || cellCharacter(c) == 0;
    // Remembers the length up to the last cell with content; a blank that carries a mark counts as
    // content.
    if (!blank || kv::platform::cellMark(c, 0) != 0) kept = text.size();
  }
  text.resize(kept);
  return text;
}

char32_t HeadlessVideo::unicodeAt(int column, int row) const {
  return cellCharacter(cellAt(cells_, column, row));
}

Cell HeadlessVideo::cell(int column, int row) const { return cellAt(cells_, column, row); }

std::string HeadlessVideo::trimmedRowText(int row) const {
  std::string text = rowText(row);
  // The explicit length 2 keeps the zero byte in the set. For an all-blank row the search gives
  // npos, and npos + 1 wraps to 0, which erases everything.
  text.erase(text.find_last_not_of(std::string(" \0", 2)) + 1);
  return text;
}

uint8_t HeadlessVideo::characterAt(int column, int row) const {
  return uint8_t(glyphByte(cellCharacter(cellAt(cells_, column, row))));
}

uint8_t HeadlessVideo::attributeAt(int column, int row) const {
  return cellAttribute(cellAt(cells_, column, row));
}

std::string HeadlessVideo::shownRowText(int row) const {
  if (shown_.empty()) return {};
  std::string text;
  for (int column = 0; column < columns_; ++column)
    text += glyphByte(cellCharacter(cellAt(shown_, column, row)));
  return text;
}

// Unlike shownRowText, this throws when nothing has been shown yet.
uint8_t HeadlessVideo::shownAttributeAt(int column, int row) const {
  return cellAttribute(cellAt(shown_, column, row));
}

}  // namespace kvtest
