// Directory services on the host file system.
//
// Wildcards follow DOS rules on host names. A name splits into a base and an
// extension at its last dot; a name whose only dot is its first character
// (".profile") has no extension. A pattern splits the same way, and the two
// parts are matched separately: `*` matches any run of characters, `?` any one
// character, or nothing at the end of its part. A pattern without a dot has an
// empty extension part, so it only matches names without one; `*.*` matches
// every name and `*.` only names without an extension. Case is ignored.
//
// A listing is taken when the search starts and returned in byte order; each
// entry is checked again when it is returned, so one that went away or
// changed into something else since is skipped. The listed directory stays
// open for the search: entries are examined and opened relative to it, which
// spares the host a walk of the whole path for every one of them, and the
// kind that the listing gives passes over names that cannot be wanted (files
// in a pass over subdirectories, directories in a pass over files) without a
// look at each.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/directory.h"
#include "platform/directory_ahead.h"
#include "platform/host_path.h"

namespace kv::platform {
namespace {

// Whether the read-only attribute also asks the host if this user may write
// the file (setWriteAccessTest).
bool writeAccessTested = true;

constexpr int kDriveC = 3;

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

// The position of the dot that starts the extension, or npos for none.
size_t extensionDot(const char* name, size_t length) {
  for (size_t i = length; i > 1; --i)
    if (name[i - 1] == '.') return i - 1;
  return std::string::npos;  // no dot, or only a leading one
}

// Matches one part (base or extension) of a name.
bool matchPart(const char* p, size_t pn, const char* s, size_t sn) {
  // Iterative glob with one backtracking point for the last star.
  size_t pi = 0, si = 0, starP = std::string::npos, starS = 0;
  while (si < sn) {
    if (pi < pn && p[pi] == '*') {
      starP = pi++;
      starS = si;
    } else if (pi < pn && (p[pi] == '?' || foldAscii(p[pi]) == foldAscii(s[si]))) {
      ++pi;
      ++si;
    } else if (starP != std::string::npos) {
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  // The name part is used up: what is left of the pattern may only be stars
  // and question marks, which match nothing here.
  while (pi < pn && (p[pi] == '*' || p[pi] == '?')) ++pi;
  return pi == pn;
}

bool hasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// DOS time and date words: hours, minutes, seconds / 2; years since 1980,
// month, day. Times outside what the words can hold are clamped.
void dosTime(time_t when, uint16_t* time, uint16_t* date) {
  tm local{};
  if (!::localtime_r(&when, &local)) {
    *time = 0;
    *date = (1 << 5) | 1;
    return;
  }
  int year = local.tm_year + 1900 - 1980;
  if (year < 0) {
    *time = 0;
    *date = (1 << 5) | 1;  // 1 January 1980
    return;
  }
  if (year > 127) {
    *time = uint16_t((23 << 11) | (59 << 5) | 29);
    *date = uint16_t((127 << 9) | (12 << 5) | 31);
    return;
  }
  int seconds = local.tm_sec > 59 ? 59 : local.tm_sec;
  *time = uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (seconds / 2));
  *date = uint16_t((year << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

DIR* streamOf(const FindRecord& record) { return static_cast<DIR*>(record.listed.stream); }

// False for an entry whose kind, as listed, rules it out: a directory where
// none is wanted, a fifo, device or socket anywhere, and anything but a
// directory in a pass over subdirectories. Links and unknown kinds are looked
// at by examineByName().
bool mayBeWanted(uint8_t kind, uint8_t mask, bool directoriesOnly) {
  switch (kind) {
    case DT_UNKNOWN:
      return true;
    case DT_DIR:
      return (mask & kAttrDirectory) != 0;
    case DT_REG:
    case DT_LNK:
      return !directoriesOnly;
    default:
      return false;
  }
}

// What examine() learnt of one entry.
struct Examined {
  Handle handle = kNoHandle;  // the regular file, opened while it was examined
  struct stat st {};
  uint8_t attribute = 0;
  bool viaLink = false;  // a symbolic link to the file
  FileIdentity opened;   // as `handle` describes it
};

// Looks at entry `name` of the listed directory `dir` without opening it:
// its status (of the target, for a link to a regular file) into `st` and the
// directory bit into `attribute`. False when the mask or the pass does not
// want it or it is no file or directory that may be listed.
bool examineByName(int dir, const std::string& name, uint8_t mask, bool directoriesOnly,
                   Examined* ex) {
  struct stat* st = &ex->st;
  if (::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st->st_mode)) {
    // A link counts as the regular file it points to; a link to a directory
    // is never walked, so it is not listed at all.
    ex->viaLink = true;
    return !directoriesOnly && ::fstatat(dir, name.c_str(), st, 0) == 0 && S_ISREG(st->st_mode);
  }
  if (S_ISDIR(st->st_mode)) {
    if (!(mask & kAttrDirectory)) return false;
    ex->attribute |= kAttrDirectory;
    return true;
  }
  // fifos, devices and sockets are never opened
  return S_ISREG(st->st_mode) && !directoriesOnly;
}

// Examines `entry` of the listed directory `dir` for a pass with `mask`.
// A regular file is about to be opened anyway, so it is opened now and its
// descriptor tells what it is; anything else, and a file that cannot be
// opened, is looked at by name (a link is never opened before its target is
// known). False when the entry is not one the pass returns.
bool examine(int dir, const FindEntry& entry, uint8_t mask, bool directoriesOnly, Examined* ex) {
  const std::string& name = entry.name;
  if (!mayBeWanted(entry.kind, mask, directoriesOnly)) return false;
  if (name[0] == '.') {
    if (!(mask & kAttrHidden)) return false;
    ex->attribute |= kAttrHidden;
  }
  // A link put in the file's place since the listing is not opened here: it
  // is examined by name, as every link is.
  if (entry.kind == DT_REG && !directoriesOnly) {
    ex->handle = openRegularAt(dir, name.c_str(), O_RDONLY | O_NOFOLLOW, &ex->st);
    if (ex->handle != kNoHandle) noteIdentity(ex->st, &ex->opened);
  }
  if (ex->handle == kNoHandle && !examineByName(dir, name, mask, directoriesOnly, ex)) return false;
  // Nobody may write it, or this user may not: the permission test keeps
  // the protection for root, whom access() lets write anything.
  if ((ex->st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
      (writeAccessTested && ::faccessat(dir, name.c_str(), W_OK, 0) != 0))
    ex->attribute |= kAttrReadOnly;
  return true;
}

// Fills the record from entry `name` when it is one the mask lets through,
// examined relative to the listed directory; or, for a regular file that is
// opened later, from what the listing says of it.
bool describe(const FindEntry& entry, FindRecord* record) {
  record->unexamined = false;
  // A walk that changes nothing has no use for a subdirectory's status: it
  // only lists it, and a subdirectory that is gone or no longer a real
  // directory then lists nothing.
  const bool listedDirectory =
      entry.kind == DT_DIR && record->directoriesOnly && (record->mask & kAttrDirectory);
  const bool listedFile = entry.kind == DT_REG && !record->directoriesOnly;
  if (record->openLater && (listedDirectory || listedFile)) {
    const bool hidden = entry.name[0] == '.';
    if (hidden && !(record->mask & kAttrHidden)) return false;
    record->attribute =
        uint8_t((listedDirectory ? kAttrDirectory : 0) | (hidden ? kAttrHidden : 0));
    record->size = 0;
    record->time = 0;
    record->date = 0;
    record->viaLink = false;
    record->opened = FileIdentity{};
    record->name = entry.name;
    record->unexamined = true;
    return true;
  }
  Examined ex;
  if (!examine(::dirfd(streamOf(*record)), entry, record->mask, record->directoriesOnly, &ex)) {
    record->viaLink = ex.viaLink;
    return false;
  }
  record->listed.entryHandle = ex.handle;
  record->opened = ex.opened;
  record->viaLink = ex.viaLink;
  record->attribute = ex.attribute;
  record->size = uint64_t(ex.st.st_size);
  dosTime(ex.st.st_mtime, &record->time, &record->date);
  record->name = entry.name;
  return true;
}

// The dirent type of an entry whose status is `st`, as a listing gives it.
uint8_t kindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISFIFO(st.st_mode)) return DT_FIFO;
  if (S_ISCHR(st.st_mode)) return DT_CHR;
  if (S_ISBLK(st.st_mode)) return DT_BLK;
  if (S_ISSOCK(st.st_mode)) return DT_SOCK;
  return DT_UNKNOWN;
}

// The one entry that the name without wildcards `name` names in the open
// directory `d`: the exact spelling if there is one, else the first case
// variant, as every other file operation takes it. The exact spelling is
// looked up alone, so that naming many files of one large directory does
// not read the whole directory for each of them.
void findLiteral(DIR* d, const std::string& name, FindRecord* record) {
  if (name == "." || name == "..") return;  // never files
  struct stat st;
  if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    record->entries.push_back({name, kindOf(st)});
    return;
  }
  // Not to be looked at by its name (a directory that may be read but not
  // searched) or not there as spelled: the listing decides.
  std::vector<ListedName> variants = caseVariants(d, name);
  if (variants.empty()) return;
  auto exact = std::find_if(variants.begin(), variants.end(),
                            [&](const ListedName& v) { return v.name == name; });
  const ListedName& chosen = exact != variants.end() ? *exact : variants.front();
  record->entries.push_back({chosen.name, chosen.kind});
}

// The entries of a listing for the wildcard pattern `namePattern` among
// `names` (every name of the directory, in byte order), which the record
// keeps for the pass over the subdirectories; returns the first entry.
bool takeNames(std::vector<FindEntry>&& names, const std::string& namePattern, FindRecord* record) {
  std::vector<FindEntry>& all = record->allNames;
  all = std::move(names);
  bool every = true;
  for (const FindEntry& e : all) {
    if (wildcardMatch(namePattern.c_str(), e.name.c_str()))
      record->entries.push_back(e);
    else
      every = false;
  }
  if (every) {
    record->wholeListing = true;
    all.clear();
  } else {
    record->allNamesKept = true;
  }
  return findNext(record);
}

// A directory that could not be opened for a reason other than being
// gone or being no directory is there but cannot be listed.
void noteOpenFailure(int error, FindRecord* record) {
  record->unreadable = error != ENOENT && error != ENOTDIR && error != ELOOP;
}

// Whether this user may search the open directory `d`: one that may only be
// read gives its names, but none of its entries can be looked at or opened.
bool searchable(DIR* d) { return ::faccessat(::dirfd(d), ".", X_OK, 0) == 0; }

// Takes the open directory `d` (which the record then owns) when it can be
// searched; otherwise closes it and marks the record unreadable.
bool takeStream(DIR* d, FindRecord* record) {
  record->listed.stream = d;
  if (searchable(d)) return true;
  record->listed.close();
  leaveAhead(&record->ahead);
  record->unreadable = true;
  return false;
}

// Takes the listing of the open directory `d` (which the record then owns)
// for `namePattern`, and returns its first entry as findFirst does.
bool listDirectory(DIR* d, const std::string& namePattern, FindRecord* record) {
  if (!takeStream(d, record)) return false;
  if (!hasWildcard(namePattern)) {
    findLiteral(d, namePattern, record);
    return findNext(record);
  }
  // Every name is kept, in order, for the pass over the subdirectories.
  std::vector<FindEntry> all;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    all.push_back({e->d_name, e->d_type});
  }
  std::sort(all.begin(), all.end(),
            [](const FindEntry& a, const FindEntry& b) { return a.name < b.name; });
  if (!record->ahead) record->ahead = readAheadBelow(d, all, record->mask, record->levelsBelow);
  return takeNames(std::move(all), namePattern, record);
}

// Forgets the previous search of the record and its directory.
void startSearch(uint8_t mask, bool directoriesOnly, FindRecord* record) {
  static uint64_t listings = 0;
  record->listing = ++listings;
  record->unreadable = false;
  record->entries.clear();
  record->allNames.clear();
  record->wholeListing = false;
  record->allNamesKept = false;
  record->unexamined = false;
  leaveAhead(&record->ahead);
  record->nextEntry = 0;
  record->mask = mask;
  record->directoriesOnly = directoriesOnly;
  record->listed.close();
  record->directory.clear();
}

}  // namespace

bool wildcardMatch(const char* pattern, const char* name) {
  size_t pn = std::strlen(pattern), sn = std::strlen(name);
  size_t pDot = extensionDot(pattern, pn), sDot = extensionDot(name, sn);
  size_t pBase = pDot == std::string::npos ? pn : pDot;
  size_t sBase = sDot == std::string::npos ? sn : sDot;
  const char* pExt = pDot == std::string::npos ? "" : pattern + pDot + 1;
  const char* sExt = sDot == std::string::npos ? "" : name + sDot + 1;
  return matchPart(pattern, pBase, name, sBase) &&
         matchPart(pExt, std::strlen(pExt), sExt, std::strlen(sExt));
}

FindRecord::~FindRecord() { leaveAhead(&ahead); }

void ListedDirectory::close() {
  closeEntry();
  if (stream) {
    // The renames made here reach the disk together (best effort).
    if (namesChanged) (void)::fsync(::dirfd(static_cast<DIR*>(stream)));
    ::closedir(static_cast<DIR*>(stream));
    namesChanged = false;
  }
  stream = nullptr;
}

void ListedDirectory::closeEntry() {
  if (entryHandle != kNoHandle) ::close(entryHandle);
  entryHandle = kNoHandle;
}

bool findFirst(const char* pattern, uint8_t mask, FindRecord* record) {
  startSearch(mask, false, record);
  std::string text(pattern);
  size_t cut = text.find_last_of("/\\");
  size_t nameStart = cut == std::string::npos ? 0 : cut + 1;
  if (cut == std::string::npos && text.size() >= 2 && text[1] == ':') nameStart = 2;
  std::string dirPart = text.substr(0, nameStart), namePart = text.substr(nameStart);
  std::string dir;
  if (!hostPath(dirPart.empty() ? "." : dirPart.c_str(), &dir)) return false;  // no such drive
  if (namePart.empty()) return false;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) {
    noteOpenFailure(errno, record);
    return false;
  }
  record->directory = dir;
  return listDirectory(d, namePart, record);
}

