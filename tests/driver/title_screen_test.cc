// The screen set-up at start-up: the video mode, the title picture and its
// wait, grep mode and no terminal, and the restore it registers.
#include "driver/title_screen.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/globals.h"
#include "core/settings_record.h"
#include "driver/screen_restore.h"
#include "pattern/pattern_table.h"
#include "support/headless.h"
#include "support/headless_video.h"
#include "support/run_reset.h"

namespace kvtest {
namespace {

using kv::settings;

class TitleScreenTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    kv::applyDefaults(settings);
  }
  void strings(std::vector<std::string> args) {
    args.insert(args.begin(), "kv");
    kv::compilePatterns(args, 1);
  }
  // The start-up steps up to the Screen: the screen noted for saving, then
  // the set-up.
  void setUp(HeadlessVideo& video) {
    VideoInstaller installer(video);
    KeyboardInstaller keys(&keys_);
    kv::takeOverScreen(settings);
    kv::setUpScreen(screen_);
  }

  ScriptedKeyboard keys_;
  kv::Screen screen_;
};

TEST_F(TitleScreenTest, PictureFitsItsBox) {
  std::istringstream in(kv::kTitlePicture);
  std::string line;
  int lines = 0;
  bool maker = false, purpose = false, contact = false;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_LE(line.size(), size_t(kv::kTitleWidth)) << line;
    if (line.find("Kalvorin") != std::string::npos) maker = true;
    if (line.find("A multiple-file text scan/view/replace utility") != std::string::npos)
      purpose = true;
    if (line.find("report problems through the project's issue tracker") != std::string::npos)
      contact = true;
  }
  EXPECT_EQ(lines, kv::kTitleLines);
  EXPECT_TRUE(maker);
  EXPECT_TRUE(purpose);
  EXPECT_TRUE(contact);
  EXPECT_EQ(std::string(kv::kTitlePicture).back(), '\n');
}

TEST_F(TitleScreenTest, TitleIsShownAndWaitedFor) {
  struct Case {
    uint8_t quickStart;
    size_t keysRead;
  };
  for (const Case c : {Case{0, 1}, Case{1, 0}}) {
    SCOPED_TRACE(testing::Message() << "quickStart " << int(c.quickStart));
    TearDown();
    SetUp();
    settings.quickStart = c.quickStart;
    strings({"foo"});
    keys_ = ScriptedKeyboard{charKey('x'), charKey('y')};
    HeadlessVideo video(25, 80);
    setUp(video);
    EXPECT_EQ(keys_.keysRead(), c.keysRead);
    EXPECT_EQ(settings.screenTaken, 1);
    EXPECT_FALSE(video.cursorVisible());
    EXPECT_GE(video.forcedRefreshCount(), 1);  // shown before the wait
    // Row 2 onward holds the drawing; every row of the picture is 0x1F.
    std::istringstream in(kv::kTitlePicture);
    std::string line;
    for (int r = 0; std::getline(in, line); ++r) {
      EXPECT_EQ(video.trimmedRowText(r), line.substr(0, line.find_last_not_of(' ') + 1)) << r;
      EXPECT_EQ(video.attributeAt(0, r), 0x1F);
      EXPECT_EQ(video.attributeAt(79, r), 0x1F);
    }
    EXPECT_EQ(video.attributeAt(0, 23), 0x1F);
    EXPECT_EQ(video.trimmedRowText(24), kv::kPressAnyKeyToStart);
    EXPECT_EQ(video.attributeAt(0, 24), 0x4E);
    EXPECT_EQ(video.attributeAt(79, 24), 0x4E);
    // The Screen works on the terminal's video memory; no page yet.
    EXPECT_EQ(screen_.video, video.cells());
    EXPECT_EQ(screen_.rows, 25);
    EXPECT_EQ(screen_.heldFirst, kv::kNoRow);
  }
}

