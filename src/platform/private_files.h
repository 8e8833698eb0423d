// Files kv keeps for the user besides the changed copies: the configuration
// file it trusts, the settings and batch files it writes, and the log it
// appends to. A file found at one of these names may be a link that someone
// else planted, so the settings and batch files are written under a new name
// and renamed into place (the link itself is replaced, its target never
// touched), and the log is never opened through a link.
#pragma once

#include <string>

#include "platform/files.h"

namespace kv::platform {

// True when the file behind `h` can only have been written by this user: it
// is owned by the user or by root, and neither its group nor others may write
// it.
bool ownedAndPrivate(Handle h);

enum class AppendOpen {
  kOpened,  // the file, created when it was absent, positioned at its end
  kLink,    // a symbolic link stands at the name: refused
  kFailed,  // anything else (no permission, not a regular file)
};

// Opens `path` for appending, creating it (mode 0666 less the umask) when no
// entry of that name exists. Never follows a symbolic link at the name.
Handle openForAppend(const char* path, AppendOpen* result);

// A file being written beside `finalPath`, unnamed or under a temporary name.
struct NewFile {
  Handle handle = kNoHandle;
  std::string temporaryPath;
  std::string finalPath;
};

// Creates the new file in the final name's directory with the permission
// bits `mode` less the umask: an unnamed file where the file system offers
// them (it gets a temporary name only when it is committed, so a process
// killed before that leaves nothing), else exclusively under a temporary
// name (temporaryPath). False when it cannot be created.
bool createNewFile(const char* path, unsigned mode, NewFile* file);
// Closes the file and renames it over the final name, replacing whatever
// entry stands there (a link included). On failure the temporary file is
// removed and false is returned.
bool commitNewFile(NewFile* file);
// Closes and removes the temporary file; the final name is left alone.
void abandonNewFile(NewFile* file);

// For tests of the named way on a file system that offers unnamed files:
// false makes createNewFile use a temporary name from the start.
void allowUnnamedNewFiles(bool allowed);

}  // namespace kv::platform
