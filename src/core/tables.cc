/*
 * Fills the two lookup tables from the arguments alone.
 */
#include "core/tables.h"

#include "core/globals.h"

namespace kv {

void buildFoldTable(uint8_t* table, bool caseSensitive) {
  for (int c = 0; c < 256; ++c) table[c] = uint8_t(c);
  if (!caseSensitive)
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = uint8_t(c + 32);
}

void buildTabWidths(uint8_t* table, int tabSize) {
  for (int j = 0; j < kTabTableSize; ++j) table[j] = 0;
  table[0] = 1;
  // With tabSize 8, table[1] is 8 and table[7] is 2; column 8 uses table[0], 1.
  for (int j = 1; j < tabSize && j < kTabTableSize; ++j) table[j] = uint8_t(tabSize + 1 - j);
}

}  // namespace kv
