// Write errors that the writer reports on standard output, in a viewer run
// for real: standard output is the terminal there, so a report written while
// the program's own screen is shown would vanish with that screen. It must
// reach the user's screen once the run has given it back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/run_kv.h"
#include "support/tmux.h"

namespace {

using kvtest::TempDir;
using kvtest::Tmux;

using kvtest::shellQuote;

std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// In a shared directory with the sticky bit, another user's file may be
// written but not replaced: the accepted replacement cannot be put in place,
// and "Disk_write_error" is the run's only word about it.
TEST(HeldOutputTmuxTest, AFailedReplacementIsReportedOnTheUsersScreen) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.file("shared").c_str(), 01777), 0);
  dir.write("shared/theirs.txt", "foo of theirs\n");
  ASSERT_EQ(chown(dir.file("shared/theirs.txt").c_str(), 65533, 65533), 0);
  ASSERT_EQ(chmod(dir.file("shared/theirs.txt").c_str(), 0666), 0);
  dir.write("run.sh", "cd " + shellQuote(dir.file("shared")) +
                          " || exit 99\nsetpriv --reuid=65534 --regid=65534 --clear-groups " +
                          shellQuote(KV_BINARY) + " /q theirs.txt / foo = bar\necho \"EXIT=$?\"\n");
  Tmux tmux;
  ASSERT_TRUE(tmux.start("sh " + shellQuote(dir.file("run.sh")) + "; exec sleep 600", 25, 80,
                         {"TERM=tmux-256color"}));
  ASSERT_TRUE(tmux.waitFor(" theirs.txt 100% Row 1 Col 1")) << tmux.capture();
  tmux.sendKeys("y");
  ASSERT_TRUE(tmux.waitFor("EXIT=")) << tmux.capture();
  ASSERT_TRUE(tmux.waitForAlternateScreen(false));
  const std::string shown = tmux.capture();
  EXPECT_NE(shown.find("Disk_write_errorEXIT="), std::string::npos) << shown;
  EXPECT_EQ(dir.read("shared/theirs.txt"), "foo of theirs\n");
  // The finished copy stays under its temporary name, as documented.
  EXPECT_EQ(entries(dir.file("shared")), (std::vector<std::string>{"TMP1.$$$", "theirs.txt"}));
}

// The first replacement comes after the first blocks have left the window:
// they are copied from the file then. Another process truncated the file
// meanwhile, so they are not there any more; the file is left as that
// process left it, and the run says so as for any file changed meanwhile.
TEST(HeldOutputTmuxTest, AFileTruncatedBeforeTheFirstReplacementIsReportedAsChanged) {
  TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i) + "\n";
  text += "one foo\n";
  dir.write("A.TXT", text);
  dir.write("run.sh", "cd " + shellQuote(dir.path()) + " || exit 99\n" + shellQuote(KV_BINARY) +
                          " /q A.TXT / foo = bar 2>err.txt\necho \"EXIT=$?\"\n");
  Tmux tmux;
  ASSERT_TRUE(tmux.start("sh " + shellQuote(dir.file("run.sh")) + "; exec sleep 600", 25, 80,
                         {"TERM=tmux-256color"}));
  ASSERT_TRUE(tmux.waitFor("Col 5  replace/w")) << tmux.capture();
  ASSERT_EQ(truncate(dir.file("A.TXT").c_str(), 0), 0);
  tmux.sendKeys("y");
  ASSERT_TRUE(tmux.waitFor("EXIT=")) << tmux.capture();
  EXPECT_EQ(dir.read("err.txt"),
            "kv: A.TXT: changed by another process during the run, left as it is\n");
  const std::string shown = tmux.capture();
  EXPECT_EQ(shown.find("disk write error"), std::string::npos) << shown;
  EXPECT_EQ(dir.read("A.TXT"), "");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"A.TXT", "err.txt", "run.sh"}));
}

}  // namespace
