// The text page: a text line laid out into screen rows (folding, tabs, the
// printable set, found-text colours), the page composed around the current
// match, and the column of the match.
//
// Each byte is one glyph, or, when text is shown as UTF-8
// (platform/text_encoding.h), each valid UTF-8 sequence is one character: in
// its width (a wide one in two cells, folded to the next row rather than
// cut), a combining mark over the cell before it, the replacement character
// for one the terminal cannot show. Rows only ever begin at a character, a
// character is found text when any of its bytes is, and word-break folding
// keeps letters and digits of any script together.
#pragma once

#include "screen/screen.h"

namespace kv {

struct OutputFile;
struct SearchContext;

// Lays out and shows the page around the current match (text or hex rows,
// by settings.hexScreen). The driver calls it before every question; the key
// loop again for "back to the original position".
void composePage(Screen& screen);

// Lays out the one text line that begins at `position` into as many rows as
// it needs, after heldLast (forward) or before heldFirst (backward), and
// returns the position after it; kNoTextPos when the text ended. Forward, a
// full ring leaves the line unfinished: the position where it stopped is
// returned and the rest is laid out when the page scrolls on.
TextPos renderTextRow(Screen& screen, TextPos position, int direction);

// renderTextRow or renderHexRow, by settings.hexScreen.
TextPos renderRow(Screen& screen, TextPos position, int direction);

// Row renderers call this when `position` is reached while laying out `row`,
// with `consumed` bytes already in the row: at the match start of a page
// being composed it places the match row and sets highlightRow.
void noteMatchRow(Screen& screen, TextPos position, RingIndex row, uint64_t consumed);

// The column of the current match, with the cache that the next count on
// the same line continues from. The file's pipeline holds it beside the
// writer and resets it for every file; only matchColumn writes it.
struct MatchColumn {
  uint64_t column = 0;  // 1-based column of the current match, 0 when unknown

  // Where the last count stopped: the output line (0 when nothing is
  // cached), the stream offset it reached and the column there, and how
  // many take-backs the writer had made by then.
  uint64_t row = 0;
  uint64_t offset = 0;
  uint64_t value = 0;
  uint64_t takeBacks = 0;

  void reset() { *this = MatchColumn{}; }
};

// Sets column.column to the 1-based column of the write position (the match
// start), 0 when the line's start has left memory; the count continues from
// the cache on the same line. Each glyph counts one column, a TAB up to the
// next tab stop; with UTF-8 text a character counts once, a combining mark
// not at all, and a match that begins inside a character has that
// character's column (the bytes after the write position are the search
// context's, from its match on).
void matchColumn(MatchColumn& column, const OutputFile& output, const SearchContext& context);

}  // namespace kv
