// The viewer's column figure and its bottom lines on a real terminal: the
// built kv in a pane of a private tmux server, keys typed with send-keys, the
// screen read back with capture-pane, the log and the files compared byte for
// byte afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "support/run_kv.h"
#include "support/tmux.h"

namespace {

using kvtest::TempDir;
using kvtest::Tmux;

using kvtest::shellQuote;

class ViewerColumnsTmuxTest : public testing::Test {
 protected:
  // Starts kv with `args` (shell words, already quoted) in the directory and
  // waits for `first` on the screen.
  void start(const std::string& args, const std::string& first, int rows = 25, int columns = 80,
             const std::vector<std::string>& env = {}) {
    dir_.write("run.sh", "cd " + shellQuote(dir_.path()) + " || exit 99\n" + shellQuote(KV_BINARY) +
                             " " + args + "\necho \"EXIT=$?\"\n");
    tmux_ = std::make_unique<Tmux>();
    std::vector<std::string> environment = {"TERM=tmux-256color"};
    environment.insert(environment.end(), env.begin(), env.end());
    ASSERT_TRUE(tmux_->start("sh " + shellQuote(dir_.file("run.sh")) + "; exec sleep 600", rows,
                             columns, environment));
    ASSERT_TRUE(tmux_->waitFor(first)) << tmux_->capture();
  }
  // Types `keys` literally (or presses the named key) and waits for `then`.
  void press(const std::string& keys, const std::string& then, bool literal = true) {
    if (literal)
      tmux_->sendKeys(keys);
    else
      tmux_->sendKey(keys);
    if (!then.empty()) {
      ASSERT_TRUE(tmux_->waitFor(then)) << keys << "\n" << tmux_->capture();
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
  // The log's records, without the header.
  std::string logRecords() {
    std::string log = dir_.read("KALVORIN.LOG");
    size_t rule = log.find(std::string(79, '-') + "\n");
    return rule == std::string::npos ? log : log.substr(rule + 80);
  }

  TempDir dir_;
  std::unique_ptr<Tmux> tmux_;
};

// Declining the automatic-replacement question makes every match a question,
// and each one shows its column.
TEST_F(ViewerColumnsTmuxTest, DecliningTheAutomaticQuestionShowsTheColumn) {
  dir_.write("f", "a colour\nbb colour\n");
  ASSERT_NO_FATAL_FAILURE(start("/nq f / colour = c", "(y/n)"));
  press("n", "Row 1 Col 3  replace/w");
  press("y", "Row 2 Col 4  replace/w");
  press("n", "EXIT=");
  ASSERT_NO_FATAL_FAILURE(finish(0));
  EXPECT_EQ(dir_.read("f"), "a c\nbb colour\n");
}

// A substitution that reaches back and puts a TAB before the next match: the
// next match's column counts the TAB's cells, on screen and in the log.
TEST_F(ViewerColumnsTmuxTest, ColumnAfterASubstitutionThatInsertsATab) {
  dir_.write("col.txt", "ab foo foo\n");
  ASSERT_NO_FATAL_FAILURE(start("/lq col.txt / foo = bar", "Row 1 Col 4"));
  press("s", "Text to replace: foo");
  press("<<<", "Text to replace: ab foo");
  press("Enter", "Enter new replacement", false);
  press("X", "Enter new replacement: X");
  press("Tab", "", false);
  press("Enter", "Row 1 Col 10", false);
  press("n", "EXIT=");
  ASSERT_NO_FATAL_FAILURE(finish(0));
  EXPECT_EQ(dir_.read("col.txt"), "X\t foo\n");
  EXPECT_EQ(logRecords(),
            "\"foo\" found in col.txt at row 1, col 4 replaced w/ user substitution\n"
            "\"foo\" found in col.txt at row 1, col 10\n");
}

// At 40 columns the editor's instruction takes two rows; the selection
// stands above both, so the keys it names stay in view.
TEST_F(ViewerColumnsTmuxTest, NarrowScreenKeepsTheWholeInstruction) {
  dir_.write("f", "one foo two\n");
  ASSERT_NO_FATAL_FAILURE(start("/qv01 f / foo = bar", "Row 1 Col 5"));
  press("s", "Text to replace: foo");
  std::vector<std::string> r = rows();
  ASSERT_GE(r.size(), 25u);
  EXPECT_EQ(r[22].substr(0, 21), " Text to replace: foo");
  EXPECT_EQ(r[23].substr(0, 40), " < and > select replacement start, [ and");
  EXPECT_EQ(r[24].substr(0, 36), " ] select end, press ENTER when done");
  press("]]", "Text to replace: foo t");
  r = rows();
  EXPECT_EQ(r[23].substr(0, 40), " < and > select replacement start, [ and") << tmux_->capture();
  press("Enter", "Enter new replacement", false);
  press("X", "");
  press("Enter", "EXIT=", false);
  ASSERT_NO_FATAL_FAILURE(finish(0));
  EXPECT_EQ(dir_.read("f"), "one Xwo\n");
}

}  // namespace

namespace {

// The same file in three ways: as UTF-8 in a UTF-8 locale, and one glyph per
// byte in the C locale and with KV_CP437=1, exactly as without UTF-8.
class ViewerTextTmuxTest : public ViewerColumnsTmuxTest {
 protected:
  static std::string glyphs(const std::string& bytes) {
    std::string out;
    for (unsigned char b : bytes) {
      char utf8[4];
      out.append(utf8, kv::platform::cp437ToUtf8(b, utf8));
    }
    return out;
  }
};

const std::string kUtf8Line = "h\xC3\xA9llo caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 here e\xCC\x81!";

TEST_F(ViewerTextTmuxTest, Utf8TextAndItsColumn) {
  dir_.write("caf\xC3\xA9.txt", "first\n" + kUtf8Line + "\n");
  ASSERT_NO_FATAL_FAILURE(start("/q caf\xC3\xA9.txt / here", "Next/Done"));
  std::vector<std::string> r = rows();
  ASSERT_GE(r.size(), 25u);
  EXPECT_EQ(r[0], "first");
  EXPECT_EQ(r[1], kUtf8Line);
  // The path in its characters; the column counts characters, the wide ones once.
  EXPECT_EQ(r[24], " caf\xC3\xA9.txt 100% Row 2 Col 15  Next/Done/?");
  // The match is red on light grey, the wide characters before it blue.
  auto cells = tmux_->captureCells();
  ASSERT_GE(cells.size(), 2u);
  std::string found;
  for (const auto& cell : cells[1]) {
    if (cell.foreground == 1 && cell.background == 7) found += cell.text;
  }
  EXPECT_EQ(found, "here");
  press("Escape", "EXIT=", false);
  ASSERT_NO_FATAL_FAILURE(finish(1));
}

TEST_F(ViewerTextTmuxTest, OneGlyphPerByteInTheCLocaleAndWithKvCp437) {
  for (const char* env : {"LC_ALL=C", "KV_CP437=1"}) {
    SCOPED_TRACE(env);
    dir_.write("u.txt", "first\n" + kUtf8Line + "\n");
    ASSERT_NO_FATAL_FAILURE(start("/q u.txt / here", "Next/Done", 25, 80, {env}));
    std::vector<std::string> r = rows();
    ASSERT_GE(r.size(), 25u);
    EXPECT_EQ(r[1], glyphs(kUtf8Line));
    EXPECT_EQ(r[24], " u.txt 100% Row 2 Col 21  Next/Done/?");
    press("Escape", "EXIT=", false);
    ASSERT_NO_FATAL_FAILURE(finish(1));
  }
}

}  // namespace

namespace {

// The terminal resized while kv shows a match: the page follows its size,
// in every state of the viewer.
class ViewerResizeTmuxTest : public ViewerColumnsTmuxTest {
 protected:
  // Resizes the pane and waits until each of the rows shows its text (at its
  // start). The rows must be ones only kv's new layout gives: a terminal that
  // shrinks keeps some of the old rows on its own for a moment.
  void resizeUntil(int rows, int columns, const std::vector<std::pair<int, std::string>>& want) {
    tmux_->resize(rows, columns);
    bool shown = false;
    for (int i = 0; i < 200 && !shown; ++i) {
      std::vector<std::string> r = this->rows();
      shown = int(r.size()) == rows;
      for (const auto& [row, text] : want)
        shown = shown && int(r.size()) > row && r[size_t(row)].rfind(text, 0) == 0;
      if (!shown) usleep(50000);
    }
    EXPECT_TRUE(shown) << rows << "x" << columns << "\n" << tmux_->capture();
  }
  static std::string lines() {
    std::string text;
    for (int i = 1; i <= 40; ++i) text += "line " + std::to_string(i) + (i == 20 ? " foo\n" : "\n");
    return text;
  }
};

TEST_F(ViewerResizeTmuxTest, KeyHelpEditorAndDoneFollowTheTerminal) {
  dir_.write("a.txt", lines());
  ASSERT_NO_FATAL_FAILURE(start("/q a.txt / foo = bar", "Row 20 Col 9"));
  press("?", "Press any key to continue");
  // The page is laid out for the two rows the prompt takes at 50 columns.
  resizeUntil(18, 50,
              {{3, "line 16"},
               {4, "SPACE, PgDn - move down one page"},
               {17, "                          Press any key to continu"}});
  press("x", "");
  resizeUntil(18, 50, {{7, "line 20 foo"}, {16, " a.txt  70% Row 20 Col 9"}});
  press("s", "Text to replace: foo");
  resizeUntil(10, 30, {{3, "line 20 foo"}, {9, " ENTER when done"}});
  std::vector<std::string> r = rows();
  EXPECT_EQ(r[6], " Text to replace: foo");
  EXPECT_EQ(r[7], " < and > select replacement st");
  EXPECT_EQ(r[5], "line 22");
  press("Enter", "Enter new replacement", false);
  press("X", "Enter new replacement: X");
  resizeUntil(12, 40, {{10, " Text to replace: foo"}, {11, " Enter new replacement: X"}});
  EXPECT_EQ(rows()[10], " Text to replace: foo");
  press("Enter", "EXIT=", false);
  ASSERT_NO_FATAL_FAILURE(finish(0));
  EXPECT_EQ(dir_.read("a.txt"), lines().replace(lines().find("foo"), 3, "X"));
}

TEST_F(ViewerResizeTmuxTest, SeveralResizesATinyTerminalAndTheDoneQuestion) {
  dir_.write("a.txt", lines());
  ASSERT_NO_FATAL_FAILURE(start("/q a.txt / foo = bar", "Row 20 Col 9"));
  const std::string page = tmux_->capture();
  for (auto [rows, columns] : {std::pair{20, 60}, {3, 10}, {1, 1}, {2, 4}, {30, 100}})
    tmux_->resize(rows, columns);
  resizeUntil(25, 80, {{11, "line 20 foo"}, {24, " a.txt  80% Row 20 Col 9"}});
  for (int i = 0; i < 100 && tmux_->capture() != page; ++i) usleep(50000);
  EXPECT_EQ(tmux_->capture(), page);
  press("d", "Next file/Quit/quit & Keep screen");
  // Laid out for the prompt's two rows; the Done line then takes one.
  resizeUntil(15, 40,
              {{0, "line 14"}, {6, "line 20 foo"}, {14, " Next file/Quit/quit & Keep screen"}});
  press("q", "EXIT=");
  ASSERT_NO_FATAL_FAILURE(finish(1));
  EXPECT_EQ(dir_.read("a.txt"), lines());
}

// Under a /v mode the screen keeps its size: a smaller terminal shows its
// top left, a larger one pads it.
TEST_F(ViewerResizeTmuxTest, VideoModeKeepsItsSize) {
  dir_.write("a.txt", lines());
  ASSERT_NO_FATAL_FAILURE(start("/qv03 a.txt / foo", "Row 20 Col 9"));
  const std::string page = tmux_->capture();
  tmux_->resize(30, 100);
  for (int i = 0; i < 100 && rows().size() < 30; ++i) usleep(50000);
  press("f", "");  // a key that redraws the page
  for (int i = 0; i < 100 && rows()[0] != "line 8"; ++i) usleep(50000);
  std::vector<std::string> r = rows();
  ASSERT_EQ(r.size(), 30u);
  EXPECT_EQ(r[0], "line 8");
  EXPECT_EQ(r[24].substr(0, 7), " a.txt ");
  EXPECT_EQ(r[25], "") << "padding below the 25 rows";
  press("Escape", "EXIT=", false);
}

// A resize while kv reads piped input: the next block read lays the screen
// out for the new size, the "Searching" line on its last row.
TEST_F(ViewerResizeTmuxTest, ResizeWhileSearching) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "abc\n";
  dir_.write("first.txt", text);
  ASSERT_EQ(::mkfifo(dir_.file("rest").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(
      start("/q foo < /dev/null; cat first.txt rest | " + shellQuote(KV_BINARY) + " /q foo",
            "Searching Standard Input"));
  tmux_->resize(15, 50);
  int fd = ::open(dir_.file("rest").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  bool moved = false;
  for (int i = 0; i < 200 && !moved; ++i) {
    std::vector<std::string> r = rows();
    moved = r.size() == 15 && r[14].find("Searching Standard Input") != std::string::npos;
    if (!moved) usleep(50000);
  }
  EXPECT_TRUE(moved) << tmux_->capture();
  ::close(fd);
  ASSERT_NO_FATAL_FAILURE(finish(1));
}

// The search waits for a pipe that sends nothing: the resized terminal gets
// its "Searching" line on its new last row at once, not when bytes come.
TEST_F(ViewerResizeTmuxTest, ResizeWhileTheSearchWaitsForAPipe) {
  ASSERT_EQ(::mkfifo(dir_.file("rest").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(
      start("/q foo < /dev/null; cat rest | " + shellQuote(KV_BINARY) + " /q foo",
            "Searching Standard Input"));
  int fd = ::open(dir_.file("rest").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc\n", 4), 4);
  // Growing: the terminal keeps the old rows where they were, so only kv can
  // put the line on row 40.
  resizeUntil(40, 100, {{39, " "}});
  std::vector<std::string> r = rows();
  ASSERT_EQ(r.size(), 40u) << tmux_->capture();
  EXPECT_NE(r[39].find("Searching Standard Input"), std::string::npos) << tmux_->capture();
  resizeUntil(12, 60, {{11, " "}});
  r = rows();
  ASSERT_EQ(r.size(), 12u) << tmux_->capture();
  EXPECT_NE(r[11].find("Searching Standard Input"), std::string::npos) << tmux_->capture();
  ::close(fd);
  ASSERT_NO_FATAL_FAILURE(finish(1));
}

}  // namespace
