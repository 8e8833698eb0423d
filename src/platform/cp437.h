// Code page 437, the character set of the text screen, as Unicode. Every byte
// has a glyph, the control bytes 1 to 31 and 127 included (the hex page shows
// them), so a screen cell always draws as one character. Byte 0 shows as a
// blank.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/video.h"

namespace kv::platform {

// The Unicode character that shows the code page 437 byte.
char32_t cp437ToUnicode(uint8_t byte);

// The UTF-8 bytes of the byte's glyph, written to `out` (room for 4); returns
// how many were written (1 to 3).
size_t cp437ToUtf8(uint8_t byte, char* out);

// A screen cell showing the byte's glyph.
inline Cell glyphCell(uint8_t byte, uint8_t attribute) {
  return makeCell(cp437ToUnicode(byte), attribute);
}

}  // namespace kv::platform
