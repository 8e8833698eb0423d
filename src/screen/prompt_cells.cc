/*
 * Turns bytes into screen cells for one-line texts: fixed prompts, plain text, replacement text
 * with escapes, and shortened paths. nextTextCharacter decodes one character and its width, and
 * putTextCharacter writes it; textToCells and escapedCells loop over that pair, and pathCells
 * relies on textToCells. The counting functions walk the bytes with the same decoding, so a change
 * to the width rules must be made in both the counting and the writing code. Dest moves forward
 * through the caller's buffer, and the returned pointer is where the next piece of the line
 * starts.
 */
#include "screen/prompt_cells.h"

#include "core/globals.h"
#include "platform/cp437.h"
#include "platform/text_encoding.h"

namespace kv {

using platform::makeCell;

uint8_t promptAttribute(uint8_t ch) {
  // In "Next/Done/?" this makes 'N', 'D' and '?' stand out, while the lower-case letters and the
  // slashes stay plain.
  bool plain = (ch >= 'a' && ch <= 'z') || ch == ',' || ch == '/' || ch == '&' || ch == '=';
  return plain ? kAttrStatus : kAttrPromptKey;
}

Cell* promptCells(Cell* dest, std::string_view text) {
  for (char c : text) {
    // Char may be signed, so the byte is made unsigned before it becomes a character code.
    uint8_t ch = uint8_t(c);
    *dest++ = makeCell(ch, promptAttribute(ch));
  }
  *dest = makeCell(0, kAttrStatus);
  return dest;
}

// The count stops only at a cell whose character is 0, so the string must have been ended the way
// promptCells does it.
size_t promptLength(const Cell* prompt) {
  size_t n = 0;
  while (platform::cellCharacter(prompt[n]) != 0) ++n;
  return n;
}

TextCharacter nextTextCharacter(const uint8_t* bytes, const uint8_t* end) {
  TextCharacter t{1, platform::cp437ToUnicode(*bytes), 1};
  // The default, one byte shown as its glyph in one cell, stands for ASCII and for text not shown
  // as UTF-8.
  if (*bytes < 0x80 || !platform::utf8Text()) return t;
  char32_t c;
  int n = platform::decodeUtf8(bytes, size_t(end - bytes), &c);
  if (n == 0) return t;  // not a sequence: the byte's glyph
  // A negative width means the character cannot be shown: it becomes the replacement character in
  // one cell but still uses up its n bytes. characterBytes looks for that character to decide on
  // spelling bytes out.
  int width = platform::characterWidth(c);
  t.bytes = n;
  t.character = width < 0 ? platform::kReplacementCharacter : c;
  t.cells = width < 0 ? 1 : width;
  return t;
}

Cell* putTextCharacter(Cell* start, Cell* dest, Cell* limit, const TextCharacter& t,
                       uint8_t attribute) {
  if (t.cells == 0) {
    // A combining mark joins the character before it.
    if (dest > start) {
      Cell* base = dest - 1;
      // The cell before may be the right half of a wide character; the mark belongs to the
      // character, so step back to its left half.
      if ((*base & platform::kCellWideRight) && base > start) --base;
      *base = platform::addMark(*base, t.character);
      // Both halves of a wide character carry the same character, so the right one gets the mark
      // too.
      if (base + 1 < dest && (base[1] & platform::kCellWideRight))
        base[1] = platform::addMark(base[1], t.character);
      return dest;
    }
    // With nothing before it, the mark is put on a blank, which needs a cell of its own.
    if (dest >= limit) return dest;
    *dest = platform::addMark(makeCell(' ', attribute), t.character);
    return dest + 1;
  }
  // Checked before anything is written, so a wide character never leaves only its left half at the
  // limit.
  if (limit - dest < t.cells) return dest;
  if (t.cells == 2) {
    *dest++ = makeCell(t.character, attribute) | platform::kCellWide;
    *dest++ = makeCell(t.character, attribute) | platform::kCellWideRight;
    return dest;
  }
  *dest++ = makeCell(t.character, attribute);
  return dest;
}

// Here n == 0 stands for "no cell made yet": a mark followed by 'a' counts 2, 'a' followed by a
// mark counts 1.
size_t textCellCount(std::string_view text) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
  size_t n = 0;
  while (p < end) {
    TextCharacter t = nextTextCharacter(p, end);
    // A mark at the very start takes a blank of its own.
    n += t.cells == 0 && n == 0 ? 1 : size_t(t.cells);
    p += t.bytes;
  }
  return n;
}

Cell* textToCells(Cell* dest, Cell* limit, std::string_view text, uint8_t attribute) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
  Cell* start = dest;
  while (p < end && dest < limit) {
    TextCharacter t = nextTextCharacter(p, end);
    Cell* after = putTextCharacter(start, dest, limit, t, attribute);
    // putTextCharacter also returns dest unchanged when a mark joins the cell before it, so only a
    // character with a width means the line is full.
    if (after == dest && t.cells != 0) break;  // no room for it
    dest = after;
    p += t.bytes;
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
  // Byte 10 outside the printable set takes 2 cells ("\n"), byte 0x1b takes 4 ("\x1b").
  if (setHas(settings.printSet, byte)) return 1;
  return escapeLetter(byte) ? 2 : 4;
}

