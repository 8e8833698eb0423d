/*
 * Pins the wording and layout of the help texts. Each page test asks helpPage for a page by number
 * and checks the returned text, often after linesOf has cut it into lines: how it begins and ends,
 * how wide its lines are and which lines it holds. The last test compares the menu string as a
 * whole. The tests share no state, so their order does not matter.
 */
#include "driver/help_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace kv {
namespace {

// Line breaks are dropped, and a text that ends without one still gives its last line. Leading
// breaks become empty strings: "\n\nA" gives "", "" and "A".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Whole lines are compared, so trailing spaces count: "Character sets:" without its five spaces
// would not match the entry for page 5.
bool hasLine(const std::string& text, const std::string& line) {
  auto lines = linesOf(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(HelpPagesTest, OnlyPagesOneToEightExist) {
  EXPECT_EQ(helpPage(0), nullptr);
  EXPECT_EQ(helpPage(9), nullptr);
  EXPECT_EQ(helpPage(-1), nullptr);
  for (int p = 1; p <= kHelpPageCount; ++p) EXPECT_NE(helpPage(p), nullptr) << p;
}

TEST(HelpPagesTest, PagesStartWithTheirLineBreaksAndEndWithout) {
  // page, leading line breaks, line breaks in all (page 8's wording is free: -1)
  const struct {
    int page, lead, breaks;
  } cases[] = {{1, 2, 22}, {2, 3, 19}, {3, 2, 22}, {4, 2, 22},
               {5, 2, 22}, {6, 2, 22}, {7, 2, 21}, {8, 2, -1}};
  for (auto& c : cases) {
    std::string text = helpPage(c.page);
    // Ends the test here if the page is too short, since text[c.lead] and text.back() below need a
    // character to read.
    ASSERT_GT(text.size(), size_t(c.lead)) << c.page;
    EXPECT_EQ(text.substr(0, c.lead), std::string(c.lead, '\n')) << c.page;
    EXPECT_NE(text[c.lead], '\n') << c.page;
    EXPECT_NE(text.back(), '\n') << c.page;
    if (c.breaks >= 0) {
      // The count takes in the leading breaks: page 2 has 19, of which 3 come first, so linesOf
      // gives 20 lines for it.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.breaks) << c.page;
    }
    EXPECT_EQ(text.find('\r'), std::string::npos) << c.page;
    for (const std::string& line : linesOf(text)) {
      EXPECT_LE(line.size(), 80u) << c.page << ": " << line;
    }
  }
}

TEST(HelpPagesTest, PagesHoldTheirLinesExactly) {
  const struct {
    int page;
    const char* line;
  } cases[] = {
      {1, "Usage: kv [opts] file1 [file2] ... / find1 [= replace1] [find2 [= replace2]] .."},
      {1, "      kv /r \\*.* Brenholt = Vantuel     kv UNIXFILE.TXT \\n = \\r\\n"},
      {1, "      kv kalvorin.doc    kv iliad.txt odyssey.txt /      DIR | kv"},
      {2, "/@(file) search filenames in file     /a search All files (hidden, system)"},
      {2, "/n+ skip \"Make replacements?\" prompt  /o write to std Output (grep mode)*"},
      {2, "/z expand Zip files before scanning*    (* See Adv. options for more info)"},
      {3, "/o[~][&][%][#][$][!][^] Alters what is written to stdout"},
      {3, "    /z(.zip unzip -p)  /z(.lha lha p)  /z(.arj arj p)  /z(.gz gunzip -c)"},
      {4, "    \\xff, \\x7c         - hexadecimal number (must have 2 digits)"},
      {4, "A \\ ending a filename is expanded to \\*.*"},
      {8, "code page 437 glyph instead, start kv with KV_CP437=1 (KV_CP437=1 kv file)."},
      {5, "Character sets:     "},
      {5, "     "},
      {5, "     *        - equivalent to {0,}  - item can occur any number of times "},
      {6, "     no regular expression characters will have any effect in substring   "},
      {6, "~ outside brackets is equivalent to {~0~}   \\r~\\n matches LF not preceded by CR"},
      {7, "  CR/LF (indicating a new line in DOS). Stray CRs will be deleted. "},
      {7, "  matched string and \\r\\n appends a CR/LF to the output strings."},
  };
  for (auto& c : cases) EXPECT_TRUE(hasLine(helpPage(c.page), c.line)) << c.page << ": " << c.line;
}

TEST(HelpPagesTest, LastLinesOfThePages) {
  const char* last[] = {
      "      kv kalvorin.doc    kv iliad.txt odyssey.txt /      DIR | kv",
      "/z expand Zip files before scanning*    (* See Adv. options for more info)",
      "    /z(.zip unzip -p)  /z(.lha lha p)  /z(.arj arj p)  /z(.gz gunzip -c)",
      "A \\ ending a filename is expanded to \\*.*",
      "^ - start of line  $ - end of line  \\ - treat following character as normal",
      "     replacement string: in [A-Z]+abcd[0-9]{2} = \\3 will replace with numbers",
      "  matched string and \\r\\n appends a CR/LF to the output strings.",
  };
  // The page number starts at 1 and the array at 0. Page 8 is left to ProgramInformationPage,
  // which checks its last line.
  for (int p = 1; p <= 7; ++p) EXPECT_EQ(linesOf(helpPage(p)).back(), last[p - 1]) << p;
}

TEST(HelpPagesTest, TitleLineNamesTheProgramVersionAndDate) {
  std::string title = linesOf(helpPage(1))[2];
  EXPECT_NE(title.find("Kalvorin"), std::string::npos) << title;
  EXPECT_NE(title.find("1.5.1"), std::string::npos) << title;
  EXPECT_NE(title.find("8/23/96"), std::string::npos) << title;
  EXPECT_EQ(linesOf(helpPage(1))[3], "");
  // With position 0, rfind can match at the start of the line and nowhere else, so this tests for
  // a prefix.
  EXPECT_EQ(linesOf(helpPage(1))[4].rfind("Usage: kv ", 0), 0u);
}

TEST(HelpPagesTest, ProgramInformationPage) {
  std::string page = helpPage(8);
  auto lines = linesOf(page);
  EXPECT_NE(lines[2].find("Kalvorin"), std::string::npos);
  EXPECT_NE(lines[2].find("1.5.1"), std::string::npos);
  // Adjacent literals join, so the last two make one phrase and the loop runs five times.
  for (const char* words : {"use, copy, modify", "distribute",
                            "copyright\nnotice and this permission notice shall be included",
                            "WITHOUT WARRANTY OF ANY KIND",
                            "SHALL THE\nAUTHORS OR COPYRIGHT "
                            "HOLDERS BE LIABLE"}) {
    std::string flat = page;
    std::string want = words;
    // Compare with line breaks read as spaces, so the test does not pin the wrapping.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    std::replace(want.begin(), want.end(), '\n', ' ');
    EXPECT_NE(flat.find(want), std::string::npos) << words;
  }
  EXPECT_EQ(lines.back(), "Please report problems through the project's issue tracker.");
}

TEST(HelpPagesTest, MenuFollowsEveryPage) {
  // Page 1 ends without a line break, so the menu brings two of its own: one ends the page's last
  // line, the other leaves a blank line.
  EXPECT_EQ(std::string(kHelpMenu),
            "\n\n"
            "Press 1 for argument syntax 2 for basic options      3 for advanced options \n"
            "      4 for string info     5 for standard reg exps  6 for nonstandard reg exps\n"
            "      7 for examples        8 for program info       any other key to exit");
}

}  // namespace
}  // namespace kv
