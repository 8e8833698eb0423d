// POSIX side of the user's own files: ownership and mode bits through fstat,
// the log opened with O_NOFOLLOW, new files through mkstemp and rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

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
  std::string pattern = directoryOf(host) + ".kv-new-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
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
  ok = ::close(file->handle) == 0 && ok;
  file->handle = kNoHandle;
  ok = ok && ::rename(file->temporaryPath.c_str(), file->finalPath.c_str()) == 0;
  if (!ok) ::unlink(file->temporaryPath.c_str());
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
