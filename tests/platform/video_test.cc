#include "platform/video.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/cp437.h"
#include "support/headless_video.h"

namespace kv::platform {
namespace {

TEST(VideoTest, CellIsCharacterLowAttributeHigh) {
  Cell cell = makeCell('A', 0x1F);
  EXPECT_EQ(cell, 0x1F000041u);
  EXPECT_EQ(cellCharacter(cell), U'A');
  EXPECT_EQ(cellAttribute(cell), 0x1F);
  Cell row[5] = {1, 1, 1, 1, 1};
  fillCells(row + 1, makeCell(' ', 0x70), 3);
  EXPECT_EQ(row[0], 1u);
  EXPECT_EQ(row[1], 0x70000020u);
  EXPECT_EQ(row[3], 0x70000020u);
  EXPECT_EQ(row[4], 1u);
  // Any Unicode character; the flags and the marks keep out of its way.
  Cell wide = makeCell(U'\U0001F600', 0x74) | kCellWide;
  EXPECT_EQ(cellCharacter(wide), U'\U0001F600');
  EXPECT_EQ(cellAttribute(wide), 0x74);
  Cell marked = addMark(addMark(makeCell('e', 0x17), 0x301), 0x323);
  EXPECT_EQ(cellCharacter(marked), U'e');
  EXPECT_EQ(cellMark(marked, 0), char32_t(0x301));
  EXPECT_EQ(cellMark(marked, 1), char32_t(0x323));
  EXPECT_EQ(addMark(marked, 0x302), marked) << "a third mark is left off";
  EXPECT_EQ(addMark(cell, 0x1D165), cell) << "a mark beyond the first plane is left off";
  Cell recoloured = withAttribute(marked | kCellWideRight, 0x2F);
  EXPECT_EQ(cellAttribute(recoloured), 0x2F);
  EXPECT_EQ(recoloured & ~(Cell(0xFF) << kCellAttributeShift),
            (marked | kCellWideRight) & ~(Cell(0xFF) << kCellAttributeShift));
}

struct ModeCase {
  uint16_t mode;
  VideoMode expected;
};

TEST(VideoTest, ModeNumbersNameSizes) {
  const ScreenSize terminal{37, 133};
  const ModeCase cases[] = {
      {0x00, {terminal, false, true}},  // keep the user's mode, and follow the terminal
      {0x01, {{25, 40}, false}},
      {0x02, {{25, 80}, false}},
      {0x03, {{25, 80}, false}},
      {0x07, {{25, 80}, true}},
      {0x40, {{50, 80}, false}},
      {0x100, {{25, 40}, false}},  // only the low byte names the mode
      {0x103, {{25, 80}, false}},
      {0x140, {{50, 80}, false}},
      // graphics and unknown modes keep the terminal's size too
      {0x04, {terminal, false, true}},
      {0x13, {terminal, false, true}},
      {0x41, {terminal, false, true}},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << c.mode);
    EXPECT_EQ(videoModeSize(c.mode, terminal), c.expected);
  }
}

CellStyle colour(int16_t foreground, int16_t background, bool bold = false, bool blink = false) {
  CellStyle s;
  s.foreground = foreground;
  s.background = background;
  s.bold = bold;
  s.blink = blink;
  return s;
}

CellStyle mono(bool bold, bool reverse, bool underline, bool blink = false, bool hidden = false) {
  CellStyle s;
  s.bold = bold;
  s.reverse = reverse;
  s.underline = underline;
  s.blink = blink;
  s.hidden = hidden;
  return s;
}

struct StyleCase {
  uint8_t attribute;
  int colours;
  bool monochrome;
  CellStyle expected;
};

TEST(VideoTest, AttributesOntoTerminalColours) {
  const StyleCase cases[] = {
      // 16 colours and more: bright foregrounds are the bright colours.
      {0x1F, 16, false, colour(15, 4)},              // white on blue
      {0x17, 256, false, colour(7, 4)},              // light grey on blue
      {0x12, 16, false, colour(2, 4)},               // green on blue
      {0x74, 16, false, colour(1, 7)},               // red on light grey
      {0x7E, 16, false, colour(11, 7)},              // yellow on light grey
      {0x7A, 16, false, colour(10, 7)},              // light green on light grey
      {0x71, 16, false, colour(4, 7)},               // blue on light grey
      {0x4E, 16, false, colour(11, 1)},              // yellow on red
      {0x2F, 16, false, colour(15, 2)},              // white on green
      {0x23, 16, false, colour(6, 2)},               // cyan on green
      {0x06, 16, false, colour(3, 0)},               // brown is dark yellow
      {0x5D, 16, false, colour(13, 5)},              // light magenta on magenta
      {0x00, 16, false, colour(0, 0)},               // black on black
      {0x8C, 16, false, colour(9, 0, false, true)},  // bit 7 blinks
      {0xF0, 16, false, colour(0, 7, false, true)},  // the background has 8 colours only
      // 8 colours: a bright foreground is bold.
      {0x1F, 8, false, colour(7, 4, true)},
      {0x7E, 8, false, colour(3, 7, true)},
      {0x74, 8, false, colour(1, 7)},
      {0x08, 8, false, colour(0, 0, true)},
      // Monochrome, asked for or for want of colours.
      {0x07, 16, true, mono(false, false, false)},
      {0x0F, 16, true, mono(true, false, false)},
      {0x70, 16, true, mono(false, true, false)},
      {0x74, 16, true, mono(false, true, false)},
      {0x01, 16, true, mono(false, false, true)},
      {0x09, 16, true, mono(true, false, true)},
      {0x1F, 16, true, mono(true, false, false)},
      {0x87, 16, true, mono(false, false, false, true)},
      {0x00, 16, true, mono(false, false, false, false, true)},
      {0x88, 16, true, mono(false, false, false, false, true)},
      {0x1F, 0, false, mono(true, false, false)},
      {0x70, 2, false, mono(false, true, false)},
  };
  for (const StyleCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "attribute 0x" << std::hex << int(c.attribute) << std::dec << ", " << c.colours
                 << " colours" << (c.monochrome ? ", monochrome" : ""));
    CellStyle got = cellStyle(c.attribute, c.colours, c.monochrome);
    EXPECT_EQ(got.foreground, c.expected.foreground);
    EXPECT_EQ(got.background, c.expected.background);
    EXPECT_EQ(got.bold, c.expected.bold);
    EXPECT_EQ(got.blink, c.expected.blink);
    EXPECT_EQ(got.reverse, c.expected.reverse);
    EXPECT_EQ(got.underline, c.expected.underline);
    EXPECT_EQ(got.hidden, c.expected.hidden);
  }
}

