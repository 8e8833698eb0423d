// The display object. The Screen lays text out into a private ring of
// rendered rows (the row store, `ringSize` rows of `columns` cells) and copies
// the rows that are on screen into video memory in one pass (showPage), so
// that scrolling only renders the rows that enter the ring.
//
// What is shown is one text: the changed text up to the current match (the
// flushed blocks of the changed-file writer, then its held text), then the
// search buffer from the match on, then the rest of the input file. A
// TextPos is an offset into that text. Up to the match it is the offset in
// the changed text (the writer's stream offset); from the match on it counts
// on from there, so it is also the stream offset the bytes will have if
// nothing more is replaced. Positions therefore compare and subtract plainly
// in every part of the text, and a row's start stays valid whichever blocks
// are in memory; the text window (text_window.h) fetches the bytes.
//
// The ring: `ringSize` RowRecords in one circular list (prev/next). The rows
// holding rendered text run from heldFirst to heldLast; the rows on screen
// from shownTop to shownBottom, inside them. Ring indices are RingIndex
// values with kNoRow for none.
//
// Found text is marked through spans: entry 1 is the current match, the
// following entries earlier matches of other members of its union, each
// shown in the found-text colour (or the part colours of a regular
// expression).
//
// Layout of a text line is in text_page.h, the window and scrolling in
// text_window.h; the hex row is renderHexRow (hex_page.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/current_file.h"
#include "pattern/pattern_table.h"
#include "platform/video.h"

namespace kv {

struct MatchColumn;
struct OutputFile;
struct SearchContext;

using TextPos = uint64_t;
constexpr TextPos kNoTextPos = UINT64_MAX;  // "none": the text ended

using RingIndex = uint16_t;
constexpr RingIndex kNoRow = 0xFFFF;

constexpr int kDirForward = 1;
constexpr int kDirBackward = -1;

// The ring holds this many rows more than the screen.
constexpr int kRingExtraRows = 20;
// Span slots: entry 0 is a sentinel that is never met.
constexpr int kMaxSpans = 24;
constexpr int kSpanSlots = kMaxSpans + 1;
constexpr TextPos kSentinelSpanStart = kNoTextPos;
// Bytes in a hex row.
constexpr int kHexRowBytes = 16;
// Word-break folding moves at most this many cells to the next row.
constexpr int kWordFoldLimit = 20;
// The largest top margin: the writer's line ring remembers 32 line starts.
constexpr int kMaxPageMargin = 31;

// Attributes.
constexpr uint8_t kAttrLineStart = 0x1F;     // first row of a text line; hex rows; the title
constexpr uint8_t kAttrContinuation = 0x17;  // continuation rows; cells left by word folding
constexpr uint8_t kAttrPartial = 0x12;       // rows of a line whose start is not known
constexpr uint8_t kAttrFound = 0x74;         // found text; first part of an expression match
constexpr uint8_t kAttrBelowText = 0x00;     // screen rows below the end of the text
constexpr uint8_t kPartColours[4] = {0x74, 0x7E, 0x7A, 0x71};
// Backgrounds swapped to show the highlighted row.
constexpr uint8_t kBackgroundBlue = 1;
constexpr uint8_t kBackgroundGreen = 2;

// One rendered row of the ring.
struct RowRecord {
  RingIndex prev;
  RingIndex next;
  TextPos start;      // where the row's text begins
  uint64_t length;    // bytes the row consumed, invisible ones included
  uint8_t endsLine;   // text: 1 when the row ends with a line feed; hex: line feeds in it
  uint8_t attribute;  // base attribute of the row
};

constexpr int64_t kNoHalfBlock = INT64_MIN;

// Which part of the text a window segment is (see text_window.h).
struct Segment {
  TextPos start = 0;              // first position
  TextPos end = 0;                // one past the last
  const uint8_t* data = nullptr;  // the byte at `start`
  int64_t block = 0;              // the window table's number of the segment
};

struct Screen {
  OutputFile* output = nullptr;         // the current file's writer
  SearchContext* context = nullptr;     // the current file's search context
  const MatchColumn* column = nullptr;  // the current match's column (text_page.h)
  const CurrentFile* file = nullptr;    // the current file: its path, size and protection