// The bytes of a UTF-8 character at `p`: shown as the character (`t` set)
// when it can be shown, else each byte spelt out (`spell` set); 0 when the
// byte is not the start of a sequence and is shown as itself.
int characterBytes(const uint8_t* p, const uint8_t* end, TextCharacter* t, bool* spell) {
  *spell = false;
  if (*p < 0x80 || !platform::utf8Text()) return 0;
  *t = nextTextCharacter(p, end);
  // A byte that starts no valid sequence comes back with length 1 and is left to the caller's
  // single-byte path, where the printable set decides.
  if (t->bytes == 1) return 0;
  *spell = t->character == platform::kReplacementCharacter;
  return t->bytes;
}

// Writes without checking for room; the caller must have made sure that escapedWidth(byte) cells
// are free.
Cell* escapeByte(Cell* dest, uint8_t byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  *dest++ = makeCell('\\', kAttrEscapeCode);
  if (char letter = escapeLetter(byte)) {
    *dest++ = makeCell(uint8_t(letter), kAttrEscapeCode);
  } else {
    *dest++ = makeCell('x', kAttrEscapeCode);
    *dest++ = makeCell(uint8_t(kHex[byte >> 4]), kAttrEscapeCode);
    *dest++ = makeCell(uint8_t(kHex[byte & 15]), kAttrEscapeCode);
  }
  return dest;
}

}  // namespace

size_t escapedLength(const uint8_t* bytes, const uint8_t* end) {
  size_t n = 0;
  for (const uint8_t* p = bytes; p < end;) {
    TextCharacter t;
    bool spell;
    if (int length = characterBytes(p, end, &t, &spell)) {
      // Bytes of a multi-byte sequence are all 0x80 or above and have no escape letter, so each
      // takes four cells: a three-byte character that cannot be shown takes 12.
      n += spell ? 4 * size_t(length) : t.cells == 0 && n == 0 ? 1 : size_t(t.cells);
      p += length;
      continue;
    }
    n += escapedWidth(*p++);
  }
  return n;
}

Cell* escapedCells(Cell* dest, Cell* limit, const uint8_t* bytes, const uint8_t* end) {
  Cell* start = dest;
  for (const uint8_t* p = bytes; p < end;) {
    TextCharacter t;
    bool spell;
    if (int length = characterBytes(p, end, &t, &spell)) {
      // A character that cannot be shown is spelt out byte by byte.
      size_t need = spell                           ? 4 * size_t(length)
                    : t.cells == 0 && dest == start ? 1
                                                    : size_t(t.cells);
      // The whole need is tested first, so no escape is cut. A mark that joins an earlier cell
      // needs 0 and passes even on a full line.
      if (size_t(limit - dest) < need) break;
      if (spell) {
        for (int i = 0; i < length; ++i) dest = escapeByte(dest, p[i]);
      } else {
        dest = putTextCharacter(start, dest, limit, t, kAttrEscapedText);
      }
      p += length;
      continue;
    }
    uint8_t byte = *p++;
    if (size_t(limit - dest) < escapedWidth(byte)) break;
    if (setHas(settings.printSet, byte)) {
      *dest++ = platform::glyphCell(byte, kAttrEscapedText);
      continue;
    }
    dest = escapeByte(dest, byte);
  }
  return dest;
}

Cell* pathCells(Cell* dest, Cell* limit, std::string_view path, size_t maxCells,
                uint8_t attribute) {
  size_t cells = textCellCount(path);
  if (cells <= maxCells) return textToCells(dest, limit, path, attribute);
  // No room for dots and text together, so only dots are shown, as many as fit: two for maxCells
  // 2.
  if (maxCells <= 3) return textToCells(dest, limit, std::string_view("...", maxCells), attribute);
  dest = textToCells(dest, limit, "...", attribute);
  // The end of the path from the first character after which it fits.
  const uint8_t* begin = reinterpret_cast<const uint8_t*>(path.data());
  const uint8_t* end = begin + path.size();
  const uint8_t* p = begin;
  size_t left = cells;
  // The dots take 3 cells. A path of 20 cells with maxCells 10 drops characters until at most 7
  // cells are left.
  while (p < end && left > maxCells - 3) {
    TextCharacter t = nextTextCharacter(p, end);
    // Counts a leading mark as one cell, as textCellCount did; the min keeps the unsigned count
    // from wrapping below 0.
    left -= std::min(left, t.cells == 0 && p == begin ? size_t(1) : size_t(t.cells));
    p += t.bytes;
  }
  return textToCells(dest, limit, path.substr(size_t(p - begin)), attribute);
}

}  // namespace kv
