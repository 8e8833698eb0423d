// resetRun puts back every component's run state that a test may leave
// behind, so that no test depends on the one before it.
#include "support/run_reset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/messages.h"
#include "driver/screen_restore.h"
#include "files/commit_names.h"
#include "files/written_files.h"
#include "pattern/pattern_table.h"
#include "platform/files.h"
#include "report/statistics.h"

namespace kvtest {
namespace {

void noRestore() {}
void noHook(int, const char*) {}

TEST(RunResetTest, EveryComponentStartsAgain) {
  // A run in progress: settings, tables, a compiled table, statistics with a
  // file recorded, a temporary name taken, the screen noted and taken, a
  // message held, a fatal hook. (The file in progress is its pipeline's
  // record, not run state.)
  kv::RunState = kv::kRunNextFile;
  kv::settings.tabSize = 8;
  kv::foldTable['A'] = 'a';
  kv::tabWidths[0] = 1;
  kv::compilePatterns({"kv", "FILE", "word"}, 2);
  kv::statsStart();
  kv::CurrentFile file;
  file.path = "a.txt";
  kv::countDecision(file, 'y');
  kv::endFile(file);
  ASSERT_EQ(kv::recordCount, 1u);
  kv::tempNameCounter = 7;
  kv::platform::FileIdentity output;
  output.device = 1;
  output.inode = 2;
  kv::noteOwnOutput(output);
  kv::setScreenRestorer(noRestore);
  kv::takeOverScreen(kv::settings);
  kv::settings.screenTaken = 1;
  kv::sayOnStandardError("held\n");
  kv::sayOnStandardOutput("held out");
  kv::setFatalHook(noHook);

  resetRun();

  EXPECT_EQ(kv::RunState, kv::kRunGo);
  EXPECT_EQ(kv::settings.tabSize, 0);
  EXPECT_EQ(kv::settings.screenTaken, 0);
  EXPECT_EQ(kv::foldTable['A'], 0);
  EXPECT_EQ(kv::tabWidths[0], 0);
  EXPECT_TRUE(kv::patternTable.empty());
  EXPECT_EQ(kv::patternTable.begin, nullptr);
  EXPECT_EQ(kv::statsHead, nullptr);
  EXPECT_EQ(kv::statsTail, nullptr);
  EXPECT_EQ(kv::recordCount, 0u);
  EXPECT_EQ(kv::totalFinds, 0u);
  EXPECT_EQ(kv::totalReplacements, 0u);
  EXPECT_EQ(kv::tempNameCounter, 1u);
  EXPECT_FALSE(kv::isOwnOutput(output));
  EXPECT_FALSE(kv::screenToBeSaved());
  // Nothing is held any more: a message with the screen taken is held anew
  // and goes out only when the screen is given back.
  kv::settings.screenTaken = 1;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  kv::sayOnStandardError("new\n");
  kv::sayOnStandardOutput("new out");
  kv::screenGivenBack();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "new out");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "new\n");
  resetRun();
}

}  // namespace
}  // namespace kvtest