bool findFirstBelow(const FindRecord& parent, const char* namePattern, uint8_t mask,
                    FindRecord* record) {
  startSearch(mask, false, record);
  if (!parent.listed.stream || parent.name.empty()) return false;
  // Read ahead already: the directory as it was opened then, with its names.
  if (parent.ahead && hasWildcard(namePattern)) {
    DIR* stream = nullptr;
    std::vector<FindEntry> names;
    if (takeAhead(parent.ahead, parent.name, &stream, &names, &record->ahead)) {
      if (!stream) return false;
      if (!takeStream(stream, record)) return false;
      record->directory = joinPath(parent.directory, parent.name);
      return takeNames(std::move(names), namePattern, record);
    }
  }
  int fd = ::openat(::dirfd(streamOf(parent)), parent.name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    noteOpenFailure(errno, record);
    return false;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    noteOpenFailure(errno, record);
    ::close(fd);
    return false;
  }
  record->directory = joinPath(parent.directory, parent.name);
  return listDirectory(d, namePattern, record);
}

bool findSubdirectories(uint8_t mask, FindRecord* record) {
  DIR* d = streamOf(*record);
  if (!d) return false;
  // The names the files pass read are taken over, not read again.
  std::vector<FindEntry> names;
  const bool kept = record->wholeListing || record->allNamesKept;
  names.swap(record->wholeListing ? record->entries : record->allNames);
  record->listed.stream = nullptr;  // kept across the new start
  std::string directory = record->directory;
  std::shared_ptr<AheadNode> node = std::move(record->ahead);
  startSearch(mask | kAttrDirectory, true, record);
  record->directory = directory;
  record->ahead = std::move(node);
  if (kept) {
    record->listed.stream = d;
    record->entries.swap(names);
    record->wholeListing = true;
    return findNext(record);
  }
  ::rewinddir(d);
  return listDirectory(d, "*.*", record);
}

