// The terminal video for real, under a private tmux server. The test binary
// itself is the program in the pane: started with KV_VIDEO_SCENARIO set, it
// runs the scenario below before any test and exits, so no program of its own
// is needed. The scenario takes the screen over, draws a small page, and then
// acts on the keys it reads: r releases, k quits keeping the screen, x exits
// without a release, any other key refreshes and waits again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/breaks.h"
#include "platform/cp437.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "support/tmux.h"

namespace {

using kv::platform::glyphCell;
using kv::platform::makeCell;

constexpr uint16_t kPageRows = 6, kPageColumns = 30;
constexpr uint8_t kGlyphBytes[] = {0x01, 0x10, 0x1B, 0xB3, 0xC4, 0xDB, 0x7F, 0xE1, 0xFF, 'A'};
const char* const kGlyphText = "☺►←│─█⌂ß\u00A0A";
// Row 3: two wide characters, a letter with a combining acute accent, a
// right half without its left one (a blank) and a letter.
const char* const kWideText = "中文e\u0301 x";

void writeText(kv::platform::Cell* row, const char* text, uint8_t attribute) {
  for (int i = 0; text[i]; ++i) row[i] = makeCell(uint8_t(text[i]), attribute);
}

volatile std::sig_atomic_t scenarioRunState = 0;

int runPageScenario() {
  kv::platform::installBreakHandler(&scenarioRunState);
  kv::platform::Video& v = kv::platform::video();
  bool monochrome = std::getenv("KV_VIDEO_MONO") != nullptr;
  if (!v.takeOver(kPageRows, kPageColumns, monochrome)) return 2;
  kv::platform::Cell* cells = v.cells();
  kv::platform::fillCells(cells, makeCell(' ', 0x1F), kPageColumns);
  writeText(cells, "Hello", 0x1F);
  kv::platform::Cell* glyphs = cells + kPageColumns;
  for (size_t i = 0; i < sizeof kGlyphBytes; ++i) glyphs[i] = glyphCell(kGlyphBytes[i], 0x74);
  kv::platform::Cell* wide = cells + 3 * kPageColumns;
  wide[0] = makeCell(U'中', 0x1F) | kv::platform::kCellWide;
  wide[1] = makeCell(U'中', 0x1F) | kv::platform::kCellWideRight;
  wide[2] = makeCell(U'文', 0x74) | kv::platform::kCellWide;
  wide[3] = makeCell(U'文', 0x74) | kv::platform::kCellWideRight;
  wide[4] = kv::platform::addMark(makeCell('e', 0x1F), 0x301);
  wide[5] = makeCell(U'中', 0x1F) | kv::platform::kCellWideRight;
  wide[6] = makeCell('x', 0x1F);
  kv::platform::Cell* mix = cells + 2 * kPageColumns;
  mix[0] = makeCell('M', 0x4E);
  mix[1] = makeCell('i', 0x8C);
  mix[2] = makeCell('x', 0x2F);
  writeText(cells + 5 * kPageColumns, "end", 0x70);
  v.hideCursor();
  for (;;) {
    v.refresh(true);
    kv::platform::Key key = kv::platform::keyboard().readKey();
    if (key.ch == 'r') {
      v.release();
      std::printf("back\n");
      return 0;
    }
    if (key.ch == 'k') {
      v.releaseKeepingScreen();
      return 0;
    }
    if (key.ch == 'x') std::exit(0);           // the exit itself gives the terminal back
    if (key == kv::platform::Key{}) return 3;  // the terminal went away
  }
}

const bool scenarioRan = [] {
  const char* scenario = std::getenv("KV_VIDEO_SCENARIO");
  if (scenario == nullptr) return false;
  std::exit(std::string(scenario) == "page" ? runPageScenario() : 4);
}();

std::string selfPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

using Cells = std::vector<std::vector<kvtest::TmuxCell>>;

kvtest::TmuxCell cellAt(const Cells& rows, size_t row, size_t column) {
  if (row < rows.size() && column < rows[row].size()) return rows[row][column];
  ADD_FAILURE() << "no cell at row " << row << ", column " << column;
  return {};
}

// A cell of the padding: tmux reports no cell where nothing was written.
kvtest::TmuxCell blankAt(const Cells& rows, size_t row, size_t column) {
  if (row < rows.size() && column < rows[row].size()) {
    EXPECT_EQ(rows[row][column].text, " ") << "row " << row << ", column " << column;
    return rows[row][column];
  }
  return {};
}

std::string rowText(const std::vector<kvtest::TmuxCell>& row, size_t from, size_t count) {
  std::string text;
  for (size_t i = from; i < from + count && i < row.size(); ++i) text += row[i].text;
  return text;
}

// Starts the page scenario in a pane of rows x columns, after a line of the
// shell's own, and waits until it has drawn.
void startPageIn(kvtest::Tmux& tmux, int rows, int columns, const std::string& term,
                 bool monochrome = false) {
  ASSERT_FALSE(scenarioRan);
  std::string command =
      "printf 'shell line\\n'; " + std::string(monochrome ? "KV_VIDEO_MONO=1 " : "") +
      "KV_VIDEO_SCENARIO=page '" + selfPath() + "'; printf 'after\\n'; exec sleep 600";
  ASSERT_TRUE(tmux.start(command, rows, columns, {"TERM=" + term}));
  ASSERT_TRUE(tmux.waitFor("Hello")) << tmux.capture();
}

class VideoTmuxTest : public testing::Test {
 protected:
  void startPage(int rows, int columns, const std::string& term) {
    startPageIn(tmux_, rows, columns, term);
  }

