// The viewer for real: the built kv in a pane of a private tmux server, keys
// typed with send-keys, the screen read back with capture-pane, and the
// files compared byte for byte afterwards.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/run_kv.h"
#include "support/tmux.h"

namespace {

using kvtest::TempDir;
using kvtest::Tmux;

using kvtest::shellQuote;

std::vector<std::string> listing(const TempDir& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.path().c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n != "run.sh") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// One key (a tmux key name, or literal text when `literal`) and the text
// the screen shows once it has been acted on ("" to wait for nothing).
struct Step {
  std::string key;
  std::string then;
  bool literal = true;
};

class ViewerTmuxTest : public testing::Test {
 protected:
  // Starts kv with `args` (shell words, already quoted) in the directory and
  // waits for `first` on the screen.
  void start(const std::string& args, const std::string& first, int rows = 25) {
    startLine(shellQuote(KV_BINARY) + " " + args, first, rows);
  }
  // The same for a shell command line that runs kv.
  void startLine(const std::string& line, const std::string& first, int rows = 25) {
    dir_.write("run.sh",
               "cd " + shellQuote(dir_.path()) + " || exit 99\n" + line + "\necho \"EXIT=$?\"\n");
    tmux_ = std::make_unique<Tmux>();
    ASSERT_TRUE(tmux_->start("sh " + shellQuote(dir_.file("run.sh")) + "; exec sleep 600", rows, 80,
                             {"TERM=tmux-256color"}));
    ASSERT_TRUE(tmux_->waitFor(first)) << tmux_->capture();
  }
  void run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      if (s.literal) {
        tmux_->sendKeys(s.key);
      } else {
        tmux_->sendKey(s.key);
      }
      if (!s.then.empty()) {
        ASSERT_TRUE(tmux_->waitFor(s.then)) << s.key << "\n" << tmux_->capture();
      }
    }
  }
  void finish(int code) {
    ASSERT_TRUE(tmux_->waitFor("EXIT=")) << tmux_->capture();
    EXPECT_NE(tmux_->capture().find("EXIT=" + std::to_string(code)), std::string::npos)
        << tmux_->capture();
  }
  std::vector<std::string> rows() {
    std::vector<std::string> r;
    std::string all = tmux_->capture();
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      r.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return r;
  }

  TempDir dir_;
  std::unique_ptr<Tmux> tmux_;
};

TEST_F(ViewerTmuxTest, YesNoAllAndDoneAcrossFiles) {
  dir_.write("A.TXT", "foo 1\nfoo 2\nfoo 3\nfoo 4\n");
  dir_.write("B.TXT", "foo 5\nfoo 6\n");
  dir_.write("C.TXT", "foo 7\n");
  ASSERT_NO_FATAL_FAILURE(start("/q '*.TXT' / foo = bar", " A.TXT 100% Row 1 Col 1"));
  run({{"y", "Row 2 Col 1"},
       {"n", "Row 3 Col 1"},
       {"a", " B.TXT 100% Row 1 Col 1"},  // the rest of A without asking; B asks again
       {"y", "Row 2 Col 1"},
       {"d", "Next file/Quit/quit & Keep screen"},
       {"n", " C.TXT"},
       {"d", "Next file/Quit/quit & Keep screen"},
       {"q", ""}});
  ASSERT_NO_FATAL_FAILURE(finish(0));
  EXPECT_EQ(dir_.read("A.TXT"), "bar 1\nfoo 2\nbar 3\nbar 4\n");
  EXPECT_EQ(dir_.read("B.TXT"), "bar 5\nfoo 6\n");
  EXPECT_EQ(dir_.read("C.TXT"), "foo 7\n");
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{"A.TXT", "B.TXT", "C.TXT"}));
}