Handle openFound(FindRecord& record) {
  if (record.listed.entryHandle != kNoHandle) {
    Handle h = record.listed.entryHandle;
    record.listed.entryHandle = kNoHandle;
    return h;
  }
  if (!record.listed.stream || record.name.empty()) return kNoHandle;
  struct stat st;
  int fd = openRegularAt(::dirfd(streamOf(record)), record.name.c_str(), O_RDONLY, &st);
  if (fd < 0) return kNoHandle;
  noteIdentity(st, &record.opened);
  return fd;
}

Handle listedDirectoryHandle(const FindRecord& record) {
  return record.listed.stream ? ::dirfd(streamOf(record)) : kNoHandle;
}

ListedOpen openListedEntry(Handle dirFd, const std::string& name, uint8_t mask, OpenedEntry* out) {
  *out = OpenedEntry{};
  if (name.empty()) return ListedOpen::kPassedOver;
  Examined ex;
  if (!examine(dirFd, FindEntry{name, DT_REG}, mask, false, &ex)) return ListedOpen::kPassedOver;
  out->attribute = ex.attribute;
  out->size = uint64_t(ex.st.st_size);
  if (ex.handle != kNoHandle) {
    out->handle = ex.handle;
    out->opened = ex.opened;
    return ListedOpen::kOpened;
  }
  // Examined by name (a link, or a file that the first open refused): opened
  // as openFound() opens such an entry.
  struct stat st;
  int fd = openRegularAt(dirFd, name.c_str(), O_RDONLY, &st);
  if (fd < 0) return ListedOpen::kCannotOpen;
  noteIdentity(st, &out->opened);
  out->handle = fd;
  return ListedOpen::kOpened;
}

