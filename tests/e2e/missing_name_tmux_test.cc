// A missing file name while the viewer has the terminal: the warning must not
// be written onto the program's own screen, where it would vanish with it,
// but onto the user's screen once the run has given it back.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/run_kv.h"
#include "support/tmux.h"

namespace {

using kvtest::TempDir;
using kvtest::Tmux;

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TEST(MissingNameTmuxTest, TheWarningWaitsForTheUsersScreen) {
  TempDir dir;
  dir.write("A.TXT", "foo 1\n");
  dir.write("run.sh", "cd " + shellQuote(dir.path()) + " || exit 99\n" + shellQuote(KV_BINARY) +
                          " /q nosuch.txt A.TXT / foo = bar\necho \"EXIT=$?\"\n");
  Tmux tmux;
  ASSERT_TRUE(tmux.start("sh " + shellQuote(dir.file("run.sh")) + "; exec sleep 600", 25, 80,
                         {"TERM=tmux-256color"}));
  ASSERT_TRUE(tmux.waitFor(" A.TXT 100% Row 1 Col 1")) << tmux.capture();
  EXPECT_EQ(tmux.capture().find("no such file"), std::string::npos) << tmux.capture();
  tmux.sendKeys("y");
  ASSERT_TRUE(tmux.waitFor("EXIT=")) << tmux.capture();
  std::string shown = tmux.capture();
  EXPECT_NE(shown.find("kv: nosuch.txt: no such file\nEXIT=0"), std::string::npos) << shown;
  EXPECT_EQ(dir.read("A.TXT"), "bar 1\n");
}

}  // namespace
