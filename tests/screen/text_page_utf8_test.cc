// The text page with UTF-8 text: each valid sequence one character (two
// cells when wide, a combining mark over the cell before it, a replacement
// character when it cannot be shown), every other byte its code page 437
// glyph; folding, tabs, found text and the column counted in characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text_encoding.h"
#include "screen/page_fixture.h"

namespace kvtest {
namespace {

using kv::settings;
using kv::platform::Cell;

class TextPageUtf8Test : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    kv::platform::setUtf8Text(true);
  }
  void TearDown() override {
    kv::platform::setUtf8Text(false);
    PageFixture::TearDown();
  }
  std::string text(int r) const { return video_->rowUtf8(r); }
  Cell cell(int column, int r) const { return video_->cell(column, r); }
};

// Lines laid out before a match on the last line: the rows they give, as
// the terminal shows them.
TEST_F(TextPageUtf8Test, LinesIntoRows) {
  const std::string a70(70, 'a'), a79(79, 'a'), a80(80, 'a');
  struct Case {
    const char* name;
    int foldMode;
    std::string text;  // the lines before the match line
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"each sequence is one character",
       0,
       "h\xC3\xA9llo caf\xC3\xA9 \xE2\x80\x94 ok\n",
       {"h\xC3\xA9llo caf\xC3\xA9 \xE2\x80\x94 ok"}},
      {"wide characters take two cells",
       0,
       "\xE4\xB8\xAD\xE6\x96\x87!\n",
       {"\xE4\xB8\xAD\xE6\x96\x87!"}},
      {"a wide character that does not fit folds and leaves the last cell blank",
       0,
       a79 + "\xE4\xB8\xAD" + "b\n",
       {a79, "\xE4\xB8\xAD" + std::string("b")}},
      {"a combining mark joins the character before it",
       0,
       "e\xCC\x81t\xC3\xA9\n",
       {"e\xCC\x81t\xC3\xA9"}},
      // C3 before '(' and a lone continuation byte are not sequences: their
      // glyphs; 255 is not printable; E4 B8 is cut off by the line feed.
      {"invalid bytes keep their code page 437 glyphs",
       0,
       "a\xC3(\xA9\xFF\xE4\xB8\n",
       {"a\xE2\x94\x9C(\xE2\x8C\x90\xCE\xA3\xE2\x95\x95"}},
      {"a code beyond U+10FFFF is no character: its bytes keep their glyphs",
       0,
       "a\xF4\x90\x80\x80"
       "b\n",
       {"a\xE2\x8C\xA0\xC3\x89\xC3\x87\xC3\x87"
        "b"}},
      {"a character the terminal cannot show is the replacement character",
       0,
       "x\xC2\x85y\n",
       {"x\xEF\xBF\xBDy"}},
      {"a tab after a wide character reaches the next tab stop",
       0,
       "\xE4\xB8\xAD\tx\n",
       {"\xE4\xB8\xAD      x"}},
      {"word folding keeps a word of accented letters together",
       1,
       a70 + " h\xC3\xA9llow\xC3\xB6rld\n",
       {a70, "h\xC3\xA9llow\xC3\xB6rld"}},
      {"word folding breaks before a wide character",
       1,
       a79 + "\xE4\xB8\xAD\n",
       {a79, "\xE4\xB8\xAD"}},
      {"no folding hides the wide character that does not fit", 2, a79 + "\xE4\xB8\xAD\n", {a79}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    settings.foldMode = uint8_t(c.foldMode);
    screen();
    compose({"MATCH"}, c.text + "MATCH\n");
    for (size_t r = 0; r < c.rows.size(); ++r) EXPECT_EQ(text(int(r)), c.rows[r]) << "row " << r;
    EXPECT_EQ(text(int(c.rows.size())), "MATCH");
  }
}

TEST_F(TextPageUtf8Test, WideCellsAndMarks) {
  screen();
  compose({"MATCH"}, std::string(79, 'a') + "\xE4\xB8\xAD" + "e\xCC\x81\nMATCH\n");
  // The last cell of the first row stays a plain blank of the row.
  EXPECT_EQ(cell(79, 0), kv::platform::makeCell(' ', 0x1F));
  // The wide character's two halves on the continuation row.
  EXPECT_EQ(cell(0, 1), kv::platform::makeCell(U'\u4E2D', 0x17) | kv::platform::kCellWide);
  EXPECT_EQ(cell(1, 1), kv::platform::makeCell(U'\u4E2D', 0x17) | kv::platform::kCellWideRight);
  // e with its acute accent is one cell, and counts as a word character.
  Cell e = cell(2, 1);
  EXPECT_EQ(kv::platform::cellCharacter(e), U'e');
  EXPECT_EQ(kv::platform::cellMark(e, 0), char32_t(0x301));
  EXPECT_EQ(kv::platform::cellAttribute(cell(3, 1)), 0x17);
  EXPECT_EQ(kv::platform::cellCharacter(cell(3, 1)), U' ');
}

