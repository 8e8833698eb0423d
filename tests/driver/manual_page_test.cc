// The manual page's OPTIONS section has an entry for every option that the
// help pages name, so neither can gain an option the other does not show.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "driver/help_pages.h"
#include "support/run_kv.h"

namespace kv {
namespace {

// The options a help page names: each "/" that begins a word and is followed
// by an option letter gives that letter, and the letter with "+" when a "+"
// follows it ("/b+save" is /b+).
std::set<std::string> optionsNamed(const std::string& page) {
  std::set<std::string> found;
  for (size_t i = 0; i + 1 < page.size(); ++i) {
    if (page[i] != '/' || (i > 0 && page[i - 1] != ' ' && page[i - 1] != '\n')) continue;
    char letter = page[i + 1];
    if (!(letter >= 'a' && letter <= 'z') && letter != '@') continue;
    std::string option = std::string("/") + letter;
    found.insert(option);
    if (i + 2 < page.size() && page[i + 2] == '+') found.insert(option + "+");
  }
  return found;
}

// The tags of the manual page's OPTIONS section: the macro line after each
// .TP, without its macro and font changes.
std::set<std::string> optionTags(const std::string& manualPage) {
  std::set<std::string> tags;
  std::istringstream in(manualPage);
  std::string line;
  bool inOptions = false;
  bool tagNext = false;
  while (std::getline(in, line)) {
    if (line.rfind(".SH", 0) == 0) inOptions = line == ".SH OPTIONS";
    if (!inOptions) continue;
    if (line.rfind(".TP", 0) == 0) {
      tagNext = true;
      continue;
    }
    if (!tagNext) continue;
    tagNext = false;
    size_t space = line.find(' ');
    if (line[0] != '.' || space == std::string::npos) continue;
    std::string tag;
    for (size_t i = space + 1; i < line.size(); ++i) {
      if (line[i] == ' ' || line[i] == '"') continue;
      tag += line[i];
    }
    tags.insert(tag);
  }
  return tags;
}

bool hasEntry(const std::set<std::string>& tags, const std::string& option) {
  for (const std::string& tag : tags) {
    if (tag.rfind(option, 0) != 0) continue;
    // "/b" must not be satisfied by "/b+" alone.
    if (option.back() != '+' && tag.size() > option.size() && tag[option.size()] == '+') continue;
    return true;
  }
  return false;
}

TEST(ManualPageTest, HasAnEntryForEveryOptionOfTheHelpPages) {
  const std::string manualPage = kvtest::readFileBytes(KV_SOURCE_DIR "/doc/kv.1");
  ASSERT_FALSE(manualPage.empty());
  const std::set<std::string> tags = optionTags(manualPage);

  std::set<std::string> options;
  for (int page : {2, 3}) {
    std::set<std::string> named = optionsNamed(helpPage(page));
    options.insert(named.begin(), named.end());
  }
  // The pages name every letter of the option table.
  EXPECT_GE(options.size(), 24u);
  for (const std::string& option : options) EXPECT_TRUE(hasEntry(tags, option)) << option;
  for (const char* option : {"\\-\\-help", "\\-\\-version"})
    EXPECT_TRUE(tags.count(option)) << option;
}

TEST(ManualPageTest, AnOptionMissingFromThePageIsFound) {
  const std::set<std::string> tags = optionTags(
      ".SH OPTIONS\n.TP\n.B /a\nAll.\n.TP\n.BI /b+(. EXT )\nNew.\n.SH FILES\n.TP\n.B /c\n");
  EXPECT_TRUE(hasEntry(tags, "/a"));
  EXPECT_TRUE(hasEntry(tags, "/b+"));
  EXPECT_FALSE(hasEntry(tags, "/b"));  // only its "+" form has an entry
  EXPECT_FALSE(hasEntry(tags, "/c"));  // outside OPTIONS
}

}  // namespace
}  // namespace kv
