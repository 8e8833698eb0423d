#include "driver/batch_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/settings_record.h"
#include "driver/options.h"
#include "support/headless.h"
#include "support/run_kv.h"
#include "support/run_reset.h"

namespace kv {
namespace {

using Args = std::vector<std::string>;
using kvtest::charKey;
using kvtest::scanKey;

const std::string kParams = "\"$@\" ";
const std::string kHeader = "#!/bin/sh\n";

struct LineCase {
  Args args;
  // Index in args of the first argument after the options, or args.size() when nothing follows
  // them. An option may span several arguments: "/z(.zip", "unzip", "-p)" fill 1 to 3, so this is
  // 4 there.
  int firstNonOption;
  int fileCount;
  // Index of the first find string, past the separator if there is one: in `two` the files are 3
  // and 4, "/" is 5 and this is 6. It equals args.size() when there are no strings.
  int firstString;
  // 1 writes the command as given; 2 puts the parameters in place of files and strings, 3 of the
  // strings, 4 of the files; 5 adds them after the strings and 6 after the files.
  int choice;
  std::string line;
};

TEST(BatchFileLineTest, WritesTheCommandForEachChoice) {
  const Args rg = {"kv", "/r", "*.TXT", "/", "a b", "=", "c"};
  const Args two = {"kv", "/x", "/n", "F1", "F2", "/", "s1", "s2"};
  const LineCase cases[] = {
      {rg, 2, 1, 4, 1, "kv /r '*.TXT' / 'a b' '=' 'c' \n"},
      {two, 3, 2, 6, 1, "kv /x /n F1 F2 / 's1' 's2' \n"},
      {two, 3, 2, 6, 2, "kv /x /n " + kParams + "\n"},
      {two, 3, 2, 6, 3, "kv /x /n F1 F2 / " + kParams + "\n"},
      {two, 3, 2, 6, 4, "kv /x /n " + kParams + "/ 's1' 's2' \n"},
      {two, 3, 2, 6, 5, "kv /x /n F1 F2 / 's1' 's2' " + kParams + "\n"},
      {two, 3, 2, 6, 6, "kv /x /n F1 F2 " + kParams + "/ 's1' 's2' \n"},
      // Strings are always quoted, other arguments only when the shell would
      // change them; the separator is written even when the command line
      // had none.
      {{"kv", "/q", "100%.TXT", "say \"hi\" 5%"},
       2,
       1,
       3,
       1,
       "kv /q 100%.TXT / 'say \"hi\" 5%' \n"},
      {{"kv", "/o%"}, 2, 0, 2, 1, "kv /o% / \n"},
      {{"kv", "/q", "my file.txt", "it's"}, 2, 1, 3, 1, "kv /q 'my file.txt' / 'it'\\''s' \n"},
      // An argument emptied by /g stays as one more space, and the shell
      // drops it.
      {{"kv", "", "/r", "F", "/", "s"}, 3, 1, 5, 1, "kv  /r F / 's' \n"},
      {{"kv", "s"}, 1, 0, 1, 3, "kv / " + kParams + "\n"},
      {{"kv", "/z(.zip", "unzip", "-p)", "A.ZIP"},
       4,
       1,
       5,
       1,
       "kv '/z(.zip' unzip '-p)' A.ZIP / \n"},
      {{"kv", "s", ""}, 1, 0, 1, 1, "kv / 's' '' \n"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(batchFileLine(c.args, c.firstNonOption, c.fileCount, c.firstString, c.choice), c.line)
        << c.line;
    EXPECT_EQ(batchFileText(c.args, c.firstNonOption, c.fileCount, c.firstString, c.choice),
              kHeader + c.line);
  }
}

// Output of a shell command line.
std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The shell gives back every argument exactly, whatever bytes it holds: the
// script's line run by sh with "kv" a function that prints its arguments,
// and the script's own arguments passed on through "$@".
TEST(BatchFileLineTest, TheShellGivesBackEveryArgumentExactly) {
  const Args tricky = {"it's",  "say \"hi\"", "100%",        "$HOME", "`date`", "a\\tb\\",
                       "(x)",   "*.txt",      "semi;colon",  "a  b",  "",       "'",
                       "\\'\\", "~",          "#no comment", "x|y&z", "<in>",   "!bang"};
  Args args = {"kv", "/x", "/z(.zip unzip -p)", "*.T?T", "my file", "/"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  std::string expected;
  for (size_t i = 1; i < args.size(); ++i) expected += "[" + args[i] + "]";
  expected += "[extra arg][$1]";
  std::string line = batchFileLine(args, 3, 2, 6, 5);
  std::string script = "kv() { for a in \"$@\"; do printf '[%s]' \"$a\"; done; }\n" + line;
  kvtest::TempDir d;
  d.write("script", script);
  std::string got = shellOutput("/bin/sh " + d.file("script") + " 'extra arg' '$1'");
  EXPECT_EQ(got, expected) << line;
}

// The dialogue in an empty directory, with standard error captured.
class BatchFileTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    applyDefaults(settings);
    savedCwd_ = get_current_dir_name();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    RunState = kRunGo;
    ASSERT_EQ(chdir(savedCwd_), 0);
    free(savedCwd_);
    RunTest::TearDown();
  }

  // Runs the dialogue over `keys` for the command `args` and returns what it
  // wrote to standard error.
  std::string dialogue(kvtest::ScriptedKeyboard& keys, const Args& args, int firstNonOption,
                       int firstString) {
    kvtest::KeyboardInstaller installed(&keys);
    std::string errPath = dir_.file(".stderr");
    int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Keeps a duplicate of the real standard error, since dup2 closes what descriptor 2 referred
    // to.
    int savedErr = dup(2);
    dup2(fd, 2);
    close(fd);
    makeBatchFile(args, firstNonOption, firstString);
    dup2(savedErr, 2);
    close(savedErr);
    std::string err = kvtest::readFileBytes(errPath);
    unlink(errPath.c_str());
    return err;
  }

  // The names in the work directory.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.path().c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    if (d) closedir(d);
    return names;
  }

