// The viewer on terminals it cannot draw on: a pane whose TERM is unset,
// names no known type, or names one without cursor addressing. Keys can be
// read there but nothing can be shown, so the run ends with a message
// instead of taking answers for a page the user never saw.
#include <gtest/gtest.h>

#include <string>

#include "support/run_kv.h"
#include "support/tmux.h"

namespace {

using kvtest::TempDir;
using kvtest::Tmux;

using kvtest::shellQuote;

TEST(TerminalTypeTmuxTest, AViewerThatCannotDrawEndsTheRunBeforeAnyAnswer) {
  struct Case {
    const char* name;
    const char* environment;  // what the pane's shell does to TERM before kv runs
    const char* args;
  } cases[] = {
      {"unset", "unset TERM", "/q A.TXT / foo = bar"},
      {"unknown type", "TERM=no-such-terminal-type; export TERM", "/q A.TXT / foo = bar"},
      {"no cursor addressing", "TERM=dumb; export TERM", "/q A.TXT / foo = bar"},
      {"file viewer", "TERM=dumb; export TERM", "/q A.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("A.TXT", "a foo\n");
    dir.write("run.sh", "cd " + shellQuote(dir.path()) + " || exit 99\n" + c.environment + "\n" +
                            shellQuote(KV_BINARY) + " " + c.args +
                            " 2>err.txt\necho \"EXIT=$?\"\n");
    Tmux tmux;
    ASSERT_TRUE(tmux.start("sh " + shellQuote(dir.file("run.sh")) + "; exec sleep 600", 25, 80,
                           {"TERM=tmux-256color"}));
    // An answer typed at once: a viewer that waits for keys on a screen it
    // cannot draw takes it for this match.
    tmux.sendKeys("y");
    ASSERT_TRUE(tmux.waitFor("EXIT=")) << tmux.capture();
    EXPECT_NE(tmux.capture().find("EXIT=255"), std::string::npos) << tmux.capture();
    EXPECT_EQ(dir.read("err.txt"),
              "\nThe terminal type in TERM cannot show the matches: use /n to replace without "
              "asking\n");
    EXPECT_EQ(dir.read("A.TXT"), "a foo\n");
  }
}

}  // namespace
