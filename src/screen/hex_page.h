// Hex rows: 16 bytes of the text stream per screen row, with their stream
// offset, their values in hexadecimal and the bytes themselves as code page
// 437 characters. Hex rows live in the Screen's row ring beside text rows
// and are composed, scrolled and marked by the same machinery; this file
// lays out one row.
//
// Columns of a row (from 0), all in 0x1F except the byte cells, which take
// the drawing attribute (a found-text colour inside a span):
//   2-7    the stream offset, upper-case hex, at least 6 digits, ending in
//          column 7; 7 and 8 digits reach into columns 1 and 0
//   8      ':'
//   11+3i  byte i as two lower-case hex digits (13+3i stays blank)
//   60     the double vertical line
//   63+i   byte i as a character, whatever its value
// An offset of more than 8 digits (beyond 4 GiB) starts in column 0 and
// pushes the colon right, over the blanks of columns 9 and 10; at most 11
// digits are shown (the lowest ones). Nothing is ever written past the
// row's own cells: on a screen narrower than 80 columns the row is cut.
#pragma once

#include <cstdint>

#include "platform/video.h"
#include "screen/screen.h"

namespace kv {

// renderHexRow (declared with the Screen) lays out one row from the text
// window; the two functions below draw into a row's cells.

constexpr uint8_t kAttrHexRow = kAttrLineStart;
constexpr uint8_t kHexSeparator = 0xBA;  // code page 437 double vertical line
constexpr int kHexOffsetEnd = 7;         // column of the offset's last digit
constexpr int kHexColonColumn = 8;
constexpr int kHexFirstByteColumn = 11;
constexpr int kHexSeparatorColumn = 60;
constexpr int kHexFirstCharColumn = 63;
constexpr int kHexMaxOffsetDigits = 11;

// Writes the offset, the colon and the separator into a row of `columns`
// cells (the rest of the row is left as it is: blank in 0x1F after
// allocation).
void drawHexFrame(platform::Cell* row, uint16_t columns, uint64_t offset);

// Puts byte `index` (0 to 15) of the row into its hex and character columns.
void drawHexByte(platform::Cell* row, uint16_t columns, int index, uint8_t byte, uint8_t attribute);

}  // namespace kv
