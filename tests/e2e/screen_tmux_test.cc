// The real kv under a private tmux server: the title screen, the page with
// its match, and the user's screen and cursor exactly as they were after ESC
// and after Ctrl-C in the middle of a run; grep mode never opens the
// terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/run_kv.h"
#include "support/tmux.h"

namespace kvtest {
namespace {

using kvtest::shellQuote;

// The file names in a directory that look like the writer's temporary copies.
std::vector<std::string> temporaryCopies(const TempDir& dir) {
  std::vector<std::string> found;
  std::string out = readFileBytes(dir.file("listing"));
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string name = out.substr(start, end - start);
    if (name.rfind("TMP", 0) == 0) found.push_back(name);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return found;
}

class ScreenTmuxTest : public testing::Test {
 protected:
  // Runs kv with `args` in the directory, between two lines of the shell's
  // own; after it the directory is listed into "listing". The shell outlives
  // a Ctrl-C meant for kv (a trap with a command leaves kv the default).
  // With `input`, kv reads the standard output of that command.
  // With `writePid`, kv's process id is written to "pid".
  void start(const std::string& args, const std::string& input = "", bool writePid = false) {
    std::string command = "trap 'true' INT; cd " + shellQuote(dir_.path()) +
                          " && printf 'before\\n'; " + (input.empty() ? "" : input + " | ") +
                          (writePid ? "sh -c 'echo $$ > pid; exec \"$0\" \"$@\"' " : "") +
                          shellQuote(KV_BINARY) + " " + args +
                          "; ls -a > listing; printf 'after\\n'; exec sleep 600";
    ASSERT_TRUE(tmux_.start(command, 25, 80, {"TERM=tmux-256color"}));
  }

  // After kv: the shell's lines and nothing else, the cursor below them,
  // shown, on the normal screen.
  void expectShellScreenBack() {
    ASSERT_TRUE(tmux_.waitFor("after")) << tmux_.capture();
    EXPECT_EQ(tmux_.capture(), "before\nafter\n" + std::string(23, '\n'));
    TmuxCursor cursor = tmux_.cursor();
    EXPECT_FALSE(cursor.alternateScreen);
    EXPECT_TRUE(cursor.visible);
    EXPECT_EQ(cursor.row, 2);
    EXPECT_EQ(cursor.column, 0);
  }

