#include "screen/hex_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cp437.h"
#include "support/headless_video.h"

namespace kv {
namespace {

using platform::Cell;
using platform::cellAttribute;
using platform::cellCharacter;
using platform::makeCell;

constexpr Cell kBlank = makeCell(' ', 0x1F);

// A row of `columns` blank cells with a guard cell on each side.
struct Row {
  explicit Row(int columns) : cells(size_t(columns) + 2, makeCell('#', 0x99)) {
    for (int i = 1; i <= columns; ++i) cells[size_t(i)] = kBlank;
  }
  Cell* data() { return cells.data() + 1; }
  std::string text() const {
    return kvtest::glyphText(cells.data() + 1, cells.data() + cells.size() - 1);
  }
  bool guardsIntact() const {
    return cells.front() == makeCell('#', 0x99) && cells.back() == makeCell('#', 0x99);
  }
  std::vector<Cell> cells;
};

// With empty `bytes` only the frame is drawn.
std::string rowOf(uint64_t offset, const std::string& bytes, int columns = 80) {
  Row row(columns);
  drawHexFrame(row.data(), uint16_t(columns), offset);
  for (size_t i = 0; i < bytes.size(); ++i)
    drawHexByte(row.data(), uint16_t(columns), int(i), uint8_t(bytes[i]), 0x1F);
  EXPECT_TRUE(row.guardsIntact());
  return row.text();
}

TEST(HexPageTest, RowLayoutColumnByColumn) {
  std::string bytes = "ABCDEFGHIJKLMNOP";
  std::string expected = "  001A30:  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ";
  expected += '\xBA';
  expected += "  ABCDEFGHIJKLMNOP ";
  EXPECT_EQ(rowOf(0x1A30, bytes), expected);
  ASSERT_EQ(expected.size(), 80u);
  // Column by column: offset digits in 2-7, colon in 8, byte i in 11+3i and
  // 12+3i with 13+3i blank, the separator in 60, characters from 63.
  EXPECT_EQ(expected.substr(2, 6), "001A30");
  EXPECT_EQ(expected[8], ':');
  // The last byte, i = 15, has its digits in 56 and 57 and its character in 78, which leaves
  // column 79 blank.
  for (int i = 0; i < 16; ++i) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", uint8_t(bytes[size_t(i)]));
    EXPECT_EQ(expected.substr(size_t(11 + 3 * i), 2), hex);
    EXPECT_EQ(expected[size_t(13 + 3 * i)], ' ');
    EXPECT_EQ(expected[size_t(63 + i)], bytes[size_t(i)]);
  }
  EXPECT_EQ(expected[60], '\xBA');
}

TEST(HexPageTest, OffsetDigits) {
  struct Case {
    uint64_t offset;
    std::string first11;  // columns 0 to 10
  };
  const Case cases[] = {
      {0x0, "  000000:  "},
      {0x130, "  000130:  "},
      {0xFFFFF0, "  FFFFF0:  "},
      {0x1000000, " 1000000:  "},    // beyond 16 MB: 7 digits reach column 1
      {0xFFFFFFF0, "FFFFFFF0:  "},   // 8 digits reach column 0
      {0x100000000, "100000000: "},  // beyond 4 GiB: the colon moves right
      {0x1234567890, "1234567890:"},
      {0x12345678900, "12345678900"},   // 11 digits fill columns 0-10
      {0x123456789000, "23456789000"},  // the lowest 11 digits
  };
  for (const Case& c : cases) {
    std::string row = rowOf(c.offset, "");
    EXPECT_EQ(row.substr(0, 11), c.first11) << std::hex << c.offset;
    EXPECT_EQ(row[60], '\xBA');
  }
}

TEST(HexPageTest, EveryByteValueIsShownAsItself) {
  for (int b = 0; b < 256; ++b) {
    Row row(80);
    drawHexByte(row.data(), 80, 5, uint8_t(b), 0x74);
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", b);
    EXPECT_EQ(row.text().substr(26, 2), hex);
    // The byte's own glyph, whatever its value (byte 0's is a blank).
    EXPECT_EQ(cellCharacter(row.data()[68]), platform::cp437ToUnicode(uint8_t(b)));
    if (b != 0) {
      EXPECT_EQ(uint8_t(row.text()[68]), b);
    }
    EXPECT_EQ(cellAttribute(row.data()[26]), 0x74);
    EXPECT_EQ(cellAttribute(row.data()[27]), 0x74);
    EXPECT_EQ(cellAttribute(row.data()[28]), 0x1F) << "the blank between bytes stays";
    EXPECT_EQ(cellAttribute(row.data()[68]), 0x74);
  }
}

TEST(HexPageTest, NarrowScreensCutTheRow) {
  // The widths end the row in the offset, the hex digits, just after the separator and among the
  // characters; 79 still holds all 16.
  for (int columns : {1, 8, 40, 61, 70, 79}) {
    std::string row = rowOf(0xFFFFFFFFFFull, "0123456789abcdef", columns);
    EXPECT_EQ(row.size(), size_t(columns));
  }
  // At 40 columns byte 9 just fits, in columns 38 and 39.
  EXPECT_EQ(rowOf(0x10, "0123456789abcdef", 40), "  000010:  30 31 32 33 34 35 36 37 38 39");
}

}  // namespace
}  // namespace kv
