#include "screen/viewer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/text_window.h"
#include "screen/viewer_fixture.h"

namespace kv {
namespace {

using kvtest::charKey;
using kvtest::numberedLines;
using kvtest::scanKey;
using kvtest::Shown;
using platform::Key;
using platform::kKeyEsc;
using platform::kKeyTab;
using platform::kScanDown;
using platform::kScanHome;
using platform::kScanLeft;
using platform::kScanPgDn;
using platform::kScanPgUp;

// Scripts that only look at the screen end with this key, so ask() returns 27 before the script
// runs out; a read past the end would count as a miss and set the abort state.
const Key kEsc = charKey(kKeyEsc);

class ViewerTest : public kvtest::ViewerFixture {
 protected:
  // The prompt line as the key loop draws it for the current match.
  void drawPrompt() {
    // The page has to be composed first, because the percentage on the prompt line is taken from
    // where the page ends.
    composePage(*screen_);
    // askUser() gets the replacement as an argument; no loop runs here, so the viewer's fields are
    // filled by hand before the draw.
    viewer_->shownReplacement = replacement_;
    viewer_->shownDigits = -1;
    viewer_->scrolled = 0;
    drawPromptLine(*viewer_, *context_, *output_);
  }
  // Snapshot i is taken before key i is handed over, so it shows the effect of keys 0 to i-1, and
  // snapshot 0 is the untouched first page.
  const Shown& shownAt(size_t i) {
    // EXPECT_LT reports both numbers but does not stop the test; at() then throws instead of
    // reading past the vector.
    EXPECT_LT(i, keys_.shown.size());
    return keys_.shown.at(i);
  }
};

// The help is compared character by character, including the blanks that end the h, m and TAB
// lines.
TEST_F(ViewerTest, KeyHelpTextAsListed) {
  const std::vector<std::string> expected = {
      "SPACE, PgDn - move down one page",
      "b, PgUp     - move up one page",
      "Up Arrow    - move up one line (accelerated)",
      "Down Arrow  - move down one line (accelerated)",
      "f           - move up one line (non-acclerated)",
      "v           - move down one line (non-acclerated)",
      "h           - return to original position ",
      "l           - toggle highlighted line",
      "k           - move highlighted line up one line",
      "m           - move highlighted line down one line ",
      "n           - move to next string (next file if no strings present)",
      "TAB         - toggle between text and hex screens ",
      "ESC         - quit and abort all changes",
  };
  // This must be an ASSERT: the loop below indexes expected by kKeyHelpLines, so a larger count
  // would run past its 13 entries.
  ASSERT_EQ(kKeyHelpLines, 13);
  for (int i = 0; i < kKeyHelpLines; ++i) EXPECT_EQ(kKeyHelp[i], expected[size_t(i)]);
}

// Which answers each kind of match accepts.
TEST_F(ViewerTest, AnswersAllowedByTheMatch) {
  enum Kind { kReplace, kFindOnly, kProtected, kNoStrings };
  struct Case {
    Kind kind;
    std::vector<Key> keys;
    int answer;
  };
  const Case cases[] = {
      {kReplace, {charKey('y')}, 'y'},
      {kReplace, {charKey('Y')}, 'y'},
      {kReplace, {charKey('n')}, 'n'},
      {kReplace, {charKey('a')}, 'a'},
      {kReplace, {kEsc}, 27},
      {kReplace, {charKey('d'), charKey('n')}, 'N'},
      {kReplace, {charKey('d'), charKey('Q')}, 'Q'},
      {kReplace, {charKey('D'), charKey('k')}, 'K'},
      // After d another key is taken in upper case: only ESC still means anything.
      {kReplace, {charKey('d'), charKey('y'), charKey('n')}, 'n'},
      {kReplace, {charKey('d'), kEsc}, 27},
      {kReplace, {charKey('x'), scanKey(kScanHome), scanKey(kScanLeft), charKey('n')}, 'n'},
      {kFindOnly, {charKey('y'), charKey('a'), charKey('s'), charKey('n')}, 'n'},
      {kFindOnly, {charKey('y'), kEsc}, 27},
      {kProtected, {charKey('y'), charKey('a'), charKey('s'), charKey('n')}, 'n'},
      {kNoStrings, {charKey('y'), charKey('a'), charKey('s'), charKey('n')}, 'N'},
      {kNoStrings, {charKey('d'), charKey('q')}, 'Q'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", answer " << c.answer);
    TearDown();
    SetUp();
    switch (c.kind) {
      case kReplace:
        strings({"foo", "=", "bar"});
        break;
      case kFindOnly:
        strings({"foo"});
        break;
      case kProtected:
        strings({"foo", "=", "bar"});
        break;
      case kNoStrings:
        strings({});
        break;
    }
    openFile("a.txt", "abc foo def\n");
    if (c.kind == kProtected) file_->fileProtected = 1;
    ASSERT_TRUE(nextMatch());
    for (Key k : c.keys) press(k);
    size_t readBefore = keys_.keysRead();
    EXPECT_EQ(ask(), c.answer);
    EXPECT_EQ(keys_.keysRead() - readBefore, c.keys.size());
    EXPECT_EQ(keys_.misses(), 0u);
  }
}

TEST_F(ViewerTest, PromptLineShowsPathPositionAndQuestion) {
  strings({"foo", "=", "bar"});
  openFile("a.txt", "abc foo def\n");
  ASSERT_TRUE(nextMatch());
  drawPrompt();
  EXPECT_EQ(row(24), " a.txt 100% Row 1 Col 5  replace/w  bar  Yes/No/Sub/All/Done/?");
  EXPECT_EQ(screen_->statusRows, 1);
  std::string line = video_->rowText(24);
  // rowText() keeps one character per cell, so a position in the string is also a screen column.
  size_t bar = line.find("bar");
  EXPECT_EQ(attrs(24, 0, 3), "70 70 70 ");
  // The run starts two cells before the replacement: two separating blanks in the status colour,
  // then the three letters of bar in 7E.
  EXPECT_EQ(attrs(24, int(bar) - 2, 5), "70 70 7E 7E 7E ");
  size_t yes = line.find("Yes");
  // The run starts on the blank before Yes: that blank and the Y carry 74, while e, s and the
  // slash are back in 70.
  EXPECT_EQ(attrs(24, int(yes) - 1, 5), "74 74 70 70 70 ");
  EXPECT_EQ(attr(79, 24), 0x70) << "the rest of the row is blank in the status colour";
}

// A column past 65,535 (9,000 tabs of 8 columns) is shown in full.
TEST_F(ViewerTest, PromptLineShowsAWideColumnInFull) {
  strings({"foo", "=", "bar"});
  openFile("a.txt", std::string(9000, '\t') + "foo\n");
  ASSERT_TRUE(nextMatch());
  drawPrompt();
  EXPECT_EQ(row(24), " a.txt 100% Row 1 Col 72001  replace/w  bar  Yes/No/Sub/All/Done/?");
}

TEST_F(ViewerTest, PromptLineWithoutReplacementAsksNextOrDone) {
  struct Case {
    std::vector<std::string> args;
    bool protectedFile;
    std::string expected;
  };
  const Case cases[] = {
      {{"foo"}, false, " a.txt 100% Row 1 Col 5  Next/Done/?"},
      {{"foo", "=", "bar"}, true, " a.txt 100% Row 1 Col 5  Next/Done/?"},
      // The file viewer's match is empty: no column.
      {{}, false, " a.txt 100% Row 1  Next/Done/?"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    strings(c.args);
    openFile("a.txt", "abc foo def\n");
    file_->fileProtected = c.protectedFile;
    ASSERT_TRUE(nextMatch());
    drawPrompt();
    EXPECT_EQ(row(24), c.expected);
  }
}

// Escaped bytes are drawn in 7A and plain characters in 7E. In the first case a and b are plain
// and the four cells of \r\n between them are escapes, which gives 7E, four times 7A, 7E.
TEST_F(ViewerTest, ReplacementShownWithEscapes) {
  struct Case {
    std::string replacement;  // as typed on the command line
    std::string shown;
    std::string attributes;  // of the shown cells
  };
  const Case cases[] = {
      {"a\\r\\nb", "a\\r\\nb", "7E 7A 7A 7A 7A 7E "},
      {"\\x1b", "\\x1b", "7A 7A 7A 7A "},
      {"\\t!", "\\t!", "7A 7A 7E "},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    strings({"foo", "=", c.replacement});
    openFile("a.txt", "abc foo def\n");
    ASSERT_TRUE(nextMatch());
    drawPrompt();
    std::string line = row(24);
    // 11 is the length of "replace/w" plus its two blanks, so the position lands on the first cell
    // of the replacement.
    size_t at = line.find("replace/w  ") + 11;
    EXPECT_EQ(line.substr(at, c.shown.size()), c.shown);
    EXPECT_EQ(attrs(24, int(at), int(c.shown.size())), c.attributes);
    // The question must follow after exactly two blanks, so an extra or missing cell in the
    // escaped text shows up here.
    EXPECT_EQ(line.substr(at + c.shown.size()), "  Yes/No/Sub/All/Done/?");
  }
}

TEST_F(ViewerTest, PercentageOfThePageEnd) {
  std::string text = numberedLines(100);
  strings({"line 40"});
  openFile("a.txt", text);
  ASSERT_TRUE(nextMatch());
  drawPrompt();
  // Lines 29 to 52 are on the page; it ends after line 52.
  size_t end = text.find("line 53\n");
  uint64_t q = end * 200 / text.size();
  unsigned percent = unsigned(q / 2 + (q & 1));
  char expected[64];
  snprintf(expected, sizeof expected, " a.txt%4u%% Row 40 Col 1  Next/Done/?", percent);
  EXPECT_EQ(row(24), expected);
  EXPECT_EQ(row(0), "line 29");
}

// The leading blank and the 70-character path fill 71 of 80 cells, so the rest of the prompt needs
// a second row. With 25 rows that leaves rows 0 to 22 for the page, and the one-row Done line
// makes row 23 a page row again.
TEST_F(ViewerTest, LongPathTakesTwoRowsAndTheShorterDoneLineGivesOneBack) {
  std::string name(66, 'p');
  name += ".txt";
  ASSERT_EQ(name.size(), 70u);
  strings({"line 1", "=", "x"});
  openFile(name, numberedLines(40));
  ASSERT_TRUE(nextMatch());
  press('d');
  press('k');
  EXPECT_EQ(ask(), 'K');
  // At the d: the prompt line in two rows, the page in 23.
  const Shown& before = shownAt(0);
  EXPECT_EQ(before.statusRows, 2);
  EXPECT_EQ(before.rows[23].substr(0, 71), " " + name);
  EXPECT_EQ(before.rows[22], "line 23");
  // At the next key: the Done line takes one row and the page has 24 again.
  const Shown& done = shownAt(1);
  EXPECT_EQ(done.statusRows, 1);
  EXPECT_EQ(done.rows[23], "line 24");
  EXPECT_EQ(done.rows[24], " Next file/Quit/quit & Keep screen");
  // K draws the prompt line again and leaves it.
  EXPECT_EQ(screen_->statusRows, 2);
  EXPECT_EQ(row(23).substr(0, 71), " " + name);
}

// A page move is one row less than the 24 text rows, so the bottom line becomes the top line: 29
// to 52, then 75, and back the same way. The v and f at the end move a single row each.
TEST_F(ViewerTest, PageKeysMoveTwentyThreeRows) {
  strings({"line 40"});
  openFile("a.txt", numberedLines(200));
  ASSERT_TRUE(nextMatch());
  press(' ');
  pressScan(kScanPgDn);
  press('b');
  pressScan(kScanPgUp);
  press('v');
  press('f');
  press(kEsc);
  EXPECT_EQ(ask(), 27);
  const std::vector<std::string> tops = {"line 29", "line 52", "line 75", "line 52",
                                         "line 29", "line 30", "line 29"};
  ASSERT_EQ(keys_.shown.size(), tops.size());
  for (size_t i = 0; i < tops.size(); ++i) EXPECT_EQ(shownAt(i).rows[0], tops[i]) << i;
}

TEST_F(ViewerTest, HeldDownArrowAccelerates) {
  struct Case {
    int presses;
    int pauseBefore;  // 1-based press that comes after a pause, 0 for none
    uint32_t pause;
    int16_t maxRows;
    int top;  // the page's top line afterwards
  };
  const Case cases[] = {
      {10, 0, 0, 6, 11},
      {11, 0, 0, 6, 13},
      {20, 0, 0, 6, 31},
      {70, 0, 0, 6, 1 + 10 + 20 + 30 + 40 + 50 + 20 * 6},
      {15, 11, 4, 6, 1 + 10 + 5},      // a pause of 4 ticks starts again
      {15, 11, 3, 6, 1 + 10 + 2 * 5},  // 3 ticks still count as held
      {30, 0, 0, 1, 31},               // /s keeps one row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.presses << " presses");
    TearDown();
    SetUp();
    // Set after SetUp(), which would put the default back.
    settings.scrollMaxRows = c.maxRows;
    strings({"line 1"});
    openFile("a.txt", numberedLines(400));
    ASSERT_TRUE(nextMatch());
    // Only the press numbered pauseBefore gets the longer gap; the others come one tick apart and
    // count as held.
    for (int i = 1; i <= c.presses; ++i) pressScan(kScanDown, i == c.pauseBefore ? c.pause : 1);
    press(kEsc);
    // Snapshots of earlier cases are still in keys_, each with a full copy of video memory, so
    // they are dropped before the next run.
    keys_.shown.clear();
    EXPECT_EQ(ask(), 27);
    EXPECT_EQ(keys_.shown.back().rows[0], "line " + std::to_string(c.top));
  }
}

TEST_F(ViewerTest, ScrollingDropsTheColumnAndHBringsItBack) {
  strings({"foo"});
  openFile("a.txt", numberedLines(100) + "xx foo\n" + numberedLines(50));
  ASSERT_TRUE(nextMatch());
  press('v');
  press('h');
  press(kEsc);
  EXPECT_EQ(ask(), 27);
  EXPECT_NE(shownAt(0).rows[24].find("Row 101 Col 4  Next"), std::string::npos);
  EXPECT_EQ(shownAt(0).rows[0], "line 90");
  EXPECT_NE(shownAt(1).rows[24].find("Row 102  Next"), std::string::npos);
  EXPECT_EQ(shownAt(1).rows[0], "line 91");
  EXPECT_NE(shownAt(2).rows[24].find("Row 101 Col 4  Next"), std::string::npos);
  EXPECT_EQ(shownAt(2).rows[0], "line 90");
}

// The row number follows the highlight, not the match. The m and the first k cancel out, and
// eleven further k go from screen row 11 to row 0; the next one cannot move the highlight, so the
// top line changes from 29 to 28.
TEST_F(ViewerTest, HighlightMovesAndFollowsTheRowNumber) {
  strings({"line 40"});
  openFile("a.txt", numberedLines(100));
  ASSERT_TRUE(nextMatch());
  press('l');  // show the highlight on the match row (screen row 11)
  press('m');
  press('k');
  for (int i = 0; i < 12; ++i) press('k');  // to the top row, then one more
  press(kEsc);
  EXPECT_EQ(ask(), 27);
  // Column 20 is past the text of the rows: a blank in the row's colour.
  EXPECT_EQ(shownAt(1).attr(20, 11), 0x2F);
  EXPECT_EQ(shownAt(1).attr(20, 10), 0x1F);
  EXPECT_EQ(shownAt(1).attr(0, 11), 0x74) << "found text keeps its colour";
  // One blank is matched here, so the check holds with or without a column after it. The later
  // checks ask for two blanks, the form without a column.
  EXPECT_NE(shownAt(1).rows[24].find("Row 40 "), std::string::npos);
  EXPECT_EQ(shownAt(2).attr(20, 12), 0x2F);
  EXPECT_EQ(shownAt(2).attr(20, 11), 0x1F);
  EXPECT_NE(shownAt(2).rows[24].find("Row 41  "), std::string::npos);
  EXPECT_EQ(shownAt(3).attr(20, 11), 0x2F);
  EXPECT_NE(shownAt(3).rows[24].find("Row 40  "), std::string::npos);
  // Eleven more k reach the top row; the twelfth scrolls the page up.
  const Shown& last = keys_.shown.back();
  EXPECT_EQ(last.rows[0], "line 28");
  EXPECT_EQ(last.attr(20, 0), 0x2F);
  EXPECT_NE(last.rows[24].find("Row 28  "), std::string::npos);
}

// Six moves take the number from 5 to 11, and it grows to two digits at snapshot 5.
TEST_F(ViewerTest, RowDigitsUpdateAcrossAWidthChange) {
  strings({"line 5"});
  openFile("a.txt", numberedLines(30));
  ASSERT_TRUE(nextMatch());
  for (int i = 0; i < 6; ++i) press('m');
  press(kEsc);
  EXPECT_EQ(ask(), 27);
  for (int i = 0; i <= 6; ++i) {
    // Next must follow the number directly, so a stale digit or text that was not shifted at the
    // step from 9 to 10 fails the search.
    std::string expected = "Row " + std::to_string(5 + i) + (i == 0 ? " Col 1" : "") + "  Next";
    EXPECT_NE(shownAt(size_t(i)).rows[24].find(expected), std::string::npos) << expected;
  }
}

// The 13 help lines cover the last text rows, 11 to 23, and the continue text replaces the prompt
// on row 24. Row 10 must still show the page, and leaving the help must bring back what it
// covered.
TEST_F(ViewerTest, KeyHelpOverThePageThenBack) {
  strings({"line 1"});
  openFile("a.txt", numberedLines(40));
  ASSERT_TRUE(nextMatch());
  press('?');
  press('x');  // any key leaves the help
  press(kEsc);
  EXPECT_EQ(ask(), 27);
  const Shown& help = shownAt(1);
  EXPECT_EQ(help.rows[10], "line 11");
  for (int i = 0; i < kKeyHelpLines; ++i) {
    std::string line = kKeyHelp[i];
    while (line.back() == ' ') line.pop_back();  // rows are read back without trailing blanks
    EXPECT_EQ(help.rows[size_t(11 + i)], line);
    EXPECT_EQ(help.attr(0, 11 + i), 0x2F);
  }
  EXPECT_EQ(help.rows[24], kKeyHelpContinue);
  EXPECT_EQ(help.attr(30, 24), 0x70);
  const Shown& back = shownAt(2);
  EXPECT_EQ(back.rows[11], "line 12");
  EXPECT_EQ(back.rows[23], "line 24");
  EXPECT_EQ(back.rows[24].substr(0, 6), " a.txt");
}

TEST_F(ViewerTest, TabGoesToTheNextSixteenAndBack) {
  // Line 1 is 0x123 bytes long, so line 2 (the page top for a match on
  // line 13) begins at offset 0x123.
  std::string text = std::string(0x122, 'x') + "\n" + numberedLines(30);
  strings({"line 12"});
  openFile("a.txt", text);
  ASSERT_TRUE(nextMatch());
  press(charKey(kKeyTab));
  press(charKey(kKeyTab));
  press(kEsc);
  EXPECT_EQ(ask(), 27);
  EXPECT_EQ(shownAt(0).rows[0], "line 1");
  std::string hex = shownAt(1).rows[0];
  EXPECT_EQ(hex.substr(0, 11), "  000130:  ");
  char bytes[64];
  // Read as unsigned bytes, so that %02x gives two digits for any value.
  const unsigned char* at = reinterpret_cast<const unsigned char*>(text.data()) + 0x130;
  snprintf(bytes, sizeof bytes, "%02x %02x %02x", at[0], at[1], at[2]);
  EXPECT_EQ(hex.substr(11, 8), bytes);
  EXPECT_EQ(shownAt(1).rows[1].substr(0, 8), "  000140");
  // Back on a text page the top is the start of the line holding 0x130.
  EXPECT_EQ(shownAt(2).rows[0], "line 2");
}

// A hex row has 11 cells of offset, three cells for each of 16 bytes, and the characters from
// column 63. Byte n of a row therefore has its digits at column 11 + 3 * n and its character at 63
// + n.
TEST_F(ViewerTest, HexPageMarksTheMatchBytesOnly) {
  settings.hexScreen = 1;
  strings({"foo"});
  openFile("a.txt", "0123456789abcdefghijklmnfoo.....tail\n");
  ASSERT_TRUE(nextMatch());
  drawPrompt();
  EXPECT_EQ(row(0).substr(0, 11), "  000000:  ");
  // Row 1 holds offsets 0x10 to 0x1F; foo is at 0x18 to 0x1A (bytes 8-10).
  std::string r1 = row(1);
  EXPECT_EQ(r1.substr(0, 11), "  000010:  ");
  EXPECT_EQ(r1.substr(11 + 3 * 8, 8), "66 6f 6f");
  // The run covers bytes 7 to 10. The blank after each pair of digits stays 1F even between two
  // matched bytes.
  EXPECT_EQ(attrs(1, 11 + 3 * 7, 12), "1F 1F 1F 74 74 1F 74 74 1F 74 74 1F ");
  // In the character part the match has no gaps: n before it in 1F, three cells in 74, then the
  // first dot in 1F.
  EXPECT_EQ(attrs(1, 63 + 7, 5), "1F 74 74 74 1F ");
  EXPECT_EQ(r1.substr(63, 16), "ghijklmnfoo.....");
  // The last row of a 37-byte text holds 5 bytes.
  EXPECT_EQ(row(2),
            std::string("  000020:  74 61 69 6c 0a") + std::string(35, ' ') + "\xBA" + "  tail\n");
  // The column is still the text column.
  EXPECT_NE(row(24).find("Row 1 Col 25"), std::string::npos);
}

TEST_F(ViewerTest, NoTerminalEndsTheRun) {
  strings({"foo", "=", "bar"});
  openFile("a.txt", "abc foo def\n");
  ASSERT_TRUE(nextMatch());
  keys_.setPresent(false);
  // EXPECT_EXIT runs ask() in a child process, so the exit with code 255 does not end the test
  // program; the message is looked for in the child's error output.
  EXPECT_EXIT(ask(), testing::ExitedWithCode(255), "No terminal to show the matches on");
}

TEST_F(ViewerTest, BreakDuringTheWaitAborts) {
  strings({"foo", "=", "bar"});
  openFile("a.txt", "abc foo def\n");
  ASSERT_TRUE(nextMatch());
  // No key scripted: the wait ends as a break ends it.
  EXPECT_EQ(ask(), 27);
  // Exactly one miss: the loop returned on the first read past the script, with the same answer as
  // ESC, and did not ask for another key.
  EXPECT_EQ(keys_.misses(), 1u);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The terminal resized while the viewer shows a match: the page is laid out
// for the new size with the prompt on its last rows, whatever the viewer was
// showing.
class ViewerResizeTest : public kvtest::ViewerFixture {
 protected:
  const Shown& shownAt(size_t i) {
    EXPECT_LT(i, keys_.shown.size());
    return keys_.shown.at(i);
  }
  // The row of a snapshot that shows `text`, or -1.
  static int rowOf(const Shown& shown, const std::string& text) {
    for (size_t r = 0; r < shown.rows.size(); ++r)
      if (shown.rows[r] == text) return int(r);
    return -1;
  }
};

TEST_F(ViewerResizeTest, SmallerAndLargerKeepTheMatchInView) {
  strings({"here"});
  std::string text = numberedLines(19) + "line 20 here\n";
  for (int i = 21; i <= 40; ++i) text += "line " + std::to_string(i) + "\n";
  openFile("a.txt", text);
  ASSERT_TRUE(nextMatch());
  pressResize(12, 40);
  pressResize(40, 100);
  pressResize(25, 80);
  press(kEsc);
  EXPECT_EQ(ask(), 27);
  const Shown& first = shownAt(0);
  const Shown& small = shownAt(1);
  const Shown& large = shownAt(2);
  const Shown& back = shownAt(3);
  ASSERT_EQ(small.rows.size(), 12u);
  EXPECT_EQ(small.columns, 40);
  // 11 text rows, 5 of them above the match; the prompt takes the last row.
  EXPECT_EQ(small.rows[5], "line 20 here");
  EXPECT_EQ(small.rows[0], "line 15");
  EXPECT_EQ(small.rows[10], "line 25");
  EXPECT_EQ(small.rows[11].substr(0, 7), " a.txt ");
  EXPECT_NE(small.rows[11].find("% Row 20 Col 9  Next/Done/?"), std::string::npos);
  EXPECT_EQ(small.attr(8, 5), 0x74);
  ASSERT_EQ(large.rows.size(), 40u);
  EXPECT_EQ(large.columns, 100);
  EXPECT_EQ(large.rows[19], "line 20 here");
  EXPECT_EQ(large.rows[0], "line 1");
  EXPECT_EQ(large.rows[38], "line 39");
  EXPECT_EQ(large.rows[39], " a.txt  97% Row 20 Col 9  Next/Done/?");
  EXPECT_EQ(back.rows, first.rows) << "back at its first size, the first page";
  EXPECT_EQ(video_->resizeCount(), 3);
}

TEST_F(ViewerResizeTest, ScrolledPageKeepsItsTopText) {
  strings({"line 5"});
  std::string text = std::string(100, 'a') + "\n" + numberedLines(40);
  openFile("a.txt", text);
  ASSERT_TRUE(nextMatch());
  pressScan(platform::kScanDown);  // the page top is the a's second row
  pressResize(20, 40);
  press(kEsc);
  EXPECT_EQ(ask(), 27);
  const Shown& scrolled = shownAt(1);
  const Shown& resized = shownAt(2);
  EXPECT_EQ(scrolled.rows[0], std::string(20, 'a'));
  // The top row's text line stays on top, laid out for the new width, and
  // the highlighted row keeps its screen row.
  EXPECT_EQ(resized.rows[0], std::string(40, 'a'));
  EXPECT_EQ(resized.rows[2], std::string(20, 'a'));
  EXPECT_EQ(resized.rows[3], "line 1");
  EXPECT_EQ(resized.rows[18], "line 16");
  EXPECT_NE(resized.rows[19].find("Row 5  Next/Done/?"), std::string::npos) << resized.rows[19];
  EXPECT_EQ(resized.rows[19].find("Col"), std::string::npos) << "still scrolled: no column";
}

TEST_F(ViewerResizeTest, KeyHelpDoneAndEditorAtTheNewSize) {
  strings({"foo", "=", "bar"});
  openFile("a.txt", numberedLines(30) + "x foo y\n" + numberedLines(30));
  ASSERT_TRUE(nextMatch());
  press('?');
  pressResize(20, 60);
  press('x');  // leaves the help
  press('d');
  pressResize(18, 50);
  press('z');  // not a Done answer: back to the prompt
  press('s');
  pressResize(15, 40);
  press(platform::kKeyEnter);
  pressResize(16, 45);
  type("QQ");
  press(platform::kKeyEnter);
  EXPECT_EQ(ask(), 's');
  EXPECT_EQ(keys_.misses(), 0u);
  const Shown& help = shownAt(2);
  ASSERT_EQ(help.rows.size(), 20u);
  EXPECT_EQ(help.rows[19], kKeyHelpContinue);
  EXPECT_EQ(help.rows[6], kKeyHelp[0]);
  EXPECT_EQ(help.attr(0, 6), 0x2F);
  const Shown& done = shownAt(5);
  ASSERT_EQ(done.rows.size(), 18u);
  EXPECT_EQ(done.rows[17], kDonePrompt);
  const Shown& select = shownAt(8);
  ASSERT_EQ(select.rows.size(), 15u);
  // At 40 columns the instruction takes the last two rows, the selection the
  // row above them.
  EXPECT_EQ(select.rows[12], " Text to replace: foo");
  EXPECT_EQ(select.rows[13], " < and > select replacement start, [ and");
  const Shown& typing = shownAt(11);
  ASSERT_EQ(typing.rows.size(), 16u);
  EXPECT_EQ(typing.rows[14], " Text to replace: foo");
  EXPECT_EQ(typing.rows[15], " Enter new replacement: Q");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(viewer_->userText)), "QQ");
}

TEST_F(ViewerResizeTest, TinyTerminalsWriteOnlyInsideTheScreen) {
  strings({"foo", "=", "bar"});
  openFile(std::string(100, 'p') + ".txt", numberedLines(30) + "x foo y\n");
  ASSERT_TRUE(nextMatch());
  const platform::ScreenSize sizes[] = {{3, 10}, {1, 1}, {2, 5}, {1, 80}, {60, 3}, {4, 12}};
  for (const platform::ScreenSize& size : sizes) pressResize(size.rows, size.columns);
  press('?');
  pressResize(2, 2);
  press('x');
  press('s');
  pressResize(1, 4);
  press(kEsc);
  press(kEsc);
  EXPECT_EQ(ask(), 27);
  EXPECT_EQ(keys_.misses(), 0u);
  EXPECT_EQ(video_->rows(), 1);
  EXPECT_EQ(video_->columns(), 4);
  EXPECT_EQ(screen_->rows, 1);
  EXPECT_LE(screen_->statusRows, 0);
  const Shown& wide = shownAt(4);
  ASSERT_EQ(wide.rows.size(), 1u);
  // One row is all page: the prompt has no room.
  EXPECT_EQ(wide.statusRows, 0);
  const Shown& last = shownAt(6);
  ASSERT_EQ(last.rows.size(), 4u);
  // The prompt line needs more rows than there are: its last rows show,
  // above them one row of the page.
  EXPECT_EQ(last.statusRows, 3);
  EXPECT_EQ(last.attr(0, 3), 0x70);
  EXPECT_EQ(last.attr(0, 0), 0x1F);
}

TEST_F(ViewerResizeTest, ResizeWhileSearchingKeepsTheSearchingLineAtTheBottom) {
  strings({"foo"});
  openFile("a.txt", numberedLines(30) + "x foo y\n");
  ASSERT_TRUE(nextMatch());
  video_->resizeTerminal(10, 50);
  advanceProgress(*viewer_);
  EXPECT_EQ(video_->rows(), 10);
  EXPECT_EQ(screen_->rows, 10);
  // The mark in its second cell, the bar from the fourth, the path after.
  EXPECT_EQ(row(9).substr(3), std::string(8, '\xB1') + " Searching a.txt");
  EXPECT_EQ(video_->characterAt(1, 9), '/');
  EXPECT_EQ(row(0), "TITLE") << "no page yet: the title, at the new size";
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

class ShowCellsWideTest : public kvtest::ViewerFixture {
 protected:
  void SetUp() override { setUpScreen(5, 10); }
};

// A wide character that would begin in a row's last cell begins the next
// row, so both its halves show.
TEST_F(ShowCellsWideTest, WideCharacterNeverSplitsAcrossRows) {
  std::vector<Cell> line(9, platform::makeCell('a', kAttrStatus));
  line.push_back(platform::makeCell(U'\u4E2D', kAttrStatus) | platform::kCellWide);
  line.push_back(platform::makeCell(U'\u4E2D', kAttrStatus) | platform::kCellWideRight);
  for (int i = 0; i < 8; ++i) line.push_back(platform::makeCell('b', kAttrStatus));
  EXPECT_EQ(lineRows(line.data(), line.data() + line.size(), 10), 3);
  EXPECT_EQ(lineRows(line.data(), line.data() + 9, 10), 1);
  EXPECT_EQ(lineRows(line.data(), line.data() + 10, 10), 2) << "a full row and the next";
  EXPECT_EQ(showCells(*viewer_, line.data(), line.data() + line.size(), 0), 3);
  EXPECT_EQ(video_->rowUtf8(2), "aaaaaaaaa");
  EXPECT_EQ(video_->cell(9, 2), platform::makeCell(' ', kAttrStatus));
  EXPECT_EQ(video_->rowUtf8(3),
            "\xE4\xB8\xAD"
            "bbbbbbbb");
  EXPECT_EQ(video_->rowUtf8(4), "");
  EXPECT_EQ(video_->attributeAt(0, 4), kAttrStatus);
  EXPECT_EQ(screen_->statusRows, 3);
}

}  // namespace
}  // namespace kv
