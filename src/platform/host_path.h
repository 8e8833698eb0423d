// Turning the program's path names into host paths, shared by the file and
// directory services.
#pragma once

#include <sys/stat.h>

#include <string>

namespace kv::platform {

// The host path for `path`, as resolvePath() describes. False for a path on a
// drive other than C:, which does not exist here.
bool hostPath(const char* path, std::string* host);

// The entry of host directory `dir` ("" for the current one) named `name`
// ignoring ASCII case. An exact-case entry wins; of several other variants
// the first in byte order is taken, so that the choice is stable.
bool matchEntry(const std::string& dir, const std::string& name, std::string* found);

// ASCII case-insensitive equality (names are bytes; only A-Z fold).
bool sameNameIgnoringCase(const char* a, const char* b);

// Opens host entry `name`, relative to the directory descriptor `dirFd` (or
// AT_FDCWD), with `access` (O_RDONLY or O_RDWR) when it is a regular file or a
// link to one: without blocking (a fifo put in its place must not hang the
// open), checked through the descriptor, then made blocking. -1 otherwise.
// The file's status goes to `status` when it is given.
int openRegularAt(int dirFd, const char* name, int access, struct stat* status = nullptr);

}  // namespace kv::platform
