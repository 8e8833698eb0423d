#include "pattern/replacement.h"

#include <cstring>

#include "core/fatal.h"
#include "core/globals.h"
#include "pattern/escapes.h"
#include "pattern/pattern_table.h"
#include "pattern/regex_items.h"
#include "pattern/text_cursor.h"

namespace kv {

namespace {

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Collects the piece list while the literal bytes are written; the list is
// copied after the literal text once its end is known.
class PieceList {
 public:
  bool empty() const { return count_ == 0; }
  size_t bytes() const { return size_t(count_) * 2; }
  const uint8_t* data() const { return pieces_; }

  void add(uint8_t kind, uint8_t value) {
    // One place stays free for the end piece.
    if (kind != kPieceEnd && count_ >= kMaxPieces - 1) fatal(kMsgTooManyParts);
    pieces_[count_ * 2] = kind;
    pieces_[count_ * 2 + 1] = value;
    ++count_;
  }

  // Covers `length` literal bytes; a run longer than one piece can count is
  // split over several.
  void addLiteral(size_t length) {
    while (length > 0) {
      size_t n = length < 255 ? length : 255;
      add(kPieceLiteral, uint8_t(n));
      length -= n;
    }
  }

 private:
  uint8_t pieces_[kMaxPieces * 2];
  int count_ = 0;
};

// The cursor stands on a backslash followed by "i", a digit or "{" (with
// regular expressions on). Returns the part number and moves past the reference.
int readPartReference(TextCursor& cursor) {
  uint8_t c = cursor.peek(1);
  if (c == 'i') {
    cursor.pos += 2;
    return 0;
  }
  if (isDigit(c)) {
    cursor.pos += 2;
    return c - '0';
  }
  // "\{N}": any part by number. Digits beyond what an item count can reach
  // only make the number larger, never wrap it.
  cursor.pos += 2;
  int number = 0;
  while (!cursor.atEnd() && isDigit(*cursor.pos)) {
    if (number < 1000) number = number * 10 + (*cursor.pos - '0');
    ++cursor.pos;
  }
  if (cursor.atEnd() || *cursor.pos != '}') fatal(kMsgPartMissingBrace);
  ++cursor.pos;
  return number;
}

}  // namespace

uint8_t* compileReplacement(ReplacementTemplate& out, uint8_t itemCount, uint8_t* pos,
                            uint8_t* limit, const uint8_t* source, size_t length) {
  uint8_t* text = pos;
  uint8_t* write = pos;
  uint8_t* mark = pos;  // literal bytes from here on are not yet covered by a piece
  PieceList pieces;
  TextCursor cursor{source, source + length};

  // The zero byte after the literal text always has a place.
  auto put = [&](uint8_t byte) {
    if (write + 1 >= limit) fatal(kMsgOutOfMemory);
    *write++ = byte;
  };

  while (!cursor.atEnd()) {
    uint8_t c = *cursor.pos;
    if (c != '\\') {
      put(c);
      ++cursor.pos;
      continue;
    }
    uint8_t code = cursor.peek(1);
    if (cursor.left() >= 2 && code == 'z') {
      cursor.pos += 2;  // "\z" stands for nothing, so a lone "\z" deletes the match
      continue;
    }
    if (settings.regex && cursor.left() >= 2 && (code == 'i' || code == '{' || isDigit(code))) {
      int number = readPartReference(cursor);
      if (number > itemCount) fatal(kMsgPartNotFound);
      pieces.addLiteral(size_t(write - mark));
      mark = write;
      pieces.add(kPiecePart, uint8_t(number));
      continue;
    }
    put(resolveEscape(cursor));
  }

  size_t literalLength = size_t(write - text);
  if (literalLength > UINT16_MAX) fatal(kMsgReplacementTooLong);
  if (write >= limit) fatal(kMsgOutOfMemory);
  *write++ = 0;

  out.literalText = text;
  out.literalLength = uint16_t(literalLength);
  out.pieces = nullptr;
  if (!pieces.empty()) {
    pieces.addLiteral(size_t(text + literalLength - mark));
    pieces.add(kPieceEnd, 0);
    if (pieces.bytes() > size_t(limit - write)) fatal(kMsgOutOfMemory);
    std::memcpy(write, pieces.data(), pieces.bytes());
    out.pieces = write;
    write += pieces.bytes();
  }
  return write;
}

uint8_t* compileReplacement(PatternEntry& entry, uint8_t* pos, uint8_t* limit,
                            const uint8_t* source, size_t length) {
  return compileReplacement(entry.replacement, entry.regexItemCount, pos, limit, source, length);
}

ExpandedReplacement expandReplacement(const ReplacementTemplate& tmpl, const PatternEntry& entry,
                                      const MatchParts& match, const uint8_t* matchStart,
                                      ExpansionArea& area) {
  if (!tmpl.pieces) return {tmpl.literalText, tmpl.literalLength};

  const uint8_t* literal = tmpl.literalText;
  size_t filled = 0;
  for (const uint8_t* piece = tmpl.pieces; piece[0] != kPieceEnd; piece += 2) {
    const uint8_t* from;
    size_t count;
    if (piece[0] == kPieceLiteral) {
      from = literal;
      count = piece[1];
      literal += count;
    } else if (piece[1] == 0) {
      from = matchStart;
      count = match.length;
    } else {
      // Parts lie one after another from the match start.
      size_t offset = 0;
      const int part = piece[1] - 1;
      for (int i = 0; i < part; ++i) offset += partLength(entry.regexItems[i], match.items[i]);
      from = matchStart + offset;
      count = partLength(entry.regexItems[part], match.items[part]);
    }
    if (count > size_t(kMaxExpansion) - filled) fatal(kMsgExpansionTooLong);
    if (count) std::memcpy(area.bytes + filled, from, count);
    filled += count;
  }
  return {area.bytes, uint16_t(filled)};
}

ExpandedReplacement expandReplacement(const PatternEntry& entry, const MatchParts& match,
                                      const uint8_t* matchStart, ExpansionArea& area) {
  return expandReplacement(entry.replacement, entry, match, matchStart, area);
}

}  // namespace kv
