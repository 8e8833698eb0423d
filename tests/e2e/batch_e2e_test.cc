// The /g dialogue through the real binary on a real terminal (a private
// tmux server per run): the name line with its editing keys, the overwrite
// question, the six-choice menu, and the one-line batch file byte for byte.
// After the dialogue the run goes on: with no file to scan it ends with
// "No files found" and exit code 1 once the title screen has had its key.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/run_kv.h"
#include "support/tmux.h"

namespace {

using kvtest::TempDir;

constexpr char kNamePrompt[] = "Enter the name of the batch file (it is written as a shell script)";
constexpr char kMenuEnd[] = "(6) Arguments will be additional filenames";
const std::string kParams = "\"$@\" ";
const std::string kHeader = "#!/bin/sh\n";

using kvtest::shellQuote;

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class BatchE2eTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(d_.file("bin").c_str(), 0777), 0); }

  // Starts kv with `args` in the work directory; its exit code lands in the
  // file "done". PATH holds only an empty directory, so no configuration
  // file is found along it.
  // `redirect` follows the arguments (" > out"); with `writePid` kv's
  // process id is written to the file "pid".
  void start(const std::vector<std::string>& args, bool asNobody = false,
             const std::string& redirect = "", bool writePid = false) {
    std::string command = "PATH=" + shellQuote(d_.file("bin")) + " ";
    if (asNobody) command += "/usr/bin/setpriv --reuid 65534 --regid 65534 --clear-groups ";
    if (writePid) command += "/bin/sh -c 'echo $$ > pid; exec \"$0\" \"$@\"' ";
    command += shellQuote(KV_BINARY);
    for (const std::string& a : args) command += " " + shellQuote(a);
    command += redirect;
    command += "; echo rc=$? > " + shellQuote(d_.file("done")) + "; exec /bin/sleep 600";
    // Every run gets a server of its own, the previous one killed.
    tmux_ = std::make_unique<kvtest::Tmux>();
    ASSERT_TRUE(tmux_->start(command, 40, 100, {}, d_.path()));
    ASSERT_TRUE(tmux_->waitFor(kNamePrompt)) << tmux_->capture();
  }

  // Polls until the named file exists, holding a whole line when `line`.
  bool waitForFile(const std::string& name, bool line = false) {
    for (int i = 0; i < 500; ++i) {
      if (d_.exists(name)) {
        std::string bytes = d_.read(name);
        if (!line || (!bytes.empty() && bytes.back() == '\n')) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void typeName(const std::string& name) {
    tmux_->sendKeys(name);
    tmux_->sendKey("Enter");
  }

  // The run goes on after the dialogue: the title screen (not shown under
  // /q) takes a key, then no file is found.
  void expectRunGoesOn() {
    bool keySent = false;
    for (int i = 0; i < 500 && !d_.exists("done"); ++i) {
      if (!keySent && tmux_->cursor().alternateScreen) {
        tmux_->sendKey("Enter");
        keySent = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(waitForFile("done", true)) << tmux_->capture();
    EXPECT_EQ(d_.read("done"), "rc=1\n");
    EXPECT_TRUE(tmux_->waitFor("No files found")) << tmux_->capture();
  }

  TempDir d_;
  std::unique_ptr<kvtest::Tmux> tmux_;
};

struct ChoiceCase {
  const char* what;
  std::vector<std::string> args;
  const char* keys;  // pressed at the menu; only the last one is a choice
  std::string line;
};

TEST_F(BatchE2eTest, EachChoiceWritesItsLine) {
  const ChoiceCase cases[] = {
      {"/rg, choice 1",
       {"/rg", "*.txt", "/", "a b", "=", "c"},
       "1",
       kHeader + "kv /r '*.txt' / 'a b' '=' 'c' \n"},
      {"/x and /n, choice 2",
       {"/x", "/ng", "*.txt", "/", "s"},
       "2",
       kHeader + "kv /x /n " + kParams + "\n"},
      {"quote and percent",
       {"/qg", "100%.txt", "/", "say \"hi\" 5%"},
       "1",
       kHeader + "kv /q 100%.txt / 'say \"hi\" 5%' \n"},
      {"/g alone", {"/g", "/r", "*.txt", "/", "s"}, "1", kHeader + "kv  /r '*.txt' / 's' \n"},
      {"keys other than 1 to 6 ignored, choice 3",
       {"/rg", "A.TXT", "B.TXT", "/", "s"},
       "70x\n3",
       kHeader + "kv /r A.TXT B.TXT / " + kParams + "\n"},
      {"choice 4",
       {"/rg", "A.TXT", "/", "s", "t"},
       "4",
       kHeader + "kv /r " + kParams + "/ 's' 't' \n"},
      {"choice 5",
       {"/rg", "A.TXT", "/", "s"},
       "5",
       kHeader + "kv /r A.TXT / 's' " + kParams + "\n"},
      {"choice 6",
       {"/rg", "A.TXT", "/", "s"},
       "6",
       kHeader + "kv /r A.TXT " + kParams + "/ 's' \n"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(d_.file("RUN.BAT").c_str());
    unlink(d_.file("done").c_str());
    start(c.args);
    typeName("RUN.BAT");
    ASSERT_TRUE(tmux_->waitFor(kMenuEnd)) << tmux_->capture();
    tmux_->sendKeys(c.keys);
    ASSERT_TRUE(waitForFile("RUN.BAT", true)) << tmux_->capture();
    EXPECT_EQ(d_.read("RUN.BAT"), c.line);
    expectRunGoesOn();
  }
}

TEST_F(BatchE2eTest, NameLineIsEditedWithBackspaceAndLeft) {
  start({"/rg", "A.TXT", "/", "s"});
  tmux_->sendKeys("RUNXY");
  tmux_->sendKey("BSpace");
  tmux_->sendKey("Left");
  // Other extended keys add nothing.
  tmux_->sendKey("Up");
  tmux_->sendKey("F5");
  typeName(".BAT");
  ASSERT_TRUE(tmux_->waitFor(kMenuEnd)) << tmux_->capture();
  // The echo shows the name as it ends up.
  EXPECT_NE(tmux_->capture().find("\nRUN.BAT\n"), std::string::npos) << tmux_->capture();
  tmux_->sendKeys("1");
  ASSERT_TRUE(waitForFile("RUN.BAT", true)) << tmux_->capture();
  EXPECT_EQ(d_.read("RUN.BAT"), kHeader + "kv /r A.TXT / 's' \n");
  expectRunGoesOn();
}

TEST_F(BatchE2eTest, NameStopsAt79Characters) {
  const std::string name79 = std::string(75, 'n') + ".BAT";
  start({"/rg", "A.TXT", "/", "s"});
  typeName(name79 + "XYZ");
  ASSERT_TRUE(tmux_->waitFor(kMenuEnd)) << tmux_->capture();
  tmux_->sendKeys("1");
  ASSERT_TRUE(waitForFile(name79, true)) << tmux_->capture();
  EXPECT_EQ(d_.read(name79), kHeader + "kv /r A.TXT / 's' \n");
  expectRunGoesOn();
}

TEST_F(BatchE2eTest, ExistingFileIsReplacedOnlyOnYes) {
  struct Case {
    const char* what;
    const char* answer;  // keys at the question; only y or n (either case) answers it
  };
  const Case yes[] = {{"y", "y"}, {"Y after other keys", "a1\rqY"}};
  for (const Case& c : yes) {
    SCOPED_TRACE(c.what);
    unlink(d_.file("done").c_str());
    d_.write("RUN.BAT", "old\r\n");
    start({"/rg", "A.TXT", "/", "s"});
    typeName("RUN.BAT");
    ASSERT_TRUE(tmux_->waitFor("RUN.BAT exists. Overwrite?(y/n)")) << tmux_->capture();
    tmux_->sendKeys(c.answer);
    ASSERT_TRUE(tmux_->waitFor(kMenuEnd)) << tmux_->capture();
    EXPECT_EQ(countOf(tmux_->capture(), kNamePrompt), 1u);
    tmux_->sendKeys("6");
    // The old file stays until the new script replaces it at the choice.
    for (int i = 0; i < 500 && d_.read("RUN.BAT").rfind("#!/bin/sh", 0) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(d_.read("RUN.BAT"), kHeader + "kv /r A.TXT " + kParams + "/ 's' \n");
    expectRunGoesOn();
  }
}

TEST_F(BatchE2eTest, NoAtTheQuestionAsksForAnotherName) {
  d_.write("RUN.BAT", "old\r\n");
  start({"/rg", "A.TXT", "/", "s"});
  typeName("RUN.BAT");
  ASSERT_TRUE(tmux_->waitFor("RUN.BAT exists. Overwrite?(y/n)")) << tmux_->capture();
  // Keys that are not an answer change nothing; "1" and Enter would be
  // taken by the menu or the name line if the question let them through.
  tmux_->sendKeys("x1");
  tmux_->sendKey("Enter");
  tmux_->sendKeys("N");
  ASSERT_TRUE(tmux_->waitFor(std::string(kNamePrompt) + "\n")) << tmux_->capture();
  for (int i = 0; i < 500 && countOf(tmux_->capture(), kNamePrompt) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(countOf(tmux_->capture(), kNamePrompt), 2u) << tmux_->capture();
  typeName("OTHER.BAT");
  ASSERT_TRUE(tmux_->waitFor(kMenuEnd)) << tmux_->capture();
  tmux_->sendKeys("1");
  ASSERT_TRUE(waitForFile("OTHER.BAT", true)) << tmux_->capture();
  EXPECT_EQ(d_.read("OTHER.BAT"), kHeader + "kv /r A.TXT / 's' \n");
  EXPECT_EQ(d_.read("RUN.BAT"), "old\r\n");
  expectRunGoesOn();
}

TEST_F(BatchE2eTest, FileThatCannotBeCreatedIsReportedAndTheRunGoesOn) {
  ASSERT_EQ(mkdir(d_.file("ro").c_str(), 0555), 0);
  struct Case {
    const char* what;
    const char* name;
  };
  const Case cases[] = {{"empty name", ""}, {"read-only directory", "ro/RUN.BAT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(d_.file("done").c_str());
    start({"/rg", "A.TXT", "/", "s"}, true);
    typeName(c.name);
    expectRunGoesOn();
    // The message stays on the user's screen once the run has given it back;
    // no menu is offered for a file that does not exist.
    std::string screen = tmux_->capture();
    EXPECT_NE(
        screen.find(std::string(kNamePrompt) + "\n" + c.name + "\nCannot create batch file\n"),
        std::string::npos)
        << screen;
    EXPECT_EQ(screen.find(kMenuEnd), std::string::npos) << screen;
    EXPECT_FALSE(d_.exists("ro/RUN.BAT"));
  }
}

// The script made through the dialogue, run by sh, repeats the run exactly:
// file names and strings with spaces, quotes, "%", "$", backslashes and
// parentheses reach kv as they did the first time. "kv" is found along PATH
// in both runs.
TEST_F(BatchE2eTest, ScriptRepeatsTheRunExactly) {
  ASSERT_EQ(symlink(KV_BINARY, d_.file("bin/kv").c_str()), 0);
  const std::string text =
      "say \"hi\" to $HOME at 100% (or less)\nit's a\\b c\\\\d\nnothing here\n"
      "tab\there (x) 'q'\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string output;  // where the run writes, or "" for the file itself
  };
  const Case cases[] = {
      {"grep mode",
       {"/og", "my file.txt", "/", "say \"hi\"", "$HOME", "100%", "it's", "a\\\\b", "\\t", "(x)",
        "'q'"},
       "out"},
      {"automatic replacement",
       {"/n+qg", "my file.txt", "/", "say \"hi\"", "=", "it's $HOME 100% \\\\ (ok)", "c\\\\d", "=",
        "\"$1\" `x` *"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"done", "RUN.SH", "out", "again/out", "again/my file.txt"})
      unlink(d_.file(name).c_str());
    rmdir(d_.file("again").c_str());
    d_.write("my file.txt", text);
    start(c.args, false, c.output.empty() ? "" : " > " + c.output);
    typeName("RUN.SH");
    ASSERT_TRUE(tmux_->waitFor(kMenuEnd)) << tmux_->capture();
    tmux_->sendKeys("1");
    ASSERT_TRUE(waitForFile("done", true)) << tmux_->capture();
    const std::string first = c.output.empty() ? d_.read("my file.txt") : d_.read(c.output);
    ASSERT_NE(first, c.output.empty() ? text : "");  // the run did something
    struct stat st;
    ASSERT_EQ(stat(d_.file("RUN.SH").c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

    // Again, by the script, in another directory holding the same file.
    ASSERT_EQ(mkdir(d_.file("again").c_str(), 0777), 0);
    d_.write("again/my file.txt", text);
    std::string command = "cd " + shellQuote(d_.file("again")) +
                          " && PATH=" + shellQuote(d_.file("bin")) + ":/usr/bin:/bin sh ../RUN.SH" +
                          (c.output.empty() ? "" : " > " + c.output) + " < /dev/null";
    std::system(("setsid -w /bin/sh -c " + shellQuote(command)).c_str());
    const std::string again =
        c.output.empty() ? d_.read("again/my file.txt") : d_.read("again/" + c.output);
    EXPECT_EQ(again, first) << d_.read("RUN.SH");
  }
}

// The script is written before the files are searched, and holds the find
// string: the run that wrote it does not search it, in grep mode or when it
// replaces, so it repeats the command as it was given.
TEST_F(BatchE2eTest, TheScriptIsNotSearchedByTheRunThatWroteIt) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string redirect;
    std::string line;
    std::string file;  // A.TXT after the run
    std::string out;   // standard output
  } cases[] = {
      {"grep mode",
       {"/og", "*", "/", "foo"},
       " > out",
       "kv /o '*' / 'foo' \n",
       "a foo\n",
       "a foo\n"},
      {"automatic replacement",
       {"/n+qg", "*", "/", "foo", "=", "bar"},
       " > out",
       "kv /n+q '*' / 'foo' '=' 'bar' \n",
       "a bar\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"done", "RUN.SH", "out"}) unlink(d_.file(name).c_str());
    d_.write("A.TXT", "a foo\n");
    start(c.args, false, c.redirect);
    typeName("RUN.SH");
    ASSERT_TRUE(tmux_->waitFor(kMenuEnd)) << tmux_->capture();
    tmux_->sendKeys("1");
    ASSERT_TRUE(waitForFile("done", true)) << tmux_->capture();
    EXPECT_EQ(d_.read("done"), c.out.empty() ? "rc=0\n" : "rc=1\n");
    EXPECT_EQ(d_.read("RUN.SH"), kHeader + c.line);
    EXPECT_EQ(d_.read("A.TXT"), c.file);
    EXPECT_EQ(d_.read("out"), c.out);
  }
}

// The script's own arguments take the place of the parts the choice leaves
// out, each one word as it was given to the script.
TEST_F(BatchE2eTest, ScriptArgumentsStandForTheChosenPart) {
  ASSERT_EQ(symlink(KV_BINARY, d_.file("bin/kv").c_str()), 0);
  d_.write("DATA.TXT", "one $x two\nit's (three)\nfour\n");
  start({"/og", "DATA.TXT", "/", "unused"}, false, " > out");
  typeName("RUN.SH");
  ASSERT_TRUE(tmux_->waitFor(kMenuEnd)) << tmux_->capture();
  tmux_->sendKeys("3");  // the script's arguments are the strings
  ASSERT_TRUE(waitForFile("done", true)) << tmux_->capture();
  EXPECT_EQ(d_.read("RUN.SH"), kHeader + "kv /o DATA.TXT / " + kParams + "\n");
  std::string command = "cd " + shellQuote(d_.path()) + " && PATH=" + shellQuote(d_.file("bin")) +
                        ":/usr/bin:/bin sh RUN.SH '$x two' \"it's (\" < /dev/null > again";
  std::system(("setsid -w /bin/sh -c " + shellQuote(command)).c_str());
  EXPECT_EQ(d_.read("again"), "one $x two\nit's (three)\n");
}

// A link planted at the script's name is replaced by the script; what it
// pointed at is left as it was.
TEST_F(BatchE2eTest, LinkAtTheNameIsReplacedNotWrittenThrough) {
  d_.write("victim", "precious\n");
  ASSERT_EQ(symlink("victim", d_.file("RUN.SH").c_str()), 0);
  start({"/rg", "A.TXT", "/", "s"});
  typeName("RUN.SH");
  ASSERT_TRUE(tmux_->waitFor("RUN.SH exists. Overwrite?(y/n)")) << tmux_->capture();
  tmux_->sendKeys("y");
  ASSERT_TRUE(tmux_->waitFor(kMenuEnd)) << tmux_->capture();
  tmux_->sendKeys("1");
  expectRunGoesOn();
  EXPECT_EQ(d_.read("victim"), "precious\n");
  struct stat st;
  ASSERT_EQ(lstat(d_.file("RUN.SH").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(d_.read("RUN.SH"), kHeader + "kv /r A.TXT / 's' \n");
}

// The terminal closed at the menu: kv gets the hangup, and the file the
// dialogue made is gone with it; nothing is left at the name either.
TEST_F(BatchE2eTest, HangupAtTheMenuLeavesNoFile) {
  start({"/rg", "A.TXT", "/", "s"}, false, "", true);
  typeName("RUN.SH");
  ASSERT_TRUE(tmux_->waitFor(kMenuEnd)) << tmux_->capture();
  pid_t pid = pid_t(std::stol(d_.read("pid")));
  tmux_->kill();
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(::kill(pid, 0), 0) << "kv still runs";
  DIR* dir = opendir(d_.path().c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) names.push_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "bin", "pid"}));
}

// SIGKILL at the menu, which kv cannot catch: the script being made has no
// name yet, so nothing is left beside the typed name, for root and for a
// user who may not link a descriptor (the file is named through /proc).
TEST_F(BatchE2eTest, KillAtTheMenuLeavesNoFile) {
  for (bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "nobody" : "root");
    unlink(d_.file("pid").c_str());
    start({"/rg", "A.TXT", "/", "s"}, asNobody, "", true);
    typeName("RUN.SH");
    ASSERT_TRUE(tmux_->waitFor(kMenuEnd)) << tmux_->capture();
    pid_t pid = pid_t(std::stol(d_.read("pid")));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitForFile("done", true)) << tmux_->capture();
    EXPECT_EQ(d_.read("done"), "rc=137\n");
    DIR* dir = opendir(d_.path().c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "bin", "done", "pid"}));
    unlink(d_.file("done").c_str());
  }
}

}  // namespace