TEST(VideoTest, RefreshPacerShowsAtMostTwentyTimesASecond) {
  struct Step {
    int64_t nowMs;
    bool force;
    bool due;
  };
  const Step steps[] = {
      {1000, false, true},  // the first refresh is always shown
      {1010, false, false}, {1049, false, false}, {1050, false, true},
      {1060, true, true},  // a forced one is shown at once and restarts the gap
      {1100, false, false}, {1110, false, true},  {1111, true, true},
      {1111, true, true},   {5000, false, true},
  };
  RefreshPacer pacer;
  for (const Step& s : steps)
    EXPECT_EQ(pacer.due(s.nowMs, s.force), s.due) << "at " << s.nowMs << (s.force ? " forced" : "");
}

TEST(VideoTest, InstalledVideoServesUntilTheInstallerEnds) {
  kvtest::HeadlessVideo headless;
  {
    kvtest::VideoInstaller installer(headless);
    EXPECT_EQ(&video(), &headless);
  }
  // The terminal's video is back; looking at it opens nothing.
  EXPECT_NE(&video(), &headless);
}

// The terminal video in a process with no controlling terminal: nothing is
// drawn and taking over fails cleanly.
TEST(VideoTest, TerminalVideoWithoutTerminalTakesNothingOver) {
  EXPECT_EXIT(
      {
        setsid();  // leaves the controlling terminal behind
        Video& v = video();
        int failures = 0;
        if (v.present()) failures |= 1;
        if (!(v.terminalSize() == ScreenSize{})) failures |= 2;
        if (v.takeOver(25, 80, false)) failures |= 4;
        if (v.taken() || v.cells() != nullptr) failures |= 8;
        v.refresh(true);
        v.release();
        v.releaseKeepingScreen();
        v.retake();
        if (v.taken()) failures |= 16;
        _exit(failures);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kv::platform

namespace kvtest {
namespace {

using kv::platform::makeCell;

TEST(HeadlessVideoTest, TakeOverGivesBlankVideoMemory) {
  HeadlessVideo v(30, 100);
  EXPECT_EQ(v.cells(), nullptr);
  EXPECT_EQ(v.terminalSize(), (kv::platform::ScreenSize{30, 100}));
  ASSERT_TRUE(v.takeOver(25, 80, true));
  EXPECT_TRUE(v.taken());
  EXPECT_TRUE(v.monochrome());
  EXPECT_EQ(v.rows(), 25);
  EXPECT_EQ(v.columns(), 80);
  EXPECT_EQ(v.rowText(24), std::string(80, ' '));
  EXPECT_EQ(v.attributeAt(79, 24), 0x07);
  EXPECT_EQ(v.takeOverCount(), 1);
  EXPECT_FALSE(v.takeOver(0, 80, false));
  EXPECT_EQ(v.takeOverCount(), 1);
}

TEST(HeadlessVideoTest, NoTerminalTakesNothingOver) {
  HeadlessVideo v(25, 80, /*present=*/false);
  EXPECT_FALSE(v.present());
  EXPECT_EQ(v.terminalSize(), kv::platform::ScreenSize{});
  EXPECT_FALSE(v.takeOver(25, 80, false));
  EXPECT_EQ(v.cells(), nullptr);
  v.refresh(true);
  v.release();
  EXPECT_EQ(v.refreshCount(), 0);
  EXPECT_EQ(v.releaseCount(), 0);
}

TEST(HeadlessVideoTest, CellsWrittenAreReadBackAndShownAtRefresh) {
  HeadlessVideo v;
  ASSERT_TRUE(v.takeOver(25, 80, false));
  kv::platform::Cell* cells = v.cells();
  const char text[] = "Hi\x01";
  for (int i = 0; i < 3; ++i) cells[80 + 2 + i] = kv::platform::glyphCell(uint8_t(text[i]), 0x74);
  EXPECT_EQ(v.trimmedRowText(1), "  Hi\x01");
  EXPECT_EQ(v.characterAt(4, 1), 0x01);
  EXPECT_EQ(v.attributeAt(3, 1), 0x74);
  EXPECT_EQ(v.attributeAt(5, 1), 0x07);
  EXPECT_EQ(v.shownRowText(1), "");  // nothing refreshed yet

  v.refresh(false);
  v.refresh(true);
  EXPECT_EQ(v.refreshCount(), 2);
  EXPECT_EQ(v.forcedRefreshCount(), 1);
  EXPECT_EQ(v.shownRowText(1).substr(0, 5), "  Hi\x01");
  EXPECT_EQ(v.shownAttributeAt(2, 1), 0x74);

  cells[80] = makeCell('X', 0x1F);
  EXPECT_EQ(v.shownRowText(1)[0], ' ');  // shown only at the next refresh
  v.refresh(true);
  EXPECT_EQ(v.shownRowText(1)[0], 'X');
  EXPECT_THROW(v.attributeAt(80, 0), std::out_of_range);
}

TEST(HeadlessVideoTest, ReleaseIsOnceAndRetakeRedraws) {
  HeadlessVideo v;
  ASSERT_TRUE(v.takeOver(25, 80, false));
  v.hideCursor();
  EXPECT_FALSE(v.cursorVisible());
  v.release();
  v.release();
  EXPECT_EQ(v.releaseCount(), 1);
  EXPECT_FALSE(v.taken());
  v.refresh(true);
  EXPECT_EQ(v.refreshCount(), 0);  // nothing is drawn while released
  v.cells()[0] = makeCell('Z', 0x1F);
  v.retake();
  EXPECT_TRUE(v.taken());
  EXPECT_EQ(v.retakeCount(), 1);
  EXPECT_EQ(v.shownRowText(0)[0], 'Z');
}

TEST(HeadlessVideoTest, KeepScreenLeavesTheRowsTheTerminalShowed) {
  HeadlessVideo v(3, 6);  // a terminal smaller than video memory
  ASSERT_TRUE(v.takeOver(4, 8, false));
  kv::platform::Cell* cells = v.cells();
  for (int c = 0; c < 8; ++c) cells[c] = makeCell(uint8_t('a' + c), 0x1F);
  cells[8 * 2] = makeCell('z', 0x70);
  cells[8 * 3] = makeCell('q', 0x70);
  v.releaseKeepingScreen();
  EXPECT_FALSE(v.taken());
  EXPECT_EQ(v.keepScreenCount(), 1);
  EXPECT_EQ(v.releaseCount(), 1);
  EXPECT_EQ(v.keptRows(), (std::vector<std::string>{"abcdef", "", "z"}));
  v.release();
  v.releaseKeepingScreen();
  EXPECT_EQ(v.releaseCount(), 1);
  EXPECT_EQ(v.keepScreenCount(), 1);
}

}  // namespace
}  // namespace kvtest
