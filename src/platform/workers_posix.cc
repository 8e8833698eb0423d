#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/workers.h"

namespace kv::platform {

namespace {

// A worker's pipes hold this much before its writes wait for the first
// process to read them.
constexpr int kPipeSize = 1 << 20;

void closeIfOpen(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Writes all of `size` bytes, the first with the handles attached.
bool sendAll(int socket, const uint8_t* data, size_t size, const Handle* handles, int handleCount) {
  size_t done = 0;
  bool first = true;
  while (done < size) {
    struct iovec piece {
      const_cast<uint8_t*>(data + done), size - done
    };
    struct msghdr msg {};
    msg.msg_iov = &piece;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedHandles)];
    if (first && handleCount > 0) {
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(handleCount));
      struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(handleCount));
      std::memcpy(CMSG_DATA(c), handles, sizeof(int) * size_t(handleCount));
    }
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    first = false;
    done += size_t(n);
  }
  return true;
}

// Reads exactly `size` bytes; the handles of the first piece go to
// `handles`. kInterrupted only when a signal came before the first byte.
Received receiveAll(int socket, uint8_t* data, size_t size, Handle* handles, int* handleCount,
                    bool mayInterrupt) {
  size_t done = 0;
  while (done < size) {
    struct iovec piece {
      data + done, size - done
    };
    struct msghdr msg {};
    msg.msg_iov = &piece;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedHandles)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) {
        if (mayInterrupt && done == 0) return Received::kInterrupted;
        continue;
      }
      return Received::kGone;
    }
    if (n == 0) return Received::kGone;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      int count = int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      int got[kMaxPassedHandles * 2];
      if (count > int(sizeof got / sizeof got[0])) count = int(sizeof got / sizeof got[0]);
      std::memcpy(got, CMSG_DATA(c), sizeof(int) * size_t(count));
      for (int i = 0; i < count; ++i) {
        if (handles && handleCount && *handleCount < kMaxPassedHandles)
          handles[(*handleCount)++] = got[i];
        else
          ::close(got[i]);
      }
    }
    done += size_t(n);
  }
  return Received::kMessage;
}

uint64_t written[3] = {0, 0, 0};

}  // namespace

void noteStandardWrite(Handle h, uint64_t count) {
  if (h == kStdout || h == kStderr) written[h] += count;
}

uint64_t standardBytesWritten(Handle h) { return h == kStdout || h == kStderr ? written[h] : 0; }

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

int wantedWorkers() {
  const char* text = std::getenv(kWorkersVariable);
  if (text && *text) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (*end == 0 && n >= 1) return n < kMostWorkers ? int(n) : kMostWorkers;
  }
  int n = usableProcessors();
  return n < kMostWorkers ? n : kMostWorkers;
}

