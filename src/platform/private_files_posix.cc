// POSIX side of the user's own files: ownership and mode bits through fstat,
// the log opened with O_NOFOLLOW, new files as unnamed files (O_TMPFILE)
// that get a temporary name only right before the rename, else through
// mkstemp and rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/host_path.h"
#include "platform/private_files.h"

namespace kv::platform {
namespace {

// The umask can only be read by setting it; it is put back at once.
mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The directory part of a host path, with its separator ("" for none).
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The pattern of the temporary name, in the final name's directory.
constexpr char kTemporaryStem[] = ".kv-new-";
// Names tried for an unnamed file before giving up (each one taken already).
constexpr int kNameTries = 100;

bool unnamedFilesAllowed = true;

// An unnamed file in `dir` with the bits `mode` less the umask, or -1 where
// the file system (or the kernel) has none, or where it could not be named
// later: that needs the privilege to link a descriptor or the descriptor's
// entry under /proc.
int createUnnamed(const std::string& dir, unsigned mode) {
#ifdef O_TMPFILE
  static const bool nameable = ::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0;
  if (!nameable || !unnamedFilesAllowed) return -1;
  int fd;
  do fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode_t(mode & 0777));
  while (fd < 0 && errno == EINTR);
  return fd;
#else
  (void)dir;
  (void)mode;
  return -1;
#endif
}

// A temporary name for try `attempt`: the process id, a counter and the
// clock's nanoseconds, so that names of other runs rarely meet.
std::string temporaryName(const std::string& dir, int attempt) {
  static unsigned counter = 0;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "%ld-%u-%ld", long(::getpid()),
                counter++ + unsigned(attempt), long(now.tv_nsec));
  return dir + kTemporaryStem + suffix;
}

// Gives the unnamed file `fd` the name `path`; EEXIST in errno when the name
// is taken.
bool linkUnnamed(int fd, const std::string& path) {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  // Without the privilege to link a descriptor, its entry under /proc leads
  // to the same file.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Names an unnamed file beside the final name; false when no name could be
// given.
bool nameUnnamed(NewFile* file) {
  std::string dir = directoryOf(file->finalPath);
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    std::string path = temporaryName(dir, attempt);
    if (linkUnnamed(file->handle, path)) {
      file->temporaryPath = path;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

void allowUnnamedNewFiles(bool allowed) { unnamedFilesAllowed = allowed; }

bool ownedAndPrivate(Handle h) {
  struct stat st;
  if (::fstat(h, &st) != 0) return false;
  bool owner = st.st_uid == ::geteuid() || st.st_uid == 0;
  return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Handle openForAppend(const char* path, AppendOpen* result) {
  *result = AppendOpen::kFailed;
  std::string host;
  if (!hostPath(path, &host)) return kNoHandle;
  // Non-blocking for the open only, so that a fifo at the name cannot hang it.
  int fd;
  do
    fd = ::open(host.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) *result = AppendOpen::kLink;
    return kNoHandle;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNoHandle;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  *result = AppendOpen::kOpened;
  return fd;
}

bool createNewFile(const char* path, unsigned mode, NewFile* file) {
  *file = NewFile{};
  std::string host;
  if (!path[0] || !hostPath(path, &host) || host.empty() || host.back() == '/') return false;
  std::string dir = directoryOf(host);
  // Unnamed, the file leaves nothing behind however the process ends before
  // the commit, SIGKILL included.
  int fd = createUnnamed(dir.empty() ? std::string(".") : dir, mode);
  if (fd >= 0) {
    file->handle = fd;
    file->finalPath = host;
    return true;
  }
  std::string pattern = dir + kTemporaryStem + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  if (::fchmod(fd, mode_t(mode) & ~currentUmask()) != 0) {
    ::close(fd);
    ::unlink(name.data());
    return false;
  }
  file->handle = fd;
  file->temporaryPath = name.data();
  file->finalPath = host;
  return true;
}

bool commitNewFile(NewFile* file) {
  if (file->handle == kNoHandle) return false;
  bool ok = ::fsync(file->handle) == 0;
  // An unnamed file gets its temporary name only now, right before the
  // rename: the rename replaces the entry at the final name, a link
  // included, and that needs a name to rename from.
  ok = ok && (!file->temporaryPath.empty() || nameUnnamed(file));
  ok = ::close(file->handle) == 0 && ok;
  file->handle = kNoHandle;
  ok = ok && ::rename(file->temporaryPath.c_str(), file->finalPath.c_str()) == 0;
  if (!ok && !file->temporaryPath.empty()) ::unlink(file->temporaryPath.c_str());
  file->temporaryPath.clear();
  return ok;
}

void abandonNewFile(NewFile* file) {
  if (file->handle != kNoHandle) ::close(file->handle);
  file->handle = kNoHandle;
  if (!file->temporaryPath.empty()) ::unlink(file->temporaryPath.c_str());
  file->temporaryPath.clear();
}

}  // namespace kv::platform
