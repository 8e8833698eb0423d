// The eight help pages and the menu shown after each. Every page text begins
// with its own line breaks and has no line break at its end; the menu begins
// with two. Lines end in LF and keep their trailing spaces.
#pragma once

#include <string>

namespace kv {

constexpr int kHelpPageCount = 8;
// Page 2 is followed by this and the options text saved with the defaults.
constexpr char kDefaultOptionsLead[] = "\n\ndefault options: ";
// Said instead of waiting for a key when there is no terminal to read one from.
constexpr char kMsgNoHelpTerminal[] = "kv: no terminal to read a key from\n";

extern const char kHelpMenu[];

// The text of page 1 to kHelpPageCount; nullptr for any other number.
const char* helpPage(int page);

// The arguments that ask for the pages and the version line at once.
constexpr char kOptionHelp[] = "--help";
constexpr char kOptionVersion[] = "--version";
constexpr char kVersionLine[] = "kv 1.5.1\n";

// All pages one after the other, page 2 followed by the saved options text
// as in the dialogue, ended by a line feed.
std::string allHelpPages(const char* savedOptions);

}  // namespace kv