  kvtest::Tmux tmux_;
};

struct ColourCase {
  const char* term;
  bool monochrome;
  kvtest::TmuxCell hello;  // attribute 0x1F
  kvtest::TmuxCell found;  // attribute 0x74
  kvtest::TmuxCell blink;  // attribute 0x8C
};

kvtest::TmuxCell style(int foreground, int background, bool bold = false, bool blink = false,
                       bool reverse = false) {
  kvtest::TmuxCell c;
  c.foreground = foreground;
  c.background = background;
  c.bold = bold;
  c.blink = blink;
  c.reverse = reverse;
  return c;
}

void expectStyle(const kvtest::TmuxCell& got, const kvtest::TmuxCell& want, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.foreground, want.foreground);
  EXPECT_EQ(got.background, want.background);
  EXPECT_EQ(got.bold, want.bold);
  EXPECT_EQ(got.blink, want.blink);
  EXPECT_EQ(got.reverse, want.reverse);
}

TEST(VideoTmuxColourTest, DrawsGlyphsAndColoursPaddedToTheTerminal) {
  const ColourCase cases[] = {
      {"tmux-256color", false, style(15, 4), style(1, 7), style(9, 0, false, true)},
      {"screen", false, style(7, 4, true), style(1, 7), style(1, 0, true, true)},
      {"tmux-256color", true, style(-1, -1, true), style(-1, -1, false, false, true),
       style(-1, -1, true, true)},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(std::string(c.term) + (c.monochrome ? " monochrome" : ""));
    kvtest::Tmux tmux;
    ASSERT_NO_FATAL_FAILURE(startPageIn(tmux, 8, 40, c.term, c.monochrome));
    ASSERT_TRUE(tmux.cursor().alternateScreen);
    EXPECT_FALSE(tmux.cursor().visible);
    auto rows = tmux.captureCells();
    ASSERT_GE(rows.size(), 6u);
    EXPECT_EQ(rowText(rows[0], 0, 5), "Hello");
    EXPECT_EQ(rowText(rows[1], 0, 10), kGlyphText);
    EXPECT_EQ(rowText(rows[2], 0, 3), "Mix");
    EXPECT_EQ(rowText(rows[3], 0, 6), kWideText);
    EXPECT_EQ(rowText(rows[5], 0, 3), "end");
    expectStyle(cellAt(rows, 3, 1), c.found, "0x74 on the second wide character");
    expectStyle(cellAt(rows, 0, 0), c.hello, "0x1F");
    expectStyle(cellAt(rows, 0, 29), c.hello, "0x1F blank at the page's right edge");
    expectStyle(cellAt(rows, 1, 3), c.found, "0x74");
    expectStyle(cellAt(rows, 2, 1), c.blink, "0x8C");
    // Outside the 6 x 30 page the terminal is blank in its default colours.
    expectStyle(blankAt(rows, 0, 30), style(-1, -1), "right of the page");
    expectStyle(blankAt(rows, 6, 0), style(-1, -1), "below the page");
    tmux.sendKeys("r");
    ASSERT_TRUE(tmux.waitFor("after")) << tmux.capture();
  }
}

