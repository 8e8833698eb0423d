// The text page: layout of lines into rows (tabs, folding modes, invisible
// bytes), the page margin, the marking of the match, a page whose first line
// has left memory, and the match column.
#include "screen/text_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/page_fixture.h"

namespace kvtest {
namespace {

using kv::settings;

class TextPageTest : public PageFixture {};

// Lines laid out before a match on the last line: the rows they give.
TEST_F(TextPageTest, LinesIntoRows) {
  const std::string a77(77, 'a'), a79(79, 'a'), a80(80, 'a'), a83(83, 'a');
  struct Case {
    const char* name;
    int foldMode;
    int tabSize;
    std::string text;  // the lines before the match line
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"tab in column 1 takes 8 cells", 0, 8, "\tX\n", {"        X"}},
      {"tab in column 8 takes one", 0, 8, "1234567\tX\n", {"1234567 X"}},
      {"tab on a folded row counts from the line's first row",
       0,
       8,
       a83 + "\tX\n",
       {a80, "aaa     X"}},
      {"tab blanks past the edge go on in the next row", 0, 7, a79 + "\tX\n", {a79, "    X"}},
      {"word folding with a break drops carried tab blanks", 1, 7, a79 + "\tX\n", {a79, "X"}},
      {"word folding moves the broken word",
       1,
       8,
       std::string(70, 'a') + " helloworld\n",
       {std::string(70, 'a'), "helloworld"}},
      {"twenty word characters fold at the edge",
       1,
       8,
       std::string(100, 'a') + "\n",
       {a80, std::string(20, 'a')}},
      {"no folding hides the rest of the line",
       2,
       8,
       std::string(100, 'a') + "b\nnext\n",
       {a80, "next"}},
      {"no folding of a line that fits", 2, 8, a77 + "\nnext\n", {a77, "next"}},
      {"carriage returns, control bytes and 255 take no cell",
       0,
       8,
       std::string("a\rb\x01"
                   "c\xff"
                   "d\r\n"),
       {"abcd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    settings.foldMode = uint8_t(c.foldMode);
    settings.tabSize = int8_t(c.tabSize);
    screen();
    compose({"MATCH"}, c.text + "MATCH\n");
    for (size_t r = 0; r < c.rows.size(); ++r) EXPECT_EQ(row(int(r)), c.rows[r]) << "row " << r;
    EXPECT_EQ(row(int(c.rows.size())), "MATCH");
    // The rest of the text area is black, the status row untouched.
    EXPECT_EQ(attr(0, int(c.rows.size()) + 2), kv::kAttrBelowText);
  }
}

TEST_F(TextPageTest, RowColours) {
  settings.foldMode = 1;
  screen();
  compose({"MATCH"}, std::string(70, 'a') + " helloworld\nxx MATCH yy\n");
  // The first row of a line is white on blue; the cells the moved word left
  // and its continuation row light grey on blue.
  EXPECT_EQ(attr(0, 0), 0x1F);
  for (int c = 71; c < 80; ++c) EXPECT_EQ(attr(c, 0), 0x17) << c;
  for (int c = 0; c < 10; ++c) EXPECT_EQ(attr(c, 1), 0x17) << c;
  // The match alone is red on grey.
  EXPECT_EQ(row(2), "xx MATCH yy");
  EXPECT_EQ(attr(2, 2), 0x1F);
  for (int c = 3; c < 8; ++c) EXPECT_EQ(attr(c, 2), 0x74) << c;
  EXPECT_EQ(attr(8, 2), 0x1F);
  EXPECT_EQ(screen_->highlightRow, 2);
  EXPECT_EQ(screen_->matchOffsetInRow, 3u);
}

// A match that runs over a folded row keeps its colour on the next row.
TEST_F(TextPageTest, MatchAcrossAFold) {
  screen();
  compose({"MATCHING"}, std::string(76, 'a') + "MATCHING\n");
  for (int c = 76; c < 80; ++c) EXPECT_EQ(attr(c, 0), 0x74) << c;
  for (int c = 0; c < 4; ++c) EXPECT_EQ(attr(c, 1), 0x74) << c;
  EXPECT_EQ(attr(4, 1), 0x17);
}

TEST_F(TextPageTest, MarginAroundTheMatch) {
  auto shown = [](int line) { return line == 100 ? "line 00100 here" : lineText(line); };
  struct Case {
    uint16_t rows;
    int16_t topMargin;
    int matchRow;
  };
  const Case cases[] = {
      {25, -1, 11},                            // default: half the text rows above the match
      {50, 40, 31},                            // more than the writer's 32 line starts: 31
      {25, 5, 5},   {25, 0, 0}, {25, 30, 23},  // no more than the text rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, margin " << c.topMargin);
    TearDown();
    SetUp();
    settings.topMargin = c.topMargin;
    screen(c.rows);
    compose({"here"}, numberedLines(200, 100));
    EXPECT_EQ(screen_->highlightScreenRow, c.matchRow);
    EXPECT_EQ(row(c.matchRow), "line 00100 here");
    EXPECT_EQ(row(0), shown(100 - c.matchRow));
    // The page fills the text area and leaves the status row alone.
    EXPECT_EQ(row(c.rows - 2), shown(100 - c.matchRow + c.rows - 2));
    EXPECT_EQ(row(c.rows - 1), "");
    EXPECT_EQ(screen_->lineNumber, 100u);
  }
}

TEST_F(TextPageTest, MatchInTheFirstLinesStartsAtLineOne) {
  screen();
  compose({"here"}, numberedLines(50, 3));
  EXPECT_EQ(row(0), lineText(1));
  EXPECT_EQ(row(2), "line 00003 here");
  EXPECT_EQ(screen_->highlightScreenRow, 2);
}

TEST_F(TextPageTest, ShortTextEndsInBlackRows) {
  screen();
  compose({"here"}, "one\ntwo here\n");
  EXPECT_EQ(row(0), "one");
  EXPECT_EQ(row(1), "two here");
  for (int r = 3; r < 24; ++r) EXPECT_EQ(attr(0, r), 0x00) << r;
  EXPECT_EQ(screen_->pageFull, 0);
}

// A line whose start has left the writer's memory: the page begins at the
// earliest held byte, in green, and the column is unknown.
TEST_F(TextPageTest, StartLineNoLongerInMemory) {
  screen();
  compose({"here"}, std::string(40000, 'x') + " here\nnext\n");
  EXPECT_EQ(screen_->partialTop, 1);
  EXPECT_EQ(attr(0, 0), 0x12);
  const int m = screen_->highlightScreenRow;
  EXPECT_EQ(attr(0, m), 0x12);
  EXPECT_EQ(column_.column, 0);
  // The match is still marked.
  const std::string text = row(m);
  size_t at = text.find("here");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(attr(int(at), m), 0x74);
  // The line after it begins normally.
  EXPECT_EQ(attr(0, m + 1), 0x1F);
  EXPECT_EQ(row(m + 1), "next");
}

TEST_F(TextPageTest, MatchColumn) {
  struct Case {
    const char* text;
    std::vector<int> columns;  // of each match of "here"
  };
  const Case cases[] = {
      {"here\n", {1}},
      {"ab here\n", {4}},
      {"\there\n", {9}},
      {"a\there\n", {9}},
      {"a\rb\x01here\n", {3}},
      {"x\nhere and here\n", {1, 10}},  // the second continues from the first
      {"a\tb here\tc here\n", {11, 19}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TearDown();
    SetUp();
    screen();
    strings({"here"});
    openFile(c.text);
    for (int expected : c.columns) {
      ASSERT_TRUE(nextMatch());
      EXPECT_EQ(column_.column, expected);
      skip();
    }
  }
}

// The count goes on from the last match of the same line while that
// match's place is still held: across a window flush, until the byte at the
// oldest end of the history area; and never past bytes taken back and
// written again, which are counted afresh from the line start.
TEST_F(TextPageTest, MatchColumnCacheFollowsTheWindow) {
  constexpr int kKeptAfterFlush = kv::kWindowBlock - kv::kHistorySize;  // 14884
  struct Case {
    const char* name;
    std::string text;
    bool rewrite;  // "b " before the first match becomes two tabs
    std::vector<int> columns;
  };
  const Case cases[] = {
      {"held after the flush",
       std::string(kKeptAfterFlush + 1, 'x') + "here" + std::string(3000, 'y') + "here\n",
       false,
       {kKeptAfterFlush + 2, kKeptAfterFlush + 2 + 4 + 3000}},
      {"at the oldest byte of the history",
       std::string(kKeptAfterFlush, 'x') + "here" + std::string(3000, 'y') + "here\n",
       false,
       {kKeptAfterFlush + 1, 0}},
      {"left the window",
       std::string(9000, 'x') + "here" + std::string(9000, 'y') + "here\n",
       false,
       {9001, 0}},
      {"bytes before it rewritten", "ab here xx here\n", true, {4, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    screen();
    strings({"here"});
    openFile(c.text);
    for (size_t i = 0; i < c.columns.size(); ++i) {
      ASSERT_TRUE(nextMatch());
      EXPECT_EQ(column_.column, c.columns[i]) << "match " << i;
      if (c.rewrite && i == 0) {
        const uint8_t tabs[] = {'\t', '\t'};
        output_->unwrite(2);
        output_->append(tabs, tabs + 2);
      }
      skip();
    }
  }
}

}  // namespace
}  // namespace kvtest
