/*
 * Forks worker processes and carries the traffic between them and the process that started them.
 * startWorker makes one packet socket and three pipes, and after the fork each side keeps its own
 * ends. Messages and open handles cross the socket through sendMessage and receiveMessage, which
 * build on sendPacket and receivePacket. Output crosses the pipes: frameWrites registers a handle,
 * after which beforeWrite puts a length ahead of its bytes and endFrames marks where a file's
 * bytes stop. The framing and holding state is global to a process, so after the fork a worker
 * changes only its own copy.
 */
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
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

// Setting the number to -1 makes a second call harmless: the system may have given the same number
// to another file by then.
void closeIfOpen(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Sends one packet, with the handles attached.
bool sendPacket(int socket, const uint8_t* data, size_t size, const Handle* handles,
                int handleCount) {
  // The cast drops const only because iovec has no const form; sendmsg just reads the bytes.
  struct iovec piece {
    const_cast<uint8_t*>(data), size
  };
  struct msghdr msg {};
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  // The buffer has room for kMaxPassedHandles handles, so handleCount must not be larger. The
  // alignment is needed because a cmsghdr is written at its start.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedHandles)];
  if (handleCount > 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(handleCount));
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(handleCount));
    std::memcpy(CMSG_DATA(c), handles, sizeof(int) * size_t(handleCount));
  }
  for (;;) {
    // With MSG_NOSIGNAL a vanished peer makes the call fail with EPIPE, which becomes false here,
    // instead of raising SIGPIPE and ending the process.
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n >= 0) return size_t(n) == size;
    if (errno != EINTR) return false;
  }
}

// Receives one packet of at most kPacketSize bytes into `data`: its length,
// 0 when the peer is gone, -1 for a signal (only when `mayInterrupt`).
long receivePacket(int socket, uint8_t* data, Handle* handles, int* handleCount,
                   bool mayInterrupt) {
  for (;;) {
    struct iovec piece {
      data, kPacketSize
    };
    struct msghdr msg {};
    msg.msg_iov = &piece;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedHandles * 2)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Received handles are new descriptors in this process; the flag marks them close-on-exec at
    // once, so a program started later does not inherit them.
    ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) {
        if (mayInterrupt) return -1;
        continue;
      }
      // A peer that closed its end with a message of ours unread is
      // reported as a reset once; what it sent before is still there.
      if (errno == ECONNRESET) continue;
      return 0;
    }
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The header's length is taken off to count the handles: with 4-byte ints, three handles
      // leave 12 bytes, and 12 / 4 is 3.
      int count = int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      int got[kMaxPassedHandles * 2 + 2];
      if (count > int(sizeof got / sizeof got[0])) count = int(sizeof got / sizeof got[0]);
      std::memcpy(got, CMSG_DATA(c), sizeof(int) * size_t(count));
      for (int i = 0; i < count; ++i) {
        // A handle the caller gave no place for must be closed here, since nobody else knows its
        // number and it would stay open until the process ends.
        if (handles && handleCount && *handleCount < kMaxPassedHandles)
          handles[(*handleCount)++] = got[i];
        else
          ::close(got[i]);
      }
    }
    return long(n);
  }
}

// Slots fill from the front, and kNoHandle marks a free one.
Handle framed[3] = {kNoHandle, kNoHandle, kNoHandle};
void (*beforeFrame)() = nullptr;

// Writes all of `size` bytes to `h` as they are.
void writeRaw(Handle h, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(h, p, size);
    if (n < 0 && errno == EINTR) continue;
    // An error ends the writing quietly; callers are not told that bytes are missing.
    if (n <= 0) return;
    p += n;
    size -= size_t(n);
  }
}

}  // namespace

// Register a handle once only: a second slot for it would make endFrames write two end marks. With
// all three slots taken, a further handle is ignored.
void frameWrites(Handle h) {
  for (Handle& f : framed) {
    if (f == kNoHandle) {
      f = h;
      return;
    }
  }
}

void setBeforeFrame(void (*hook)()) { beforeFrame = hook; }

// The caller must write exactly `count` bytes next, or the reader takes data for a length. An
// empty write gets no header, because a length of 0 is the end mark.
void beforeWrite(Handle h, size_t count) {
  if (count == 0 || h == kNoHandle) return;
  for (Handle f : framed) {
    if (f != h) continue;
    // The hook runs before the header goes out, so what it sends is on its way even if the write
    // below has to wait for a full pipe.
    if (beforeFrame) beforeFrame();
    const uint64_t length = count;
    writeRaw(h, &length, sizeof length);
    return;
  }
}

