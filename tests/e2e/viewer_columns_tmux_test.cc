// The viewer's column figure and its bottom lines on a real terminal: the
// built kv in a pane of a private tmux server, keys typed with send-keys, the
// screen read back with capture-pane, the log and the files compared byte for
// byte afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "support/run_kv.h"
#include "support/tmux.h"

namespace {

using kvtest::TempDir;
using kvtest::Tmux;

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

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
