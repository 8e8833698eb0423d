// Turning the program's path names into host paths, shared by the file and
// directory services.
//
// A typed name is resolved one component at a time: an entry spelled exactly
// as typed is taken; only when there is none is a case-insensitive match
// taken, the first in byte order. A component that a separator follows must
// lead on, so only a directory (or a link to one) is taken for it. An exact
// spelling costs one look at the host; a directory is listed only for a name
// that needs a case-insensitive match, and the last one listed is kept, so
// that many such names in one directory list it once while it stays unchanged.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/directory.h"

namespace kv::platform {

// The host path for `path`, as resolvePath() describes. False for a path on a
// drive other than C:, which does not exist here.
bool hostPath(const char* path, std::string* host);

// The entry of host directory `dir` ("" for the current one) named `name`
// ignoring ASCII case: the exact spelling when there is one, else the first
// variant in byte order, so that the choice is stable. With `directoryOnly`
// only a directory or a link to one is taken.
bool matchEntry(const std::string& dir, const std::string& name, bool directoryOnly,
                std::string* found);

// One entry of a directory listing: its name and the kind the listing gave
// it (a dirent type, which may be "unknown").
struct ListedName {
  std::string name;
  uint8_t kind = 0;
};

// The entries of the directory open as `directory` (a stream at its start)
// whose names equal `name` ignoring ASCII case, in byte order, "." and ".."
// never among them. The stream is read only when the last directory listed
// here is another one or has changed since, and is left at its start. A
// directory looked in once is only read through; one looked in again is
// kept listed for the lookups that follow.
std::vector<ListedName> caseVariants(DIR* directory, const std::string& name);

// ASCII case-insensitive equality (names are bytes; only A-Z fold).
bool sameNameIgnoringCase(const char* a, const char* b);

// Opens host entry `name`, relative to the directory descriptor `dirFd` (or
// AT_FDCWD), with `access` (O_RDONLY or O_RDWR) when it is a regular file or a
// link to one: without blocking (a fifo put in its place must not hang the
// open), checked through the descriptor, then made blocking. -1 otherwise.
// The file's status goes to `status` when it is given.
int openRegularAt(int dirFd, const char* name, int access, struct stat* status = nullptr);

// The identity of a file as the system describes it: device, inode, size,
// modification time, permission bits and owner.
void noteIdentity(const struct stat& st, FileIdentity* identity);

}  // namespace kv::platform
