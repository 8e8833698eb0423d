// POSIX services for the changed-file writer's temporary copy and commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/file_commit.h"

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

std::string resolveTarget(const char* path) {
  std::string host = resolvePath(path);
  char real[PATH_MAX];
  // A path on a drive other than C: arrives here as "", which realpath rejects, so it gives ""
  // just like a missing file.
  if (::realpath(host.c_str(), real) == nullptr) return std::string();
  return std::string(real);
}

long writeAll(Handle h, const void* buffer, size_t count) {
  const char* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(h, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full device, the file size limit and the quota all mean "no room":
      // the caller sees a short count.
      if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT) break;
      // An error after some bytes were stored is reported as a short count, so a caller must
      // compare the result with `count`, not just test for -1.
      if (done == 0) return -1;
      break;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return long(done);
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

bool readOwnerMode(const std::string& hostPath, FileOwnerMode* out) {
  struct stat st;
  if (::stat(hostPath.c_str(), &st) != 0) return false;
  // Drops the file type bits: 0104755, a regular set-uid file, becomes 04755.
  out->mode = uint32_t(st.st_mode & 07777);
  out->uid = uint32_t(st.st_uid);
  out->gid = uint32_t(st.st_gid);
  return true;
}

bool applyOwnerMode(Handle h, const FileOwnerMode& mode) {
  // The owner first: changing it clears set-id bits, which fchmod then restores.
  // Only a privileged process may give the file away; others keep their own.
  (void)::fchown(h, uid_t(mode.uid), gid_t(mode.gid));
  return ::fchmod(h, mode_t(mode.mode)) == 0;
}

LinkResult linkNew(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return LinkResult::kLinked;
  switch (errno) {
    case EEXIST:
      return LinkResult::kExists;
    // These errors mean that no link can be made here, though another way of placing the file may
    // still work.
    case EPERM:
    case ENOTSUP:
    case EXDEV:
    case EMLINK:
      return LinkResult::kUnsupported;
    default:
      return LinkResult::kFailed;
  }
}

bool renameOver(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool removeFile(const std::string& hostPath) { return ::unlink(hostPath.c_str()) == 0; }

bool entryExists(const std::string& hostPath) {
  struct stat st;
  // lstat looks at the link itself, where readOwnerMode's stat follows it.
  return ::lstat(hostPath.c_str(), &st) == 0;
}

bool syncDirectory(const std::string& hostDir) {
  int fd = ::open(hostDir.empty() ? "." : hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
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
