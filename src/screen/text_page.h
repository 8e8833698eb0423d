// The text page: a text line laid out into screen rows (folding, tabs, the
// printable set, found-text colours), the page composed around the current
// match, and the column of the match.
#pragma once

#include "screen/screen.h"

namespace kv {

struct OutputFile;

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

// Sets output.column to the 1-based display column of the write position
// (the match start), 0 when the line's start has left memory; the count
// continues from the output's cache on the same line.
void matchColumn(OutputFile& output);

}  // namespace kv
