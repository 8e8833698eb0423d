// Resolving typed names on the host, whose names differ in case where the
// program's do not.
//
// The last directory listed for a case-insensitive lookup is kept with the
// identity and time stamps it had when it was read. It is used again only
// while those are unchanged, and only when its modification time was
// already old when it was read: time stamps come from a coarse clock (some
// file systems keep only even seconds), so a directory changed just before
// or while it was read may change again without its time stamp moving.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/host_path.h"

namespace kv::platform {
namespace {

// How old a directory's time stamps must be before a listing of it is kept.
constexpr time_t kSettledSeconds = 2;

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

std::string foldName(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) c = foldAscii(c);
  return folded;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

struct FoldedName {
  std::string folded;
  ListedName entry;
};

// The last directory listed for a case-insensitive lookup.
struct CaseListing {
  bool kept = false;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  std::vector<FoldedName> names;  // by folded spelling, then byte order
};

CaseListing lastListing;

// The directory that caseVariants last read through without keeping its
// listing. A lookup in a directory seen for the first time (the
// configuration file along PATH) only compares names as they are read;
// a second lookup in the same directory keeps a sorted listing for the
// ones that may follow.
struct ReadThrough {
  bool valid = false;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
};

ReadThrough lastReadThrough;

bool sameDirectory(const ReadThrough& r, const struct stat& st) {
  return r.valid && r.device == st.st_dev && r.inode == st.st_ino &&
         sameTime(r.modified, st.st_mtim) && sameTime(r.changed, st.st_ctim);
}

bool listingKept(const struct stat& st) {
  const CaseListing& l = lastListing;
  return l.kept && l.device == st.st_dev && l.inode == st.st_ino &&
         sameTime(l.modified, st.st_mtim) && sameTime(l.changed, st.st_ctim);
}

// The listing of `directory`, whose status is `st`: the kept one when it is
// of this directory and still valid, else read now from the stream.
const std::vector<FoldedName>& listingOf(DIR* directory, const struct stat& st) {
  CaseListing& l = lastListing;
  if (listingKept(st)) return l.names;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  l.names.clear();
  while (dirent* e = ::readdir(directory)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    l.names.push_back({foldName(e->d_name), {e->d_name, e->d_type}});
  }
  ::rewinddir(directory);
  std::sort(l.names.begin(), l.names.end(), [](const FoldedName& a, const FoldedName& b) {
    return a.folded != b.folded ? a.folded < b.folded : a.entry.name < b.entry.name;
  });
  l.device = st.st_dev;
  l.inode = st.st_ino;
  l.modified = st.st_mtim;
  l.changed = st.st_ctim;
  // A change made after this reading moves the modification time past an
  // old one; the change time also shows a modification time set back.
  l.kept = st.st_mtim.tv_sec + kSettledSeconds < now.tv_sec;
  return l.names;
}

// Whether entry `entry` of the directory open as `dirFd` is a directory or a
// link to one.
bool leadsToDirectory(int dirFd, const ListedName& entry) {
  if (entry.kind == DT_DIR) return true;
  if (entry.kind != DT_LNK && entry.kind != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dirFd, entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool sameNameIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (foldAscii(*a) != foldAscii(*b)) return false;
  return *a == *b;
}

std::vector<ListedName> caseVariants(DIR* directory, const std::string& name) {
  std::vector<ListedName> variants;
  struct stat st;
  if (::fstat(::dirfd(directory), &st) != 0) return variants;
  if (!listingKept(st) && !sameDirectory(lastReadThrough, st)) {
    lastReadThrough = {true, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
    while (dirent* e = ::readdir(directory)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (sameNameIgnoringCase(e->d_name, name.c_str())) variants.push_back({e->d_name, e->d_type});
    }
    ::rewinddir(directory);
    std::sort(variants.begin(), variants.end(),
              [](const ListedName& a, const ListedName& b) { return a.name < b.name; });
    return variants;
  }
  const std::vector<FoldedName>& names = listingOf(directory, st);
  const std::string folded = foldName(name);
  auto first =
      std::lower_bound(names.begin(), names.end(), folded,
                       [](const FoldedName& n, const std::string& f) { return n.folded < f; });
  for (auto it = first; it != names.end() && it->folded == folded; ++it)
    variants.push_back(it->entry);
  return variants;
}

bool matchEntry(const std::string& dir, const std::string& name, bool directoryOnly,
                std::string* found) {
  const std::string path = joinPath(dir, name);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 &&
      (!directoryOnly || S_ISDIR(st.st_mode) ||
       (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))) {
    *found = name;
    return true;
  }
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  bool ok = false;
  for (const ListedName& variant : caseVariants(d, name)) {
    if (directoryOnly && !leadsToDirectory(::dirfd(d), variant)) continue;
    *found = variant.name;
    ok = true;
    break;
  }
  ::closedir(d);
  return ok;
}

bool hostPath(const char* path, std::string* host) {
  std::string text(path);
  if (text.size() >= 2 && text[1] == ':' && ((text[0] | 0x20) >= 'a' && (text[0] | 0x20) <= 'z')) {
    if ((text[0] | 0x20) != 'c') return false;  // the one drive is C:
    text.erase(0, 2);
  }
  for (char& c : text)
    if (c == '\\') c = '/';
  struct stat st;
  // A path that exists as written is its own resolution: every component is
  // then an exact-case entry, which wins.
  if (!text.empty() && ::lstat(text.c_str(), &st) == 0) {
    *host = text;
    return true;
  }
  std::string result;
  size_t pos = 0;
  if (!text.empty() && text[0] == '/') {
    result = "/";
    pos = 1;
  }
  bool resolving = true;  // once a component is missing, the rest is kept as written
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(pos, slash - pos);
    if (!part.empty()) {
      std::string found = part;
      // A component that a separator follows has to be walked through.
      const bool leadsOn = slash < text.size();
      if (resolving && part != "." && part != ".." && !matchEntry(result, part, leadsOn, &found)) {
        resolving = false;
        found = part;
      }
      result = joinPath(result, found);
    }
    if (slash == text.size()) break;
    pos = slash + 1;
  }
  if (!text.empty() && text.back() == '/' && (result.empty() || result.back() != '/'))
    result += '/';
  if (result.empty()) result.push_back('.');
  *host = result;
  return true;
}

void noteIdentity(const struct stat& st, FileIdentity* identity) {
  identity->device = uint64_t(st.st_dev);
  identity->inode = uint64_t(st.st_ino);
  identity->size = uint64_t(st.st_size);
  identity->modifiedSeconds = int64_t(st.st_mtim.tv_sec);
  identity->modifiedNanoseconds = int64_t(st.st_mtim.tv_nsec);
  identity->mode = uint32_t(st.st_mode & 07777);
  identity->uid = uint32_t(st.st_uid);
  identity->gid = uint32_t(st.st_gid);
}

}  // namespace kv::platform
