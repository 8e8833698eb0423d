// The Screen's own pieces: the ring and its allocation, the match row, the
// found-text spans, showPage, full-screen texts and recolouring.
#include "screen/screen.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/globals.h"
#include "core/settings_record.h"
#include "support/run_reset.h"

namespace kvtest {
namespace {

using kv::platform::Cell;
using kv::platform::cellAttribute;
using kv::platform::cellCharacter;
using kv::platform::makeCell;

// Checks row allocation, page placement, span colouring and drawing against a plain vector of
// cells that stands in for video memory. make() hands that vector to initScreen, the kv functions
// write through the Screen, and text() and attr() read the result back. Tests that allocate rows
// call resetRing and set freshPage first. They also set endsLine and the start positions by hand,
// because no text is laid out here.
class ScreenTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    kv::applyDefaults(kv::settings);
  }

  // Filling with '#' in 0x07 lets a test tell an untouched cell from one written as a blank. The
  // assign may move the vector's storage, so it has to come before initScreen takes the pointer.
  void make(uint16_t rows, uint16_t columns, const char* title = "TITLE") {
    video_.assign(size_t(rows) * columns, makeCell('#', 0x07));
    kv::initScreen(s_, rows, columns, video_.data(), title);
  }
  // Keeps trailing blanks, so expected strings must be padded to the full screen width.
  std::string text(int row) const {
    std::string t;
    for (int c = 0; c < s_.columns; ++c)
      t += char(cellCharacter(video_[size_t(row) * s_.columns + c]));
    return t;
  }
  uint8_t attr(int column, int row) const {
    return cellAttribute(video_[size_t(row) * s_.columns + column]);
  }

  kv::Screen s_;
  std::vector<Cell> video_;
};

