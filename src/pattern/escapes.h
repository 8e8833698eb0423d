// Backslash escapes: one escape to one byte, and a whole literal text to its
// processed bytes. Every compiler resolves the backslashes it does not handle
// itself through resolveEscape, so an escape means the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pattern/text_cursor.h"

namespace kv {

constexpr char kMsgBadEscape[] = "Invalid escape character\n";

// The cursor stands on a backslash; returns the byte and moves past the
// escape (two bytes, four for \xHH). An invalid escape is fatal.
uint8_t resolveEscape(TextCursor& cursor);

// Copies `source` to `dest` resolving every escape, appends a zero byte (not
// counted) and returns the number of bytes written. `dest` needs room for
// `length` + 1 bytes.
size_t processEscapes(uint8_t* dest, const uint8_t* source, size_t length);

}  // namespace kv
