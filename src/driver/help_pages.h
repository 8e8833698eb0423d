// The eight help pages and the menu shown after each. Every page text begins
// with its own line breaks and has no line break at its end; the menu begins
// with two. Lines end in LF and keep their trailing spaces.
#pragma once

namespace kv {

constexpr int kHelpPageCount = 8;
// Page 2 is followed by this and the options text saved with the defaults.
constexpr char kDefaultOptionsLead[] = "\n\ndefault options: ";
// Said instead of waiting for a key when there is no terminal to read one from.
constexpr char kMsgNoHelpTerminal[] = "kv: no terminal to read a key from\n";

extern const char kHelpMenu[];

// The text of page 1 to kHelpPageCount; nullptr for any other number.
const char* helpPage(int page);

}  // namespace kv
