// Laying text lines out into rows, composing the page around a match, and
// the column of the match.
#include "screen/text_page.h"

#include <algorithm>

#include "core/globals.h"
#include "files/output_file.h"
#include "platform/cp437.h"
#include "platform/text_encoding.h"
#include "screen/text_window.h"
#include "search/search_context.h"

namespace kv {

namespace {

constexpr uint8_t kTab = '\t';
constexpr uint8_t kLineFeed = '\n';

bool isFoundColour(uint8_t attribute) {
  return std::find(std::begin(kPartColours), std::end(kPartColours), attribute) !=
         std::end(kPartColours);
}

// One character of the text as the page shows it.
struct Glyph {
  int bytes;           // bytes of the text it takes
  char32_t character;  // what its cells show
  int cells;           // 1 or 2; 0 for a byte that takes no cell and for a combining mark
  bool mark;           // a combining mark: joins the character before it
  bool word;           // a word character (word-break folding keeps those together)
};

// The character at `pos` whose first byte is `first`. One byte is one glyph
// (its code page 437 glyph when it is in the printable set, else no cell),
// except that with UTF-8 text a valid multi-byte sequence is one character:
// shown in its width, as a combining mark, or as the replacement character
// when it cannot be shown. A sequence never reaches `end` (the row below, or
// nothing).
Glyph classify(Screen& s, TextPos pos, uint8_t first, TextPos end) {
  if (first >= 0x80 && platform::utf8Text() && first >= 0xC2 && first <= 0xF4) {
    uint8_t bytes[platform::kMaxSequenceBytes] = {first};
    size_t n = 1;
    for (; n < size_t(platform::kMaxSequenceBytes) && pos + n != end; ++n) {
      const int b = textByte(s, pos + n);
      if (b < 0x80 || b > 0xBF) break;  // the sequence ends (or the text does)
      bytes[n] = uint8_t(b);
    }
    const platform::Utf8Character u = platform::describeUtf8(bytes, n);
    if (u.length > 0) {
      if (u.width == 0) return Glyph{u.length, u.character, 0, true, false};
      if (u.width < 0) return Glyph{u.length, platform::kReplacementCharacter, 1, false, false};
      return Glyph{u.length, u.character, u.width, false, u.word};
    }
  }
  if (!setHas(settings.printSet, first)) return Glyph{1, 0, 0, false, false};
  return Glyph{1, platform::cp437ToUnicode(first), 1, false, setHas(settings.wordSet, first) != 0};
}

// The state of one text line being laid out.
struct LineLayout {
  Screen& s;
  int direction;
  RingIndex row = kNoRow;   // the current row
  int cell = 0;             // cells used in the current row
  uint64_t rowsBefore = 0;  // full rows of this line before the current one
  uint64_t consumed = 0;    // bytes of the current row
  int carry = 0;            // blanks of a TAB still to place
  uint8_t drawAttribute = 0;
  uint8_t lineAttribute = 0;  // attribute of the line's first row
  int lineRowCount = 0;       // rows of the line, backward (a queue in s.lineRows)
  int lineRowFirst = 0;

  platform::Cell* cells() { return s.rowCells(row); }
  RowRecord& record() { return s.record(row); }

  // Puts a character of one or two cells (the caller checked the room).
  void put(const Glyph& g, uint8_t attribute) {
    platform::Cell c = platform::makeCell(g.character, attribute);
    if (g.word) c |= platform::kCellWordCharacter;
    if (g.cells == 2) {
      if (cell + 1 >= s.columns) return;
      cells()[cell++] = c | platform::kCellWide;
      cells()[cell++] = c | platform::kCellWideRight;
      return;
    }
    if (cell < s.columns) cells()[cell++] = c;
  }

  // A combining mark joins the character drawn last in the row (its
  // found-text colour, when the mark lies in a span, colours the whole
  // character); at the start of a row it stands on a blank of its own.
  void putMark(char32_t mark, uint8_t attribute) {
    if (cell == 0 || cell > s.columns) {
      Glyph blank{1, ' ', 1, false, false};
      put(blank, attribute);
      cells()[cell - 1] = platform::addMark(cells()[cell - 1], mark);
      return;
    }
    int base = cell - 1;
    if ((cells()[base] & platform::kCellWideRight) && base > 0) --base;
    const bool found = isFoundColour(attribute);
    for (int i = base; i < cell; ++i) {
      platform::Cell& c = cells()[i];
      c = platform::addMark(c, mark);
      if (found) c = platform::withAttribute(c, attribute);
    }
  }

  void placeBlanks(int count) {
    while (count > 0 && cell < s.columns) {
      cells()[cell++] = platform::makeCell(' ', drawAttribute);
      --count;
    }
    carry = count;
  }

