// File names in the viewer for real: the status line names the file as it
// resolved on the host, and a warning about a missing name is not written
// onto the program's own screen, where it would vanish with it, but onto the
// user's screen once the run has given it back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "support/run_kv.h"
#include "support/tmux.h"

namespace {

using kvtest::TempDir;
using kvtest::Tmux;

using kvtest::shellQuote;

// Starts kv with `args` (shell words) in `dir` in a fresh pane.
void startKv(Tmux& tmux, const TempDir& dir, const std::string& args) {
  dir.write("run.sh", "cd " + shellQuote(dir.path()) + " || exit 99\n" + shellQuote(KV_BINARY) +
                          " " + args + "\necho \"EXIT=$?\"\n");
  ASSERT_TRUE(tmux.start("sh " + shellQuote(dir.file("run.sh")) + "; exec sleep 600", 25, 80,
                         {"TERM=tmux-256color"}));
}

TEST(FileNamesTmuxTest, TheStatusLineNamesTheFileInTrueCase) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("Docs").c_str(), 0777), 0);
  dir.write("Docs/Notes.txt", "foo 1\n");
  Tmux tmux;
  ASSERT_NO_FATAL_FAILURE(startKv(tmux, dir, "/q DOCS/NOTES.TXT / foo = bar"));
  ASSERT_TRUE(tmux.waitFor(" Docs/Notes.txt 100% Row 1 Col 1")) << tmux.capture();
  tmux.sendKeys("y");
  ASSERT_TRUE(tmux.waitFor("EXIT=0")) << tmux.capture();
  EXPECT_EQ(dir.read("Docs/Notes.txt"), "bar 1\n");
}

TEST(FileNamesTmuxTest, AMissingNameWaitsForTheUsersScreen) {
  TempDir dir;
  dir.write("A.TXT", "foo 1\n");
  Tmux tmux;
  ASSERT_NO_FATAL_FAILURE(startKv(tmux, dir, "/q nosuch.txt A.TXT / foo = bar"));
  ASSERT_TRUE(tmux.waitFor(" A.TXT 100% Row 1 Col 1")) << tmux.capture();
  EXPECT_EQ(tmux.capture().find("no such file"), std::string::npos) << tmux.capture();
  tmux.sendKeys("y");
  ASSERT_TRUE(tmux.waitFor("EXIT=")) << tmux.capture();
  std::string shown = tmux.capture();
  EXPECT_NE(shown.find("kv: nosuch.txt: no such file\nEXIT=0"), std::string::npos) << shown;
  EXPECT_EQ(dir.read("A.TXT"), "bar 1\n");
}

}  // namespace
