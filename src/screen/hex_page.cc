#include "screen/hex_page.h"

#include "platform/cp437.h"
#include "screen/text_page.h"
#include "screen/text_window.h"

namespace kv {

using platform::Cell;
using platform::makeCell;

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Puts the byte's code page 437 glyph (the hex page shows every byte so).
void put(Cell* row, uint16_t columns, int column, uint8_t ch, uint8_t attribute) {
  if (column >= 0 && column < columns) row[column] = platform::glyphCell(ch, attribute);
}

}  // namespace

void drawHexFrame(Cell* row, uint16_t columns, uint64_t offset) {
  int digits = 1;
  for (uint64_t rest = offset >> 4; rest != 0; rest >>= 4) ++digits;
  if (digits < 6) digits = 6;
  if (digits > kHexMaxOffsetDigits) digits = kHexMaxOffsetDigits;
  // Up to 8 digits end in column 7; longer offsets start in column 0.
  int last = digits <= 8 ? kHexOffsetEnd : digits - 1;
  for (int i = 0; i < digits; ++i) {
    put(row, columns, last - i, uint8_t(kUpperHex[(offset >> (4 * i)) & 15]), kAttrHexRow);
  }
  if (last + 1 <= 10) put(row, columns, last + 1, ':', kAttrHexRow);
  put(row, columns, kHexSeparatorColumn, kHexSeparator, kAttrHexRow);
}

void drawHexByte(Cell* row, uint16_t columns, int index, uint8_t byte, uint8_t attribute) {
  int column = kHexFirstByteColumn + 3 * index;
  put(row, columns, column, uint8_t(kLowerHex[byte >> 4]), attribute);
  put(row, columns, column + 1, uint8_t(kLowerHex[byte & 15]), attribute);
  put(row, columns, kHexFirstCharColumn + index, byte, attribute);
}

TextPos renderHexRow(Screen& screen, TextPos position, int direction) {
  RingIndex row = allocateRow(screen, direction);
  // A full ring: forward the row is laid out when the page scrolls to it;
  // backward there is nothing above to show.
  if (row == kNoRow) return direction == kDirForward ? position : kNoTextPos;
  RowRecord& record = screen.record(row);
  record.start = position;
  Cell* cells = screen.rowCells(row);
  // A TextPos is the byte's stream offset, so the row's offset is its start.
  drawHexFrame(cells, screen.columns, position);
  uint8_t attribute = screen.spanRemaining > 0 ? spanColour(screen) : kAttrHexRow;
  for (int i = 0; i < kHexRowBytes; ++i) {
    noteMatchRow(screen, position, row, uint64_t(i));
    int byte = textByte(screen, position);
    if (byte < 0) {
      record.length = uint64_t(i);
      return kNoTextPos;
    }
    if (byte == '\n') ++record.endsLine;
    drawHexByte(cells, screen.columns, i, uint8_t(byte), attribute);
    attribute = attributeAfter(screen, position, attribute, kAttrHexRow);
    ++position;
  }
  record.length = kHexRowBytes;
  return position;
}

}  // namespace kv