namespace {
bool holding = false;
std::string held[2];  // standard output, standard error
}  // namespace

void holdWrites(bool hold) { holding = hold; }

std::string takeHeldWrites(Handle h) {
  std::string bytes;
  // Swapping with an empty string hands over the kept bytes and clears the store in one step.
  // Other handles get an empty string.
  if (h == kStdout || h == kStderr) bytes.swap(held[h == kStdout ? 0 : 1]);
  return bytes;
}

bool keepHeldWrite(Handle h, const void* data, size_t count) {
  // Only the two standard streams are ever held; log records are written even while holding.
  if (!holding || (h != kStdout && h != kStderr)) return false;
  held[h == kStdout ? 0 : 1].append(static_cast<const char*>(data), count);
  return true;
}

void endFrames() {
  const uint64_t end = 0;
  for (Handle f : framed)
    if (f != kNoHandle) writeRaw(f, &end, sizeof end);
}

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // When the processor set cannot be read, one processor is assumed, so the result can be used as
  // a worker count as it is.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

// Handles the workers need. Each worker process may hold the finished copies
// waiting for their turn, an order's files, its listings and its streams;
// the first process holds four links per worker and an order's files on
// their way, besides its own. A limit on open handles below that made a run
// end with "Cannot open file" where one process would have gone on.
constexpr long kHandlesPerWorkerProcess = 96;
constexpr long kHandlesPerWorker = 8;
constexpr long kHandlesOfTheFirstProcess = 64;

// How many workers the process's limit on open handles allows (1: none).
int workersTheHandleLimitAllows() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kMostWorkers;
  // Capped at 1048576 before the conversion, so that a huge limit still fits in a long.
  const long handles = limit.rlim_cur > rlim_t(1) << 20 ? 1L << 20 : long(limit.rlim_cur);
  if (handles < kHandlesPerWorkerProcess) return 1;
  // A limit of 256 gives (256 - 64) / 8 = 24 workers; 1024 gives 120, cut to kMostWorkers.
  const long n = (handles - kHandlesOfTheFirstProcess) / kHandlesPerWorker;
  return n < 1 ? 1 : n < kMostWorkers ? int(n) : kMostWorkers;
}

int wantedWorkers() {
  int n = usableProcessors();
  const char* text = std::getenv(kWorkersVariable);
  if (text && *text) {
    char* end = nullptr;
    long asked = std::strtol(text, &end, 10);
    // The whole text must be a number: "8x" and "0" leave the processor count in place, while
    // "100" becomes 64.
    if (*end == 0 && asked >= 1) n = asked < kMostWorkers ? int(asked) : kMostWorkers;
  }
  if (n > kMostWorkers) n = kMostWorkers;
  const int allowed = workersTheHandleLimitAllows();
  return n < allowed ? n : allowed;
}

bool startWorker(WorkerLink* link, const WorkerLink* others, int otherCount,
                 void (*body)(int control, Handle log)) {
  int sockets[2], outPipe[2], errPipe[2], logPipe[2];
  // SOCK_SEQPACKET keeps packet boundaries, which the message format relies on, and reports when
  // the other end has closed.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return false;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(sockets[0]);
    ::close(sockets[1]);
    return false;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(logPipe, O_CLOEXEC) != 0) {
    for (int fd : {sockets[0], sockets[1], outPipe[0], outPipe[1]}) ::close(fd);
    return false;
  }
  // A larger pipe is only a help to speed, so a refusal is ignored and the pipe keeps its size.
  for (int fd : {outPipe[1], errPipe[1], logPipe[1]}) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {sockets[0], sockets[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1],
                   logPipe[0], logPipe[1]})
      ::close(fd);
    return false;
  }
  if (pid == 0) {
    // Fork copies these descriptors despite close-on-exec. If this worker kept them, an earlier
    // worker would not see its socket or pipes close when the first process closes its ends, and
    // could wait forever.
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
    // Should the body return, the _exit after it still keeps the child from running on in the
    // caller's code.
    body(sockets[1], logPipe[1]);
    ::_exit(0);
  }
  ::close(sockets[1]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(logPipe[1]);
  // The link is filled in only here, so a failed start leaves it as it was.
  link->pid = pid;
  link->control = sockets[0];
  link->out = outPipe[0];
  link->err = errPipe[0];
  link->log = logPipe[0];
  return true;
}

void leaveWorker() { ::_exit(0); }

