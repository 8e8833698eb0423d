/*
 * Keeps two copies of the screen: cells_, which the program writes directly through cells(), and
 * shown_, which is filled from it only by refresh and retake. A successful takeOver must come
 * first, since it sets the size and allocates the cells. Size and cells outlive a release, so a
 * test can still read them and retake can show them again.
 */
#include "support/headless_video.h"

#include <algorithm>
#include <stdexcept>

namespace kvtest {

using kv::platform::Cell;
using kv::platform::cellAttribute;
using kv::platform::cellCharacter;

HeadlessVideo::HeadlessVideo(uint16_t terminalRows, uint16_t terminalColumns, bool present)
    : present_(present), terminal_{terminalRows, terminalColumns} {}

kv::platform::ScreenSize HeadlessVideo::terminalSize() {
  return present_ ? terminal_ : kv::platform::ScreenSize{};
}

bool HeadlessVideo::takeOver(uint16_t rows, uint16_t columns, bool monochrome) {
  if (!present_ || rows == 0 || columns == 0) return false;
  ++takeOverCount_;
  taken_ = true;
  monochrome_ = monochrome;
  rows_ = rows;
  columns_ = columns;
  // Reallocation may move the cells, so a pointer from an earlier cells() call must be fetched
  // again.
  cells_.assign(size_t(rows) * columns, kv::platform::makeCell(' ', 0x07));
  shown_.clear();
  cursorColumn_ = cursorRow_ = 0;
  cursorVisible_ = true;
  return true;
}

void HeadlessVideo::setCursor(uint16_t column, uint16_t row) {
  cursorColumn_ = column;
  cursorRow_ = row;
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

void HeadlessVideo::releaseKeepingScreen() {
  if (!taken_) return;
  // The smaller height wins: 50 rows on a 25-row terminal keep the top 25.
  int shownRows = std::min(rows_, terminal_.rows);
  // This also counts in releaseCount_.
  release();
  ++keepScreenCount_;
  keptRows_.clear();
  for (int row = 0; row < shownRows; ++row) {
    std::string text = trimmedRowText(row);
    if (text.size() > terminal_.columns) text.resize(terminal_.columns);
    keptRows_.push_back(text);
  }
}

void HeadlessVideo::retake() {
  if (taken_ || cells_.empty()) return;
  taken_ = true;
  ++retakeCount_;
  shown_ = cells_;
}

void HeadlessVideo::resizeTerminal(uint16_t rows, uint16_t columns) { terminal_ = {rows, columns}; }

Cell HeadlessVideo::cellAt(const std::vector<Cell>& cells, int column, int row) const {
  // The emptiness test catches shown_ before the first refresh, when the size is already set.
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_ || cells.empty())
    throw std::out_of_range("cell outside video memory");
  return cells[size_t(row) * columns_ + size_t(column)];
}

std::string HeadlessVideo::rowText(int row) const {
  std::string text;
  for (int column = 0; column < columns_; ++column)
    text += char(cellCharacter(cellAt(cells_, column, row)));
  return text;
}

std::string HeadlessVideo::trimmedRowText(int row) const {
  std::string text = rowText(row);
  // On a blank row the search gives npos, and npos + 1 wraps to 0, erasing everything. The
  // explicit length 2 keeps the zero byte in the set.
  text.erase(text.find_last_not_of(std::string(" \0", 2)) + 1);
  return text;
}

uint8_t HeadlessVideo::characterAt(int column, int row) const {
  return cellCharacter(cellAt(cells_, column, row));
}

uint8_t HeadlessVideo::attributeAt(int column, int row) const {
  return cellAttribute(cellAt(cells_, column, row));
}

std::string HeadlessVideo::shownRowText(int row) const {
  // No refresh yet gives an empty string here, while shownAttributeAt throws.
  if (shown_.empty()) return {};
  std::string text;
  for (int column = 0; column < columns_; ++column)
    text += char(cellCharacter(cellAt(shown_, column, row)));
  return text;
}

uint8_t HeadlessVideo::shownAttributeAt(int column, int row) const {
  return cellAttribute(cellAt(shown_, column, row));
}

}  // namespace kvtest