TEST_F(ViewerTmuxTest, DoneQuitPrintsTheReportUnderKAndEscapeDoesNot) {
  struct Case {
    std::vector<Step> keys;
    bool report;
  };
  const Case cases[] = {
      {{{"y", "Row 2"}, {"d", "Next file/Quit"}, {"q", "EXIT="}}, true},
      {{{"y", "Row 2"}, {"Escape", "EXIT=", false}}, false},
  };
  for (const Case& c : cases) {
    dir_.write("A.TXT", "foo 1\nfoo 2\n");
    dir_.write("B.TXT", "foo 3\n");
    ASSERT_NO_FATAL_FAILURE(start("/qk '*.TXT' / foo = bar", " A.TXT 100% Row 1 Col 1"));
    run(c.keys);
    ASSERT_NO_FATAL_FAILURE(finish(0));
    std::string shown = tmux_->capture();
    EXPECT_EQ(shown.find("Total files searched") != std::string::npos, c.report) << shown;
    // Quit keeps the replacement made so far; an abort drops it.
    EXPECT_EQ(dir_.read("A.TXT"), c.report ? "bar 1\nfoo 2\n" : "foo 1\nfoo 2\n");
    EXPECT_EQ(dir_.read("B.TXT"), "foo 3\n");
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"A.TXT", "B.TXT"}));
  }
}

TEST_F(ViewerTmuxTest, EscapeLeavesTheCurrentFileUnchanged) {
  dir_.write("A.TXT", "foo 1\n");
  dir_.write("B.TXT", "foo 2\nfoo 3\n");
  dir_.write("C.TXT", "foo 4\n");
  ASSERT_NO_FATAL_FAILURE(start("/q '*.TXT' / foo = bar", " A.TXT 100% Row 1 Col 1"));
  run({{"y", " B.TXT 100% Row 1 Col 1"}, {"y", "Row 2 Col 1"}, {"Escape", "EXIT=", false}});
  ASSERT_NO_FATAL_FAILURE(finish(0));
  EXPECT_EQ(dir_.read("A.TXT"), "bar 1\n");
  EXPECT_EQ(dir_.read("B.TXT"), "foo 2\nfoo 3\n");
  EXPECT_EQ(dir_.read("C.TXT"), "foo 4\n");
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{"A.TXT", "B.TXT", "C.TXT"}));
}

TEST_F(ViewerTmuxTest, QuitKeepingTheScreenLeavesThePage) {
  const std::string text = "first foo line\nsecond line\nthird line\nfourth line\n";
  dir_.write("A.TXT", text);
  ASSERT_NO_FATAL_FAILURE(start("/q A.TXT / foo = bar", " A.TXT 100% Row 1 Col 7"));
  run({{"d", "Next file/Quit"}, {"k", "EXIT="}});
  // The page's rows were printed onto the shell's screen, each line ended,
  // its last one too; the shell's "EXIT=1" (nothing replaced) then came on a
  // line of its own below the page's last row. The page was as high as the
  // screen, so its first two rows scrolled away.
  std::vector<std::string> r = rows();
  ASSERT_GE(r.size(), 24u);
  EXPECT_EQ(r[0], "third line");
  EXPECT_EQ(r[1], "fourth line");
  EXPECT_EQ(r[22], " A.TXT 100% Row 1 Col 7  replace/w  bar  Yes/No/Sub/All/Done/?");
  EXPECT_EQ(r[23], "EXIT=1");
  EXPECT_EQ(dir_.read("A.TXT"), text);
}

