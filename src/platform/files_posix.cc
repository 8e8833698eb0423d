// POSIX file services. Handles are file descriptors; names are resolved as
// host_path.h says. Files are only ever read with read():
// a file truncated by another process while it is scanned must give a short
// read, not a fault.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/breaks.h"
#include "platform/files.h"
#include "platform/host_path.h"
#include "platform/video.h"
#include "platform/workers.h"

namespace kv::platform {
namespace {

// Opens an existing regular file. The name is checked before the open so that
// a device or fifo is never opened (opening some has effects, a fifo blocks),
// and the descriptor after it, in case the entry changed in between.
Handle openRegular(const char* path, int access) {
  std::string host;
  struct stat st;
  if (!hostPath(path, &host) || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return kNoHandle;
  int fd = openRegularAt(AT_FDCWD, host.c_str(), access);
  return fd < 0 ? kNoHandle : fd;
}

}  // namespace

int openRegularAt(int dirFd, const char* name, int access, struct stat* status) {
  int fd;
  do fd = ::openat(dirFd, name, access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat own;
  struct stat& st = status ? *status : own;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // O_NONBLOCK only kept the open from waiting on a fifo. A regular file
  // opened for reading is read the same with it, so only a descriptor that
  // may write has it cleared; the status flags are known, so clearing them
  // all needs no F_GETFL first.
  if ((access & O_ACCMODE) != O_RDONLY) ::fcntl(fd, F_SETFL, 0);
  return fd;
}

std::string resolvePath(const char* path) {
  std::string host;
  return hostPath(path, &host) ? host : std::string();
}

Handle openRead(const char* path) { return openRegular(path, O_RDONLY); }

void holdStandardStreams() {
  for (int stream : {kStdin, kStdout, kStderr}) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    int fd;
    if (stream == kStdin) {
      int ends[2];
      if (::pipe(ends) != 0) continue;
      // The write end may have taken another closed stream's number: that
      // one is free again for its own turn.
      ::close(ends[1]);
      fd = ends[0];
    } else {
      fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) continue;
    }
    if (fd != stream) {
      ::dup2(fd, stream);
      ::close(fd);
    }
  }
}

long readFile(Handle h, void* buffer, size_t count) {
  // Input that has nothing yet (a pipe from a slow program) makes the run
  // wait here: the screen is brought up to date first, so that the
  // "Searching" line shows what is being read instead of what a paced
  // refresh left behind. Without a screen there is nothing to bring up to
  // date, and a walk over many small files is spared a poll per read.
  if (video().taken()) {
    pollfd ready{h, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 0) video().refresh(true);
  }
  // Only the break signals interrupt a read (the others restart it): after
  // a break the wait ends, as a failed read, instead of lasting until a
  // silent pipe sends more.
  ssize_t n;
  do n = ::read(h, buffer, count);
  while (n < 0 && errno == EINTR && !breakFlag());
  return n < 0 ? -1 : long(n);
}

bool waitReadable(Handle h, int timeoutMs) {
  pollfd ready{h, POLLIN, 0};
  return ::poll(&ready, 1, timeoutMs) > 0;
}

long writeFile(Handle h, const void* buffer, size_t count) {
  if (keepHeldWrite(h, buffer, count)) return long(count);
  beforeWrite(h, count);
  const char* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(h, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full device, the file size limit and the quota all mean "no room":
      // the caller sees a short count (possibly 0). Any other error before
      // the first byte is an error.
      if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT) break;
      if (done == 0) return -1;
      break;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return long(done);
}

int lastErrorCode() { return errno; }

bool isClosedPipe(int error) { return error == EPIPE; }

void writeText(Handle h, const char* text) { (void)writeFile(h, text, std::strlen(text)); }

int64_t seekFile(Handle h, int64_t offset, SeekFrom from) {
  int whence = from == SeekFrom::kStart     ? SEEK_SET
               : from == SeekFrom::kCurrent ? SEEK_CUR
                                            : SEEK_END;
  off_t r = ::lseek(h, off_t(offset), whence);
  return r < 0 ? -1 : int64_t(r);
}

bool closeFile(Handle h) { return h >= 0 && ::close(h) == 0; }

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

bool fileExists(const char* path) {
  std::string host;
  struct stat st;
  return hostPath(path, &host) && ::lstat(host.c_str(), &st) == 0;
}

}  // namespace kv::platform
