/*
 * Checks, with a counting callback in place of the video layer, what takeOverScreen records and
 * when restoreScreen calls the registered restorer.
 */
#include "driver/screen_restore.h"

#include <gtest/gtest.h>

#include "core/globals.h"
#include "support/run_reset.h"

namespace kv {
namespace {

int restores = 0;
void countRestore() { ++restores; }

class ScreenRestoreTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    restores = 0;
    setScreenRestorer(countRestore);
  }
};

TEST_F(ScreenRestoreTest, TakeOverRecordsTheDriveAndWhetherTheScreenIsSaved) {
  for (uint8_t grep : {0, 1}) {
    // Starts away from the expected 3, so the check proves that takeOverScreen wrote it.
    settings.startDrive = 0;
    settings.stdoutMode = grep;
    takeOverScreen(settings);
    EXPECT_EQ(settings.startDrive, 3);
    EXPECT_EQ(screenToBeSaved(), grep == 0);
  }
}

TEST_F(ScreenRestoreTest, TerminalIsGivenBackOnlyOnceTakenAndEveryTimeAskedThen) {
  restoreScreen();
  EXPECT_EQ(restores, 0);
  settings.screenTaken = 1;
  restoreScreen();
  // The first call does not disarm the second, so the count goes from 0 to 2.
  restoreScreen();
  EXPECT_EQ(restores, 2);
  setScreenRestorer(nullptr);
  restoreScreen();  // no video layer registered: only the drive
  EXPECT_EQ(restores, 2);
}

}  // namespace
}  // namespace kv
