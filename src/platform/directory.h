// Directory services: find-first / find-next over one directory with DOS
// wildcards and an attribute mask, the drive and current directory, and
// locating a file in the current directory and then along PATH.
//
// A listing returns names in byte order of their host spelling; "." and ".."
// are never returned as files. Only regular files (or links to them) are
// files; only real directories (not links) are directories; fifos, devices
// and sockets never appear.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::platform {

constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;  // the name begins with a dot
constexpr uint8_t kAttrSystem = 0x04;  // no host file has it
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;

// The host's find record: the search state plus the entry last found.
struct FindRecord {
  // search state
  std::vector<std::string> entries;  // matching names, byte order
  size_t nextEntry = 0;
  std::string directory;  // host directory being listed
  uint8_t mask = 0;
  // the entry last found
  uint8_t attribute = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint64_t size = 0;
  std::string name;  // true host spelling
};

// Lists `pattern` (a path whose last component may hold * and ?; the
// directory part is resolved case-insensitively). Normal, read-only and
// archived files are always found; hidden and system entries only with their
// bit in `mask`; directories only with kAttrDirectory. A last component
// without wildcards names one entry, chosen as resolvePath() does. The names
// are listed once by findFirst(); an entry that is gone or has changed kind
// by the time findNext() reaches it is skipped, and entries made since are
// not returned. A pattern on another drive than C: finds nothing.
bool findFirst(const char* pattern, uint8_t mask, FindRecord* record);
bool findNext(FindRecord* record);

// DOS wildcard match of one host name against one pattern component,
// case-insensitive (see wildcard rules in directory_posix.cc).
bool wildcardMatch(const char* pattern, const char* name);

// The one drive is C: (3).
int currentDrive();
bool setCurrentDrive(int drive);  // false for any drive but 3
std::string currentDirectory();

// Looks for `name` in the current directory, then in each PATH directory in
// order; on success stores the path found.
bool locateFile(const char* name, std::string* found);

}  // namespace kv::platform
