// Reading directories ahead on threads. Each directory read ahead is a node
// below the one it was found in; its place in the walk's order is the list
// of entry positions leading to it, and the threads always read the queued
// node that comes first in that order. A thread opens a directory exactly as
// the walk would (relative to the directory above, a real directory only,
// never through a link), reads all its names and sorts them; the directory
// above stays open for its subdirectories through a handle of its own, so
// that the walk may close its listing meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/directory_ahead.h"
#include "platform/spin_pause.h"

namespace kv::platform {
namespace {

// A directory handle shared by the reads of its subdirectories.
struct DirHandle {
  explicit DirHandle(int f) : fd(f) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// A directory's names as a thread read them: one text and the place of
// each name in it, so that the walk, which takes them, frees two blocks
// rather than one per name made by another thread.
struct NameList {
  struct Name {
    uint32_t at;
    uint32_t length;
    uint8_t kind;
  };
  std::string text;
  std::vector<Name> names;
  size_t size() const { return names.size(); }
  std::string_view name(size_t i) const { return {text.data() + names[i].at, names[i].length}; }
  uint8_t kind(size_t i) const { return names[i].kind; }
};

size_t countOf(const std::vector<FindEntry>& v) { return v.size(); }
std::string_view nameOf(const std::vector<FindEntry>& v, size_t i) { return v[i].name; }
uint8_t kindOf(const std::vector<FindEntry>& v, size_t i) { return v[i].kind; }
size_t countOf(const NameList& l) { return l.size(); }
std::string_view nameOf(const NameList& l, size_t i) { return l.name(i); }
uint8_t kindOf(const NameList& l, size_t i) { return l.kind(i); }

enum class State : uint8_t {
  kQueued,   // waiting for a thread
  kRunning,  // being read
  kDone,     // read, waiting for the walk
  kTaken,    // the walk has it
  kDropped,  // of no more use
};

}  // namespace

struct AheadNode {
  std::string name;                  // its entry in the directory above
  std::vector<uint32_t> key;         // its place in the walk's order
  int levelsBelow = 0;               // levels of subdirectories the walk may go below it
  uint8_t mask = 0;                  // kAttrHidden: hidden subdirectories are walked
  std::shared_ptr<DirHandle> above;  // held until it is opened
  std::shared_ptr<DirHandle> self;   // for the opens of its subdirectories
  State state = State::kQueued;
  // Set, with the lock held, once a thread has finished reading it: the
  // walk may look without the lock while it waits a moment for it.
  std::atomic<bool> read{false};
  DIR* stream = nullptr;  // the listing handed to the walk
  NameList names;
  std::vector<std::shared_ptr<AheadNode>> children;  // in byte order of their names
};

namespace {

// How often the walk looks again for a directory being read before it
// sleeps until it is read: some tens of microseconds. (Giving the processor
// away instead could keep the walk off it for a whole time slice when the
// machine is busy.)
constexpr int kSpinsForARead = 1000;

bool comesFirst(const std::shared_ptr<AheadNode>& a, const std::shared_ptr<AheadNode>& b) {
  return a->key < b->key;
}

// The heap's order: the node that comes first in the walk at the top.
bool heapBefore(const std::shared_ptr<AheadNode>& a, const std::shared_ptr<AheadNode>& b) {
  return comesFirst(b, a);
}

struct Ahead {
  std::mutex lock;
  std::condition_variable work;  // a node queued, or room made
  std::condition_variable read;  // a node read
  std::vector<std::thread> threads;
  bool stopping = false;
  std::vector<std::shared_ptr<AheadNode>> queue;  // a heap (heapBefore)
  int held = 0;                                   // nodes being read or read and not taken
  uint32_t roots = 0;
  // Threads waiting for work, and whether the walk waits for a node: a
  // thread is woken only when there is work for it, the walk only when it
  // waits.
  int idle = 0;
  bool walkWaits = false;
  int budget = kMostListingsAhead;  // nodes held at most (handles allowing)
  // The threads wait for room: they are woken once the walk has taken half
  // of what they hold, not for every listing it takes.
  bool waitingForRoom = false;
};

// Wakes as many idle threads as `count` nodes need.
void wakeReaders(Ahead& a, size_t count) {
  for (size_t i = 0; i < count && int(i) < a.idle; ++i) a.work.notify_one();
}

// The walk has taken or dropped nodes: threads waiting for room are woken
// once there is room for many.
void roomMade(Ahead& a) {
  if (a.waitingForRoom && a.held <= a.budget / 2) {
    a.waitingForRoom = false;
    wakeReaders(a, size_t(a.idle));
  }
}

// Never destroyed: records that outlive the run's end still leave it.
Ahead& ahead() {
  static Ahead* a = new Ahead;
  return *a;
}

bool mayBeDirectory(std::string_view name, uint8_t kind, uint8_t mask) {
  if (kind != DT_DIR && kind != DT_UNKNOWN) return false;
  return name[0] != '.' || (mask & kAttrHidden);
}

// Queues the subdirectories of `node` (read, with its names), lock held.
template <typename Names>
void queueBelow(Ahead& a, AheadNode& node, const Names& names) {
  if (node.levelsBelow <= 0 || !node.self) return;
  for (size_t i = 0; i < countOf(names); ++i) {
    if (!mayBeDirectory(nameOf(names, i), kindOf(names, i), node.mask)) continue;
    auto child = std::make_shared<AheadNode>();
    child->name = nameOf(names, i);
    child->key = node.key;
    child->key.push_back(uint32_t(i));
    child->levelsBelow = node.levelsBelow - 1;
    child->mask = node.mask;
    child->above = node.self;
    node.children.push_back(child);
    a.queue.push_back(child);
    std::push_heap(a.queue.begin(), a.queue.end(), heapBefore);
  }
  wakeReaders(a, node.children.size());
}

template <typename Names>
bool anyDirectory(const Names& names, uint8_t mask) {
  for (size_t i = 0; i < countOf(names); ++i)
    if (mayBeDirectory(nameOf(names, i), kindOf(names, i), mask)) return true;
  return false;
}

// Reads every name of `stream`, "." and ".." left out, in byte order.
void readNames(DIR* stream, NameList* list) {
  while (dirent* e = ::readdir(stream)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const size_t length = std::strlen(e->d_name);
    list->names.push_back({uint32_t(list->text.size()), uint32_t(length), e->d_type});
    list->text.append(e->d_name, length);
  }
  std::sort(list->names.begin(), list->names.end(),
            [list](const NameList::Name& a, const NameList::Name& b) {
              return std::string_view(list->text.data() + a.at, a.length) <
                     std::string_view(list->text.data() + b.at, b.length);
            });
}

// Opens and reads `node`'s directory, as the walk opens a subdirectory
// (lock not held: only the reader touches the node's results meanwhile).
void readNode(AheadNode& node, DIR** stream, NameList* names, std::shared_ptr<DirHandle>* self) {
  *stream = nullptr;
  int fd =
      ::openat(node.above->fd, node.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  readNames(d, names);
  *stream = d;
  if (node.levelsBelow > 0 && anyDirectory(*names, node.mask)) {
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own >= 0) *self = std::make_shared<DirHandle>(own);
  }
}

// `node` has been read: its results go in, and its subdirectories are
// queued, unless it was dropped meanwhile. Lock held.
void finishRead(Ahead& a, AheadNode& node, DIR* stream, NameList&& names,
                std::shared_ptr<DirHandle>&& self) {
  node.above.reset();
  if (node.state == State::kDropped) {
    if (stream) ::closedir(stream);
    return;
  }
  node.stream = stream;
  node.names = std::move(names);
  node.self = std::move(self);
  node.state = State::kDone;
  queueBelow(a, node, node.names);
}

void readerLoop() {
  Ahead& a = ahead();
  std::unique_lock<std::mutex> hold(a.lock);
  while (!a.stopping) {
    while (!a.queue.empty() && a.queue.front()->state != State::kQueued) {
      std::pop_heap(a.queue.begin(), a.queue.end(), heapBefore);
      a.queue.pop_back();
    }
    if (a.queue.empty() || a.held >= a.budget) {
      if (!a.queue.empty()) a.waitingForRoom = true;
      ++a.idle;
      a.work.wait(hold);
      --a.idle;
      continue;
    }
    std::shared_ptr<AheadNode> node = a.queue.front();
    std::pop_heap(a.queue.begin(), a.queue.end(), heapBefore);
    a.queue.pop_back();
    node->state = State::kRunning;
    ++a.held;
    hold.unlock();
    DIR* stream;
    NameList names;
    std::shared_ptr<DirHandle> self;
    readNode(*node, &stream, &names, &self);
    hold.lock();
    const bool dropped = node->state == State::kDropped;
    finishRead(a, *node, stream, std::move(names), std::move(self));
    node->read.store(true, std::memory_order_release);
    if (dropped) --a.held;
    if (a.walkWaits) a.read.notify_all();
  }
}

// Drops what is read ahead below `node` and not taken by the walk. Lock held.
void dropNodes(Ahead& a, AheadNode& node) {
  for (const std::shared_ptr<AheadNode>& child : node.children) {
    switch (child->state) {
      case State::kQueued:
        child->state = State::kDropped;
        child->above.reset();
        break;
      case State::kRunning:
        child->state = State::kDropped;  // its reader closes what it read
        break;
      case State::kDone:
        child->state = State::kDropped;
        if (child->stream) ::closedir(child->stream);
        child->stream = nullptr;
        --a.held;
        dropNodes(a, *child);
        break;
      case State::kTaken:
      case State::kDropped:
        break;
    }
  }
  node.children.clear();
  node.self.reset();
}

void dropBelow(Ahead& a, AheadNode& node) {
  dropNodes(a, node);
  roomMade(a);
}

// Handles the rest of the run may hold besides the listings ahead (the
// workers' links and orders, the walk's own listings, the files this
// process opens), and those one listing held ahead may take (its own, the
// one for its subdirectories, one more while it is read). The listings
// held ahead are as many as the process's handle limit leaves room for:
// reading ahead must never take a handle that the walk or a worker's
// order then lacks.
constexpr int kHandlesForTheRest = 384;
constexpr int kHandlesPerListing = 3;
constexpr int kFewestListingsAhead = 8;  // fewer than that: no reading ahead

int handleLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > rlim_t(1) << 20) return 1 << 20;
  return int(limit.rlim_cur);
}

// The handle table of a process whose threads share it grows only after
// every thread has passed a quiescent point, which takes milliseconds each
// time. It is grown once, before the threads start, to hold every handle
// the listings ahead may take besides the program's own.
void makeHandleRoom(int budget, int limit) {
  int room = kHandlesForTheRest + kHandlesPerListing * budget;
  if (room >= limit) room = limit - 1;
  const int base = ::open("/", O_PATH | O_CLOEXEC);
  if (base < 0) return;
  const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, room);
  if (fd >= 0) ::close(fd);
  ::close(base);
}

}  // namespace