TEST_F(VideoTmuxTest, ReleaseGivesBackTheShellScreenAndCursor) {
  ASSERT_NO_FATAL_FAILURE(startPage(8, 40, "tmux-256color"));
  ASSERT_TRUE(tmux_.waitFor("Hello"));
  EXPECT_FALSE(tmux_.cursor().visible);  // the page hides it
  tmux_.sendKeys("r");
  ASSERT_TRUE(tmux_.waitFor("after")) << tmux_.capture();
  const std::string expected = "shell line\nback\nafter\n";
  EXPECT_EQ(tmux_.capture().substr(0, expected.size()), expected);
  kvtest::TmuxCursor back = tmux_.cursor();
  EXPECT_FALSE(back.alternateScreen);
  EXPECT_TRUE(back.visible);
}

TEST_F(VideoTmuxTest, ExitWithoutReleaseStillGivesTheTerminalBack) {
  ASSERT_NO_FATAL_FAILURE(startPage(8, 40, "tmux-256color"));
  tmux_.sendKeys("x");
  ASSERT_TRUE(tmux_.waitFor("after")) << tmux_.capture();
  const std::string expected = "shell line\nafter\n";
  EXPECT_EQ(tmux_.capture().substr(0, expected.size()), expected);
  EXPECT_FALSE(tmux_.cursor().alternateScreen);
  EXPECT_TRUE(tmux_.cursor().visible);
}

TEST_F(VideoTmuxTest, KeepScreenLeavesThePageWithTheShellBelowIt) {
  ASSERT_NO_FATAL_FAILURE(startPage(8, 40, "tmux-256color"));
  tmux_.sendKeys("k");
  ASSERT_TRUE(tmux_.waitFor("after")) << tmux_.capture();
  // Every row of the page stays, its last one included; the shell's next
  // output starts on the line below it (and its line end scrolls the pane,
  // whose first line held the shell's line from before).
  std::string expected =
      "Hello\n" + std::string(kGlyphText) + "\nMix\n" + std::string(kWideText) + "\n\nend\nafter\n";
  EXPECT_EQ(tmux_.capture().substr(0, expected.size()), expected);
  EXPECT_FALSE(tmux_.cursor().alternateScreen);
}

// Presses a key that only redraws until the screen's text is `expected`;
// the resize reaches the program in its own time.
bool redrawUntil(kvtest::Tmux& tmux, const std::string& expected) {
  for (int i = 0; i < 100; ++i) {
    tmux.sendKeys("n");
    if (tmux.capture() == expected) return true;
    usleep(50000);
  }
  return false;
}