TEST_F(ViewerTmuxTest, SubReplacesTheChosenStretch) {
  struct Case {
    std::string text;
    std::vector<Step> keys;  // after the first prompt of the match to edit
    std::string result;
  };
  // The second match's stretch reaches back over the end of the first
  // 16384-byte block of the changed copy, which the writer has already
  // written by then.
  const std::string filler(16378, 'x');
  const Case cases[] = {
      {"abcdfooefgh\n",
       {{"s", "Text to replace"},
        {"<<<<", "Text to replace: abcdfoo"},
        {"]]", "Text to replace: abcdfooef"},
        {"Enter", "Enter new replacement", false},
        {"X", ""},
        {"Enter", "EXIT=", false}},
       "Xgh\n"},
      {"foo\n" + filler + "abcdfooefgh\n",
       {{"y", "Row 2"},
        {"s<<<<]]", "Text to replace: abcdfooef"},
        {"Enter", "Enter new replacement", false},
        {"X", ""},
        {"Enter", "EXIT=", false}},
       "bar\n" + filler + "Xgh\n"},
      // An arrow while selecting cancels; y then uses the string's replacement.
      {"xx foo yy\n",
       {{"s<<", "Text to replace: x foo"},
        {"Left", "Yes/No/Sub/All/Done/?", false},
        {"y", "EXIT="}},
       "xx bar yy\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.substr(0, 20));
    dir_.write("A.TXT", c.text);
    ASSERT_NO_FATAL_FAILURE(start("/q A.TXT / foo = bar", " A.TXT"));
    run(c.keys);
    ASSERT_NO_FATAL_FAILURE(finish(0));
    EXPECT_EQ(dir_.read("A.TXT"), c.result);
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"A.TXT"}));
  }
}

TEST_F(ViewerTmuxTest, PageKeysAndTheLongPathPrompt) {
  std::string text;
  for (int i = 1; i <= 100; ++i) text += "line " + std::to_string(i) + "\n";
  std::string name(66, 'P');
  name += ".TXT";
  dir_.write(name, text);
  ASSERT_NO_FATAL_FAILURE(start("/q " + name + " / 'line 40'", "Next/Done/?"));
  std::vector<std::string> r = rows();
  // The prompt takes two rows; the page 23.
  EXPECT_EQ(r[0], "line 29");
  EXPECT_EQ(r[22], "line 51");
  EXPECT_EQ(r[23].substr(0, 71), " " + name);
  run({{"d", "Next file/Quit"}});
  r = rows();
  EXPECT_EQ(r[23], "line 52") << "a one-row line gives the row back to the page";
  // With two status rows a page moves 22 rows.
  run({{"x", ""}, {" ", " 62  Next/Done/?"}});
  r = rows();
  EXPECT_EQ(r[0], "line 51");
  run({{"Escape", "EXIT=", false}});
}

TEST_F(ViewerTmuxTest, EscapedReplacementInLightGreen) {
  dir_.write("A.TXT", "a foo b\n");
  ASSERT_NO_FATAL_FAILURE(start("/q A.TXT / foo = '\\r\\n\\x1b'", "replace/w"));
  auto cells = tmux_->captureCells();
  ASSERT_GE(cells.size(), 25u);
  std::string bottom;
  for (const auto& cell : cells[24]) bottom += cell.text;
  size_t at = bottom.find("replace/w  ");
  ASSERT_NE(at, std::string::npos) << bottom;
  at += 11;
  EXPECT_EQ(bottom.substr(at, 8), "\\r\\n\\x1b");
  for (size_t i = at; i < at + 8; ++i) {
    EXPECT_EQ(cells[24][i].foreground, 10) << i;  // light green
    EXPECT_EQ(cells[24][i].background, 7) << i;   // on light grey
  }
  run({{"Escape", "EXIT=", false}});
}

TEST_F(ViewerTmuxTest, TabShowsTheHexPageFromTheNextSixteen) {
  std::string text = std::string(0x122, 'x') + "\n";
  for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + "\n";
  dir_.write("A.TXT", text);
  ASSERT_NO_FATAL_FAILURE(start("/q A.TXT / 'line 12'", "Row 13 Col 1"));
  EXPECT_EQ(rows()[0], "line 1");
  run({{"Tab", "000130:", false}});
  std::vector<std::string> r = rows();
  EXPECT_EQ(r[0].substr(0, 28), "  000130:  0a 6c 69 6e 65 20");
  EXPECT_EQ(r[1].substr(0, 9), "  000140:");
  // Back on a text page the top is the start of the line holding 0x130
  // (one line further down), and the highlighted row's line with it.
  run({{"Tab", "Row 14 Col 1  Next", false}});
  EXPECT_EQ(rows()[0], "line 2");
  run({{"Escape", "EXIT=", false}});
}