// A match that begins or ends inside a character marks all of its cells.
TEST_F(TextPageUtf8Test, FoundTextCoversWholeCharacters) {
  struct Case {
    std::string find;
    std::string text;
    std::vector<int> found;  // cells of row 0 in the found-text colour
  };
  const Case cases[] = {
      {"caf\xC3", "caf\xC3\xA9 x\n", {0, 1, 2, 3}},      // ends inside é
      {"\xA9 x", "caf\xC3\xA9 x\n", {3, 4, 5}},          // begins inside é
      {"\xB8", "a\xE4\xB8\xAD b\n", {1, 2}},             // inside a wide character
      {"\xCC\x81", "xe\xCC\x81y\n", {1}},                // the combining mark alone
      {"caf\xC3\xA9", "caf\xC3\xA9 x\n", {0, 1, 2, 3}},  // whole characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TearDown();
    SetUp();
    screen();
    compose({c.find}, c.text);
    for (int col = 0; col < 8; ++col) {
      bool found = std::find(c.found.begin(), c.found.end(), col) != c.found.end();
      EXPECT_EQ(attr(col, 0), found ? 0x74 : 0x1F) << "cell " << col;
    }
  }
}

TEST_F(TextPageUtf8Test, MatchColumnCountsCharacters) {
  struct Case {
    std::string find;
    std::string text;
    std::vector<int> columns;  // of each match
  };
  const Case cases[] = {
      {"here", "h\xC3\xA9llo here\n", {7}},
      {"here", "\xE4\xB8\xAD\xE6\x96\x87 here\n", {4}},         // a wide character counts once
      {"here", "e\xCC\x81 here\n", {3}},                        // a combining mark not at all
      {"here", "\xE4\xB8\xAD\there\n", {9}},                    // tab stops as before
      {"here", "\xC3(here\n", {3}},                             // an invalid byte is one glyph
      {"here", "\xC2\x85here\n", {2}},                          // the replacement character
      {"\xA9", "caf\xC3\xA9 \xC3\xA9\n", {4, 6}},               // inside a character: its column
      {"x", "\xC3\xA9x \xC3\xA9x \xE4\xB8\xADx\n", {2, 5, 8}},  // continued from the cache
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TearDown();
    SetUp();
    screen();
    strings({c.find});
    openFile(c.text);
    for (int expected : c.columns) {
      ASSERT_TRUE(nextMatch());
      EXPECT_EQ(column_.column, expected);
      skip();
    }
  }
}

// A folded line of wide and accented characters reached from below, by
// scrolling up, is laid out in the same rows as when the page begins with it.
TEST_F(TextPageUtf8Test, ScrollingUpLaysOutTheSameRows) {
  // x中 repeated: the 27th 中 does not fit at the end of the first row.
  std::string mixed;
  for (int i = 0; i < 60; ++i) mixed += "x\xE4\xB8\xAD";
  mixed += " \xC3\xA9t\xC3\xA9 e\xCC\x81t\xC3\xA9";
  std::string file = "top\n" + mixed + "\n";
  for (int i = 0; i < 60; ++i) file += "line " + std::to_string(i) + "\n";
  file += "MATCH\n";
  screen();
  compose({"top"}, file);
  std::vector<std::string> forward;
  for (int r = 1; r <= 3; ++r) forward.push_back(text(r));
  auto repeated = [](int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += "x\xE4\xB8\xAD";
    return r;
  };
  EXPECT_EQ(forward[0], repeated(26) + "x");
  EXPECT_EQ(cell(79, 1), kv::platform::makeCell(' ', 0x1F));
  EXPECT_EQ(forward[1], "\xE4\xB8\xAD" + repeated(26));
  EXPECT_EQ(forward[2], repeated(7) + " \xC3\xA9t\xC3\xA9 e\xCC\x81t\xC3\xA9");
  TearDown();
  SetUp();
  screen();
  compose({"MATCH"}, file);
  kv::scrollRows(*screen_, -70);
  EXPECT_EQ(row(0), "top");
  for (int r = 1; r <= 3; ++r) EXPECT_EQ(text(r), forward[size_t(r - 1)]) << "row " << r;
  EXPECT_EQ(kv::platform::cellAttribute(cell(0, 2)), 0x17) << "a continuation row";
}

// One glyph per byte, as without UTF-8: the same file shows its bytes' glyphs
// and the column counts bytes.
TEST_F(TextPageUtf8Test, ByteGlyphsWhenTurnedOff) {
  kv::platform::setUtf8Text(false);
  screen();
  compose({"here"}, "caf\xC3\xA9 here\n");
  EXPECT_EQ(row(0), "caf\xC3\xA9 here");
  EXPECT_EQ(text(0), "caf\xE2\x94\x9C\xE2\x8C\x90 here");
  EXPECT_EQ(column_.column, 7);
}

}  // namespace
}  // namespace kvtest