  // Continuation rows take the line's colour: green while its start is not
  // known, else light grey.
  uint8_t continuationAttribute() const {
    return lineAttribute == kAttrPartial ? kAttrPartial : kAttrContinuation;
  }

  // Backward, the next row above the line's rows; when the ring has none,
  // the line's own oldest row is cleared and used again, so that its last
  // rows are kept.
  RingIndex takeRowBackward() {
    RingIndex r = allocateRow(s, kDirBackward);
    if (r != kNoRow) {
      s.lineRows[(lineRowFirst + lineRowCount) % s.ringSize] = r;
      ++lineRowCount;
      return r;
    }
    if (lineRowCount == 0) return kNoRow;
    r = s.lineRows[lineRowFirst];
    lineRowFirst = (lineRowFirst + 1) % s.ringSize;
    s.lineRows[(lineRowFirst + lineRowCount - 1) % s.ringSize] = r;
    return r;
  }

  // The row is full and another character or TAB follows. False when no row
  // could be had (forward: the line is continued later).
  bool fold(TextPos position) {
    record().length = consumed;
    RingIndex full = row;
    int moved = 0;
    if (settings.foldMode == 1) {
      platform::Cell* c = cells();
      while (moved < kWordFoldLimit && moved < s.columns &&
             (c[s.columns - 1 - moved] & platform::kCellWordCharacter))
        ++moved;
      if (moved == kWordFoldLimit)
        moved = 0;  // one long word: fold at the edge
      else
        carry = 0;  // a break was found: TAB blanks go
    }
    RingIndex next = direction == kDirForward ? allocateRow(s, kDirForward) : takeRowBackward();
    if (next == kNoRow) return false;
    row = next;
    consumed = 0;
    ++rowsBefore;
    RowRecord& r = record();
    r.attribute = continuationAttribute();
    r.start = position;
    r.endsLine = 0;
    r.length = 0;
    platform::fillCells(cells(), platform::makeCell(' ', r.attribute), s.columns);
    drawAttribute = s.spanRemaining > 0 ? spanColour(s) : r.attribute;
    cell = 0;
    platform::Cell* from = s.rowCells(full);
    for (int i = s.columns - moved; i < s.columns; ++i) {
      uint8_t a = platform::cellAttribute(from[i]);
      cells()[cell++] = platform::withAttribute(from[i], isFoundColour(a) ? a : r.attribute);
      from[i] = platform::makeCell(' ', kAttrContinuation);
    }
    placeBlanks(carry);
    return true;
  }

