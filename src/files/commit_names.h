// Names the changed-file writer gives files: the "TMP<n>.$$$" temporary
// names, and the second name of a changed file (its backup under /b, its new
// copy under /b+), which replaces the extension of the last path component.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

// The run-wide number of the next temporary name, shared by every component
// that makes one; it starts at 1 and advances by one per name taken.
extern uint64_t tempNameCounter;

// Takes the next number from tempNameCounter.
uint64_t takeTempNumber();

// "TMP" + number + ".$$$".
std::string tempFileName(uint64_t number);

// Where the extension of the path's last component begins: at its last '.',
// unless that dot is the component's first character (".profile" has no
// extension); without one, at the end of the path. Both '/' and '\' end a
// directory part.
size_t extensionStart(const std::string& path);

// The directory entry `name` with its extension replaced by `ext`. An entry
// is one name, in which a backslash is a byte like any other: its extension
// is the text after its last dot, unless that dot is its first character.
std::string entryWithExtension(const std::string& name, const std::string& ext);

// The extension to try after `ext` when that name is taken: first padded with
// '0' to the dot and three characters, then its three characters counted up
// as digits from the last one backwards (a '9' becomes '0' and carries, the
// first other character becomes its successor if it is a digit, else '0').
// ".BAK" gives .BA0 to .BA9, .B00 to .B99, .000 to .999. False when all three
// were '9': no name is left.
bool nextNumberedExtension(std::string& ext);

}  // namespace kv