namespace {

// Closing the socket is itself the request to end: the worker's next receive finds its peer gone.
// Closing the read ends also frees a worker blocked on a full pipe, as its write then fails.
void askToEnd(WorkerLink* link, bool now) {
  closeIfOpen(&link->control);
  closeIfOpen(&link->out);
  closeIfOpen(&link->err);
  closeIfOpen(&link->log);
  if (link->pid > 0 && now) ::kill(link->pid, SIGTERM);
}

void waitForEnd(WorkerLink* link) {
  if (link->pid <= 0) return;
  int status;
  while (::waitpid(link->pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Once waited for, the number may be given to another process, so it is forgotten; ending the
  // same link again then neither signals nor waits.
  link->pid = -1;
}

}  // namespace

void endWorker(WorkerLink* link, bool now) {
  askToEnd(link, now);
  waitForEnd(link);
}

void endWorkers(WorkerLink* const* links, int count, bool now) {
  for (int i = 0; i < count; ++i) askToEnd(links[i], now);
  for (int i = 0; i < count; ++i) waitForEnd(links[i]);
}

bool sendMessage(int socket, const void* data, size_t size, const Handle* handles,
                 int handleCount) {
  // The first packet holds the length and as much as fits; the rest follows
  // in packets of its own.
  uint8_t packet[kPacketSize];
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint64_t length = size;
  std::memcpy(packet, &length, sizeof length);
  // The length takes 8 of the 65536 bytes, leaving 65528. A message of 100000 bytes goes as 65528
  // and then 34472; an empty one is still sent, as its length alone.
  size_t k = size < kPacketSize - sizeof length ? size : kPacketSize - sizeof length;
  if (k) std::memcpy(packet + sizeof length, bytes, k);
  if (!sendPacket(socket, packet, sizeof length + k, handles, handleCount)) return false;
  while (k < size) {
    size_t n = size - k < kPacketSize ? size - k : kPacketSize;
    if (!sendPacket(socket, bytes + k, n, nullptr, 0)) return false;
    k += n;
  }
  return true;
}

Received receiveMessage(int socket, std::vector<uint8_t>* data, Handle* handles, int* handleCount) {
  if (handleCount) *handleCount = 0;
  uint8_t packet[kPacketSize];
  long n = receivePacket(socket, packet, handles, handleCount, true);
  if (n < 0) return Received::kInterrupted;
  uint64_t length = 0;
  if (size_t(n) < sizeof length) return Received::kGone;
  std::memcpy(&length, packet, sizeof length);
  data->resize(size_t(length));
  size_t have = size_t(n) - sizeof length;
  if (have > length) have = size_t(length);
  if (have) std::memcpy(data->data(), packet + sizeof length, have);
  while (have < length) {
    // Signals do not interrupt the later packets: leaving halfway would make the next call read
    // the middle of this message as a length.
    n = receivePacket(socket, packet, nullptr, nullptr, false);
    if (n <= 0) return Received::kGone;
    size_t k = size_t(n) < length - have ? size_t(n) : size_t(length - have);
    std::memcpy(data->data() + have, packet, k);
    have += k;
  }
  return Received::kMessage;
}

bool peerClosed(int socket) {
  struct pollfd fd = {socket, POLLIN, 0};
  int n;
  do n = ::poll(&fd, 1, 0);
  while (n < 0 && errno == EINTR);
  // Poll reports POLLHUP without being asked for it, and does so even while unread packets remain.
  return n > 0 && (fd.revents & POLLHUP) != 0;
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
    // The lowest index wins when several are ready. Any event counts, so a closed pipe is returned
    // too and the caller's read finds its end.
    for (int i = 0; i < count; ++i)
      if (fds[i].revents) return i;
  }
}

bool messageWaiting(int socket) {
  struct pollfd fd = {socket, POLLIN, 0};
  int n;
  do n = ::poll(&fd, 1, 0);
  while (n < 0 && errno == EINTR);
  return n > 0;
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
  // O_NOFOLLOW makes the open fail if the name is now a symbolic link, which gives kNoHandle.
  int fd = ::openat(target->dirFd, target->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kNoHandle;
  struct stat st;
  // The opened file is examined, not its name, so the identity noted below belongs to the returned
  // handle even if the name changes meanwhile. `opened` stays untouched on failure.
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
  // Signal 0 would only test that the process exists, and a negative number is no signal, so both
  // are left out.
  if (sig > 0) ::kill(::getpid(), sig);
}

}  // namespace kv::platform
