// The /g dialogue through the real binary on a real terminal (a private
// tmux server per run): the name line with its editing keys, the overwrite
// question, the six-choice menu, and the one-line batch file byte for byte.
// After the dialogue the run goes on: with no file to scan it ends with
// "No files found" and exit code 1 once the title screen has had its key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/run_kv.h"
#include "support/tmux.h"

namespace {

using kvtest::TempDir;

constexpr char kNamePrompt[] = "Enter the name of the batch file (must have .BAT extension)";
constexpr char kMenuEnd[] = "(6) Arguments will be additional filenames";
const std::string kParams = "%1 %2 %3 %4 %5 %6 %7 %8 %9 ";

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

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
  void start(const std::vector<std::string>& args, bool asNobody = false) {
    std::string command = "PATH=" + shellQuote(d_.file("bin")) + " ";
    if (asNobody) command += "/usr/bin/setpriv --reuid 65534 --regid 65534 --clear-groups ";
    command += shellQuote(KV_BINARY);
    for (const std::string& a : args) command += " " + shellQuote(a);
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
       "KV /r *.txt / \"a b\" \"=\" \"c\" \n"},
      {"/x and /n, choice 2", {"/x", "/ng", "*.txt", "/", "s"}, "2", "KV /x /n " + kParams + "\n"},
      {"quote and percent",
       {"/qg", "100%.txt", "/", "say \"hi\" 5%"},
       "1",
       "KV /q 100%%.txt / \"say \\\"hi\\\" 5%%\" \n"},
      {"/g alone", {"/g", "/r", "*.txt", "/", "s"}, "1", "KV  /r *.txt / \"s\" \n"},
      {"keys other than 1 to 6 ignored, choice 3",
       {"/rg", "A.TXT", "B.TXT", "/", "s"},
       "70x\n3",
       "KV /r A.TXT B.TXT / " + kParams + "\n"},
      {"choice 4", {"/rg", "A.TXT", "/", "s", "t"}, "4", "KV /r " + kParams + "/ \"s\" \"t\" \n"},
      {"choice 5", {"/rg", "A.TXT", "/", "s"}, "5", "KV /r A.TXT / \"s\" " + kParams + "\n"},
      {"choice 6", {"/rg", "A.TXT", "/", "s"}, "6", "KV /r A.TXT " + kParams + "/ \"s\" \n"},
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
  EXPECT_EQ(d_.read("RUN.BAT"), "KV /r A.TXT / \"s\" \n");
  expectRunGoesOn();
}

TEST_F(BatchE2eTest, NameStopsAt79Characters) {
  const std::string name79 = std::string(75, 'n') + ".BAT";
  start({"/rg", "A.TXT", "/", "s"});
  typeName(name79 + "XYZ");
  ASSERT_TRUE(tmux_->waitFor(kMenuEnd)) << tmux_->capture();
  tmux_->sendKeys("1");
  ASSERT_TRUE(waitForFile(name79, true)) << tmux_->capture();
  EXPECT_EQ(d_.read(name79), "KV /r A.TXT / \"s\" \n");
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
    // The old file went at "y"; the new one gets its line at the choice.
    for (int i = 0; i < 500 && d_.read("RUN.BAT").rfind("KV ", 0) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(d_.read("RUN.BAT"), "KV /r A.TXT " + kParams + "/ \"s\" \n");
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
  EXPECT_EQ(d_.read("OTHER.BAT"), "KV /r A.TXT / \"s\" \n");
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

}  // namespace