  TempDir dir_;
  Tmux tmux_;
};

TEST_F(ScreenTmuxTest, TitleThenThePageThenEscapeGivesTheScreenBack) {
  dir_.write("a.txt", "one\ntwo foo three\nfour\n");
  ASSERT_NO_FATAL_FAILURE(start("a.txt / foo"));
  ASSERT_TRUE(tmux_.waitFor("Press any key to start")) << tmux_.capture();
  EXPECT_TRUE(tmux_.cursor().alternateScreen);
  EXPECT_FALSE(tmux_.cursor().visible);
  auto cells = tmux_.captureCells();
  ASSERT_EQ(cells.size(), 25u);
  ASSERT_FALSE(cells[0].empty());
  EXPECT_EQ(cells[0][0].foreground, 15);  // 0x1F: bright white on blue
  EXPECT_EQ(cells[0][0].background, 4);
  ASSERT_GT(cells[24].size(), 30u);
  EXPECT_EQ(cells[24][28].text, "P");       // "Press" begins in column 28
  EXPECT_EQ(cells[24][28].foreground, 11);  // 0x4E: yellow on red
  EXPECT_EQ(cells[24][28].background, 1);
  // The drawing uses line-drawing glyphs.
  EXPECT_NE(tmux_.capture().find("\u2502"), std::string::npos);

  tmux_.sendKeys(" ");
  ASSERT_TRUE(tmux_.waitFor("two foo three")) << tmux_.capture();
  cells = tmux_.captureCells();
  ASSERT_GE(cells[1].size(), 8u);
  EXPECT_EQ(cells[0][0].text, "o");
  for (int c = 4; c < 7; ++c) {
    EXPECT_EQ(cells[1][size_t(c)].foreground, 1) << c;  // 0x74: red on light grey
    EXPECT_EQ(cells[1][size_t(c)].background, 7) << c;
  }
  EXPECT_EQ(cells[1][0].background, 4);
  EXPECT_EQ(cells[1][7].background, 4);

  tmux_.sendKey("Escape");
  expectShellScreenBack();
  EXPECT_EQ(dir_.read("a.txt"), "one\ntwo foo three\nfour\n");
}

// SIGTERM and SIGHUP act like the break key: sent to kv while it asks about
// the second match, after the first replacement started the changed copy.
TEST_F(ScreenTmuxTest, TermAndHangUpSignalsGiveTheScreenBackAndLeaveNoCopy) {
  const std::string text = "foo 1\nfoo 2\nfoo 3\n";
  for (const char* signal : {"TERM", "HUP"}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    dir.write("a.txt", text);
    Tmux tmux;
    // kv takes the shell's process id, so the signal reaches kv alone.
    std::string command = "trap 'true' INT; cd " + shellQuote(dir.path()) +
                          " && printf 'before\\n'; sh -c 'echo $$ > pid; exec \"$0\" \"$@\"' " +
                          shellQuote(KV_BINARY) + " /q a.txt / foo = bar; ls -a > listing; " +
                          "printf 'after\\n'; exec sleep 600";
    ASSERT_TRUE(tmux.start(command, 25, 80, {"TERM=tmux-256color"}));
    ASSERT_TRUE(tmux.waitFor("foo 1")) << tmux.capture();
    tmux.sendKeys("y");
    ASSERT_TRUE(tmux.waitFor("bar 1")) << tmux.capture();
    std::string pid = dir.read("pid");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(::kill(pid_t(std::stol(pid)), std::string(signal) == "TERM" ? SIGTERM : SIGHUP), 0);
    ASSERT_TRUE(tmux.waitFor("after")) << tmux.capture();
    EXPECT_EQ(tmux.capture(), "before\nafter\n" + std::string(23, '\n'));
    TmuxCursor cursor = tmux.cursor();
    EXPECT_FALSE(cursor.alternateScreen);
    EXPECT_TRUE(cursor.visible);
    EXPECT_EQ(cursor.row, 2);
    EXPECT_EQ(cursor.column, 0);
    EXPECT_EQ(dir.read("a.txt"), text);
    EXPECT_TRUE(temporaryCopies(dir).empty());
  }
}

TEST_F(ScreenTmuxTest, CtrlCInTheMiddleOfARunGivesTheScreenBackAndLeavesNoCopy) {
  const std::string text = "foo 1\nfoo 2\nfoo 3\n";
  dir_.write("a.txt", text);
  ASSERT_NO_FATAL_FAILURE(start("/q a.txt / foo = bar"));
  ASSERT_TRUE(tmux_.waitFor("foo 1")) << tmux_.capture();
  tmux_.sendKeys("y");  // the first replacement starts the changed copy
  ASSERT_TRUE(tmux_.waitFor("bar 1")) << tmux_.capture();
  tmux_.sendKey("C-c");
  expectShellScreenBack();
  EXPECT_EQ(dir_.read("a.txt"), text);
  EXPECT_TRUE(temporaryCopies(dir_).empty());
}

// Polls the pane until its text is as `wanted` says; false after ten
// seconds. No key is pressed, so only the program's own redraw can get there.
template <typename Wanted>
bool screenBecomes(Tmux& tmux, Wanted wanted) {
  for (int i = 0; i < 200; ++i) {
    if (wanted(tmux.capture())) return true;
    usleep(50000);
  }
  return false;
}

// The rows of a captured screen from `first` to `last`.
std::string rowsOf(const std::string& screen, size_t first, size_t last) {
  std::string out;
  size_t start = 0;
  for (size_t row = 0; row <= last && start < screen.size(); ++row) {
    size_t end = screen.find('\n', start);
    if (row >= first) out += screen.substr(start, end - start + 1);
    start = end + 1;
  }
  return out;
}

// A resize while the viewer waits for a key is drawn at once, for the new
// size: the page composed again around the match with the prompt on the new
// last row, and the whole first page again when the terminal is back at its
// first size.
TEST_F(ScreenTmuxTest, ResizeWhileWaitingIsDrawnWithoutAKey) {
  std::string text;
  for (int i = 1; i <= 40; ++i) text += "line " + std::to_string(i) + (i == 20 ? " foo\n" : "\n");
  dir_.write("a.txt", text);
  ASSERT_NO_FATAL_FAILURE(start("/q a.txt / foo"));
  ASSERT_TRUE(tmux_.waitFor("Next/Done/?")) << tmux_.capture();
  const std::string page = tmux_.capture();
  ASSERT_NE(page.find("line 20 foo"), std::string::npos) << page;

  tmux_.resize(20, 60);
  // 19 text rows, 9 of them above the match.
  std::string smaller;
  for (int i = 11; i <= 29; ++i)
    smaller += "line " + std::to_string(i) + (i == 20 ? " foo\n" : "\n");
  EXPECT_TRUE(screenBecomes(tmux_, [&](const std::string& shown) {
    return rowsOf(shown, 0, 18) == smaller &&
           rowsOf(shown, 19, 19).find("Row 20 Col 9  Next/Done/?") != std::string::npos;
  })) << tmux_.capture();
  tmux_.resize(25, 80);
  EXPECT_TRUE(screenBecomes(tmux_, [&](const std::string& shown) { return shown == page; }))
      << tmux_.capture();

  tmux_.sendKey("Escape");
  expectShellScreenBack();
}

// While kv waits for more of a piped input, the screen shows the
// "Searching" line with its bar, not the title the run started with. The
// first bytes are in the pipe before kv reads; the rest would come through
// a fifo that stays silent until the test opens it.
TEST_F(ScreenTmuxTest, WaitingForPipedInputShowsTheSearchingLine) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "abc\n";
  dir_.write("first.txt", text);
  ASSERT_EQ(::mkfifo(dir_.file("rest").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(start("/q foo", "cat first.txt rest"));
  ASSERT_TRUE(tmux_.waitFor("Searching Standard Input")) << tmux_.capture();
  std::vector<TmuxCell> bottom = tmux_.captureCells().back();
  ASSERT_GT(bottom.size(), 12u);
  for (int i = 3; i < 11; ++i) EXPECT_EQ(bottom[size_t(i)].text, "\u2592") << i;
  // The end of the input ends the run.
  int fd = ::open(dir_.file("rest").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  expectShellScreenBack();
}

// SIGTERM while kv waits for piped input that does not come ends the run at
// once, with the screen given back.
TEST_F(ScreenTmuxTest, TermWhileWaitingForPipedInputEndsTheRun) {
  // kv takes the process id of the shell that writes it down.
  ASSERT_NO_FATAL_FAILURE(start("/q foo", "exec sleep 600", true));
  ASSERT_TRUE(tmux_.waitFor("Searching Standard Input")) << tmux_.capture();
  std::string pid = dir_.read("pid");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(pid_t(std::stol(pid)), SIGTERM), 0);
  // The shell still waits for the silent writer, so its own lines stop
  // before "after".
  ASSERT_TRUE(tmux_.waitForAlternateScreen(false)) << tmux_.capture();
  EXPECT_EQ(tmux_.capture(), "before\n" + std::string(24, '\n'));
  TmuxCursor cursor = tmux_.cursor();
  EXPECT_TRUE(cursor.visible);
  EXPECT_EQ(cursor.row, 1);
  EXPECT_EQ(cursor.column, 0);
}

TEST_F(ScreenTmuxTest, GrepModeNeverOpensTheTerminal) {
  dir_.write("a.txt", "one\ntwo foo three\nfour\n");
  ASSERT_NO_FATAL_FAILURE(
      start("/o a.txt / foo > out.txt; strace -f -e trace=open,openat -o trace.txt " +
            shellQuote(KV_BINARY) + " /o a.txt / foo > out2.txt"));
  ASSERT_TRUE(tmux_.waitFor("after")) << tmux_.capture();
  EXPECT_EQ(tmux_.capture(), "before\nafter\n" + std::string(23, '\n'));
  EXPECT_FALSE(tmux_.cursor().alternateScreen);
  EXPECT_EQ(dir_.read("out.txt"), "two foo three\n");
  EXPECT_EQ(dir_.read("out2.txt"), "two foo three\n");
  const std::string trace = dir_.read("trace.txt");
  ASSERT_NE(trace.find("a.txt"), std::string::npos) << trace;  // the trace saw kv's opens
  EXPECT_EQ(trace.find("/dev/tty"), std::string::npos) << trace;
}

}  // namespace
}  // namespace kvtest