  std::unique_ptr<platform::Cell[]> rowStore;  // ringSize rows of columns cells
  uint16_t rows = 0;
  uint16_t columns = 0;
  platform::Cell* video = nullptr;  // first cell of video memory
  uint16_t ringSize = 0;
  uint16_t pageMargin = 0;  // screen rows kept above the match row
  // The picture showPage draws while no page has been composed.
  const char* titlePicture = nullptr;

  // The text window (text_window.h).
  uint8_t readerOpen = 0;      // the window has left window 0 since the page was composed
  int64_t matchToPageEnd = 0;  // bytes from the match start to the end of the shown page
  uint64_t firstAddress = 0;   // stream offsets of the first and last held hex rows
  uint64_t lastAddress = 0;
  int64_t window = 0;            // 0 = held text and search buffer
  int64_t windowLimit = 0;       // input blocks that can still be read after the search buffer
  int16_t lastMove = 0;          // direction of the last window move
  TextPos nextPos = kNoTextPos;  // where the row after heldLast begins; none at the text end
  Segment earlier;
  Segment later;
  // Where the parts of the text begin, fixed when the page is composed: the
  // held text, the match (end of the held text, start of the search buffer),
  // the end of the search buffer, and the input offset that follows it.
  TextPos heldStart = 0;
  TextPos matchStart = 0;
  TextPos searchEnd = 0;
  uint64_t inputOffset = 0;
  uint64_t blocksFlushed = 0;                           // the writer's, when the page was composed
  int64_t halfBlock[2] = {kNoHalfBlock, kNoHalfBlock};  // the segment each buffer half holds
  size_t halfBytes[2] = {0, 0};                         // and its bytes

  // The ring.
  std::unique_ptr<RowRecord[]> rowRecords;
  RingIndex heldFirst = kNoRow;
  RingIndex shownTop = kNoRow;
  RingIndex heldLast = kNoRow;
  RingIndex shownBottom = kNoRow;
  RingIndex pageLimit = kNoRow;
  RingIndex highlightRow = kNoRow;
  uint64_t matchOffsetInRow = 0;  // bytes of the match row that precede the match
  uint8_t freshPage = 0;          // the next row allocation starts a new page
  uint8_t pageFull = 0;           // the text area of the screen is full
  uint8_t relayoutNeeded = 0;     // the page top's provisional line start was replaced
  uint8_t partialTop = 0;         // the earliest text laid out does not begin a line
  uint8_t highlightShown = 0;     // the highlighted row is shown in colour
  uint16_t highlightScreenRow = 0;
  uint64_t lineNumber = 0;  // line number of the text in highlightRow

  // Found-text spans, entry 1 the latest; entry 0 the sentinel.
  TextPos spanStart[kSpanSlots] = {};
  uint16_t spanLength[kSpanSlots] = {};
  const RegexItem* spanItems[kSpanSlots] = {};
  const ItemState* spanStates[kSpanSlots] = {};  // what those items took, in the search context
  uint8_t spanItemCount[kSpanSlots] = {};
  uint16_t spanCount = 0;
  uint16_t spanIndex = 0;      // the next span the drawing will meet
  uint16_t spanRemaining = 0;  // characters of the current span still to draw
  uint16_t partIndex = 0;      // expression item being drawn
  uint16_t partRemaining = 0;  // its characters still to draw

  uint16_t statusRows = 0;  // rows at the bottom used by the status and prompt area

  // Working storage of the layout, allocated with the ring: the rows of a
  // line laid out backward, and room to put them in reading order.
  std::unique_ptr<RingIndex[]> lineRows;
  std::unique_ptr<RowRecord[]> scratchRecords;
  std::unique_ptr<platform::Cell[]> scratchCells;
  // Video memory of its own when there is no terminal.
  std::unique_ptr<platform::Cell[]> ownVideo;

