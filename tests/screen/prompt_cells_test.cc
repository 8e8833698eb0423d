#include "screen/prompt_cells.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/globals.h"
#include "core/settings_record.h"
#include "platform/text_encoding.h"
#include "support/headless_video.h"
#include "support/run_reset.h"

namespace kv {
namespace {

using platform::cellAttribute;
using platform::cellCharacter;

std::string charsOf(const Cell* from, const Cell* to) { return kvtest::glyphText(from, to); }

// Each cell gives two hex digits and a blank; buf has room for these and the terminator.
std::string attrsOf(const Cell* from, const Cell* to) {
  std::string s;
  for (const Cell* c = from; c < to; ++c) {
    char buf[4];
    snprintf(buf, sizeof buf, "%02X ", cellAttribute(*c));
    s += buf;
  }
  return s;
}

class PromptCellsTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    applyDefaults(settings);
  }
};

TEST_F(PromptCellsTest, ColourRuleMarksKeyLetters) {
  struct Case {
    char ch;
    uint8_t attribute;
  };
  // Capitals share 0x74 with the blank, the digit and some punctuation, while lower-case letters
  // and , / & = stay 0x70. In "Yes/No" only Y and N stand out.
  const Case cases[] = {
      {'a', 0x70}, {'z', 0x70}, {',', 0x70}, {'/', 0x70}, {'&', 0x70}, {'=', 0x70},
      {'A', 0x74}, {'Z', 0x74}, {' ', 0x74}, {'?', 0x74}, {'<', 0x74}, {'>', 0x74},
      {'[', 0x74}, {']', 0x74}, {'.', 0x74}, {'0', 0x74},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(promptAttribute(uint8_t(c.ch)), c.attribute) << "character '" << c.ch << "'";
  }
}

TEST_F(PromptCellsTest, PromptsBecomeCellsWithAnEndCell) {
  Cell cells[40];
  Cell* end = promptCells(cells, kYesNoPrompt);
  // Two blanks and the 21 characters of the choices. The end cell comes on top of that, so a
  // buffer needs 24 cells.
  ASSERT_EQ(end - cells, 23);
  EXPECT_EQ(cellCharacter(*end), 0);
  EXPECT_EQ(promptLength(cells), 23u);
  EXPECT_EQ(charsOf(cells, end), "  Yes/No/Sub/All/Done/?");
  // "  Y e s / N o / S u b ..."
  EXPECT_EQ(attrsOf(cells, cells + 12), "74 74 74 70 70 70 74 70 70 74 70 70 ");
  EXPECT_EQ(sizeof(kInstructionText) - 1, 76u);
}

TEST_F(PromptCellsTest, EscapedCellsSpellInvisibleBytes) {
  struct Case {
    std::string bytes;
    std::string shown;
    std::string attrs;  // one letter per cell: t text (0x7E), e escape (0x7A)
  };
  // The explicit lengths keep the NUL that starts the fourth case from ending its string at once.
  const Case cases[] = {
      {"bar", "bar", "ttt"},
      {"a\r\nb", "a\\r\\nb", "teeeet"},
      {std::string("\x1b", 1), "\\x1b", "eeee"},
      {std::string("\0\a\b\t\v\f", 6), "\\0\\a\\b\\t\\v\\f", "eeeeeeeeeeee"},
      {"\xff\x7f", "\\xff\x7f", "eeeet"},  // 255 is outside the default printable set
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Cell cells[64];
    const uint8_t* b = reinterpret_cast<const uint8_t*>(c.bytes.data());
    Cell* end = escapedCells(cells, cells + 64, b, b + c.bytes.size());
    EXPECT_EQ(charsOf(cells, end), c.shown);
    // The length computed beforehand has to agree with the cells written: "a\r\nb" takes 1 + 2 + 2
    // + 1 = 6.
    EXPECT_EQ(escapedLength(b, b + c.bytes.size()), size_t(end - cells));
    std::string attrs;
    for (Cell* p = cells; p < end; ++p) attrs += cellAttribute(*p) == 0x7E ? 't' : 'e';
    EXPECT_EQ(attrs, c.attrs) << c.shown;
  }
}

TEST_F(PromptCellsTest, EscapedCellsFollowThePrintableSet) {
  // A printable set without 'b' makes it an escape, and 0x1B printable.
  settings.printSet['b' >> 3] &= uint8_t(~(1u << ('b' & 7)));
  // The set has one bit per byte value. 'b' is 0x62, so the line above clears bit 2 of byte 12,
  // and 'b' comes out as a four-cell escape.
  setAdd(settings.printSet, 0x1B);
  const uint8_t bytes[] = {'a', 'b', 0x1B};
  Cell cells[16];
  Cell* end = escapedCells(cells, cells + 16, bytes, bytes + 3);
  EXPECT_EQ(charsOf(cells, end), "a\\x62\x1b");
}

