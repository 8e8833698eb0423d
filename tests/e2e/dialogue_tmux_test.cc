// The dialogues on the plain terminal end their line after the answer: the
// automatic-replacement question and the help menu leave the shell's next
// output on a line of its own, below what they wrote, with the user's
// earlier lines still in place.
#include <gtest/gtest.h>

#include <string>

#include "support/run_kv.h"
#include "support/tmux.h"

namespace kvtest {
namespace {

using kvtest::shellQuote;

// The pane's text with the blank rows at its end dropped.
std::string shown(Tmux& tmux) {
  std::string text = tmux.capture();
  while (text.size() >= 2 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n')
    text.pop_back();
  return text;
}

class DialogueTmuxTest : public testing::Test {
 protected:
  // Runs kv with `args` between two lines of the shell's own.
  void start(const std::string& args) {
    std::string command = "cd " + shellQuote(dir_.path()) +
                          " && printf 'before\\n'; PATH=/nonexistent " + shellQuote(KV_BINARY) +
                          " " + args + "; printf 'after\\n'; exec sleep 600";
    ASSERT_TRUE(tmux_.start(command, 40, 80, {"TERM=tmux-256color"}));
  }
  TempDir dir_;
  Tmux tmux_;
};

TEST_F(DialogueTmuxTest, AutomaticReplacementQuestionEndsItsLine) {
  const char* question = "Make replacements automatically without prompting (y/n)";
  for (const char* answer : {"y", "n"}) {
    SCOPED_TRACE(answer);
    dir_.write("a.txt", "no match here\n");
    tmux_.kill();
    ASSERT_NO_FATAL_FAILURE(start("/nq a.txt / foo = bar"));
    ASSERT_TRUE(tmux_.waitFor(question)) << tmux_.capture();
    tmux_.sendKeys(answer);
    ASSERT_TRUE(tmux_.waitFor("after")) << tmux_.capture();
    EXPECT_EQ(shown(tmux_), "before\n" + std::string(question) + "\nafter\n");
  }
}

TEST_F(DialogueTmuxTest, HelpMenuEndsItsLineWhenLeft) {
  const std::string menuEnd =
      "      7 for examples        8 for program info       any other key to exit";
  ASSERT_NO_FATAL_FAILURE(start(""));
  ASSERT_TRUE(tmux_.waitFor(menuEnd)) << tmux_.capture();
  tmux_.sendKeys("9");
  ASSERT_TRUE(tmux_.waitFor("after")) << tmux_.capture();
  std::string text = shown(tmux_);
  EXPECT_EQ(text.rfind("before\n\n\nKalvorin 1.5.1", 0), 0u) << text;
  const std::string tail = menuEnd + "\nafter\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

}  // namespace
}  // namespace kvtest