TEST_F(ScreenTest, RingSizeFollowsTheScreen) {
  for (uint16_t rows : {25, 50, 64, 100}) {
    kv::Screen s;
    std::vector<Cell> cells(size_t(rows) * 80);
    kv::initScreen(s, rows, 80, cells.data(), "");
    // The ring holds 20 records more than the screen has rows, so 25 rows give 45.
    EXPECT_EQ(s.ringSize, rows + 20);
    kv::resetRing(s);
    // One circle through every record.
    kv::RingIndex r = 0;
    for (int i = 0; i < s.ringSize; ++i) r = kv::nextRow(s, r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(kv::prevRow(s, 0), s.ringSize - 1);
  }
}

TEST_F(ScreenTest, AllocationAndTheMatchRow) {
  make(25, 80);
  s_.statusRows = 1;
  s_.pageMargin = 11;
  kv::resetRing(s_);
  s_.freshPage = 1;
  EXPECT_EQ(kv::allocateRow(s_, kv::kDirForward), 0);
  // Row 0 ends its line, so row 1 starts a new one. Row 1 is left unmarked, which makes row 2 a
  // continuation.
  s_.record(0).endsLine = 1;
  EXPECT_EQ(kv::allocateRow(s_, kv::kDirForward), 1);
  // A row continuing a line without its line feed is light grey.
  EXPECT_EQ(kv::allocateRow(s_, kv::kDirForward), 2);
  EXPECT_EQ(s_.record(2).attribute, 0x17);
  // The match in the third row: the page cannot start above the first.
  kv::placeMatchRow(s_, 2);
  // The margin asks for 11 rows above the match but only two are held, so the top stays at row 0.
  // With one status row, the 24 text rows are then 0 to 23.
  EXPECT_EQ(s_.shownTop, 0);
  EXPECT_EQ(s_.highlightRow, 2);
  EXPECT_EQ(s_.pageLimit, 23);
  for (int i = 3; i <= 23; ++i) {
    s_.record(s_.heldLast).endsLine = 1;
    ASSERT_EQ(kv::allocateRow(s_, kv::kDirForward), i);
    EXPECT_EQ(s_.pageFull, 0);
  }
  s_.record(s_.heldLast).endsLine = 1;
  // Row 23 still belongs to the page. Only the allocation after it sets pageFull, and shownBottom
  // stays at 23.
  EXPECT_EQ(kv::allocateRow(s_, kv::kDirForward), 24);
  EXPECT_EQ(s_.pageFull, 1);
  EXPECT_EQ(s_.shownBottom, 23);
  // Forward the ring ends before the shown top; backward before the bottom.
  int more = 0;
  while (kv::allocateRow(s_, kv::kDirForward) != kv::kNoRow) ++more;
  // Rows 0 to 24 are held by now, so a ring of 45 has 20 left.
  EXPECT_EQ(more, s_.ringSize - 25);
  EXPECT_EQ(kv::nextRow(s_, s_.heldLast), s_.shownTop);
}

TEST_F(ScreenTest, BackwardAllocationDropsRowsBelowThePage) {
  make(25, 80);
  kv::resetRing(s_);
  s_.freshPage = 1;
  for (int i = 0; i < s_.ringSize; ++i) {
    kv::allocateRow(s_, kv::kDirForward);
    s_.record(s_.heldLast).endsLine = 1;
    // Starts ten apart make it possible to tell from nextPos which row was dropped.
    s_.record(s_.heldLast).start = kv::TextPos(i * 10);
  }
  s_.shownTop = 0;
  s_.shownBottom = 23;
  kv::RingIndex oldLast = s_.heldLast;
  kv::RingIndex r = kv::allocateRow(s_, kv::kDirBackward);
  EXPECT_EQ(r, oldLast);  // the ring wrapped onto the last held row
  EXPECT_EQ(s_.heldFirst, r);
  // nextPos falls back to the start of the dropped row, here 44 * 10 = 440.
  EXPECT_EQ(s_.nextPos, kv::TextPos((s_.ringSize - 1) * 10));
  int more = 1;
  while (kv::allocateRow(s_, kv::kDirBackward) != kv::kNoRow) ++more;
  // Rows 44 down to 24 can be reused, 21 in all with the first one counted, and the shown rows 0
  // to 23 stay.
  EXPECT_EQ(more, s_.ringSize - 24);
  EXPECT_EQ(s_.heldLast, 23);
}

// Which positions the drawing marks, spans given from the latest (entry 1).
TEST_F(ScreenTest, SpansMarkTheirText) {
  struct Case {
    const char* name;
    std::vector<std::pair<kv::TextPos, uint16_t>> spans;  // latest first
    kv::TextPos from;
    std::set<kv::TextPos> marked;
  };
  const Case cases[] = {
      {"one span", {{10, 3}}, 0, {10, 11, 12}},
      {"drawing starts inside it", {{10, 3}}, 11, {11, 12}},
      {"drawing starts after it", {{10, 3}}, 13, {}},
      {"two apart", {{20, 2}, {10, 2}}, 0, {10, 11, 20, 21}},
      {"overlapping spans extend to the later end",
       {{12, 5}, {10, 4}},
       0,
       {10, 11, 12, 13, 14, 15, 16}},
      {"a later span inside an earlier one", {{11, 1}, {10, 4}}, 0, {10, 11, 12, 13}},
      {"a span at the first position", {{0, 2}}, 0, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(25, 80);
    // Entry 0 is a sentinel of length 0, so the real spans are stored from entry 1.
    s_.spanStart[0] = kv::kSentinelSpanStart;
    s_.spanLength[0] = 0;
    s_.spanCount = uint16_t(c.spans.size());
    for (size_t i = 0; i < c.spans.size(); ++i) {
      s_.spanStart[i + 1] = c.spans[i].first;
      s_.spanLength[i + 1] = c.spans[i].second;
      s_.spanItems[i + 1] = nullptr;
    }
    kv::armSpans(s_, c.from);
    // attributeAfter gives the colour of the position following p, so the first position needs its
    // colour from armSpans. Drawing from 11 with span {10, 3} starts in 0x74, and the call for 12
    // returns 0x1F.
    uint8_t a = s_.spanRemaining > 0 ? kv::spanColour(s_) : 0x1F;
    std::set<kv::TextPos> marked;
    for (kv::TextPos p = c.from; p < 40; ++p) {
      if (a == 0x74)
        marked.insert(p);
      else
        EXPECT_EQ(a, 0x1F) << p;
      a = kv::attributeAfter(s_, p, a, 0x1F);
    }
    EXPECT_EQ(marked, c.marked);
  }
}

TEST_F(ScreenTest, WriteTextPage) {
  make(6, 10);
  s_.statusRows = 1;
  kv::writeTextPage(s_, "ab\ncd", 0x2F, 1);
  EXPECT_EQ(text(0), "##########");  // above the first row: untouched
  EXPECT_EQ(text(1), "ab        ");
  EXPECT_EQ(text(2), "cd        ");
  EXPECT_EQ(text(3), "          ");
  EXPECT_EQ(text(4), "          ");
  EXPECT_EQ(text(5), "##########");  // the status row: untouched
  for (int r = 1; r <= 4; ++r)
    for (int c = 0; c < 10; ++c) EXPECT_EQ(attr(c, r), 0x2F);
  // A line wider than the screen is cut; nothing passes the text area.
  kv::writeTextPage(s_, "0123456789ABC\nx\ny\nz\nw\nv\n", 0x1F, 0);
  EXPECT_EQ(text(0), "0123456789");
  EXPECT_EQ(text(1), "x         ");
  // The text area is rows 0 to 4, so "w", the fifth line, is the last one drawn and "v" is
  // dropped.
  EXPECT_EQ(text(4), "w         ");
  EXPECT_EQ(text(5), "##########");
}

TEST_F(ScreenTest, ShowPageBeforeAnyPageShowsTheTitle) {
  make(5, 10, "T1\nT2\n");
  kv::showPage(s_);
  EXPECT_EQ(text(0), "T1        ");
  EXPECT_EQ(text(1), "T2        ");
  EXPECT_EQ(text(4), "          ");
  // No status row is set, so the title page colours the bottom row too.
  EXPECT_EQ(attr(0, 4), 0x1F);
}

TEST_F(ScreenTest, ShowPageCopiesShownRowsAndBlacksOutTheRest) {
  make(6, 4);
  s_.statusRows = 1;
  kv::resetRing(s_);
  s_.freshPage = 1;
  for (int i = 0; i < 3; ++i) {
    kv::RingIndex r = kv::allocateRow(s_, kv::kDirForward);
    s_.record(r).endsLine = 1;
    s_.rowCells(r)[0] = makeCell(uint8_t('a' + i), 0x1F);
  }
  s_.shownTop = 1;
  // highlightRow is a ring index, while highlightScreenRow counts from the shown top: 2 - 1 = 1.
  s_.highlightRow = 2;
  s_.highlightShown = 1;
  kv::showPage(s_);
  EXPECT_EQ(text(0), "b   ");
  EXPECT_EQ(text(1), "c   ");
  EXPECT_EQ(attr(0, 1), 0x2F);  // the highlighted row on green
  EXPECT_EQ(s_.highlightScreenRow, 1);
  EXPECT_EQ(s_.shownBottom, 2);
  // Only two of the five text rows are filled, so the page does not count as full.
  EXPECT_EQ(s_.pageFull, 0);
  for (int r = 2; r < 5; ++r) EXPECT_EQ(attr(0, r), 0x00);
  EXPECT_EQ(text(5), "####");
}

TEST_F(ScreenTest, RecolourRowChangesOnlyThatBackground) {
  make(2, 5);
  // 0x9F becomes 0xAF, so the top bit is kept while blue turns to green. 0x74 has another
  // background and stays. The way back restores every cell only because none was green to begin
  // with.
  const uint8_t before[5] = {0x1F, 0x74, 0x9F, 0x17, 0x12};
  const uint8_t after[5] = {0x2F, 0x74, 0xAF, 0x27, 0x22};
  for (int c = 0; c < 5; ++c) video_[size_t(5 + c)] = makeCell('x', before[c]);
  kv::recolourRow(s_, 1, kv::kBackgroundBlue, kv::kBackgroundGreen);
  for (int c = 0; c < 5; ++c) EXPECT_EQ(attr(c, 1), after[c]) << c;
  EXPECT_EQ(attr(0, 0), 0x07);
  kv::recolourRow(s_, 1, kv::kBackgroundGreen, kv::kBackgroundBlue);
  for (int c = 0; c < 5; ++c) EXPECT_EQ(attr(c, 1), before[c]) << c;
}

}  // namespace
}  // namespace kvtest
