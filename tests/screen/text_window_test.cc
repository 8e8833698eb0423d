// The text window and scrolling: up over the writer's flushed blocks and
// their join with the held text, down into the input blocks after the search
// buffer and back, a long line reached from below, the end of the text, and
// the text/hex toggle.
#include "screen/text_window.h"

#include <gtest/gtest.h>

#include <string>

#include "pattern/replacement.h"
#include "screen/page_fixture.h"

namespace kvtest {
namespace {

using kv::settings;

class TextWindowTest : public PageFixture {
 protected:
  // Line i of numberedLines as the screen shows it.
  std::string shown(int i) const { return i == matchLine_ ? lineText(i) + " here" : lineText(i); }
  int matchLine_ = 0;

  void composeNumbered(int lines, int matchLine) {
    matchLine_ = matchLine;
    compose({"here"}, numberedLines(lines, matchLine));
  }
  // The number of the line on screen row 0 (-1 when it is not one).
  int topLine() const {
    std::string t = row(0);
    if (t.rfind("line ", 0) != 0) return -1;
    return std::stoi(t.substr(5, 5));
  }
};

// The match lies in the file's second search block, so the writer has passed
// three blocks on; scrolling up reads them back and meets the join of the
// last one with the held text (whose first bytes repeat its end).
TEST_F(TextWindowTest, UpOverFlushedBlocksAndBackDown) {
  screen();
  composeNumbered(6000, 4600);
  ASSERT_EQ(output_->blocksFlushed, 3u);
  const int top = 4600 - 11;
  ASSERT_EQ(topLine(), top);
  for (int k = 1; k <= 2500; ++k) {
    kv::scrollRows(*screen_, -1);
    ASSERT_EQ(topLine(), top - k) << "after " << k << " rows up";
    ASSERT_EQ(row(23), shown(top - k + 23)) << "after " << k << " rows up";
  }
  for (int k = 1; k <= 2500; ++k) {
    kv::scrollRows(*screen_, 1);
    ASSERT_EQ(topLine(), top - 2500 + k) << "after " << k << " rows down";
  }
  // Back on the first page: the match is marked again.
  EXPECT_EQ(row(11), "line 04600 here");
  EXPECT_EQ(attr(11, 11), 0x74);
  EXPECT_EQ(screen_->lineNumber, 4600u);
}

// After a replacement of another length the flushed blocks come from the
// changed copy: scrolling up shows the text as changed, line by line.
TEST_F(TextWindowTest, UpOverTheChangedCopy) {
  screen();
  std::string text;
  for (int i = 1; i <= 6000; ++i) text += lineText(i) + (i == 100 || i == 4600 ? " here\n" : "\n");
  strings({"here", "=", "HERE!!"});
  openFile(text);
  ASSERT_TRUE(nextMatch());
  output_->prepareReplacement();
  const kv::ExpandedReplacement r = kv::expandReplacement(
      *context_->matchEntry, context_->matchParts(), nullptr, context_->expansion);
  output_->append(r.text, r.text + r.length);
  kv::advance(*context_, context_->matchLength);
  ASSERT_TRUE(nextMatch());
  ASSERT_TRUE(output_->copyOpen());
  kv::composePage(*screen_);
  ASSERT_EQ(row(11), "line 04600 here");
  for (int k = 1; k <= 4600 - 11 - 90; ++k) {
    kv::scrollRows(*screen_, -1);
    const int line = 4600 - 11 - k;
    ASSERT_EQ(row(0), line == 100 ? "line 00100 HERE!!" : lineText(line)) << k;
  }
}

TEST_F(TextWindowTest, UpToTheFirstRowStops) {
  screen();
  composeNumbered(300, 40);
  kv::scrollRows(*screen_, -100);
  EXPECT_EQ(topLine(), 1);
  EXPECT_EQ(screen_->lineNumber, 12u);  // the highlight kept its screen row
}

// The match is in the first block; scrolling down runs past the search
// buffer through input blocks 1 and 2, and back and forth over their join.
TEST_F(TextWindowTest, DownUpDownOverInputBlocks) {
  screen();
  composeNumbered(6000, 20);
  ASSERT_EQ(context_->blockCount, 1);
  const int top = 20 - 11;
  // Offset 49152 (input block 2) is in line 4469.
  int expectedTop = top;
  auto scroll = [&](int n, int times) {
    for (int i = 0; i < times; ++i) {
      kv::scrollRows(*screen_, n);
      expectedTop += n;
      ASSERT_EQ(topLine(), expectedTop);
      ASSERT_EQ(row(23), shown(expectedTop + 23));
    }
  };
  scroll(1, 4500);
  scroll(-1, 300);
  scroll(1, 300);
  scroll(23, 40);
  scroll(-23, 40);
}

TEST_F(TextWindowTest, DownStopsAtTheEndOfTheText) {
  screen();
  composeNumbered(60, 5);
  kv::scrollRows(*screen_, 100);
  // The last line stays on screen above the empty row after its line feed.
  const int last = rowOf(lineText(60));
  ASSERT_GT(last, 0);
  const std::string before = row(0);
  kv::scrollRows(*screen_, 5);
  EXPECT_EQ(row(0), before);
  EXPECT_EQ(rowOf(lineText(60)), last);
}

// A line of 5000 bytes above the page: first shown from 2000 bytes before
// the row below, in green; scrolling on finds its true start and lays the
// page out again in the normal colours.
TEST_F(TextWindowTest, LongLineReachedFromBelow) {
  screen();
  std::string text = "first\n" + std::string(5000, 'y') + "\n";
  for (int i = 1; i <= 40; ++i) text += lineText(i) + (i == 30 ? " here\n" : "\n");
  compose({"here"}, text);
  ASSERT_EQ(topLine(), 30 - 11);
  for (int i = 0; i < 18; ++i) kv::scrollRows(*screen_, -1);
  ASSERT_EQ(topLine(), 1);
  // The last row of the 2000 bytes: 1999 y and the line feed.
  kv::scrollRows(*screen_, -1);
  EXPECT_EQ(row(0), std::string(79, 'y'));
  EXPECT_EQ(attr(0, 0), 0x12);
  EXPECT_EQ(row(1), lineText(1));
  EXPECT_EQ(attr(0, 1), 0x1F);
  int steps = 0;
  while (row(0) != "first" && steps < 200) {
    kv::scrollRows(*screen_, -1);
    ++steps;
  }
  ASSERT_EQ(row(0), "first");
  for (int r = 0; r < 24; ++r) EXPECT_NE(attr(0, r), 0x12) << r;
  EXPECT_EQ(attr(0, 0), 0x1F);
  EXPECT_EQ(attr(0, 1), 0x1F);
  EXPECT_EQ(attr(0, 2), 0x17);
  EXPECT_EQ(row(1), std::string(80, 'y'));
}

TEST_F(TextWindowTest, TabTogglesTextAndHexTops) {
  settings.topMargin = 0;
  screen();
  // Line 2 begins at offset 0x123 and holds the match.
  compose({"here"}, std::string(290, 'a') + "\nhere and more\n" + std::string(100, 'b') + "\n");
  ASSERT_EQ(row(0), "here and more");
  kv::toggleHex(*screen_);
  EXPECT_EQ(settings.hexScreen, 1);
  EXPECT_EQ(row(0).substr(0, 9), "  000130:");
  kv::toggleHex(*screen_);
  EXPECT_EQ(row(0), "here and more");
  EXPECT_EQ(screen_->lineNumber, 2u);
}

TEST_F(TextWindowTest, HexTopAtALineMiddleGoesToItsLineStart) {
  settings.topMargin = 0;
  settings.hexScreen = 1;
  screen();
  compose({"here"}, std::string(290, 'a') + "\nhere and more\n");
  ASSERT_EQ(row(0).substr(0, 9), "  000120:");
  kv::toggleHex(*screen_);
  EXPECT_EQ(row(0), std::string(80, 'a'));
  EXPECT_EQ(screen_->lineNumber, 1u);
}

TEST_F(TextWindowTest, RowAboveStopsAtTwoThousandBytes) {
  screen();
  compose({"here"}, std::string(3000, 'z') + "\nhere\n");
  uint64_t stepped = 0;
  const kv::TextPos lineStart = 3001;
  kv::TextPos p = kv::previousRowStart(*screen_, lineStart, false, &stepped);
  EXPECT_EQ(p, lineStart - 2000);
  EXPECT_EQ(stepped, 2000u);
  EXPECT_EQ(screen_->partialTop, 1);
  p = kv::previousRowStart(*screen_, 1200, false, &stepped);
  EXPECT_EQ(p, 0u);
  EXPECT_EQ(stepped, 1200u);
  EXPECT_EQ(screen_->partialTop, 0);
  EXPECT_EQ(screen_->relayoutNeeded, 1);
  EXPECT_EQ(kv::previousRowStart(*screen_, 0, false, &stepped), kv::kNoTextPos);
}

}  // namespace
}  // namespace kvtest
