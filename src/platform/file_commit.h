// File services for putting a changed copy in place safely. The file to be
// replaced is held as a CommitTarget: an open directory and an entry name in
// it, never a path that is parsed again, together with what the file opened
// there was. The copy is an unnamed file in that directory where the file
// system allows (it gets a name only right before it is renamed over the
// target), else a file created exclusively under a temporary name. Also:
// writes that tell a full device from an error, positioned reads, flushing to
// disk, and an anonymous spool file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/directory.h"
#include "platform/files.h"

namespace kv::platform {

enum class CreateResult { kCreated, kExists, kFailed };

// Creates `hostPath` for reading and writing with mode 0600, only if no entry
// of that name exists (a link of that name counts as existing and is never
// followed).
CreateResult createExclusiveAt(const std::string& hostPath, Handle* out);

// Where a changed copy goes: entry `name` of the directory `dirFd`. The
// directory is borrowed from the listing that found the entry (and stays open
// while that file is processed), or opened for the target and closed with it.
class CommitTarget {
 public:
  CommitTarget() = default;
  CommitTarget(const CommitTarget&) = delete;
  CommitTarget& operator=(const CommitTarget&) = delete;
  ~CommitTarget() { clear(); }
  // Forgets the target, closing a directory opened for it.
  void clear();
  // Takes over everything `from` holds (the directory it owns included);
  // `from` is left empty.
  void takeFrom(CommitTarget& from);
  bool known() const { return dirFd >= 0; }

  int dirFd = -1;
  bool ownsDir = false;
  // The listing the directory is borrowed from, which flushes it once for
  // all the commits made in it; none for a directory opened for the target.
  ListedDirectory* listed = nullptr;
  std::string name;  // the entry as the directory holds it; never parsed
  // How the directory is written in messages and second names: empty, or a
  // text that ends in a separator.
  std::string shownDir;
  FileIdentity opened;  // the file that was opened for scanning
  bool identityKnown = false;
  // A link on the way to the file no longer led to the opened file when it
  // was followed: nothing is put in place through this target.
  bool astray = false;
};

// The target for the entry `record` found and opened last: its listed
// directory and name. A link is followed to the file it leads to, once, and
// that file's directory and name are the target (the link itself stays).
// `shownDir` is how the listed directory is written. An entry that was not
// opened (an archive) is described as its file is now. False when the entry
// is a link that no longer leads to the opened file: the target is then the
// link itself, marked astray.
bool targetOfFound(FindRecord& record, const std::string& shownDir, CommitTarget* target);

// The target for a typed path (separators and case resolved as resolvePath
// does, links followed once), whose file is open as `opened` (kNoHandle when
// it is not open). False with the system's error code in `error` when the
// path leads nowhere.
bool targetOfPath(const char* path, Handle opened, CommitTarget* target, int* error);

// The system's text for an error code.
std::string errorText(int error);

// Creates the copy in the target's directory, for reading and writing, with
// the permission bits `mode` (less the umask): an unnamed file where the file
// system offers them, else under `tempName`, exclusively (kExists when that
// name is taken: the caller tries the next one). `error` gets the reason of a
// failure.
CreateResult createUnnamedCopy(const CommitTarget& target, uint32_t mode, Handle* out, int* error);
// For tests of the named rule on a file system that offers unnamed files:
// false makes createUnnamedCopy fail as where none are offered.
void allowUnnamedCopies(bool allowed);
CreateResult createNamedCopy(const CommitTarget& target, const std::string& tempName, uint32_t mode,
                             Handle* out, int* error);

// Gives an unnamed copy its name `name` in the target's directory; kExists
// when that name is taken.
enum class LinkResult { kLinked, kExists, kUnsupported, kFailed };
LinkResult nameCopy(Handle copy, const CommitTarget& target, const std::string& name);

// True when the target's name still leads to the file that was opened: the
// same device and inode, as a regular file (not a link put there since), with
// the size and modification time it had when it was opened. `now` gets what the name leads to now
// (the opened file's present owner and bits when it is unchanged).
bool targetUnchanged(const CommitTarget& target, FileIdentity* now);

// The identity of the file behind `h`; false when the system cannot tell.
bool identityOfHandle(Handle h, FileIdentity* out);

// Gives the copy the owner (where the process may; else at least the group,
// where it belongs to it) and the permission bits `from`, each only where
// the copy has others. `copyNow` is what the copy has, as identityOfHandle
// told (a directory's default access list as well as the umask decides what
// a new file gets); it is updated to what the copy has afterwards.
void takeOwnerAndMode(Handle copy, FileIdentity* copyNow, const FileIdentity& from);

// Entries of the target's directory. linkEntry makes `to` a second name of
// `from` and fails with kExists when `to` exists, with kUnsupported when the
// file system cannot link.
LinkResult linkEntry(const CommitTarget& target, const std::string& from, const std::string& to);
// Renames, replacing `to` atomically when it exists.
bool renameEntry(const CommitTarget& target, const std::string& from, const std::string& to);
bool removeEntry(const CommitTarget& target, const std::string& name);
// False when the target's entry may not be replaced by this process: in a
// directory with the sticky bit only the entry's owner, the directory's
// owner and a privileged process may.
bool mayReplaceEntry(const CommitTarget& target);
// True when the directory holds an entry of that name in any case (an exact
// spelling first, then any case variant).
bool entryTakenIgnoringCase(const CommitTarget& target, const std::string& name);
// The directory's entries have changed: they are flushed to disk once for
// the directory (when its listing is closed), or now for a directory opened
// for the target (best effort).
void syncTargetDirectory(const CommitTarget& target);
// Flushes the entries of the directory open as `dir` to disk: false when
// the system reports a failure (a handle that cannot be flushed included).
bool syncDirectory(Handle dir);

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

bool removeFile(const std::string& hostPath);
// True when an entry of that name exists (a dangling link included).
bool entryExists(const std::string& hostPath);

// An anonymous read-write file in TMPDIR (else /tmp) that disappears when it
// is closed; kNoHandle when none can be made.
Handle createSpool();

}  // namespace kv::platform
