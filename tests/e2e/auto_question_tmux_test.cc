// The automatic-replacement question of /n on a real terminal (a private
// tmux server per run): the question stands without a line end, "y" or "Y"
// keeps the replacement automatic, any other key makes kv ask at every match,
// and /n+ does not ask at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/run_kv.h"
#include "support/tmux.h"

namespace {

using kvtest::TempDir;

constexpr char kQuestion[] = "Make replacements automatically without prompting (y/n)";
constexpr char kViewerChoices[] = "Yes/No/Sub/All/Done";
constexpr char kText[] = "foo one\nfoo two\n";

using kvtest::shellQuote;

class AutoQuestionTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(d_.file("bin").c_str(), 0777), 0);
    d_.write("G.TXT", kText);
  }

  // Starts kv with `args`; its exit code lands in the file "done".
  void start(const std::vector<std::string>& args) {
    std::string command = "PATH=" + shellQuote(d_.file("bin")) + " " + shellQuote(KV_BINARY);
    for (const std::string& a : args) command += " " + shellQuote(a);
    command += "; echo rc=$? > " + shellQuote(d_.file("done")) + "; exec sleep 600";
    ASSERT_TRUE(tmux_.start(command, 25, 80, {}, d_.path()));
  }

  bool finished() {
    for (int i = 0; i < 500; ++i) {
      if (d_.exists("done") && !d_.read("done").empty() && d_.read("done").back() == '\n')
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for the question and checks that the cursor stands right after it.
  void expectQuestion() {
    ASSERT_TRUE(tmux_.waitFor(kQuestion)) << tmux_.capture();
    kvtest::TmuxCursor at = tmux_.cursor();
    EXPECT_EQ(at.column, int(sizeof kQuestion - 1)) << "no line end after the question";
    EXPECT_FALSE(at.alternateScreen);
  }

  TempDir d_;
  kvtest::Tmux tmux_;
};

TEST_F(AutoQuestionTmuxTest, YesKeepsTheReplacementAutomatic) {
  for (const char* yes : {"y", "Y"}) {
    SCOPED_TRACE(yes);
    d_.write("G.TXT", kText);
    if (d_.exists("done")) std::remove(d_.file("done").c_str());
    tmux_.kill();
    start({"/nq", "G.TXT", "foo", "=", "bar"});
    expectQuestion();
    tmux_.sendKeys(yes);
    ASSERT_TRUE(finished()) << tmux_.capture();
    EXPECT_EQ(d_.read("done"), "rc=0\n");
    EXPECT_EQ(d_.read("G.TXT"), "bar one\nbar two\n");
  }
}

TEST_F(AutoQuestionTmuxTest, AnyOtherKeyAsksAtEveryMatch) {
  start({"/nq", "G.TXT", "foo", "=", "bar"});
  expectQuestion();
  tmux_.sendKeys("N");
  ASSERT_TRUE(tmux_.waitFor(kViewerChoices)) << tmux_.capture();
  tmux_.sendKeys("y");
  // The second match is asked about too: the first answer replaced only its own.
  ASSERT_TRUE(tmux_.waitFor("Row 2")) << tmux_.capture();
  tmux_.sendKeys("n");
  ASSERT_TRUE(finished()) << tmux_.capture();
  EXPECT_EQ(d_.read("done"), "rc=0\n");
  EXPECT_EQ(d_.read("G.TXT"), "bar one\nfoo two\n");
}

TEST_F(AutoQuestionTmuxTest, SlashNPlusDoesNotAsk) {
  start({"/n+q", "G.TXT", "foo", "=", "bar"});
  ASSERT_TRUE(finished()) << tmux_.capture();
  EXPECT_EQ(d_.read("done"), "rc=0\n");
  EXPECT_EQ(d_.read("G.TXT"), "bar one\nbar two\n");
  EXPECT_EQ(tmux_.capture().find(kQuestion), std::string::npos);
}

}  // namespace