  // Backward, the line's rows were taken upward; their contents are put in
  // reading order from the line's top record down.
  void orderBackwardRows() {
    if (lineRowCount <= 1) return;
    const int n = lineRowCount;
    for (int i = 0; i < n; ++i) {
      RingIndex r = s.lineRows[(lineRowFirst + i) % s.ringSize];
      s.scratchRecords[i] = s.record(r);
      std::copy(s.rowCells(r), s.rowCells(r) + s.columns,
                s.scratchCells.get() + size_t(i) * s.columns);
    }
    // The slots lie above the row that was heldFirst, the topmost one is
    // heldFirst now.
    RingIndex slot = s.heldFirst;
    for (int i = 0; i < n; ++i) {
      RowRecord& r = s.record(slot);
      const RowRecord& from = s.scratchRecords[i];
      r.start = from.start;
      r.length = from.length;
      r.endsLine = from.endsLine;
      r.attribute = from.attribute;
      std::copy(s.scratchCells.get() + size_t(i) * s.columns,
                s.scratchCells.get() + size_t(i + 1) * s.columns, s.rowCells(slot));
      slot = nextRow(s, slot);
    }
  }
};

}  // namespace

void noteMatchRow(Screen& s, TextPos position, RingIndex row, uint64_t consumed) {
  if (position != s.matchStart || s.highlightRow != kNoRow) return;
  placeMatchRow(s, row);
  s.matchOffsetInRow = consumed;
  s.highlightRow = row;
}

TextPos renderTextRow(Screen& s, TextPos position, int direction) {
  LineLayout line{s, direction};
  // Backward, the line ends where the row below it begins.
  const TextPos below = direction == kDirBackward ? s.record(s.heldFirst).start : kNoTextPos;
  line.row = direction == kDirForward ? allocateRow(s, kDirForward) : line.takeRowBackward();
  if (line.row == kNoRow) return direction == kDirForward ? position : kNoTextPos;
  line.record().start = position;
  line.lineAttribute = line.record().attribute;
  line.drawAttribute = s.spanRemaining > 0 ? spanColour(s) : line.record().attribute;
  const int tabSize = settings.tabSize > 0 ? settings.tabSize : 1;

  TextPos pos = position;
  for (;;) {
    noteMatchRow(s, pos, line.row, line.consumed);
    if (pos == below) break;
    const int b = textByte(s, pos);
    if (b < 0) {
      pos = kNoTextPos;
      break;
    }
    const uint8_t c = uint8_t(b);
    // A TAB is blanks up to the next tab stop, unless the printable set
    // shows it as its glyph.
    const bool tab = c == kTab && !setHas(settings.printSet, c);
    const Glyph g = tab ? Glyph{1, ' ', 0, false, false} : classify(s, pos, c, below);
    const bool full = tab ? line.cell >= s.columns : line.cell + g.cells > s.columns;
    if ((g.cells > 0 || tab) && full) {
      if (settings.foldMode == 2) {
        // No folding: the rest of the line is passed over unseen.
        for (;;) {
          noteMatchRow(s, pos, line.row, line.consumed);
          if (pos == below) break;
          const int h = textByte(s, pos);
          if (h < 0) {
            pos = kNoTextPos;
            break;
          }
          line.drawAttribute = attributeAfter(s, pos, line.drawAttribute, line.record().attribute);
          ++pos;
          ++line.consumed;
          if (h == kLineFeed) {
            line.record().endsLine = 1;
            break;
          }
        }
        break;
      }
      if (!line.fold(pos)) {
        // Forward with the ring full: the rest of the line follows later.
        line.record().length = line.consumed;
        return pos;
      }
    }
    // The character's colour: found text when any of its bytes is.
    uint8_t attribute = line.drawAttribute;
    for (int i = 0; i < g.bytes; ++i) {
      if (i > 0) noteMatchRow(s, pos + i, line.row, line.consumed + i);
      line.drawAttribute = attributeAfter(s, pos + i, line.drawAttribute, line.record().attribute);
      if (i + 1 < g.bytes && !isFoundColour(attribute) && isFoundColour(line.drawAttribute))
        attribute = line.drawAttribute;
    }
    if (g.mark) {
      line.putMark(g.character, attribute);
    } else if (g.cells > 0) {
      line.put(g, attribute);
    } else if (tab) {
      const uint64_t column = line.rowsBefore * s.columns + line.cell + 1;
      const uint8_t after = line.drawAttribute;
      line.drawAttribute = attribute;
      line.placeBlanks(tabWidths[column % tabSize]);
      line.drawAttribute = after;
    }
    pos += uint64_t(g.bytes);
    line.consumed += uint64_t(g.bytes);
    if (c == kLineFeed) {
      line.record().endsLine = 1;
      break;
    }
  }
  line.record().length = line.consumed;
  if (direction == kDirBackward) line.orderBackwardRows();
  return pos;
}

TextPos renderRow(Screen& s, TextPos position, int direction) {
  return settings.hexScreen ? renderHexRow(s, position, direction)
                            : renderTextRow(s, position, direction);
}

namespace {

// The top margin: half the text rows above the match by default, else the
// margin asked for, within the text rows and the 32 line starts the writer
// remembers.
uint16_t computeMargin(const Screen& s) {
  const int avail = std::max(1, s.textRows());
  int margin;
  if (settings.topMargin == -1) {
    margin = (avail - 1) / 2;
  } else {
    margin = std::max<int>(0, settings.topMargin);
    if (margin >= avail) margin = avail - 1;
    if (margin > kMaxPageMargin) margin = kMaxPageMargin;
  }
  return uint16_t(margin);
}

// Text pages start at a line pageMargin lines above the match, or the
// nearest later line whose start is still held; else at the held text's
// first byte, which is not known to begin a line.
TextPos textPageStart(Screen& s) {
  const OutputFile& out = *s.output;
  const uint64_t firstLine = s.pageMargin < out.row ? out.row - s.pageMargin : 1;
  for (uint64_t line = firstLine; line <= out.row; ++line) {
    BufferPos at = out.lineRing[line % kLineRingSize];
    if (at != kNoPos && at >= out.validStart && at <= out.writePos) return out.offsetOf(at);
  }
  s.partialTop = 1;
  return s.heldStart;
}

// Hex pages start pageMargin rows of 16 bytes above the match, not before the
// held text, at an offset divisible by 16 (reaching back into the flushed
// text for that where it can be read).
TextPos hexPageStart(Screen& s) {
  const uint64_t back = uint64_t(s.pageMargin) * kHexRowBytes;
  TextPos start = s.matchStart >= back ? s.matchStart - back : 0;
  if (start < s.heldStart) start = s.heldStart;
  TextPos aligned = start - start % kHexRowBytes;
  if (aligned < s.heldStart && textByte(s, aligned) < 0) aligned = start;
  return aligned;
}

}  // namespace

void composePage(Screen& s) {
  openWindow(s);
  s.matchToPageEnd = 0;
  s.lineNumber = s.output->row;
  resetRing(s);
  s.pageMargin = computeMargin(s);
  s.partialTop = 0;
  TextPos start;
  if (settings.hexScreen) {
    start = hexPageStart(s);
    s.firstAddress = s.lastAddress = start;
  } else {
    start = textPageStart(s);
  }
  buildSpans(s);
  armSpans(s, start);
  s.freshPage = 1;
  s.pageFull = 0;
  TextPos pos = start;
  while (!s.pageFull && pos != kNoTextPos) {
    TextPos next = renderRow(s, pos, kDirForward);
    if (next == pos) break;  // the ring could take no more
    pos = next;
  }
  if (s.highlightRow == kNoRow) placeMatchRow(s, s.heldLast);
  if (!s.pageFull) s.shownBottom = s.heldLast;
  if (settings.hexScreen) {
    // The Row number is the line of the match row's first byte.
    const TextPos rowStart = s.matchStart - s.matchStart % kHexRowBytes;
    for (TextPos p = rowStart; p < s.matchStart; ++p)
      if (textByte(s, p) == kLineFeed && s.lineNumber > 0) --s.lineNumber;
  }
  int64_t toEnd = int64_t(s.record(s.highlightRow).length) - int64_t(s.matchOffsetInRow);
  for (RingIndex r = s.highlightRow, n = 0; r != s.shownBottom && n < s.ringSize; ++n) {
    r = nextRow(s, r);
    toEnd += int64_t(s.record(r).length);
  }
  s.matchToPageEnd = toEnd;
  s.nextPos = pos;
  showPage(s);
}

namespace {

// The window position of the cached count, or kNoPos when the count cannot
// go on from there: another line, a byte before it taken back, or a byte
// that has left the window (the oldest byte of the history area counts as
// gone, as it does for the line starts).
BufferPos cachedColumnPos(const MatchColumn& cache, const OutputFile& out) {
  if (cache.row == 0 || cache.row != out.row) return kNoPos;
  if (out.takeBacks != cache.takeBacks &&
      (out.takeBacks != cache.takeBacks + 1 || out.takenBackTo < cache.offset))
    return kNoPos;
  const uint64_t low = out.offsetOf(out.validStart);
  if (cache.offset > out.offsetOf(out.writePos) || cache.offset < low) return kNoPos;
  if (cache.offset == low && out.blocksFlushed > 0) return kNoPos;
  const int64_t fromData = int64_t(cache.offset) - int64_t(out.blocksFlushed * kWindowBlock);
  return BufferPos(int64_t(out.dataStart) + fromData);
}

}  // namespace

void matchColumn(MatchColumn& cache, const OutputFile& out, const SearchContext& context) {
  const BufferPos lineStart = out.lineStart();
  const BufferPos cachedPos = cachedColumnPos(cache, out);
  uint64_t column;
  BufferPos from;
  if (cachedPos != kNoPos) {
    column = cache.value;
    from = cachedPos;
  } else if (lineStart != kNoPos && lineStart >= out.validStart && lineStart <= out.writePos) {
    column = 1;
    from = lineStart;
  } else {
    cache.column = 0;
    return;
  }
  const int tabSize = settings.tabSize > 0 ? settings.tabSize : 1;
  const bool utf8 = platform::utf8Text();
  BufferPos p = from;
  while (p < out.writePos) {
    const uint8_t c = *out.at(p);
    if (utf8 && c >= 0xC2 && c <= 0xF4) {
      // A UTF-8 character counts once (a combining mark not at all); the
      // bytes that follow the write position are the match's own.
      uint8_t bytes[platform::kMaxSequenceBytes];
      size_t n = 0;
      for (; n < size_t(platform::kMaxSequenceBytes); ++n) {
        const BufferPos q = BufferPos(p + n);
        if (q < out.writePos) {
          bytes[n] = *out.at(q);
        } else if (context.matchPos + (q - out.writePos) < context.dataEnd) {
          bytes[n] = *context.at(BufferPos(context.matchPos + (q - out.writePos)));
        } else {
          break;
        }
      }
      char32_t character;
      const int length = platform::decodeUtf8(bytes, n, &character);
      if (length > 0) {
        // The match begins inside this character: it has the character's column.
        if (p + length > out.writePos) break;
        if (platform::characterWidth(character) != 0) column += 1;
        p = BufferPos(p + length);
        continue;
      }
    }
    if (setHas(settings.printSet, c))
      column += 1;
    else if (c == kTab)
      column += tabWidths[column % tabSize];
    ++p;
  }
  cache.column = column;
  cache.row = out.row;
  cache.offset = out.offsetOf(p);
  cache.value = cache.column;
  cache.takeBacks = out.takeBacks;
}

}  // namespace kv