TEST_F(TitleScreenTest, NoTitleWithoutFindStrings) {
  strings({});  // the file viewer's placeholder entry
  keys_ = ScriptedKeyboard{charKey('x')};
  HeadlessVideo video(25, 80);
  setUp(video);
  EXPECT_EQ(keys_.keysRead(), 0u);
  EXPECT_EQ(video.takeOverCount(), 1);
  EXPECT_EQ(video.trimmedRowText(0), "");
  EXPECT_EQ(video.trimmedRowText(24), "");
}

TEST_F(TitleScreenTest, VideoModeSizes) {
  struct Case {
    uint16_t videoMode;
    uint16_t rows, columns;
    bool monochrome;
  };
  const Case cases[] = {
      {0, 30, 100, false}, {3, 25, 80, false},    {1, 25, 40, false},
      {7, 25, 80, true},   {0x40, 50, 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.videoMode);
    TearDown();
    SetUp();
    settings.videoMode = c.videoMode;
    settings.quickStart = 1;
    strings({"foo"});
    HeadlessVideo video(30, 100);
    setUp(video);
    EXPECT_EQ(video.rows(), c.rows);
    EXPECT_EQ(video.columns(), c.columns);
    EXPECT_EQ(video.monochrome(), c.monochrome);
    EXPECT_EQ(screen_.rows, c.rows);
    EXPECT_EQ(screen_.columns, c.columns);
    EXPECT_EQ(screen_.ringSize, c.rows + 20);
    // On 40 columns the lines are cut at the edge.
    EXPECT_EQ(video.trimmedRowText(c.rows - 1),
              std::string(kv::kPressAnyKeyToStart).substr(0, c.columns));
  }
}

// Grep mode never touches the terminal; without a terminal nothing is drawn
// or waited for, and the Screen still has cells to lay pages out in.
TEST_F(TitleScreenTest, GrepModeAndNoTerminal) {
  {
    settings.stdoutMode = 1;
    strings({"foo"});
    HeadlessVideo video(25, 80);
    setUp(video);
    EXPECT_EQ(video.takeOverCount(), 0);
    EXPECT_EQ(settings.screenTaken, 0);
    EXPECT_EQ(screen_.video, nullptr);
  }
  TearDown();
  SetUp();
  {
    strings({"foo"});
    keys_ = ScriptedKeyboard{charKey('x')};
    HeadlessVideo video(25, 80, /*present=*/false);
    setUp(video);
    EXPECT_EQ(video.takeOverCount(), 0);
    EXPECT_EQ(settings.screenTaken, 0);
    EXPECT_EQ(keys_.keysRead(), 0u);
    ASSERT_NE(screen_.video, nullptr);
    EXPECT_EQ(screen_.rows, 25);
  }
}

TEST_F(TitleScreenTest, RestoreGivesTheTerminalBackOrKeepsThePage) {
  for (int state : {kv::kRunGo, kv::kRunAbort, kv::kRunQuitKeepScreen}) {
    SCOPED_TRACE(state);
    TearDown();
    SetUp();
    settings.quickStart = 1;
    strings({"foo"});
    HeadlessVideo video(25, 80);
    VideoInstaller installer(video);
    kv::takeOverScreen(settings);
    kv::setUpScreen(screen_);
    ASSERT_TRUE(video.taken());
    kv::RunState = state;
    kv::restoreScreen();
    kv::restoreScreen();  // a second restore is harmless
    EXPECT_FALSE(video.taken());
    EXPECT_EQ(video.keepScreenCount(), state == kv::kRunQuitKeepScreen ? 1 : 0);
    EXPECT_EQ(video.releaseCount(), 1);
    if (state == kv::kRunQuitKeepScreen) {
      ASSERT_FALSE(video.keptRows().empty());
      EXPECT_EQ(video.keptRows().back(), kv::kPressAnyKeyToStart);
    }
  }
}

}  // namespace
}  // namespace kvtest