bool startWorker(WorkerLink* link, const WorkerLink* others, int otherCount,
                 void (*body)(int control, Handle log)) {
  int sockets[2], outPipe[2], errPipe[2], logPipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return false;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(sockets[0]);
    ::close(sockets[1]);
    return false;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(logPipe, O_CLOEXEC) != 0) {
    for (int fd : {sockets[0], sockets[1], outPipe[0], outPipe[1]}) ::close(fd);
    return false;
  }
  for (int fd : {outPipe[1], errPipe[1], logPipe[1]}) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {sockets[0], sockets[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1],
                   logPipe[0], logPipe[1]})
      ::close(fd);
    return false;
  }
  if (pid == 0) {
    for (int i = 0; i < otherCount; ++i)
      for (int fd : {others[i].control, others[i].out, others[i].err, others[i].log})
        if (fd >= 0) ::close(fd);
    ::close(sockets[0]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(logPipe[0]);
    ::dup2(outPipe[1], kStdout);
    ::dup2(errPipe[1], kStderr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    written[kStdout] = written[kStderr] = 0;
    body(sockets[1], logPipe[1]);
    ::_exit(0);
  }
  ::close(sockets[1]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(logPipe[1]);
  link->pid = pid;
  link->control = sockets[0];
  link->out = outPipe[0];
  link->err = errPipe[0];
  link->log = logPipe[0];
  return true;
}

void leaveWorker() { ::_exit(0); }

void endWorker(WorkerLink* link, bool now) {
  closeIfOpen(&link->control);
  closeIfOpen(&link->out);
  closeIfOpen(&link->err);
  closeIfOpen(&link->log);
  if (link->pid <= 0) return;
  if (now) ::kill(link->pid, SIGTERM);
  int status;
  while (::waitpid(link->pid, &status, 0) < 0 && errno == EINTR) {
  }
  link->pid = -1;
}

bool sendMessage(int socket, const void* data, size_t size, const Handle* handles,
                 int handleCount) {
  uint32_t length = uint32_t(size);
  // The length and the bytes go in one piece where they fit, so that the
  // handles arrive with the length.
  uint8_t head[4096];
  if (size + sizeof length <= sizeof head) {
    std::memcpy(head, &length, sizeof length);
    if (size) std::memcpy(head + sizeof length, data, size);
    return sendAll(socket, head, size + sizeof length, handles, handleCount);
  }
  return sendAll(socket, reinterpret_cast<const uint8_t*>(&length), sizeof length, handles,
                 handleCount) &&
         sendAll(socket, static_cast<const uint8_t*>(data), size, nullptr, 0);
}

Received receiveMessage(int socket, void* (*grow)(void* owner, size_t size), void* owner,
                        Handle* handles, int* handleCount) {
  if (handleCount) *handleCount = 0;
  uint32_t length = 0;
  Received r = receiveAll(socket, reinterpret_cast<uint8_t*>(&length), sizeof length, handles,
                          handleCount, true);
  if (r != Received::kMessage) return r;
  auto* data = static_cast<uint8_t*>(grow(owner, length));
  return receiveAll(socket, data, length, handles, handleCount, false);
}

int waitReadable(const Handle* handles, int count) {
  constexpr int kMost = 64;
  struct pollfd fds[kMost];
  if (count > kMost) count = kMost;
  for (int i = 0; i < count; ++i) fds[i] = {handles[i], POLLIN, 0};
  for (;;) {
    int n = ::poll(fds, nfds_t(count), -1);
    if (n < 0) {
      if (errno == EINTR) return -1;
      return -1;
    }
    for (int i = 0; i < count; ++i)
      if (fds[i].revents) return i;
  }
}

long readSome(Handle h, void* buffer, size_t count) {
  for (;;) {
    ssize_t n = ::read(h, buffer, count);
    if (n < 0 && errno == EINTR) continue;
    return long(n);
  }
}

Handle reopenTarget(CommitTarget* target) {
  if (!target->known()) return kNoHandle;
  int fd = ::openat(target->dirFd, target->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kNoHandle;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNoHandle;
  }
  FileIdentity& id = target->opened;
  id.device = uint64_t(st.st_dev);
  id.inode = uint64_t(st.st_ino);
  id.size = uint64_t(st.st_size);
  id.modifiedSeconds = int64_t(st.st_mtim.tv_sec);
  id.modifiedNanoseconds = int64_t(st.st_mtim.tv_nsec);
  id.mode = uint32_t(st.st_mode & 07777);
  id.uid = uint32_t(st.st_uid);
  id.gid = uint32_t(st.st_gid);
  target->identityKnown = true;
  return fd;
}

void raiseBreak(int sig) {
  if (sig > 0) ::kill(::getpid(), sig);
}

int DirectoryFlush::use(int dirFd) {
  struct stat st;
  if (::fstat(dirFd, &st) != 0) st = {};
  if (fd >= 0 && uint64_t(st.st_dev) == device && uint64_t(st.st_ino) == inode) {
    ::close(dirFd);
    return fd;
  }
  finish();
  fd = dirFd;
  device = uint64_t(st.st_dev);
  inode = uint64_t(st.st_ino);
  return fd;
}

void DirectoryFlush::finish() {
  if (fd >= 0) {
    // The renames made here reach the disk together (best effort).
    if (listed.namesChanged) (void)::fsync(fd);
    ::close(fd);
  }
  fd = -1;
  listed.namesChanged = false;
  listed.newFileGroup = -1;
}

}  // namespace kv::platform