TEST_F(PromptCellsTest, BuildersStopAtTheirLimitWithoutCuttingAnEscape) {
  Cell cells[8];
  // The fill value marks cells that no builder has written. The three calls below share the array
  // with limits of 6, 4 and 5 cells, and after each the first cell past its output must still hold
  // the fill.
  for (Cell& c : cells) c = 0xABCD;
  const uint8_t bytes[] = {'a', 'b', 'c', 0x1B, 'd'};
  // Room for 6: "abc" fits, the 4-cell escape does not, so neither does 'd'.
  Cell* end = escapedCells(cells, cells + 6, bytes, bytes + 5);
  EXPECT_EQ(charsOf(cells, end), "abc");
  EXPECT_EQ(cells[3], 0xABCD);
  end = textToCells(cells, cells + 4, "longer text", 0x70);
  EXPECT_EQ(charsOf(cells, end), "long");
  EXPECT_EQ(cells[4], 0xABCD);
  Cell prompt[30];
  promptCells(prompt, kNextDonePrompt);
  end = appendCells(cells, cells + 5, prompt);
  EXPECT_EQ(charsOf(cells, end), "Next/");
  EXPECT_EQ(cells[5], 0xABCD);
}

TEST_F(PromptCellsTest, LongPathsKeepTheirEnd) {
  struct Case {
    std::string path;
    size_t maxCells;
    std::string shown;
  };
  // The path has 12 characters. With 11 cells, three go to the dots and eight to its end,
  // "file.txt"; with 2 there is room for dots only.
  const Case cases[] = {
      {"dir/file.txt", 12, "dir/file.txt"},
      {"dir/file.txt", 11, "...file.txt"},
      {"dir/file.txt", 4, "...t"},
      {"dir/file.txt", 2, ".."},
  };
  for (const Case& c : cases) {
    Cell cells[32];
    Cell* end = pathCells(cells, cells + 32, c.path, c.maxCells, 0x70);
    EXPECT_EQ(charsOf(cells, end), c.shown) << c.maxCells;
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// With UTF-8 text the bottom lines show paths, typed and replacement texts
// as their characters.
class PromptCellsUtf8Test : public PromptCellsTest {
 protected:
  void SetUp() override {
    PromptCellsTest::SetUp();
    platform::setUtf8Text(true);
  }
  void TearDown() override {
    platform::setUtf8Text(false);
    PromptCellsTest::TearDown();
  }
  static std::string utf8Of(const Cell* from, const Cell* to) {
    kvtest::HeadlessVideo v(1, int(to - from));
    EXPECT_TRUE(v.takeOver(1, uint16_t(to - from), false));
    std::copy(from, to, v.cells());
    return v.rowUtf8(0);
  }
};

TEST_F(PromptCellsUtf8Test, TextsAreShownAsCharacters) {
  struct Case {
    std::string text;
    size_t cells;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", 4},
      {"\xE4\xB8\xAD.txt", 6},  // a wide character takes two cells
      {"e\xCC\x81", 1},         // a mark joins its letter
      {"\xC3(", 2},             // a byte that begins no sequence: its glyph
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Cell cells[16];
    Cell* end = textToCells(cells, cells + 16, c.text, kAttrStatus);
    EXPECT_EQ(size_t(end - cells), c.cells);
    EXPECT_EQ(textCellCount(c.text), c.cells);
    if (c.text != "\xC3(") {
      EXPECT_EQ(utf8Of(cells, end), c.text);
    }
  }
  // A wide character that does not fit is left off.
  Cell cells[3];
  EXPECT_EQ(textToCells(cells, cells + 3, "a\xE4\xB8\xAD\xE4\xB8\xAD", kAttrStatus) - cells, 3);
  EXPECT_EQ(textToCells(cells, cells + 2, "ab\xE4\xB8\xAD", kAttrStatus) - cells, 2);
}

TEST_F(PromptCellsUtf8Test, LongPathsAreCutAtACharacter) {
  Cell cells[32];
  // "中文.txt" takes 8 cells; in 7, "..." and the end that fits in 4 cells
  // ("文.txt" would take 6).
  Cell* end = pathCells(cells, cells + 32, "\xE4\xB8\xAD\xE6\x96\x87.txt", 8, kAttrStatus);
  EXPECT_EQ(utf8Of(cells, end), "\xE4\xB8\xAD\xE6\x96\x87.txt");
  end = pathCells(cells, cells + 32, "\xE4\xB8\xAD\xE6\x96\x87.txt", 7, kAttrStatus);
  EXPECT_EQ(utf8Of(cells, end), "....txt");
  end = pathCells(cells, cells + 32, "d/\xC3\xA9t\xC3\xA9.txt", 8, kAttrStatus);
  EXPECT_EQ(utf8Of(cells, end), "...\xC3\xA9.txt");
}

TEST_F(PromptCellsUtf8Test, ReplacementTextsKeepTheirCharacters) {
  const std::string bytes = "\xC3\xA9\r\xC2\x85\xE4\xB8\xAD\xFF";
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  Cell cells[32];
  Cell* end = escapedCells(cells, cells + 32, b, b + bytes.size());
  // é, then \r, then the invisible U+0085 as its bytes, the wide character,
  // and 255 (not printable).
  EXPECT_EQ(utf8Of(cells, end), "\xC3\xA9\\r\\xc2\\x85\xE4\xB8\xAD\\xff");
  EXPECT_EQ(escapedLength(b, b + bytes.size()), size_t(end - cells));
  EXPECT_EQ(platform::cellAttribute(cells[0]), kAttrEscapedText);
  EXPECT_EQ(platform::cellAttribute(cells[1]), kAttrEscapeCode);
}

}  // namespace
}  // namespace kv
