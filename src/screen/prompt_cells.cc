/*
 * Turns prompts, paths and replacement bytes into screen cells. Builders return the position after
 * their last text cell, so calls can be chained along one line. Fixed prompts end in a cell with
 * character 0, which promptLength and appendCells rely on to stop.
 */
#include "screen/prompt_cells.h"

#include "driver/globals.h"

namespace kv {

using platform::makeCell;

uint8_t promptAttribute(uint8_t ch) {
  bool plain = (ch >= 'a' && ch <= 'z') || ch == ',' || ch == '/' || ch == '&' || ch == '=';
  return plain ? kAttrStatus : kAttrPromptKey;
}

Cell* promptCells(Cell* dest, std::string_view text) {
  for (char c : text) {
    uint8_t ch = uint8_t(c);
    *dest++ = makeCell(ch, promptAttribute(ch));
  }
  *dest = makeCell(0, kAttrStatus);
  return dest;
}

size_t promptLength(const Cell* prompt) {
  size_t n = 0;
  while (platform::cellCharacter(prompt[n]) != 0) ++n;
  return n;
}

Cell* textToCells(Cell* dest, Cell* limit, std::string_view text, uint8_t attribute) {
  for (char c : text) {
    if (dest >= limit) break;
    *dest++ = makeCell(uint8_t(c), attribute);
  }
  return dest;
}

Cell* appendCells(Cell* dest, Cell* limit, const Cell* prompt) {
  while (dest < limit && platform::cellCharacter(*prompt) != 0) *dest++ = *prompt++;
  return dest;
}

namespace {

// The letter that names a control byte after a backslash, or 0 when the
// byte is spelt in hexadecimal.
char escapeLetter(uint8_t byte) {
  switch (byte) {
    case 0:
      // This is the character '0', not the value 0, so a zero byte takes two cells instead of the
      // hexadecimal form.
      return '0';
    case 7:
      return 'a';
    case 8:
      return 'b';
    case 9:
      return 't';
    case 10:
      return 'n';
    case 11:
      return 'v';
    case 12:
      return 'f';
    case 13:
      return 'r';
    default:
      return 0;
  }
}

size_t escapedWidth(uint8_t byte) {
  // The printable set is asked first, here and in escapedCells; the two must agree, or the room
  // check there would be wrong.
  if (setHas(settings.printSet, byte)) return 1;
  return escapeLetter(byte) ? 2 : 4;
}

}  // namespace

size_t escapedLength(const uint8_t* bytes, const uint8_t* end) {
  size_t n = 0;
  for (const uint8_t* p = bytes; p < end; ++p) n += escapedWidth(*p);
  return n;
}

Cell* escapedCells(Cell* dest, Cell* limit, const uint8_t* bytes, const uint8_t* end) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const uint8_t* p = bytes; p < end; ++p) {
    uint8_t byte = *p;
    // With 3 cells left, a byte needing 4 ends the text, even if a narrower one follows. dest must
    // not be past limit, or the room would wrap to a huge value.
    if (size_t(limit - dest) < escapedWidth(byte)) break;
    if (setHas(settings.printSet, byte)) {
      *dest++ = makeCell(byte, kAttrEscapedText);
      continue;
    }
    *dest++ = makeCell('\\', kAttrEscapeCode);
    if (char letter = escapeLetter(byte)) {
      *dest++ = makeCell(uint8_t(letter), kAttrEscapeCode);
    } else {
      *dest++ = makeCell('x', kAttrEscapeCode);
      *dest++ = makeCell(uint8_t(kHex[byte >> 4]), kAttrEscapeCode);
      *dest++ = makeCell(uint8_t(kHex[byte & 15]), kAttrEscapeCode);
    }
  }
  return dest;
}

Cell* pathCells(Cell* dest, Cell* limit, std::string_view path, size_t maxCells,
                uint8_t attribute) {
  if (path.size() <= maxCells) return textToCells(dest, limit, path, attribute);
  // Up to 3 cells hold only dots; this also keeps the subtraction below from wrapping.
  if (maxCells <= 3) return textToCells(dest, limit, std::string_view("...", maxCells), attribute);
  dest = textToCells(dest, limit, "...", attribute);
  // "/home/data/file.txt" in 12 cells becomes ".../file.txt": three dots and the last 9
  // characters. If limit leaves less room than maxCells, the path's end is what gets lost.
  return textToCells(dest, limit, path.substr(path.size() - (maxCells - 3)), attribute);
}

}  // namespace kv