std::string listedPath(const FindRecord& record) { return joinPath(record.directory, record.name); }

bool findNext(FindRecord* record) {
  record->listed.closeEntry();  // the previous entry was not opened by the caller
  while (record->nextEntry < record->entries.size()) {
    const FindEntry& entry = record->entries[record->nextEntry++];
    if (describe(entry, record)) return true;
  }
  return false;
}

bool resolveName(const char* path, std::string* host, NameKind* kind) {
  std::string resolved;
  if (!hostPath(path, &resolved)) return false;
  struct stat st;
  if (::stat(resolved.c_str(), &st) == 0)
    *kind = S_ISDIR(st.st_mode) ? NameKind::kDirectory : NameKind::kOther;
  else if (errno != ENOENT && errno != ENOTDIR && ::lstat(resolved.c_str(), &st) == 0)
    *kind = NameKind::kOther;  // there, but not to be reached: opening it says why
  else
    *kind = NameKind::kNothing;  // a link to nothing names nothing, as a missing name
  *host = resolved;
  return true;
}

int currentDrive() { return kDriveC; }

bool setCurrentDrive(int drive) { return drive == kDriveC; }

std::string currentDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

bool locateFile(const char* name, std::string* found) {
  auto tryPath = [found](const std::string& candidate) {
    std::string host;
    struct stat st;
    if (!hostPath(candidate.c_str(), &host) || ::stat(host.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
      return false;
    *found = host;
    return true;
  };
  if (tryPath(name)) return true;
  // Only a bare name is looked for along PATH.
  if (std::strpbrk(name, "/\\") || (name[0] && name[1] == ':')) return false;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  const char* start = path;
  for (;;) {
    const char* end = std::strchr(start, ':');
    std::string dir(start, end ? size_t(end - start) : std::strlen(start));
    if (!dir.empty() && tryPath(dir + "/" + name)) return true;
    if (!end) return false;
    start = end + 1;
  }
}

void setWriteAccessTest(bool wanted) { writeAccessTested = wanted; }

}  // namespace kv::platform
