// Character sets in bracket syntax ([a-z], [^yz], [\l^aeiou]) and the
// backslash classes (\s \S \d \D \l \L \u \U \w \W). Shared by the
// regular-expression compiler and the /p[set] and /w[set] options.
#pragma once

#include <cstdint>

#include "pattern/text_cursor.h"

namespace kv {

constexpr char kMsgSetMissingBracket[] = "Regular expression set missing ]\n";

// The cursor stands on "["; builds the 32-byte `set` (replacing its content)
// and leaves the cursor after the "]". A missing "]" is fatal.
void compileSet(uint8_t* set, TextCursor& cursor);

// The cursor stands on a backslash. When it starts a class, adds the class's
// bytes to `set`, moves past the two bytes and returns true; else false.
bool addClass(uint8_t* set, TextCursor& cursor);

}  // namespace kv
