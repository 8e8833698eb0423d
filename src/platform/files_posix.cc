// POSIX file services. Names are resolved case-insensitively component by
// component; handles are file descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace kv::platform {
namespace {

// Finds the entry of `dir` whose name equals `name` ignoring ASCII case; an
// exact-case entry wins. Returns false when there is none.
bool matchEntry(const std::string& dir, const std::string& name, std::string* found) {
  std::string probe = (dir.empty() ? std::string(".") : dir);
  struct stat st;
  std::string exact = dir.empty() ? name : (dir == "/" ? "/" + name : dir + "/" + name);
  if (lstat(exact.c_str(), &st) == 0) {
    *found = name;
    return true;
  }
  DIR* d = opendir(probe.c_str());
  if (!d) return false;
  bool ok = false;
  std::string best;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      // Of several case variants take the first in byte order, so the result is stable.
      if (!ok || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
      ok = true;
    }
  }
  closedir(d);
  if (ok) *found = best;
  return ok;
}

Handle retryOpen(const std::string& path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoHandle : fd;
}

bool isRegularPath(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string resolvePath(const char* path) {
  std::string text(path);
  if (text.size() >= 2 && ((text[0] | 0x20) >= 'a' && (text[0] | 0x20) <= 'z') && text[1] == ':')
    text.erase(0, 2);
  for (char& c : text)
    if (c == '\\') c = '/';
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
      if (resolving && part != "." && part != "..") {
        if (!matchEntry(result == "/" ? "/" : (result.empty() ? "" : result), part, &found)) {
          resolving = false;
          found = part;
        }
      }
      if (!result.empty() && result.back() != '/') result += '/';
      result += found;
    }
    if (slash == text.size()) break;
    pos = slash + 1;
  }
  if (!text.empty() && text.back() == '/' && (result.empty() || result.back() != '/')) result += '/';
  if (result.empty()) result = ".";
  return result;
}

Handle openRead(const char* path) {
  std::string host = resolvePath(path);
  if (!isRegularPath(host)) return kNoHandle;
  return retryOpen(host, O_RDONLY, 0);
}

Handle openReadWrite(const char* path) {
  std::string host = resolvePath(path);
  if (!isRegularPath(host)) return kNoHandle;
  return retryOpen(host, O_RDWR, 0);
}

Handle createFile(const char* path) {
  return retryOpen(resolvePath(path), O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

Handle createExclusive(const char* path) {
  return retryOpen(resolvePath(path), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

long readFile(Handle h, void* buffer, size_t count) {
  ssize_t n;
  do n = ::read(h, buffer, count);
  while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : long(n);
}

long writeFile(Handle h, const void* buffer, size_t count) {
  const char* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(h, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0 && errno != ENOSPC) return -1;
      break;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return long(done);
}

void writeText(Handle h, const char* text) { (void)writeFile(h, text, std::strlen(text)); }

int64_t seekFile(Handle h, int64_t offset, SeekFrom from) {
  int whence = from == SeekFrom::kStart ? SEEK_SET : from == SeekFrom::kCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(h, off_t(offset), whence);
  return r < 0 ? -1 : int64_t(r);
}

bool closeFile(Handle h) { return ::close(h) == 0; }

int64_t fileLength(Handle h) {
  struct stat st;
  if (::fstat(h, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return int64_t(st.st_size);
}

bool isCharDevice(Handle h) {
  struct stat st;
  return ::fstat(h, &st) == 0 && S_ISCHR(st.st_mode);
}

Handle duplicateHandle(Handle h) {
  int fd = ::fcntl(h, F_DUPFD_CLOEXEC, 3);
  return fd < 0 ? kNoHandle : fd;
}

bool forceDuplicate(Handle from, Handle to) {
  int r;
  do r = ::dup2(from, to);
  while (r < 0 && errno == EINTR);
  return r >= 0;
}

bool deleteFile(const char* path) { return ::unlink(resolvePath(path).c_str()) == 0; }

bool renameFile(const char* from, const char* to) {
  return ::rename(resolvePath(from).c_str(), resolvePath(to).c_str()) == 0;
}

bool fileExists(const char* path) {
  struct stat st;
  return ::stat(resolvePath(path).c_str(), &st) == 0;
}

}  // namespace kv::platform
