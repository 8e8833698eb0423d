/*
 * Turns backslash escapes into bytes by moving a cursor over the text; the whole-text copy hands
 * each backslash to the single-escape reader and takes other bytes as they are.
 */
#include "pattern/escapes.h"

#include "core/fatal.h"

namespace kv {

namespace {

bool isLetterOrDigit(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The value of a hexadecimal digit, or -1.
int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

uint8_t resolveEscape(TextCursor& cursor) {
  ++cursor.pos;  // the backslash
  if (cursor.atEnd()) fatal(kMsgBadEscape);
  uint8_t c = *cursor.pos++;
  // Space and punctuation stand for themselves; letters, digits and bytes
  // outside 32..126 are escape codes.
  if (!isLetterOrDigit(c) && c >= 32 && c <= 126) return c;
  // Codes are case-sensitive: \n gives 10, but \N is fatal.
  switch (c) {
    // No further digits are read, so \012 gives a zero byte, then the characters 1 and 2.
    case '0':
      return 0;
    case 'B':
      return '\\';
    case 'a':
      return 7;
    case 'b':
      return 8;
    case 'f':
      return 12;
    case 'n':
      return 10;
    case 'r':
      return 13;
    case 't':
      return 9;
    case 'v':
      return 11;
    case 'x': {
      // Both digits must be there before either is read.
      if (cursor.left() < 2) fatal(kMsgBadEscape);
      int high = hexValue(cursor.pos[0]);
      int low = hexValue(cursor.pos[1]);
      if (high < 0 || low < 0) fatal(kMsgBadEscape);
      cursor.pos += 2;
      // For \x4A, 4 * 16 + 10 gives 74.
      return uint8_t(high * 16 + low);
    }
    default:
      fatal(kMsgBadEscape);
  }
}

// The seven source bytes a\x41\n become 97, 65 and 10, and 3 is returned.
size_t processEscapes(uint8_t* dest, const uint8_t* source, size_t length) {
  TextCursor cursor{source, source + length};
  size_t written = 0;
  while (!cursor.atEnd()) {
    if (*cursor.pos == '\\') {
      dest[written++] = resolveEscape(cursor);
    } else {
      dest[written++] = *cursor.pos++;
    }
  }
  dest[written] = 0;
  return written;
}

}  // namespace kv
