// The text window: the viewer looks at the whole text of the current file
// (see screen.h for TextPos) through two adjacent segments in memory, moved
// one segment at a time. By `window`:
//
//   w >= 2   input block w - 1       | input block w
//   1        search buffer from match | input block 1
//   0        held text               | search buffer from the match
//   -1       flushed block n, cut    | held text
//   -k       flushed block n - k + 1 | flushed block n - k + 2
//
// n is the writer's blocksFlushed; flushed block j is the changed text's
// bytes (j - 1) x 16384 up to j x 16384, the last one cut where the held text
// begins, so its repeated bytes appear once. Flushed blocks are read back
// through the writer (from the changed copy, the input, or its spool when
// the input cannot be read again); input block k is the 16384 bytes of the
// input after what the search has read, read through the search's
// InputReader (at their offset in a file, without moving its position; from
// a pipe, kept for the search in a spool). Blocks go into the two halves of
// the writer's transferBuffer, each into the half the other segment does not
// use.
//
// Also here: the row above the page, scrolling, re-laying out a page and the
// text/hex toggle.
#pragma once

#include "screen/screen.h"

namespace kv {

// Bytes of a window block, and of one half of the writer's transferBuffer.
constexpr int kWindowReadBlock = 16384;
constexpr int kTransferHalf = 16385;
// A line longer than this is shown from this many bytes above the row below.
constexpr int kLineSearchLimit = 2000;

// Sets the window to 0 for a page being composed (held text and search
// buffer), from the attached context and writer.
void openWindow(Screen& screen);

// The byte at `position`, moving the window there when it is outside; -1
// when the text holds no byte there.
int textByte(Screen& screen, TextPos position);

// The start of the row above the row that begins at `position`: after the
// nearest line feed before it (a line feed right before `position` counts
// only with `startCounts`), at most kLineSearchLimit bytes back (then
// partialTop is set), 16 bytes back on hex pages, or the earliest text
// available. kNoTextPos when nothing lies above. `stepped` receives the bytes
// stepped back.
TextPos previousRowStart(Screen& screen, TextPos position, bool startCounts, uint64_t* stepped);

// Scrolls the page n rows (n < 0 up) and shows it.
void scrollRows(Screen& screen, int n);

// Walks the shown rows upward: matchToPageEnd becomes the distance from the
// match start back to the page top (negative when the top lies before it),
// and highlightRow moves to shownTop; returns the screen row it had.
int prepareRelayout(Screen& screen);

// Lays out a new page from `position` (the page top) with the highlighted row
// on screen row k.
void relayout(Screen& screen, TextPos position, int k);

// Switches between text and hex pages and shows the new page.
void toggleHex(Screen& screen);

// Leaves the window: the input's and the changed copy's file positions are
// where the search and the writer expect them.
void releaseReader(Screen& screen);

}  // namespace kv
