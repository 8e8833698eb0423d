#include "screen/status_line.h"

#include <algorithm>

#include "core/globals.h"
#include "platform/cp437.h"
#include "platform/video.h"
#include "screen/prompt_cells.h"
#include "screen/viewer.h"

namespace kv {

using platform::Cell;
using platform::cellAttribute;
using platform::cellCharacter;
using platform::makeCell;

namespace {

// Puts the spinner's current character at its cell, keeping the cell's
// attribute (the line's 0x70).
void drawSpinner(Viewer& v) {
  Screen& screen = *v.screen;
  Cell& cell = screen.video[v.spinnerPos];
  cell = makeCell(cellCharacter(v.spinnerCells[v.spinnerIndex % 4]), cellAttribute(cell));
}

void drawBarCell(Viewer& v, int index) {
  v.screen->video[v.progressPos + size_t(index)] =
      platform::glyphCell(kShadeCharacter, kAttrProgress);
}

bool drawable(const Viewer& v) { return v.screen && v.screen->video && v.screen->columns > 11; }

}  // namespace

void buildSearchLine(Viewer& viewer) {
  if (settings.stdoutMode) return;
  Screen& screen = *viewer.screen;
  Cell* line = viewer.searchLine.get();
  Cell* limit = line + viewer.searchCapacity;
  Cell* p = textToCells(line, limit, kSearchingText, kAttrStatus);
  p = pathCells(p, limit, screen.file->path, size_t(limit - p), kAttrStatus);
  viewer.searchLineEnd = p;
  // The mark and the bar stand in the line's leading blanks: the mark in
  // its second cell, the bar from its fourth.
  int columns = std::max<int>(screen.columns, 1);
  int firstRow = std::max(int(screen.rows) - lineRows(line, p, columns), 0);
  viewer.spinnerPos = size_t(firstRow) * columns + 1;
  viewer.progressPos = viewer.spinnerPos + 2;
}

void showSearching(Viewer& viewer, uint64_t size) {
  if (settings.stdoutMode) return;
  buildSearchLine(viewer);
  viewer.progressCells = 0;
  viewer.progressBytes = 0;
  viewer.progressStep = viewer.progressMark = size / kProgressCellsMax;
  redrawSearchLine(viewer);
}

void advanceProgress(Viewer& viewer) {
  if (settings.stdoutMode) return;
  // A resized terminal gets the screen laid out for its new size.
  followResize(viewer);
  bool draw = drawable(viewer);
  if (draw) drawSpinner(viewer);
  ++viewer.spinnerIndex;
  viewer.progressBytes += kProgressBlock;
  while (viewer.progressBytes > viewer.progressMark && viewer.progressCells < kProgressCellsMax) {
    if (draw) drawBarCell(viewer, viewer.progressCells);
    viewer.progressMark += viewer.progressStep;
    ++viewer.progressCells;
  }
  if (draw) platform::video().refresh(false);
}

void redrawSearchLine(Viewer& viewer) {
  if (settings.stdoutMode) return;
  showCells(viewer, viewer.searchLine.get(), viewer.searchLineEnd, 0);
  if (!drawable(viewer)) return;
  drawSpinner(viewer);
  for (int i = 0; i < viewer.progressCells; ++i) drawBarCell(viewer, i);
}

}  // namespace kv
