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
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

namespace kv::platform {

constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;  // the name begins with a dot
constexpr uint8_t kAttrSystem = 0x04;  // no host file has it
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;

// One name of a listing and its kind as the listing gave it (the host's
// directory entry type, which may be "unknown"). The kind lets an entry that
// cannot be wanted be passed over without asking the host about it.
struct FindEntry {
  std::string name;
  uint8_t kind = 0;
};

// The host directory a listing was taken from, kept open so that its entries
// are examined and opened relative to it, without walking the path again.
// Closed when the record is listed anew or destroyed.
class ListedDirectory {
 public:
  ListedDirectory() = default;
  ListedDirectory(const ListedDirectory&) = delete;
  ListedDirectory& operator=(const ListedDirectory&) = delete;
  ~ListedDirectory() { close(); }
  void close();  // the stream and any entry handle
  void closeEntry();
  void* stream = nullptr;  // the host's open directory stream, or none
  // The regular file last found, opened for reading when it was examined
  // (its descriptor tells what it is), until openFound() takes it or the
  // next entry is examined.
  Handle entryHandle = kNoHandle;
  // Entries were renamed or linked here: the directory is flushed to disk
  // once, when it is closed, instead of once per change.
  bool namesChanged = false;
};

// What a file was when it was opened, so that a later step can tell whether
// a name still leads to that very file, as it was: its device and inode, its
// size and modification time then, and the permission bits and owner it had.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  uint32_t mode = 0;  // permission bits only (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct AheadNode;

// The host's find record: the search state plus the entry last found.
struct FindRecord {
  FindRecord() = default;
  ~FindRecord();
  // search state
  std::vector<FindEntry> entries;  // matching names, byte order
  size_t nextEntry = 0;
  std::string directory;  // host directory being listed
  ListedDirectory listed;
  uint8_t mask = 0;
  bool directoriesOnly = false;  // only subdirectories are returned
  // the entry last found
  uint8_t attribute = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint64_t size = 0;
  std::string name;  // true host spelling
  // The entry last found is a symbolic link to the file (not the file itself).
  bool viaLink = false;
  // The file openFound() opened, as its descriptor described it.
  FileIdentity opened;
  // Regular files are handed on unopened (set by the caller, kept across
  // listings): an entry that the listing names a regular file is returned
  // without a look at the host, `unexamined`, with only its hidden bit and no
  // size; openListedEntry() examines and opens it where it is searched. A
  // pass over subdirectories returns each entry the listing names a
  // directory as it is named, without its status: the listing below it is
  // what finds out whether it is (still) a real directory.
  bool openLater = false;
  bool unexamined = false;
  // A number that tells this listing from every other one of the run.
  uint64_t listing = 0;
  // The last findFirst or findFirstBelow found the directory but could not
  // list it: no permission to read or to search it, or no handle left to
  // open it with. It then lists nothing. Not set for a directory that is not
  // there (gone since it was found) or is no directory.
  bool unreadable = false;
  // Every name of the directory, in byte order, kept from the listing for the
  // pass over its subdirectories: `entries` itself when the pattern took
  // every name (wholeListing), else allNames when the directory was read.
  bool wholeListing = false;
  bool allNamesKept = false;
  std::vector<FindEntry> allNames;
  // Set by the caller (kept across listings): the levels of subdirectories
  // that a walk goes below this listing. When reading ahead is on
  // (directory_ahead.h), the subdirectories of a directory listed with a
  // wildcard pattern are read ahead, that many levels deep.
  int levelsBelow = 0;
  std::shared_ptr<AheadNode> ahead;  // the place read ahead below this listing
};

// A found file is read-only when nobody may write it (its permission bits),
// or when this user may not (a test the host answers per file). A run that
// can make no replacement never acts on the second, and turns it off (on by
// default).
void setWriteAccessTest(bool wanted);

// Lists `pattern` (a path whose last component may hold * and ?; the
// directory part is resolved case-insensitively). Normal, read-only and
// archived files are always found; hidden and system entries only with their
// bit in `mask`; directories only with kAttrDirectory. A last component
// without wildcards names one entry, chosen as resolvePath() does. The names
// are listed once by findFirst(); an entry that is gone or has changed kind
// by the time findNext() reaches it is skipped, and entries made since are
// not returned. A pattern on another drive than C: finds nothing. A
// directory that cannot be read or searched finds nothing and sets the
// record's `unreadable`.
bool findFirst(const char* pattern, uint8_t mask, FindRecord* record);
bool findNext(FindRecord* record);

// Lists `namePattern` in the subdirectory that `parent`'s entry last found
// names, as findFirst does for that directory's path followed by the pattern,
// without resolving the path again. A subdirectory that has become a link
// since it was found is not listed; one that cannot be read or searched sets
// the record's `unreadable`, whether it was read ahead or not.
bool findFirstBelow(const FindRecord& parent, const char* namePattern, uint8_t mask,
                    FindRecord* record);

// Goes over all the names ("*.*") of the directory of the last findFirst or
// findFirstBelow on `record`, as that listing read them (the directory is
// read again only when that listing looked up one name without reading it),
// and returns only its subdirectories (mask as for findFirst with
// kAttrDirectory). False when that listing found no directory to list, or
// when no subdirectory passes the mask.
bool findSubdirectories(uint8_t mask, FindRecord* record);

// Opens the entry `record` found last for reading, as openRead() does for its
// path, without resolving the path again: kNoHandle unless it is (still) a
// regular file or a link to one. A regular file that the listing named as
// one is the very file that was examined, opened while it was.
Handle openFound(FindRecord& record);

// The open directory `record` lists (kNoHandle when none): the handle its
// entries are opened relative to, borrowed for as long as the listing is.
Handle listedDirectoryHandle(const FindRecord& record);

// What openListedEntry() found.
enum class ListedOpen : uint8_t {
  kOpened,      // a file to search, open for reading
  kPassedOver,  // the listing would not return it now (gone, or no file now)
  kCannotOpen,  // a file to search that cannot be opened
};
struct OpenedEntry {
  Handle handle = kNoHandle;
  uint8_t attribute = 0;
  uint64_t size = 0;
  FileIdentity opened;  // as the opened descriptor describes the file
};
// Examines entry `name`, which a files pass with `mask` listed as a regular
// file in the directory open as `dirFd`, and opens it, exactly as findNext()
// and openFound() do for such an entry in that listing: the same checks and
// the same flags (a link put in its place since is examined by name and
// followed to a regular file only), relative to that directory handle.
ListedOpen openListedEntry(Handle dirFd, const std::string& name, uint8_t mask, OpenedEntry* out);

// The host path of the entry `record` found last: its listed directory and
// its name, joined as they are.
std::string listedPath(const FindRecord& record);

// DOS wildcard match of one host name against one pattern component,
// case-insensitive (see wildcard rules in directory_posix.cc).
bool wildcardMatch(const char* pattern, const char* name);

// What a typed path names on the host.
enum class NameKind : uint8_t {
  kNothing,    // no entry of that name
  kDirectory,  // a directory, or a link to one
  kOther,      // any other entry: a file, a link to one, a dangling link, a fifo
};

// Resolves the typed path `path` as resolvePath() does (each component an
// exact-case entry where there is one, else its first case variant in byte
// order) into `host`, and tells what its last component names. False, with
// nothing stored, for a path on a drive other than C:.
bool resolveName(const char* path, std::string* host, NameKind* kind);

// The one drive is C: (3).
int currentDrive();
bool setCurrentDrive(int drive);  // false for any drive but 3
std::string currentDirectory();

// Looks for `name` in the current directory, then in each PATH directory in
// order; on success stores the path found.
bool locateFile(const char* name, std::string* found);

}  // namespace kv::platform
