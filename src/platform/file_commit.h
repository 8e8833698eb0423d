// File services for putting a changed copy in place safely: exclusive
// creation of temporary names, writes that tell a full device from an error,
// positioned reads, flushing to disk, permission bits, hard links and renames
// over an existing name, and an anonymous spool file.
//
// All paths here are host paths, already resolved (see resolvePath and
// resolveTarget); nothing is matched case-insensitively again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"

namespace kv::platform {

enum class CreateResult { kCreated, kExists, kFailed };

// Creates `hostPath` for reading and writing with mode 0600, only if no entry
// of that name exists (a link of that name counts as existing and is never
// followed).
CreateResult createExclusiveAt(const std::string& hostPath, Handle* out);

// The host path of the file a program path names, with every symbolic link
// followed (the file's real location), or "" when it does not exist.
std::string resolveTarget(const char* path);

// Writes all `count` bytes: the number stored; fewer when the device (or the
// file size limit, or the quota) is full; -1 for any other error before a
// byte was stored.
long writeAll(Handle h, const void* buffer, size_t count);

// Reads up to `count` bytes at `offset` without moving the file position:
// the number read (fewer only at the end of the file), -1 on error.
long readAt(Handle h, uint64_t offset, void* buffer, size_t count);

// True when the handle is a regular file that readAt can reach.
bool canReadAt(Handle h);

bool syncFile(Handle h);
// Asks the system to start writing the given range to disk now, without
// waiting, so that a later syncFile has less left to wait for (best effort).
void startWriteback(Handle h, uint64_t offset, uint64_t length);
bool truncateFile(Handle h, uint64_t length);

// Permission bits and owner of a file.
struct FileOwnerMode {
  uint32_t mode = 0;  // permission bits only (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
};
bool readOwnerMode(const std::string& hostPath, FileOwnerMode* out);
// Gives the file behind `h` the owner (where the process may) and the bits.
bool applyOwnerMode(Handle h, const FileOwnerMode& mode);

enum class LinkResult { kLinked, kExists, kUnsupported, kFailed };
// Makes `to` a second name of `from`; fails with kExists when `to` exists, and
// with kUnsupported when the file system cannot link.
LinkResult linkNew(const std::string& from, const std::string& to);

// Renames, replacing `to` atomically when it exists.
bool renameOver(const std::string& from, const std::string& to);
bool removeFile(const std::string& hostPath);
// True when an entry of that name exists (a dangling link included).
bool entryExists(const std::string& hostPath);
// Flushes a directory's entries to disk (best effort).
bool syncDirectory(const std::string& hostDir);

// An anonymous read-write file in TMPDIR (else /tmp) that disappears when it
// is closed; kNoHandle when none can be made.
Handle createSpool();

}  // namespace kv::platform
