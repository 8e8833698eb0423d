// The case-fold table the matchers compare through and the tab-width table
// the screen and the column computation share, built once from the settings.
#pragma once

#include <cstdint>

namespace kv {

// foldTable[c] = c, except A-Z map to a-z when the search is not case-sensitive.
void buildFoldTable(uint8_t* table, bool caseSensitive);

// tabWidths[0] = 1 and tabWidths[j] = tabSize + 1 - j for 1 <= j < tabSize, so a
// tab at 1-based column c is tabWidths[c % tabSize] wide and tab stops fall on
// columns 1 + k * tabSize. tabSize must be 1 to 24.
void buildTabWidths(uint8_t* table, int tabSize);

}  // namespace kv
