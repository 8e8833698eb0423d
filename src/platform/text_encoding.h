// How the bytes of a text become characters on the text page. In a locale
// whose character set is UTF-8 each valid UTF-8 sequence is one character
// (classified by the C library: its width on the terminal, whether it is a
// combining mark, a letter or digit); every other byte keeps its code page
// 437 glyph. Elsewhere, or when the environment variable KV_CP437 is set to
// anything but "" or "0", every byte is one glyph, as on the text screen the
// program was made for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::platform {

// The longest UTF-8 sequence.
constexpr int kMaxSequenceBytes = 4;
// The last Unicode character; UTF-8 encodes none beyond it.
constexpr char32_t kLastCharacter = 0x10FFFF;
// Shown for a character the terminal cannot show.
constexpr char32_t kReplacementCharacter = 0xFFFD;
// The environment variable that asks for one glyph per byte.
constexpr char kByteGlyphsVariable[] = "KV_CP437";

// True when text is shown as UTF-8: decided from the locale (LC_ALL, LC_CTYPE,
// LANG) and KV_CP437 at the first call.
bool utf8Text();
// Sets the choice (for tests); with `on` the classification below uses a
// UTF-8 locale whatever the process's locale is.
void setUtf8Text(bool on);

// The character that a valid multi-byte UTF-8 sequence at `bytes` encodes,
// with at most `available` bytes to look at: returns its length (2 to 4) and
// sets `character`; 0 when the bytes do not begin one (an ASCII byte, a byte
// that cannot begin a sequence, an invalid or cut-off sequence).
int decodeUtf8(const uint8_t* bytes, size_t available, char32_t* character);

// A UTF-8 character as the text page needs it: what decodeUtf8 gives, with
// the character's width (characterWidth) and whether it is a letter or
// digit (isWordCharacter), in one call.
struct Utf8Character {
  int length = 0;  // 0: not a multi-byte sequence
  char32_t character = 0;
  int width = 0;
  bool word = false;
};
Utf8Character describeUtf8(const uint8_t* bytes, size_t available);

// Cells the character takes on the terminal: 1 or 2; 0 for a combining mark
// or another character without width; -1 when it cannot be shown.
int characterWidth(char32_t character);

// True for a letter or digit of any script.
bool isWordCharacter(char32_t character);

}  // namespace kv::platform
