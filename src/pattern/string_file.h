// The string input file (/i): strings separated by white space, in double
// quotes when they hold white space, with ";" comments where a string would
// begin. The strings are raw text like command-line arguments: their escapes
// are resolved when they are compiled, and a backslash-quote pair stays as
// both bytes. They are appended to the command line's strings and compiled
// with them as one list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

constexpr char kMsgBadStringFile[] = "Invalid string input file\n";
constexpr char kMsgUnclosedQuote[] = "Unclosed quote in string input file\n";

// One string of the list: its bytes (zero-terminated, but the length rules:
// a string from the file may hold zero bytes).
struct StringSlot {
  const uint8_t* text;
  size_t length;

  bool is(char c) const { return length == 1 && text[0] == uint8_t(c); }
};

// Reads the file `name` and appends its strings to `slots`, storing each in
// the string pool's string region. A file that cannot be opened or read, an
// unclosed quote at its end, and a string region that overflows are fatal.
void readStringFile(const char* name, std::vector<StringSlot>& slots);

}  // namespace kv
