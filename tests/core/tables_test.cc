/*
 * Checks the case-folding table for all 256 byte values and the tab-width table for five tab sizes
 * over columns 1 to 100.
 */
#include "core/tables.h"

#include <gtest/gtest.h>

#include "core/globals.h"

namespace kv {
namespace {

TEST(FoldTable, FoldsOnlyAsciiCapitalsWhenNotCaseSensitive) {
  uint8_t t[256];
  buildFoldTable(t, false);
  for (int c = 0; c < 256; ++c) {
    int want = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    EXPECT_EQ(t[c], want) << c;
  }
  buildFoldTable(t, true);
  for (int c = 0; c < 256; ++c) EXPECT_EQ(t[c], c) << c;
}

// A tab at 1-based column c reaches the next stop at 1 + k * tabSize.
TEST(TabWidths, TabStopsFallOnMultiplesOfTheTabSizePlusOne) {
  for (int size : {1, 2, 3, 8, 24}) {
    uint8_t t[kTabTableSize];
    buildTabWidths(t, size);
    for (int col = 1; col <= 100; ++col) {
      // The index is col % size: for size 8, column 8 reads t[0], which must be 1 to reach column
      // 9.
      int next = col + t[col % size];
      EXPECT_EQ((next - 1) % size, 0) << "size " << size << " col " << col;
      EXPECT_GT(next, col);
      EXPECT_LE(next - col, size);
    }
  }
}

}  // namespace
}  // namespace kv