  // The cells of a ring record's row.
  platform::Cell* rowCells(RingIndex row) { return rowStore.get() + size_t(row) * columns; }
  RowRecord& record(RingIndex row) { return rowRecords[row]; }
  // Rows of the text area: the screen less the status area.
  int textRows() const { return rows - statusRows; }
};

// Sets the Screen up on video memory of rows x columns cells: the row store
// and the ring (ringSize = rows + 20), no status rows, no page composed yet
// (showPage then draws `titlePicture`). With `video` null the Screen draws
// into cells of its own (no terminal: nothing is shown). A failed allocation
// is the fatal out-of-memory error.
void initScreen(Screen& screen, uint16_t rows, uint16_t columns, platform::Cell* video,
                const char* titlePicture);

// Sets the Screen up again on video memory of a new size (after a resize of
// the terminal). What it shows stays: the title while no page was composed,
// else the shown rows, cut or padded to the new width, as the held and shown
// rows of the new ring (with their records, so prepareRelayout still works
// on them). The status rows stay, within the new size.
void resizeScreen(Screen& screen, uint16_t rows, uint16_t columns, platform::Cell* video);

// Attaches the file's search context, writer, match column and record (once
// per file).
void attachScreen(Screen& screen, SearchContext* context, OutputFile* output,
                  const MatchColumn* column, const CurrentFile* file);

// Relinks the records in index order; heldFirst and heldLast 0, the shown
// rows, pageLimit and highlightRow none.
void resetRing(Screen& screen);

// Takes the ring record for the next row in `direction` and clears it to
// blanks in its attribute; kNoRow when the ring has no record to give (the
// shown rows are never taken). See text_page.cc for the attribute rules.
RingIndex allocateRow(Screen& screen, int direction);

// Sets shownTop, shownBottom, pageLimit and highlightRow around the row in
// which the match begins, keeping pageMargin rows above it where the ring
// holds them.
void placeMatchRow(Screen& screen, RingIndex row);

// The found-text spans of the current match (and of union members).
void buildSpans(Screen& screen);
// Makes the drawing meet the spans from `position` on (a row that begins in
// the held text, or any row while the window is at 0).
void armSpans(Screen& screen, TextPos position);
// Called after the character at `position` was drawn: the attribute for the
// next character.
uint8_t nextAttribute(Screen& screen, TextPos position, uint8_t attribute, uint8_t rowAttribute);
// The drawing attribute at the start of a row inside a span: the found-text
// colour, or the current part's colour with regular expressions.
uint8_t spanColour(const Screen& screen);
// Called for every character drawn: nextAttribute when a span is being drawn
// or the next one begins right after `position`; else `attribute` unchanged.
uint8_t attributeAfter(Screen& screen, TextPos position, uint8_t attribute, uint8_t rowAttribute);

// Copies the shown rows into video memory (the title picture while no page
// has been composed) and fills the rest of the text area with black.
void showPage(Screen& screen);

// Writes a full-screen text from column 0 of `firstRow`, one cell per
// character; a line feed blanks the rest of its row. Blanks fill the screen
// after the text, up to the first status row.
void writeTextPage(Screen& screen, const char* text, uint8_t attribute, uint16_t firstRow);

// Changes the background of a screen row's cells from `from` to `to`.
void recolourRow(Screen& screen, uint16_t screenRow, uint8_t from, uint8_t to);

// Lays out the 16 bytes that begin at `position` as one hex row after
// heldLast (forward) or before heldFirst (backward); returns the position
// after them, kNoTextPos when the text ended inside the row. Defined with the
// hex page.
TextPos renderHexRow(Screen& screen, TextPos position, int direction);

// Ring steps.
inline RingIndex nextRow(const Screen& s, RingIndex r) { return s.rowRecords[r].next; }
inline RingIndex prevRow(const Screen& s, RingIndex r) { return s.rowRecords[r].prev; }

}  // namespace kv
