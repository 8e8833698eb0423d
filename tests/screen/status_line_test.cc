#include "screen/status_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/viewer_fixture.h"

namespace kv {
namespace {

class StatusLineTest : public kvtest::ViewerFixture {
 protected:
  // The bar cells drawn on the row: shade characters in 0x23 from column 3.
  int barCells(int row) {
    int n = 0;
    for (int c = 3; c < 3 + 10; ++c) {
      if (video_->characterAt(c, row) == 0xB1) {
        EXPECT_EQ(attr(c, row), 0x23);
        ++n;
      }
    }
    return n;
  }
};

TEST_F(StatusLineTest, LineShowsThePathInTheStatusColour) {
  file_->path = "dir/a.txt";
  showSearching(*viewer_, 1000);
  EXPECT_EQ(row(24), " -          Searching dir/a.txt");
  EXPECT_EQ(screen_->statusRows, 1);
  for (int c : {0, 1, 12, 30, 79}) EXPECT_EQ(attr(c, 24), 0x70) << c;
  EXPECT_EQ(video_->characterAt(1, 24), '-');
  EXPECT_EQ(barCells(24), 0);
}

TEST_F(StatusLineTest, SpinnerTurnsOncePerBlock) {
  file_->path = "a.txt";
  showSearching(*viewer_, 10 * 32768);
  const char turns[] = {'-', '/', '|', '\\'};
  for (int block = 1; block <= 9; ++block) {
    advanceProgress(*viewer_);
    // The block's mark is drawn, then the spinner moves on for the next one.
    EXPECT_EQ(video_->characterAt(1, 24), turns[(block - 1) % 4]) << block;
    EXPECT_EQ(attr(1, 24), 0x70);
    EXPECT_EQ(viewer_->spinnerIndex, block);
  }
}

TEST_F(StatusLineTest, BarGrowsByEighthsAndNeverPastEight) {
  struct Case {
    uint64_t size;
    std::vector<int> cells;  // after each block
  };
  const Case cases[] = {
      {5, {8, 8, 8}},  // a step of 0: the whole bar at once
      {262144, {0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8}},
      {65536, {3, 7, 8}},
      {0, {8}},
      {1ull << 33, {0, 0, 0, 0}},  // 8 GiB: the first cell after a gigabyte
  };
  for (const Case& c : cases) {
    file_->path = "a.txt";
    showSearching(*viewer_, c.size);
    for (size_t b = 0; b < c.cells.size(); ++b) {
      advanceProgress(*viewer_);
      EXPECT_EQ(barCells(24), c.cells[b]) << c.size << " after block " << b + 1;
      EXPECT_EQ(viewer_->progressCells, c.cells[b]);
    }
  }
}

TEST_F(StatusLineTest, LongPathTakesTwoRowsWithTheMarksInTheFirst) {
  file_->path = std::string(70, 'p');
  showSearching(*viewer_, 1000);
  advanceProgress(*viewer_);
  EXPECT_EQ(screen_->statusRows, 2);
  EXPECT_EQ(row(23), " - " + std::string(8, '\xB1') + " Searching " + std::string(58, 'p'));
  EXPECT_EQ(row(24), std::string(12, 'p'));
  EXPECT_EQ(video_->characterAt(1, 23), '-');
  EXPECT_EQ(barCells(23), 8);
}

TEST_F(StatusLineTest, AVeryLongPathKeepsItsEndWithinTwoRows) {
  file_->path = "/" + std::string(300, 'd') + "/name.txt";
  showSearching(*viewer_, 1000);
  EXPECT_EQ(screen_->statusRows, 2);
  std::string both = row(23) + row(24);
  EXPECT_EQ(both.size(), 159u);
  EXPECT_EQ(both.substr(0, 25), " -          Searching ...");
  EXPECT_EQ(both.substr(both.size() - 9), "/name.txt");
}

TEST_F(StatusLineTest, RedrawnAfterTheViewerAnswers) {
  strings({"foo", "=", "bar"});
  openFile("a.txt", std::string(5, 'x') + " foo\n");
  ASSERT_TRUE(nextMatch());
  press('n');
  EXPECT_EQ(ask(), 'n');
  EXPECT_EQ(keys_.shown.at(0).rows[24].substr(0, 6), " a.txt");
  // The spinner shows the mark for the next block, the bar what was read.
  EXPECT_EQ(row(24).substr(1), "/ " + std::string(8, '\xB1') + " Searching a.txt");
  EXPECT_EQ(barCells(24), 8);
}

TEST_F(StatusLineTest, QuitKeepingTheScreenLeavesThePrompt) {
  strings({"foo", "=", "bar"});
  openFile("a.txt", "foo\n");
  ASSERT_TRUE(nextMatch());
  press('d');
  press('K');
  EXPECT_EQ(ask(), 'K');
  EXPECT_EQ(row(24), " a.txt 100% Row 1 Col 1  replace/w  bar  Yes/No/Sub/All/Done/?");
}

TEST_F(StatusLineTest, NothingInStandardOutputMode) {
  // In grep mode the viewer has no lines and the screen is never drawn.
  settings.stdoutMode = 1;
  Viewer viewer;
  constructViewer(viewer, screen_.get());
  std::string before = video_->rowText(24);
  file_->path = "a.txt";
  showSearching(viewer, 100);
  advanceProgress(viewer);
  redrawSearchLine(viewer);
  EXPECT_EQ(video_->rowText(24), before);
  EXPECT_EQ(viewer.progressCells, 0);
  EXPECT_EQ(viewer.spinnerIndex, 0);
}

}  // namespace
}  // namespace kv