void setListingAhead(int threads) {
  Ahead& a = ahead();
  {
    std::lock_guard<std::mutex> hold(a.lock);
    a.stopping = true;
  }
  a.work.notify_all();
  for (std::thread& t : a.threads) t.join();
  a.threads.clear();
  std::lock_guard<std::mutex> hold(a.lock);
  for (const std::shared_ptr<AheadNode>& node : a.queue) {
    if (node->state == State::kQueued) node->state = State::kDropped;
    node->above.reset();
  }
  a.queue.clear();
  a.stopping = false;
  a.waitingForRoom = false;
  if (threads <= 0) return;
  const int limit = handleLimit();
  a.budget = std::min(kMostListingsAhead, (limit - kHandlesForTheRest) / kHandlesPerListing);
  if (a.budget < kFewestListingsAhead) return;
  makeHandleRoom(a.budget, limit);
  // The threads take no signal: the program's handlers run where they
  // always have.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  for (int i = 0; i < threads; ++i) a.threads.emplace_back(readerLoop);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

std::shared_ptr<AheadNode> readAheadBelow(DIR* dir, const std::vector<FindEntry>& names,
                                          uint8_t mask, int levelsBelow) {
  Ahead& a = ahead();
  if (levelsBelow <= 0 || !dir || !anyDirectory(names, mask)) return nullptr;
  std::lock_guard<std::mutex> hold(a.lock);
  if (a.threads.empty()) return nullptr;
  int own = ::fcntl(::dirfd(dir), F_DUPFD_CLOEXEC, 3);
  if (own < 0) return nullptr;
  auto node = std::make_shared<AheadNode>();
  node->key.push_back(++a.roots);
  node->levelsBelow = levelsBelow;
  node->mask = mask;
  node->self = std::make_shared<DirHandle>(own);
  node->state = State::kTaken;
  queueBelow(a, *node, names);
  return node;
}

bool takeAhead(const std::shared_ptr<AheadNode>& parent, const std::string& name, DIR** stream,
               std::vector<FindEntry>* names, std::shared_ptr<AheadNode>* node) {
  if (!parent) return false;
  Ahead& a = ahead();
  std::unique_lock<std::mutex> hold(a.lock);
  auto at = std::lower_bound(
      parent->children.begin(), parent->children.end(), name,
      [](const std::shared_ptr<AheadNode>& c, const std::string& n) { return c->name < n; });
  if (at == parent->children.end() || (*at)->name != name) return false;
  std::shared_ptr<AheadNode> child = *at;
  if (child->state == State::kQueued) {
    // Not begun: the walk reads it now, in the threads' place.
    child->state = State::kRunning;
    ++a.held;
    hold.unlock();
    DIR* d;
    NameList read;
    std::shared_ptr<DirHandle> self;
    readNode(*child, &d, &read, &self);
    hold.lock();
    finishRead(a, *child, d, std::move(read), std::move(self));
  }
  if (child->state == State::kRunning) {
    // A directory takes a thread some tens of microseconds: waiting that
    // long costs the walk less than going to sleep and being woken.
    hold.unlock();
    for (int i = 0; i < kSpinsForARead && !child->read.load(std::memory_order_acquire); ++i)
      spinPause();
    hold.lock();
  }
  while (child->state == State::kRunning) {
    a.walkWaits = true;
    a.read.wait(hold);
    a.walkWaits = false;
  }
  if (child->state != State::kDone) return false;
  if (!child->stream) {
    // The thread could not open it (it may have lacked a handle): the walk
    // opens it itself, and finds out what it is.
    child->state = State::kDropped;
    --a.held;
    roomMade(a);
    return false;
  }
  child->state = State::kTaken;
  --a.held;
  roomMade(a);
  *stream = child->stream;
  child->stream = nullptr;
  NameList list = std::move(child->names);
  child->names = NameList{};
  *node = child;
  hold.unlock();
  names->clear();
  names->reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i)
    names->push_back({std::string(list.name(i)), list.kind(i)});
  return true;
}

void leaveAhead(std::shared_ptr<AheadNode>* node) {
  if (!*node) return;
  Ahead& a = ahead();
  std::lock_guard<std::mutex> hold(a.lock);
  dropBelow(a, **node);
  node->reset();
}

}  // namespace kv::platform