TEST_F(ViewerTmuxTest, FileViewerGoesToTheNextFileWithN) {
  dir_.write("A.TXT", "alpha\n");
  dir_.write("B.TXT", "beta\n");
  ASSERT_NO_FATAL_FAILURE(start("/q A.TXT B.TXT /", " A.TXT 100% Row 1  Next/Done/?"));
  // y, a and s do nothing: the key help that follows still belongs to A.
  run({{"yas?", "Press any key to continue"},
       {"x", " A.TXT 100% Row 1  Next/Done/?"},
       {"n", " B.TXT 100% Row 1  Next/Done/?"}});
  EXPECT_EQ(rows()[0], "beta");
  run({{"n", "EXIT="}});
  ASSERT_NO_FATAL_FAILURE(finish(1));
  EXPECT_EQ(dir_.read("A.TXT"), "alpha\n");
}

// Piped input is read on as the page scrolls down past what the search has
// read, and what scrolling back needs is kept: the viewer goes through the
// whole stream, and the search then finds its next match in the bytes the
// viewer read ahead, at its true place.
TEST_F(ViewerTmuxTest, PipedInputScrollsThroughTheWholeStream) {
  auto pageDown = [&](int times) {
    std::string keys;
    for (int i = 0; i < times; ++i) keys += " PgDn";
    tmux_->sendKey(keys);
  };
  auto consecutive = [&](int first) {
    std::vector<std::string> r = rows();
    for (int i = 0; i < 23; ++i) {
      if (r[size_t(i)] != std::to_string(first + i)) return false;
    }
    return true;
  };
  ASSERT_NO_FATAL_FAILURE(
      startLine("seq 1 100000 | " + shellQuote(KV_BINARY) + " /q", "Row 1  Next/Done/?"));
  for (int batch = 0; batch < 25; ++batch) pageDown(200);
  ASSERT_TRUE(tmux_->waitFor("Row 99978  Next/Done/?", 30000)) << tmux_->capture();
  std::vector<std::string> r = rows();
  EXPECT_EQ(r[0], "99978");
  EXPECT_EQ(r[22], "100000");
  EXPECT_TRUE(consecutive(99978)) << tmux_->capture();
  // Back up over blocks that have left the search buffer.
  run({{"PgUp", "Row 99955  Next", false}});
  EXPECT_TRUE(consecutive(99955)) << tmux_->capture();
  run({{"Escape", "EXIT=", false}});

  ASSERT_NO_FATAL_FAILURE(
      startLine("seq 1 100000 | " + shellQuote(KV_BINARY) + " /q / 12345 54321", "Row 12345"));
  for (int batch = 0; batch < 12; ++batch) pageDown(200);
  ASSERT_TRUE(tmux_->waitFor("Row 67545", 30000)) << tmux_->capture();
  run({{"n", "Row 54321", true}});
  r = rows();
  const auto at = std::find(r.begin(), r.end(), "54321");
  ASSERT_NE(at, r.end()) << tmux_->capture();
  ASSERT_GT(at - r.begin(), 0);
  EXPECT_EQ(at[-1], "54320");
  EXPECT_EQ(at[1], "54322");
  run({{"n", "EXIT="}});
}

}  // namespace

namespace {

TEST(ViewerNoTerminalTest, AskingWithoutATerminalEndsTheRun) {
  kvtest::TempDir dir;
  dir.write("A.TXT", "a foo\n");
  kvtest::KvRun run;
  run.args = {"/q", "A.TXT", "/", "foo", "=", "bar"};
  run.cwd = dir.path();
  kvtest::KvResult r = kvtest::runKv(run);
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err, "\nNo terminal to show the matches on: use /n to replace without asking\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.read("A.TXT"), "a foo\n");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"A.TXT"});
}

}  // namespace
