// POSIX services for the changed-file writer's temporary copy and commit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_commit.h"
#include "platform/host_path.h"

namespace kv::platform {

// Thin wrappers over POSIX calls that keep no state between them and report failure through return
// values, so the caller owns each returned descriptor and decides the order of steps. For a
// replacement to survive a crash, the new file's bytes and mode are written first, then syncFile,
// then renameOver or linkNew, and syncDirectory last: a new name can otherwise reach the disk
// before the data it points to.
CreateResult createExclusiveAt(const std::string& hostPath, Handle* out) {
  int fd;
  do fd = ::open(hostPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    *out = fd;
    return CreateResult::kCreated;
  }
  *out = kNoHandle;
  return errno == EEXIST ? CreateResult::kExists : CreateResult::kFailed;
}

namespace {

// Links followed from a target to the file it leads to, at most (the
// system's own limit on a path's links).
constexpr int kMaxLinkHops = 40;

bool sameFile(const struct stat& st, const FileIdentity& identity) {
  return uint64_t(st.st_dev) == identity.device && uint64_t(st.st_ino) == identity.inode;
}

// Follows the target while its entry is a symbolic link: each link's text is
// split once into a directory, opened relative to the link's own directory,
// and a last name, which is then the entry. Stops at the first entry that is
// no link. False when a link cannot be followed; the target then names the
// last entry reached, which the commit's check refuses.
bool followLinks(CommitTarget* target) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::fstatat(target->dirFd, target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return true;
    char text[PATH_MAX];
    ssize_t n = ::readlinkat(target->dirFd, target->name.c_str(), text, sizeof text);
    if (n <= 0 || size_t(n) >= sizeof text) return false;
    std::string link(text, size_t(n));
    size_t slash = link.rfind('/');
    std::string base = slash == std::string::npos ? link : link.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return false;
    if (slash != std::string::npos) {
      std::string dir = slash == 0 ? std::string("/") : link.substr(0, slash);
      int fd = ::openat(target->dirFd, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return false;
      if (target->ownsDir) ::close(target->dirFd);
      target->dirFd = fd;
      target->ownsDir = true;
      target->listed = nullptr;
      target->shownDir = (dir[0] == '/' ? std::string() : target->shownDir) + dir;
      if (target->shownDir.back() != '/') target->shownDir += '/';
    }
    target->name = base;
  }
  return false;
}

}  // namespace

void CommitTarget::clear() {
  if (ownsDir && dirFd >= 0) ::close(dirFd);
  dirFd = -1;
  ownsDir = false;
  listed = nullptr;
  name.clear();
  shownDir.clear();
  opened = FileIdentity{};
  identityKnown = false;
  astray = false;
}

void CommitTarget::takeFrom(CommitTarget& from) {
  if (&from == this) return;
  clear();
  dirFd = from.dirFd;
  ownsDir = from.ownsDir;
  listed = from.listed;
  name = std::move(from.name);
  shownDir = std::move(from.shownDir);
  opened = from.opened;
  identityKnown = from.identityKnown;
  astray = from.astray;
  // Emptied without closing what is now this target's.
  from.ownsDir = false;
  from.clear();
}

namespace {

// The target is the entry `record` found, as the listing holds it.
void pointAtListed(FindRecord& record, const std::string& shownDir, CommitTarget* target) {
  target->clear();
  target->dirFd = ::dirfd(static_cast<DIR*>(record.listed.stream));
  target->listed = &record.listed;
  target->name = record.name;
  target->shownDir = shownDir;
  target->opened = record.opened;
  target->identityKnown = record.opened.device != 0 || record.opened.inode != 0;
}

// True when the target's entry is the opened file itself (not a link).
bool leadsToOpened(const CommitTarget& target) {
  struct stat st;
  return ::fstatat(target.dirFd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && sameFile(st, target.opened);
}

}  // namespace

bool targetOfFound(FindRecord& record, const std::string& shownDir, CommitTarget* target) {
  target->clear();
  if (!record.listed.stream || record.name.empty()) return false;
  pointAtListed(record, shownDir, target);
  // The link was followed when the file was opened; it is followed again
  // here to find the file's own directory, and another process may have
  // re-pointed it in between.
  if (record.viaLink &&
      !(followLinks(target) && (!target->identityKnown || leadsToOpened(*target)))) {
    pointAtListed(record, shownDir, target);
    target->astray = true;
    return false;
  }
  // An entry that was found but not opened here (an archive, which the
  // dearchiver reads) is described as the file it leads to is now.
  struct stat st;
  if (!target->identityKnown &&
      ::fstatat(target->dirFd, target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    noteIdentity(st, &target->opened);
    target->identityKnown = true;
  }
  return true;
}

bool targetOfPath(const char* path, Handle opened, CommitTarget* target, int* error) {
  target->clear();
  std::string host;
  if (!hostPath(path, &host)) {
    *error = ENOENT;
    return false;
  }
  size_t slash = host.rfind('/');
  std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
  if (name.empty() || name == "." || name == "..") {
    *error = EISDIR;
    return false;
  }
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  target->dirFd = fd;
  target->ownsDir = true;
  target->name = name;
  std::string typed(path);
  size_t sep = typed.find_last_of("/\\");
  target->shownDir = sep == std::string::npos ? std::string() : typed.substr(0, sep + 1);
  struct stat st;
  if (opened != kNoHandle && ::fstat(opened, &st) == 0 && S_ISREG(st.st_mode)) {
    noteIdentity(st, &target->opened);
    target->identityKnown = true;
  }
  if (!followLinks(target) || (target->identityKnown && !leadsToOpened(*target)))
    target->astray = true;
  // Input that is not the file itself (a pipe) leaves the file as it is now.
  if (!target->identityKnown &&
      ::fstatat(target->dirFd, target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    noteIdentity(st, &target->opened);
    target->identityKnown = true;
  }
  return true;
}

std::string errorText(int error) { return std::strerror(error); }

namespace {
bool unnamedCopiesAllowed = true;
}  // namespace

void allowUnnamedCopies(bool allowed) { unnamedCopiesAllowed = allowed; }

CreateResult createUnnamedCopy(const CommitTarget& target, uint32_t mode, Handle* out, int* error) {
  *out = kNoHandle;
#ifdef O_TMPFILE
  // Naming it later needs either the privilege to link a descriptor or the
  // descriptor's entry under /proc; without both it would stay unnamable.
  static const bool nameable = ::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0;
  if (nameable && unnamedCopiesAllowed) {
    int fd;
    do fd = ::openat(target.dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode_t(mode & 0777));
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      *out = fd;
      return CreateResult::kCreated;
    }
    *error = errno;
    return CreateResult::kFailed;
  }
#endif
  *error = EOPNOTSUPP;
  return CreateResult::kFailed;
}

CreateResult createNamedCopy(const CommitTarget& target, const std::string& tempName, uint32_t mode,
                             Handle* out, int* error) {
  int fd;
  do
    fd = ::openat(target.dirFd, tempName.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode & 0777));
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    *out = fd;
    return CreateResult::kCreated;
  }
  *out = kNoHandle;
  *error = errno;
  return errno == EEXIST ? CreateResult::kExists : CreateResult::kFailed;
}

namespace {

LinkResult linkResultOf(int error) {
  switch (error) {
    case EEXIST:
      return LinkResult::kExists;
    case EPERM:
    case ENOTSUP:
    case EXDEV:
    case EMLINK:
      return LinkResult::kUnsupported;
    default:
      return LinkResult::kFailed;
  }
}

}  // namespace

LinkResult nameCopy(Handle copy, const CommitTarget& target, const std::string& name) {
  if (::linkat(copy, "", target.dirFd, name.c_str(), AT_EMPTY_PATH) == 0)
    return LinkResult::kLinked;
  if (errno == EEXIST) return LinkResult::kExists;
  // Without the privilege to link a descriptor, its entry under /proc
  // leads to the same file.
  std::string self = "/proc/self/fd/" + std::to_string(copy);
  if (::linkat(AT_FDCWD, self.c_str(), target.dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return LinkResult::kLinked;
  return errno == EEXIST ? LinkResult::kExists : LinkResult::kFailed;
}

bool identityOfHandle(Handle h, FileIdentity* out) {
  struct stat st;
  if (::fstat(h, &st) != 0) return false;
  noteIdentity(st, out);
  return true;
}

bool targetUnchanged(const CommitTarget& target, FileIdentity* now) {
  if (!target.known() || !target.identityKnown) return false;
  struct stat st;
  if (::fstatat(target.dirFd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  noteIdentity(st, now);
  // A file written in place keeps its inode, and may keep its size; its
  // modification time tells.
  return S_ISREG(st.st_mode) && sameFile(st, target.opened) &&
         uint64_t(st.st_size) == target.opened.size &&
         int64_t(st.st_mtim.tv_sec) == target.opened.modifiedSeconds &&
         int64_t(st.st_mtim.tv_nsec) == target.opened.modifiedNanoseconds;
}

namespace {

// Gives the copy the owner and group `from`. Only a privileged process may
// give a file away; any other keeps it as its own, yet may still give it the
// original's group when it belongs to that group, so that the group that
// could write the file still can.
void giveOwner(Handle copy, const FileIdentity& from) {
  if (::fchown(copy, uid_t(from.uid), gid_t(from.gid)) != 0)
    (void)::fchown(copy, uid_t(-1), gid_t(from.gid));
}

}  // namespace

void takeOwnerAndMode(Handle copy, FileIdentity* copyNow, const FileIdentity& from) {
  bool chowned = false;
  if (copyNow->uid != from.uid || copyNow->gid != from.gid) {
    // A change of owner clears set-id bits, which the bits below restore.
    giveOwner(copy, from);
    chowned = true;
  }
  if (chowned || copyNow->mode != from.mode) (void)::fchmod(copy, mode_t(from.mode));
  // What the copy has now (a group it may not take stays its own).
  if (chowned || copyNow->mode != from.mode) (void)identityOfHandle(copy, copyNow);
}

LinkResult linkEntry(const CommitTarget& target, const std::string& from, const std::string& to) {
  if (::linkat(target.dirFd, from.c_str(), target.dirFd, to.c_str(), 0) == 0)
    return LinkResult::kLinked;
  return linkResultOf(errno);
}

bool renameEntry(const CommitTarget& target, const std::string& from, const std::string& to) {
  return ::renameat(target.dirFd, from.c_str(), target.dirFd, to.c_str()) == 0;
}

bool removeEntry(const CommitTarget& target, const std::string& name) {
  return ::unlinkat(target.dirFd, name.c_str(), 0) == 0;
}

bool mayReplaceEntry(const CommitTarget& target) {
  struct stat dir;
  if (::fstat(target.dirFd, &dir) != 0 || !(dir.st_mode & S_ISVTX)) return true;
  const uid_t me = ::geteuid();
  if (me == 0 || me == dir.st_uid) return true;
  struct stat entry;
  return ::fstatat(target.dirFd, target.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
         entry.st_uid == me;
}

bool entryTakenIgnoringCase(const CommitTarget& target, const std::string& name) {
  struct stat st;
  if (::fstatat(target.dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // A name that cannot be looked at is not offered either.
  if (errno != ENOENT) return true;
  int fd = ::openat(target.dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool taken = false;
  while (dirent* e = ::readdir(d))
    if (sameNameIgnoringCase(e->d_name, name.c_str())) {
      taken = true;
      break;
    }
  ::closedir(d);
  return taken;
}

void syncTargetDirectory(const CommitTarget& target) {
  if (target.listed) {
    target.listed->namesChanged = true;
    return;
  }
  if (!target.ownsDir) {
    (void)::fsync(target.dirFd);
    return;
  }
  // A directory opened only to find entries in it cannot be flushed itself.
  int fd = ::openat(target.dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool syncDirectory(Handle dir) {
  int r;
  do r = ::fsync(dir);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

long readAt(Handle h, uint64_t offset, void* buffer, size_t count) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    // A short read resumes where it stopped: with offset 100 and count 50, a first read of 20
    // bytes is followed by one for 30 bytes at 120.
    ssize_t n = ::pread(h, p + done, count - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return long(done);
}

bool canReadAt(Handle h) {
  struct stat st;
  if (::fstat(h, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char probe;
  return ::pread(h, &probe, 0, 0) == 0;
}

bool syncFile(Handle h) {
  int r;
  do r = ::fsync(h);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

void startWriteback(Handle h, uint64_t offset, uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(h, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)h;
  (void)offset;
  (void)length;
#endif
}

bool truncateFile(Handle h, uint64_t length) { return ::ftruncate(h, off_t(length)) == 0; }

bool removeFile(const std::string& hostPath) { return ::unlink(hostPath.c_str()) == 0; }

bool entryExists(const std::string& hostPath) {
  struct stat st;
  // lstat looks at the link itself, where readOwnerMode's stat follows it.
  return ::lstat(hostPath.c_str(), &st) == 0;
}

Handle createSpool() {
  const char* dir = std::getenv("TMPDIR");
  std::string base = (dir && *dir) ? dir : "/tmp";
#ifdef O_TMPFILE
  int fd = ::open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // A file system without O_TMPFILE support fails here and falls through to a named file, unlinked
  // while open so that its storage lasts until the last descriptor closes.
  if (fd >= 0) return fd;
#endif
  std::string pattern = base + "/kvspoolXXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return kNoHandle;
  ::unlink(pattern.c_str());
  return fd;
}

}  // namespace kv::platform