  kvtest::TempDir dir_;
  char* savedCwd_ = nullptr;
};

const Args kCommand = {"kv", "/r", "*.TXT", "/", "a b"};

TEST_F(BatchFileTest, AsksForANameAndAChoice) {
  settings.fileArgCount = 1;
  kvtest::ScriptedKeyboard keys;
  keys.type("run.bat\r");
  keys.type("07x3");  // only 1 to 6 choose
  std::string err = dialogue(keys, kCommand, 2, 4);
  EXPECT_EQ(err, std::string(kMsgBatchNamePrompt) + "run.bat" + kMsgBatchMenu);
  EXPECT_EQ(dir_.read("run.bat"), kHeader + "kv /r '*.TXT' / " + kParams + "\n");
  EXPECT_EQ(keys.keysLeft(), 0u);
  EXPECT_EQ(keys.misses(), 0u);
}

TEST_F(BatchFileTest, EditsTheNameLine) {
  settings.fileArgCount = 1;
  kvtest::ScriptedKeyboard keys;
  keys.type("ab");
  keys.push(charKey(8));                      // Backspace
  keys.push(scanKey(kv::platform::kScanUp));  // other extended keys are ignored
  keys.type("cd");
  keys.push(scanKey(kv::platform::kScanLeft));  // Left erases too
  keys.type(".bat\r1");
  std::string err = dialogue(keys, kCommand, 2, 4);
  EXPECT_EQ(err, std::string(kMsgBatchNamePrompt) + "ab\b \bcd\b \b.bat" + kMsgBatchMenu);
  EXPECT_EQ(dir_.read("ac.bat"), kHeader + "kv /r '*.TXT' / 'a b' \n");
}

TEST_F(BatchFileTest, ErasingAnEmptyLineDoesNothing) {
  kvtest::ScriptedKeyboard keys;
  keys.push(charKey(8));
  keys.push(scanKey(kv::platform::kScanLeft));
  keys.type("e.bat\r2");
  std::string err = dialogue(keys, {"kv", "/q"}, 2, 2);
  EXPECT_EQ(err, std::string(kMsgBatchNamePrompt) + "e.bat" + kMsgBatchMenu);
  EXPECT_EQ(dir_.read("e.bat"), kHeader + "kv /q " + kParams + "\n");
}

TEST_F(BatchFileTest, NameStopsAt79Characters) {
  kvtest::ScriptedKeyboard keys;
  const std::string name = std::string(75, 'n') + ".bat";  // 79
  keys.type(name + "xyz\r2");
  std::string err = dialogue(keys, {"kv"}, 1, 1);
  EXPECT_EQ(err, std::string(kMsgBatchNamePrompt) + name + kMsgBatchMenu);
  EXPECT_EQ(dir_.read(name), kHeader + "kv " + kParams + "\n");
}

TEST_F(BatchFileTest, AnExistingFileIsOverwrittenOnlyOnYes) {
  dir_.write("old.bat", "keep me");
  kvtest::ScriptedKeyboard keys;
  keys.type("old.bat\r");
  keys.type("q1N");  // only y or n answer; n asks for a name again
  keys.type("old.bat\r");
  keys.type("Y");
  keys.type("2");
  std::string err = dialogue(keys, {"kv", "/x"}, 2, 2);
  const std::string ask = "\nold.bat exists. Overwrite?(y/n)";
  EXPECT_EQ(err, std::string(kMsgBatchNamePrompt) + "old.bat" + ask + kMsgBatchNamePrompt +
                     "old.bat" + ask + kMsgBatchMenu);
  EXPECT_EQ(dir_.read("old.bat"), kHeader + "kv /x " + kParams + "\n");
}

TEST_F(BatchFileTest, NoMeansANewName) {
  dir_.write("old.bat", "keep me");
  kvtest::ScriptedKeyboard keys;
  keys.type("old.bat\rnnew.bat\r4");
  dialogue(keys, {"kv", "/x", "/", "s"}, 2, 3);
  EXPECT_EQ(dir_.read("old.bat"), "keep me");
  EXPECT_EQ(dir_.read("new.bat"), kHeader + "kv /x " + kParams + "/ 's' \n");
}

TEST_F(BatchFileTest, AFileThatCannotBeCreatedIsReportedAndTheRunGoesOn) {
  kvtest::ScriptedKeyboard keys;
  keys.type("missing/x.bat\r");
  std::string err = dialogue(keys, {"kv"}, 1, 1);
  // The menu text is absent: creation fails before a choice is asked for, so no choice key is
  // scripted.
  EXPECT_EQ(err, std::string(kMsgBatchNamePrompt) + "missing/x.bat\n" + kMsgBatchNotCreated);
  EXPECT_FALSE(dir_.exists("missing"));

  kvtest::ScriptedKeyboard empty;
  empty.type("\r");
  err = dialogue(empty, {"kv"}, 1, 1);
  EXPECT_EQ(err, std::string(kMsgBatchNamePrompt) + "\n" + kMsgBatchNotCreated);
}

TEST_F(BatchFileTest, ABreakEndsTheDialogueWithoutAFile) {
  RunState = kRunAbort;  // as the break handler leaves it; the empty key follows
  kvtest::ScriptedKeyboard atName;
  atName.type("x.bat");
  dialogue(atName, {"kv"}, 1, 1);
  EXPECT_FALSE(dir_.exists("x.bat"));

  kvtest::ScriptedKeyboard atMenu;
  atMenu.type("y.bat\r");
  std::string err = dialogue(atMenu, {"kv"}, 1, 1);
  EXPECT_EQ(err, std::string(kMsgBatchNamePrompt) + "y.bat" + kMsgBatchMenu);
  // Nothing at all is left: not the script, not the file it was written in.
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// The terminal went away at the menu: the file the dialogue made is removed
// before the fatal exit.
TEST_F(BatchFileTest, ATerminalGoneAtTheMenuLeavesNoFile) {
  kvtest::ScriptedKeyboard keys;
  keys.type("z.bat\r");  // then no more keys: the empty key, without a break
  kvtest::KeyboardInstaller installed(&keys);
  EXPECT_EXIT(
      {
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 2);
        makeBatchFile({"kv"}, 1, 1);
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(BatchFileTest, NoTerminalIsFatal) {
  kvtest::ScriptedKeyboard keys;
  keys.setPresent(false);
  kvtest::KeyboardInstaller installed(&keys);
  // The exit happens in a child process, so the test run survives it. A matcher built from a
  // std::string compares the whole error output for equality, where a plain string would be taken
  // as a regular expression.
  EXPECT_EXIT(makeBatchFile({"kv"}, 1, 1), ::testing::ExitedWithCode(255),
              ::testing::Matcher<const std::string&>(std::string("\n") + kMsgBatchNoTerminal));
}

// The whole start-up step with /g: the dialogue sees the edited arguments.
TEST_F(BatchFileTest, OptionStepRunsTheDialogueOnTheEditedArguments) {
  const char* path = std::getenv("PATH");
  std::string savedPath = path ? path : "";
  setenv("PATH", "", 1);  // no configuration file along PATH
  kvtest::ScriptedKeyboard keys;
  keys.type("t.bat\r1");
  kvtest::KeyboardInstaller installed(&keys);
  Args args = {"kv", "/rG", "*.txt", "/", "a b", "=", "c"};
  int savedErr = dup(2);
  int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, 2);
  close(devNull);
  int first = readSettingsAndOptions(args);
  dup2(savedErr, 2);
  close(savedErr);
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(first, 4);
  EXPECT_EQ(dir_.read("t.bat"), kHeader + "kv /r '*.txt' / 'a b' '=' 'c' \n");
}

}  // namespace
}  // namespace kv
