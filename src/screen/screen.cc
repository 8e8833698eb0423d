// The Screen's ring of rendered rows, the found-text spans and the copy of
// the page into video memory.
#include "screen/screen.h"

#include <algorithm>
#include <new>
#include <vector>

#include "core/fatal.h"
#include "core/globals.h"
#include "files/output_file.h"
#include "pattern/regex_items.h"
#include "platform/cp437.h"
#include "search/search_context.h"

namespace kv {

namespace {

constexpr platform::Cell blank(uint8_t attribute) { return platform::makeCell(' ', attribute); }

// The array form without parentheses leaves plain integer elements uninitialised, so cells must be
// filled before they are read.
template <typename T>
std::unique_ptr<T[]> allocate(size_t count) {
  std::unique_ptr<T[]> p(new (std::nothrow) T[count]);
  if (!p) fatal(kMsgOutOfMemory);
  return p;
}

// The length of part n of span `span`: what item n of its expression matched
// (repetitions times the run length for a literal run); a span without items
// is one part.
uint16_t partLength(const Screen& s, int span, int n) {
  // Without items the whole span is part 0, and asking for a later part gives 0.
  const RegexItem* items = s.spanItems[span];
  if (!items) return n == 0 ? s.spanLength[span] : 0;
  if (n >= s.spanItemCount[span]) return 0;
  // Part lengths are kept in 16 bits, so a longer one is clipped rather than wrapped.
  return uint16_t(std::min<size_t>(kv::partLength(items[n], s.spanStates[span][n]), 0xFFFF));
}

// From part partIndex on, skips the parts that matched nothing and takes the
// colour and length of the part reached. Past the last item the colour stays
// and the part lasts as long as the span.
uint8_t enterPart(Screen& s, int span) {
  // Empty parts are skipped but still use up their colour: if part 0 matched nothing, part 1 is
  // drawn in the second colour, so a part keeps its colour whatever the others matched.
  for (;;) {
    if (s.spanItems[span] && s.partIndex >= s.spanItemCount[span]) {
      s.partRemaining = 0xFFFF;
      break;
    }
    s.partRemaining = partLength(s, span, s.partIndex);
    // A span without items leaves here even with length 0; the end test above applies only to
    // spans with items, so the loop would not stop otherwise.
    if (s.partRemaining != 0 || !s.spanItems[span]) break;
    ++s.partIndex;
  }
  return kPartColours[s.partIndex % 4];
}

}  // namespace

namespace {

// The row store, the ring and video memory for rows x columns.
void allocateStores(Screen& s, uint16_t rows, uint16_t columns, platform::Cell* video) {
  s.rows = rows;
  s.columns = columns;
  // Without video memory from the caller the screen draws into a buffer it owns.
  if (!video) {
    s.ownVideo = allocate<platform::Cell>(size_t(rows) * columns);
    platform::fillCells(s.ownVideo.get(), blank(0x07), size_t(rows) * columns);
    video = s.ownVideo.get();
  }
  s.video = video;
  // Screens taller than the classic 64 rows get a larger ring rather than
  // being refused; indices stay below kNoRow.
  s.ringSize = uint16_t(std::min<int>(rows + kRingExtraRows, kNoRow - 1));
  // Assigning the new arrays frees the old ones, so whatever is to survive a resize must have been
  // copied out before this call.
  s.rowStore = allocate<platform::Cell>(size_t(s.ringSize) * columns);
  s.rowRecords = allocate<RowRecord>(s.ringSize);
  s.lineRows = allocate<RingIndex>(s.ringSize);
  s.scratchRecords = allocate<RowRecord>(s.ringSize);
  s.scratchCells = allocate<platform::Cell>(size_t(s.ringSize) * columns);
  platform::fillCells(s.rowStore.get(), blank(kAttrLineStart), size_t(s.ringSize) * columns);
  resetRing(s);
}

}  // namespace

void initScreen(Screen& s, uint16_t rows, uint16_t columns, platform::Cell* video,
                const char* titlePicture) {
  s.titlePicture = titlePicture;
  // This ends in resetRing, which sets heldFirst and heldLast to 0, so the kNoRow marks below have
  // to come after it.
  allocateStores(s, rows, columns, video);
  s.statusRows = 0;
  s.highlightShown = 0;
  // No page yet: showPage draws the title until the first one is composed.
  s.heldFirst = kNoRow;
  s.heldLast = kNoRow;
}

// Keeps the shown page across a change of size: the rows are copied out of the old ring, the
// stores are replaced, and the rows are put back from index 0 on.
void resizeScreen(Screen& s, uint16_t rows, uint16_t columns, platform::Cell* video) {
  const bool page = s.heldFirst != kNoRow && s.shownTop != kNoRow;
  // The shown rows as they are, cut or padded to the new width below.
  std::vector<RowRecord> records;
  std::vector<platform::Cell> cells;
  // The highlighted row is remembered as its distance from the top, because the rows are
  // renumbered: with shownTop 5 and highlightRow 8 it becomes row 3.
  int highlight = -1;
  if (page) {
    // No more rows than either ring can hold. The old ringSize is already below kNoRow, so this
    // also covers a new ring that hits the cap.
    const int keep = std::min<int>(s.ringSize, rows + kRingExtraRows);
    RingIndex r = s.shownTop;
    for (int i = 0; i < keep; ++i) {
      if (r == s.highlightRow) highlight = i;
      records.push_back(s.record(r));
      const platform::Cell* from = s.rowCells(r);
      for (int c = 0; c < columns; ++c)
        cells.push_back(c < s.columns ? from[c] : blank(s.record(r).attribute));
      // The shown bottom may lie beyond the rows laid out so far, so the last held row ends the
      // copy as well.
      if (r == s.shownBottom || r == s.heldLast) break;
      r = nextRow(s, r);
    }
  }
  allocateStores(s, rows, columns, video);
  // Leaves at least one row outside the status area when there is any row at all.
  s.statusRows = uint16_t(std::min<int>(s.statusRows, std::max(rows - 1, 0)));
  s.pageFull = 0;
  s.freshPage = 0;
  // allocateStores has set the held range to row 0, so the "no page yet" state must be put back
  // for showPage to draw the title.
  if (!page) {
    s.heldFirst = kNoRow;
    s.heldLast = kNoRow;
    return;
  }
  const int n = int(records.size());
  for (int i = 0; i < n; ++i) {
    // Only the contents are copied; next and prev keep the fresh links made by resetRing.
    RowRecord& r = s.record(RingIndex(i));
    r.start = records[size_t(i)].start;
    r.length = records[size_t(i)].length;
    r.endsLine = records[size_t(i)].endsLine;
    r.attribute = records[size_t(i)].attribute;
    std::copy(cells.begin() + ptrdiff_t(i) * columns, cells.begin() + ptrdiff_t(i + 1) * columns,
              s.rowCells(RingIndex(i)));
  }
  s.heldFirst = s.shownTop = 0;
  s.heldLast = s.shownBottom = RingIndex(n - 1);
  // If the highlighted row was not among the copied rows, the top row takes its place.
  s.highlightRow = highlight >= 0 ? RingIndex(highlight) : RingIndex(0);
  s.nextPos = kNoTextPos;  // the page cannot be scrolled: it is laid out again first
}

// Only the pointers are kept, so the objects must outlive their use here. buildSpans reads context
// and output without a null test and needs this call first.
void attachScreen(Screen& s, SearchContext* context, OutputFile* output, const MatchColumn* column,
                  const CurrentFile* file) {
  s.context = context;
  s.output = output;
  s.column = column;
  s.file = file;
}

// Links the records into a circle, the last row to the first and back, and forgets the page. The
// held range becomes row 0 alone, which is the row allocateRow hands out while freshPage is set.
void resetRing(Screen& s) {
  for (int i = 0; i < s.ringSize; ++i) {
    RowRecord& r = s.rowRecords[i];
    r.next = RingIndex(i + 1 == s.ringSize ? 0 : i + 1);
    r.prev = RingIndex(i == 0 ? s.ringSize - 1 : i - 1);
    r.start = 0;
    r.length = 0;
    r.endsLine = 0;
    r.attribute = kAttrLineStart;
  }
  s.heldFirst = 0;
  s.heldLast = 0;
  s.shownTop = kNoRow;
  s.shownBottom = kNoRow;
  s.pageLimit = kNoRow;
  s.highlightRow = kNoRow;
}

// Hands out a blank row at one end of the held range and widens the range by it. When the ring is
// full, the row at the opposite end is given up, but a row of the shown page is not: the result is
// then kNoRow and the range is unchanged. The record's start keeps its old value.
RingIndex allocateRow(Screen& s, int direction) {
  uint8_t attribute = kAttrLineStart;
  RingIndex row;
  // The first row of a page is row 0, already the whole held range, so neither end moves.
  if (s.freshPage) {
    s.freshPage = 0;
    row = 0;
    if (s.partialTop) attribute = kAttrPartial;
  } else if (direction == kDirBackward) {
    // The row before the range is the bottom of the shown page, so going further back would
    // overwrite what is on screen.
    if (prevRow(s, s.heldFirst) == s.shownBottom) return kNoRow;
    s.heldFirst = prevRow(s, s.heldFirst);
    row = s.heldFirst;
    if (row == s.heldLast) {
      // The ring wrapped: the bottom row gives its record up and is laid out
      // again when the page scrolls back down.
      s.nextPos = s.record(s.heldLast).start;
      s.heldLast = prevRow(s, s.heldLast);
      s.lastAddress -= kHexRowBytes;
    }
    s.firstAddress -= kHexRowBytes;
    if (s.partialTop) attribute = kAttrPartial;
  } else {
    // The last row is looked at before heldLast moves on. If it did not end its line, the new row
    // continues that line, and the partial colour is carried along until the line ends.
    const RowRecord& last = s.record(s.heldLast);
    if (!settings.hexScreen && last.endsLine == 0)
      attribute = last.attribute == kAttrPartial ? kAttrPartial : kAttrContinuation;
    if (nextRow(s, s.heldLast) == s.shownTop) return kNoRow;
    // A row after pageLimit is asked for, so the page up to that row is complete. Clearing the
    // limit makes this happen once per page.
    if (s.heldLast == s.pageLimit) {
      s.shownBottom = s.pageLimit;
      s.pageFull = 1;
      s.pageLimit = kNoRow;
    }
    s.heldLast = nextRow(s, s.heldLast);
    row = s.heldLast;
    // The ring wrapped: the oldest row is reused, and the first address moves on with the range.
    if (row == s.heldFirst) {
      s.heldFirst = nextRow(s, s.heldFirst);
      s.firstAddress += kHexRowBytes;
    }
    s.lastAddress += kHexRowBytes;
  }
  RowRecord& r = s.record(row);
  r.endsLine = 0;
  r.attribute = attribute;
  r.length = 0;
  platform::fillCells(s.rowCells(row), blank(attribute), s.columns);
  return row;
}

// Spreads the page around the match row. With 24 text rows and 5 rows taken above it, shownTop
// lies 5 rows up and pageLimit 18 rows down; when fewer rows are held above, the difference goes
// below.
void placeMatchRow(Screen& s, RingIndex row) {
  s.shownTop = s.shownBottom = s.pageLimit = s.highlightRow = row;
  int n = s.textRows() - 1;
  for (int i = 0; i < s.pageMargin && s.shownTop != s.heldFirst; ++i) {
    s.shownTop = prevRow(s, s.shownTop);
    --n;
  }
  for (int i = 0; i < n; ++i) s.pageLimit = nextRow(s, s.pageLimit);
}

// Lists the stretches of text to colour, the latest at index 1 and earlier ones at higher indices;
// armSpans and nextAttribute walk the list downwards, which is forward in the text. Entry 0 is a
// sentinel and is not drawn.
void buildSpans(Screen& s) {
  const SearchContext& ctx = *s.context;
  const OutputFile& out = *s.output;
  s.spanStart[0] = kSentinelSpanStart;
  s.spanLength[0] = 0;
  s.spanItems[0] = nullptr;
  s.spanStates[0] = nullptr;
  s.spanItemCount[0] = 0;
  s.spanCount = 1;
  const PatternEntry* e = ctx.matchEntry;
  if (!e || e->unionSize <= 1) {
    // Nothing was found, or the match is empty, so there is nothing to colour.
    if (!e || ctx.matchLength == 0) {
      s.spanCount = 0;
      return;
    }
    s.spanStart[1] = s.matchStart;
    s.spanLength[1] = ctx.matchLength;
    s.spanItems[1] = e->regexItems;
    s.spanStates[1] = ctx.itemStates(*e);
    s.spanItemCount[1] = e->regexItemCount;
    return;
  }
  // A union: the current match, then the latest member match before the
  // previous span, pass by pass. Positions are the writer's.
  const PatternEntry* first = e - (e->unionIndex - 1);
  // unionIndex counts from 1 and the members lie side by side: for member 3, first is two entries
  // back.
  const int members = e->unionSize;
  // The first pass starts from the current match at writePos; a member matching at the same place
  // replaces it only when it is longer.
  BufferPos candPos = out.writePos;
  uint16_t candLength = ctx.matchLength;
  const PatternEntry* candEntry = e;
  BufferPos bound = 0xFFFF;
  int stored = 0;
  for (int pass = 0; pass < members; ++pass) {
    for (int m = 0; m < members; ++m) {
      const PatternEntry& member = first[m];
      const EntryState& state = ctx.state(member);
      BufferPos at = state.matchOutPos;
      // Leaves out members without a match so far and matches that lie outside the text the writer
      // still holds.
      if (!state.unionSeen || at == kNoPos || at < out.validStart || at > out.writePos) continue;
      const uint16_t length = memberMatch(ctx, member).matchLength;
      // Picks the latest start below the previous span, and the longest match among equal starts.
      // With members at 100, 90 and 70 and the current match at 100, the passes store 100, 90 and
      // 70.
      if (at < bound && at > candPos) {
        candPos = at;
        candLength = length;
        candEntry = &member;
      } else if (at == candPos && length > candLength) {
        candLength = length;
        candEntry = &member;
      }
    }
    // No member matched before the previous span, so the list is complete.
    if (candPos == 0) break;
    ++stored;
    s.spanStart[stored] = out.offsetOf(candPos);
    s.spanLength[stored] = candLength;
    s.spanItems[stored] = candEntry->regexItems;
    s.spanStates[stored] = memberMatch(ctx, *candEntry).items;
    s.spanItemCount[stored] = candEntry->regexItemCount;
    // The next pass looks only at starts strictly before this one, so each start is stored once.
    bound = candPos;
    if (stored == kMaxSpans) break;
    candPos = 0;
    candLength = 0;
  }
  s.spanCount = uint16_t(stored);
}

// Sets up the span state for drawing that begins at position, which may lie inside a span. It has
// to run after buildSpans and before the first nextAttribute call.
void armSpans(Screen& s, TextPos position) {
  s.spanIndex = s.spanCount;
  s.spanRemaining = 0;
  if (settings.regex) {
    s.partIndex = 0;
    s.partRemaining = partLength(s, s.spanIndex, 0);
  }
  // Spans that end before position are passed over, starting from the earliest.
  while (s.spanIndex > 0 && s.spanStart[s.spanIndex] + s.spanLength[s.spanIndex] < position)
    --s.spanIndex;
  // No span is left, or the next one starts later; nextAttribute will open it when drawing gets
  // there.
  if (s.spanIndex == 0 || s.spanStart[s.spanIndex] > position) return;
  const uint64_t d = position - s.spanStart[s.spanIndex];
  if (settings.regex) {
    // The part that holds offset d, and what is left of it.
    const int span = s.spanIndex;
    // With parts of 3 and 4 bytes and d = 5, part 0 ends at 3, part 1 reaches 7, so partIndex is 1
    // and partRemaining 2.
    uint64_t sum = 0;
    s.partIndex = 0;
    for (;;) {
      const uint64_t part = partLength(s, span, s.partIndex);
      if (sum + part > d) {
        s.partRemaining = uint16_t(sum + part - d);
        break;
      }
      // There is no further part, so the current one is made to last longer than the span.
      if (!s.spanItems[span] || s.partIndex + 1 >= s.spanItemCount[span]) {
        s.partRemaining = 0xFFFF;
        break;
      }
      sum += part;
      ++s.partIndex;
    }
  }
  s.spanRemaining = uint16_t(s.spanLength[s.spanIndex] - d);
  // The span now being drawn is spanIndex + 1, which nextAttribute relies on when it enters the
  // next part.
  --s.spanIndex;
}

// Gives the colour of the current part without checking that a span is being drawn; spanRemaining
// tells that.
uint8_t spanColour(const Screen& s) {
  return settings.regex ? kPartColours[s.partIndex % 4] : kAttrFound;
}

// Called once position has been drawn, and returns the attribute for position + 1. It counts the
// current span and part down by one, so it must see the positions one after another.
uint8_t nextAttribute(Screen& s, TextPos position, uint8_t attribute, uint8_t rowAttribute) {
  if (s.spanRemaining > 0) {
    if (settings.regex && s.partRemaining > 0) {
      --s.partRemaining;
      // The next part is entered only if the span has another byte; on its last byte the row's own
      // attribute comes back instead.
      if (s.partRemaining == 0 && s.spanRemaining > 1) {
        ++s.partIndex;
        // The span being drawn is the one just passed in the list.
        attribute = enterPart(s, s.spanIndex + 1);
      }
    }
    --s.spanRemaining;
    if (s.spanRemaining == 0) attribute = rowAttribute;
  }
  // Starts are found by equality, so a position left out would miss the span that begins after it.
  if (s.spanIndex > 0 && position + 1 == s.spanStart[s.spanIndex]) {
    attribute = kAttrFound;
    // Spans may overlap. The new one takes over only when it reaches further: with 10 bytes left,
    // a span of 4 leaves the count at 10.
    if (s.spanLength[s.spanIndex] > s.spanRemaining) {
      s.spanRemaining = s.spanLength[s.spanIndex];
      if (settings.regex) {
        s.partIndex = 0;
        attribute = enterPart(s, s.spanIndex);
      }
    }
    --s.spanIndex;
  }
  return attribute;
}

// Skips the work while no span is running and none starts at the next position, where the
// attribute cannot change.
uint8_t attributeAfter(Screen& s, TextPos position, uint8_t attribute, uint8_t rowAttribute) {
  if (s.spanRemaining > 0 || (s.spanIndex > 0 && position + 1 == s.spanStart[s.spanIndex]))
    return nextAttribute(s, position, attribute, rowAttribute);
  return attribute;
}

// Copies the page from the ring into video memory, starting at shownTop, and records where it
// ended in shownBottom and pageFull.
void showPage(Screen& s) {
  if (s.heldFirst == kNoRow) {
    writeTextPage(s, s.titlePicture ? s.titlePicture : "", kAttrLineStart, 0);
    return;
  }
  const int textRows = s.textRows();
  int copied = 0;
  RingIndex row = s.shownTop;
  RingIndex last = row;
  while (copied < textRows && row != kNoRow) {
    platform::Cell* to = s.video + size_t(copied) * s.columns;
    std::copy(s.rowCells(row), s.rowCells(row) + s.columns, to);
    // The highlight is painted onto the copy in video memory only; the ring's row keeps its own
    // colours.
    if (row == s.highlightRow) {
      s.highlightScreenRow = uint16_t(copied);
      if (s.highlightShown) recolourRow(s, uint16_t(copied), kBackgroundBlue, kBackgroundGreen);
    }
    last = row;
    ++copied;
    // Rows past heldLast hold nothing of this page, though the ring's links lead on to them.
    if (row == s.heldLast) break;
    row = nextRow(s, row);
  }
  s.shownBottom = last;
  // The text ended before the screen did, so the rest is blanked to remove the earlier picture.
  if (copied < textRows) {
    platform::fillCells(s.video + size_t(copied) * s.columns, blank(kAttrBelowText),
                        size_t(textRows - copied) * s.columns);
    s.pageFull = 0;
  } else {
    s.pageFull = 1;
  }
}

void writeTextPage(Screen& s, const char* text, uint8_t attribute, uint16_t firstRow) {
  const int end = s.textRows();
  int row = firstRow;
  int column = 0;
  for (const char* p = text; *p && row < end; ++p) {
    platform::Cell* line = s.video + size_t(row) * s.columns;
    if (*p == '\n') {
      // Column stops at the screen width, so the fill count is 0 for a full line and not negative.
      platform::fillCells(line + column, blank(attribute), size_t(s.columns - column));
      ++row;
      column = 0;
      continue;
    }
    // A text wider than the screen is cut at the right edge.
    if (column < s.columns) line[column++] = platform::glyphCell(uint8_t(*p), attribute);
  }
  // One fill clears the rest of this line and all text rows below. With 80 columns, column 10, row
  // 5 and end 24 that is 70 + 18 * 80 = 1510 cells.
  if (row < end) {
    platform::Cell* line = s.video + size_t(row) * s.columns;
    platform::fillCells(line + column, blank(attribute),
                        size_t(s.columns - column) + size_t(end - row - 1) * s.columns);
  }
}

void recolourRow(Screen& s, uint16_t screenRow, uint8_t from, uint8_t to) {
  // A row beyond the screen has no cells in video memory.
  if (screenRow >= s.rows) return;
  platform::Cell* cells = s.video + size_t(screenRow) * s.columns;
  for (int i = 0; i < s.columns; ++i) {
    uint8_t a = platform::cellAttribute(cells[i]);
    // Bits 4 to 6 hold the background. Cells with another background, such as coloured matches,
    // are left as they are.
    if (((a >> 4) & 7) != from) continue;
    // The mask 0x8F keeps the foreground and the top bit: with from 1 and to 2, attribute 0x1E
    // becomes 0x2E.
    a = uint8_t((a & 0x8F) | ((to & 7) << 4));
    cells[i] = platform::withAttribute(cells[i], a);
  }
}

}  // namespace kv