TEST_F(VideoTmuxTest, ResizedTerminalIsClippedThenPadded) {
  ASSERT_NO_FATAL_FAILURE(startPage(8, 40, "tmux-256color"));
  tmux_.resize(4, 20);
  EXPECT_TRUE(redrawUntil(
      tmux_, "Hello\n" + std::string(kGlyphText) + "\nMix\n" + std::string(kWideText) + "\n"))
      << tmux_.capture();
  tmux_.resize(10, 45);
  EXPECT_TRUE(redrawUntil(tmux_, "Hello\n" + std::string(kGlyphText) + "\nMix\n" +
                                     std::string(kWideText) + "\n\nend\n\n\n\n\n"))
      << tmux_.capture();
  auto rows = tmux_.captureCells();
  expectStyle(cellAt(rows, 5, 0), style(0, 7), "0x70");
  expectStyle(cellAt(rows, 5, 29), style(7, 0), "0x07 blank at the page's edge");
  expectStyle(blankAt(rows, 5, 44), style(-1, -1), "padding right of the page");
  expectStyle(blankAt(rows, 9, 0), style(-1, -1), "padding below the page");
  tmux_.sendKeys("r");
  ASSERT_TRUE(tmux_.waitFor("after"));
}

// Ctrl-Z gives the shell its screen back; fg takes the screen again and draws
// the page as it was. Runs under an interactive shell, which stops and
// continues jobs.
TEST(VideoTmuxStopTest, StopGivesTheTerminalBackAndContinueRedraws) {
  ASSERT_FALSE(scenarioRan);
  kvtest::Tmux tmux;
  ASSERT_TRUE(
      tmux.start("exec bash --norc --noprofile -i", 8, 40, {"TERM=tmux-256color", "PS1=$ "}));
  ASSERT_TRUE(tmux.waitFor("$"));
  tmux.sendKeys("KV_VIDEO_SCENARIO=page '" + selfPath() + "'");
  tmux.sendKey("Enter");
  ASSERT_TRUE(tmux.waitFor("Hello")) << tmux.capture();
  tmux.sendKey("C-z");
  ASSERT_TRUE(tmux.waitFor("Stopped")) << tmux.capture();
  EXPECT_FALSE(tmux.cursor().alternateScreen);
  EXPECT_TRUE(tmux.cursor().visible);
  EXPECT_EQ(tmux.capture().find("Hello"), std::string::npos);
  tmux.sendKeys("fg");
  tmux.sendKey("Enter");
  ASSERT_TRUE(tmux.waitFor("Hello")) << tmux.capture();
  ASSERT_TRUE(tmux.waitFor("end")) << tmux.capture();
  EXPECT_TRUE(tmux.cursor().alternateScreen);
  EXPECT_FALSE(tmux.cursor().visible);
  auto rows = tmux.captureCells();
  EXPECT_EQ(rowText(rows.empty() ? std::vector<kvtest::TmuxCell>{} : rows[1], 0, 10), kGlyphText);
  expectStyle(cellAt(rows, 0, 0), style(15, 4), "0x1F after the redraw");
  // Keys are read as before: r releases.
  tmux.sendKeys("r");
  ASSERT_TRUE(tmux.waitFor("back")) << tmux.capture();
  EXPECT_FALSE(tmux.cursor().alternateScreen);
}

TEST(TmuxCaptureTest, ParsesColoursAcrossRows) {
  auto rows = kvtest::parseCapturedCells(
      "\x1b[97m\x1b[44mHi\x1b[39m\x1b[49m "
      "\x1b[1m\x1b[31m\x1b[47mX\n\x1b[5m\x1b[38;5;3m\xE2\x98\xBAY"
      "\x1b[0mZ\n");
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].size(), 4u);
  expectStyle(cellAt(rows, 0, 0), style(15, 4), "H");
  expectStyle(cellAt(rows, 0, 2), style(-1, -1), "blank");
  expectStyle(cellAt(rows, 0, 3), style(1, 7, true), "X");
  ASSERT_EQ(rows[1].size(), 3u);
  EXPECT_EQ(cellAt(rows, 1, 0).text, "\xE2\x98\xBA");
  expectStyle(cellAt(rows, 1, 0), style(3, 7, true, true), "carried over from the row before");
  expectStyle(cellAt(rows, 1, 2), style(-1, -1), "Z after a reset");
}

}  // namespace
