// The "Searching" line: what the bottom of the screen shows while a file is
// being read. It holds the file's path, a mark that turns one step for every
// block read ('-', '/', '|', '\') and a bar of up to eight shade cells, one
// for every eighth of the file. The mark and the bar are drawn straight into
// video memory, one cell at a time, so a block costs almost nothing.
//
// The line's cells and counters live in the Viewer. Nothing is drawn in
// standard-output mode or without a terminal.
#pragma once

#include <cstdint>

namespace kv {

struct Viewer;

constexpr char kSearchingText[] = "            Searching ";
constexpr int kProgressCellsMax = 8;
constexpr uint64_t kProgressBlock = 32768;  // bytes counted per block, whatever it held

// Builds the line's cells for the screen's current file (its path) and the
// screen's size, and where its mark and bar stand; the counters stay.
void buildSearchLine(Viewer& viewer);

// Builds and shows the line for the screen's current file of `size` bytes.
void showSearching(Viewer& viewer, uint64_t size);

// After every block read: the mark turns one step and the bar grows to the
// eighths of the file passed. A resize of the terminal is followed here.
void advanceProgress(Viewer& viewer);

// Shows the line again (after the viewer's prompt took the bottom rows).
void redrawSearchLine(Viewer& viewer);

}  // namespace kv
