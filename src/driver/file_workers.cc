#include "driver/file_workers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/string_totals.h"
#include "files/changed_copy.h"
#include "files/input_reader.h"
#include "files/output_file.h"
#include "files/stdout_mode.h"
#include "files/written_files.h"
#include "pattern/pattern_table.h"
#include "platform/breaks.h"
#include "platform/directory_ahead.h"
#include "platform/workers.h"
#include "report/statistics.h"

namespace kv {
namespace {

constexpr char kMsgWorkerGone[] = ": the process searching it ended unexpectedly\n";

// Files handed to one worker before it has finished the first of them: it
// never waits for the next one. And files handed out ahead of the first one
// not yet done, per worker: the memory for their reports stays bounded
// however slow one file is.
constexpr size_t kOrdersPerWorker = 64;
// Files handed over in one message (each with its directory where a changed
// copy can be made, as long as the handles fit in one message), and the
// number a worker reports in one message at most. Each message wakes a
// worker, which costs the first process more than a file's record.
constexpr size_t kFilesPerOrder = 32;
constexpr size_t kFilesAheadPerWorker = 192;
constexpr size_t kPassChunk = 65536;
// Changed copies one worker holds complete while they wait for their turn,
// each with its handle, the scanned file's and its directory's: the worker
// takes no further file while this many wait.
constexpr size_t kMostCopiesWaiting = 32;
static_assert(kMostCopiesWaiting >= kFilesPerOrder, "a whole order fits among the copies waiting");
// In runs that change files, orders and the files per worker are half as
// large: each changed copy waits for the turns of all files before it, and a
// worker that holds fewer files ahead gets to its turns sooner.
constexpr size_t kFilesPerChangingOrder = kFilesPerOrder / 2;
constexpr size_t kChangingOrdersPerWorker = kOrdersPerWorker / 2;
constexpr size_t kChangingFilesAheadPerWorker = kFilesAheadPerWorker / 2;
// Threads that read directories ahead of the walk: one keeps ahead of it
// (reading a directory costs about what the walk spends on its files);
// more only contend with the workers for the processors.
constexpr int kListingThreads = 1;

enum : uint32_t {
  kOrderFile = 1,     // search this file
  kOrderGo,           // their turn: commit the changed copies up to a file
  kOrderEntry,        // open this listed entry and search it
  kReportReady = 11,  // searched, its bytes all sent; the changed copy waits for its turn
  kReportFinished,    // done, committed where there was a copy
  kReportFatal,       // the run ends here (fatal error or quiet exit)
  kReportBroken,      // a break signal ended the file
  kReportGone,        // (not sent) the worker ended without a report
};

// A file handed to a worker, and what it was when it was opened.
struct Order {
  uint32_t kind;
  uint32_t handleCount;
  uint64_t size;
  uint8_t fileProtected;
  uint8_t identityKnown;
  // Where a changed copy of it goes: kNoDirectory, kOwnDirectory (its
  // directory comes with it), kNewListing (the directory of its listing
  // comes with it, and later files of that listing use it too) or
  // kSameListing (the one that came last).
  uint8_t directory;
  // Nothing else was being searched when it was handed out: a big file may
  // then be read ahead on a second thread (with other files being searched
  // at the same time the processors are better spent on them).
  uint8_t alone;
  uint8_t spare[4];
  int64_t knownSize;  // as the handle described the file when it was opened
  platform::FileIdentity opened;
  uint32_t pathLength;
  uint32_t nameLength;
  uint32_t shownLength;
  uint32_t spare2;
  uint64_t file;  // its number in the file set
};

enum : uint8_t { kNoTarget = 0, kOwnDirectory, kNewListing, kSameListing };

// The turn for the changed copies waiting, up to file `upTo`.
struct Turn {
  uint32_t kind;
  uint32_t spare;
  uint64_t upTo;
};

// What a worker says about its file.
struct Report {
  uint32_t kind;
  int32_t code;  // the help page of a fatal error, or the break signal
  uint8_t quiet;
  uint8_t spare[7];
  uint64_t finds;
  uint64_t replacements;
  uint64_t scanned;
  uint64_t writtenDevice;  // the changed copy put in place, when there is one
  uint64_t writtenInode;
  uint32_t altLength;
  uint32_t messageLength;
  uint32_t countCount;
  uint8_t written;
  uint8_t passedOver;  // the entry handed out is no file of the set now
  // The commit renamed or linked entries of the file's directory, which
  // the first process flushes once for the directory.
  uint8_t namesChanged;
  // The fatal error is the full disk, met while the file was searched: other
  // copies made at the same time may have taken the room it lacked.
  uint8_t noRoom;
  uint64_t file;  // the number of the file the report is about
  // What the commit wrote to standard output and standard error, put out
  // at the file's turn after its other bytes.
  uint32_t outLength;
  uint32_t errLength;
};

// One string's counts in a file (under /k), by its place in the table.
struct EntryCounts {
  uint64_t index;
  uint64_t finds;
  uint64_t replacements;
};

const FilePipeline* pipeline = nullptr;

template <typename T>
void putValue(std::vector<uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

void putText(std::vector<uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

// ------------------------------------------------------------ first process

// One of a worker's streams as this process reads it: what has been read
// and not yet put out, and where the frame being read stands.
struct Stream {
  platform::Handle handle = platform::kNoHandle;
  std::vector<uint8_t> held;
  size_t at = 0;           // first byte of `held` not yet dealt with
  uint64_t frameLeft = 0;  // bytes of the current frame still to come
  bool fileEnded = false;  // the end mark of the worker's current file was read
  bool gone = false;       // the stream has come to its end
};

struct Worker {
  platform::WorkerLink link;
  std::deque<uint64_t> files;  // numbers of the files handed to it and not yet reported
  uint64_t listing = 0;        // the listing whose directory it was handed last
  size_t ordersSent = 0;       // orders sent to it so far
  bool ended = false;          // it has ended (after a final report, or without one)
  Stream streams[3];           // standard output, standard error, log
};

constexpr uint64_t kNoDirectory = UINT64_MAX;

// A file handed out and not yet done, in file-set order.
struct Slot {
  int worker = -1;
  std::string path;
  uint64_t device = 0;  // the file that was opened for it
  uint64_t inode = 0;
  bool ready = false;     // the changed copy waits for its turn
  bool finished = false;  // the last report has come
  bool goSent = false;    // its turn has been given
  Report report{};
  std::string altPath;
  std::string message;
  std::vector<EntryCounts> counts;
  std::string out, err;  // what its commit wrote
  // The directory it was found in, by its place among the directories to
  // flush; kNoDirectory when none came with it.
  uint64_t directory = kNoDirectory;
  // What opens it again to be searched once more (after a full disk): its
  // entry in that directory, or in `ownDirectory` (the directory a link led
  // to, held for it), and how it was found.
  std::string name;
  std::string shownDir;
  platform::Handle ownDirectory = platform::kNoHandle;
  uint8_t fileProtected = 0;
  bool canSearchAgain = false;
};

// Closes what a file's record holds open.
void releaseSlot(Slot& slot) {
  if (slot.ownDirectory != platform::kNoHandle) platform::closeFile(slot.ownDirectory);
  slot.ownDirectory = platform::kNoHandle;
}

// A directory whose files were handed out, kept open until its last one is
// done: when a commit has renamed entries in it, it is flushed to disk once
// then, for all of them.
struct DirectoryToFlush {
  std::string shown;  // as the walk writes it: the files of one listing share it
  platform::Handle handle = platform::kNoHandle;
  uint64_t lastFile = 0;  // the last file handed out from it
  bool namesChanged = false;
};

Worker workers[platform::kMostWorkers];
int workerTotal = 0;    // workers started
int workersWanted = 0;  // workers to start
bool startFailed = false;
bool replacing = false;  // files may be changed: a changed copy can be on its way
// The sizes this run hands files out by (see kFilesPerChangingOrder).
size_t filesPerOrder = kFilesPerOrder;
size_t filesPerWorker = kOrdersPerWorker;
// The files handed out and not yet done, in file-set order: a ring whose
// records are used again, so that a file's record (its path above all)
// costs no allocation once the ring has grown to the files in flight.
class SlotRing {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  Slot& operator[](size_t i) { return items_[(head_ + i) % items_.size()]; }
  Slot& front() { return items_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) % items_.size();
    --count_;
  }
  void clear() {
    for (size_t i = 0; i < count_; ++i) releaseSlot((*this)[i]);
    head_ = count_ = 0;
  }
  // A record after the last, as a new Slot but for the room of its texts.
  Slot& pushNew() {
    if (count_ == items_.size()) grow();
    Slot& slot = items_[(head_ + count_) % items_.size()];
    ++count_;
    releaseSlot(slot);
    std::string path = std::move(slot.path);
    std::string name = std::move(slot.name);
    std::string shownDir = std::move(slot.shownDir);
    slot = Slot{};
    path.clear();
    name.clear();
    shownDir.clear();
    slot.path = std::move(path);
    slot.name = std::move(name);
    slot.shownDir = std::move(shownDir);
    return slot;
  }

 private:
  void grow() {
    std::vector<Slot> bigger(items_.empty() ? 64 : items_.size() * 2);
    for (size_t i = 0; i < count_; ++i) std::swap(bigger[i], (*this)[i]);
    items_.swap(bigger);
    head_ = 0;
  }
  std::vector<Slot> items_;
  size_t head_ = 0;
  size_t count_ = 0;
};

SlotRing slots;
uint64_t firstFile = 0;  // the number of slots.front()
uint64_t nextFileNumber = 0;
// After a full disk in a file searched while other copies were being made,
// the rest of the run goes one file at a time: that file and the ones handed
// out after it are searched again, in order, each alone in the one worker
// left (the files held back), and the files the walk finds later are
// searched in this process.
bool oneAtATime = false;
std::deque<Slot> heldBack;
// The bytes of the first file's streams (standard output, standard error,
// log) put out so far, and the bytes its streams bring that were put out
// already: a file searched again sends what its first search sent before
// the disk was full, and those bytes go out once.
uint64_t firstPassed[3] = {};
uint64_t firstSkipped[3] = {};
std::deque<DirectoryToFlush> directories;  // in file-set order
uint64_t firstDirectory = 0;               // the number of directories.front()

// ------------------------------------------------------------------ worker

int workerControl = -1;

// Reports not yet sent: the worker sends them together.
std::vector<uint8_t> reports;

void sendReports() {
  if (reports.empty()) return;
  (void)platform::sendMessage(workerControl, reports.data(), reports.size(), nullptr, 0);
  reports.clear();
}

// What a report says about one file.
struct Outcome {
  uint32_t kind = kReportFinished;
  uint64_t file = 0;
  int code = 0;
  bool quiet = false;
  bool passedOver = false;
  std::string message;
  uint64_t finds = 0;
  uint64_t replacements = 0;
  uint64_t scanned = 0;
  std::vector<EntryCounts> counts;
  std::string altPath;
  const platform::FileIdentity* written = nullptr;
  bool namesChanged = false;
  bool noRoom = false;
  std::string out, err;  // what its commit wrote
};

// The outcome of the file in progress as its record has it.
Outcome outcomeOfCurrent(uint32_t kind, uint64_t file) {
  const CurrentFile& current = *pipeline->file;
  Outcome o;
  o.kind = kind;
  o.file = file;
  o.finds = current.finds;
  o.replacements = current.replacements;
  o.scanned = current.scanned;
  o.altPath = current.altPath;
  return o;
}

// The bytes of the file being searched end here (its copy waits, or it is
// done). A commit made later writes nothing to the streams: what it says
// travels in its report.
void endFileBytes() {
  flushStdout(*pipeline->stdoutStream);
  if (pipeline->log) pipeline->log->writeAll();
  platform::endFrames();
}

void addReport(const Outcome& o) {
  Report r{};
  r.kind = o.kind;
  r.code = o.code;
  r.quiet = o.quiet ? 1 : 0;
  r.passedOver = o.passedOver ? 1 : 0;
  r.file = o.file;
  r.finds = o.finds;
  r.replacements = o.replacements;
  r.scanned = o.scanned;
  if (o.written) {
    r.written = 1;
    r.writtenDevice = o.written->device;
    r.writtenInode = o.written->inode;
  }
  r.namesChanged = o.namesChanged ? 1 : 0;
  r.noRoom = o.noRoom ? 1 : 0;
  r.altLength = uint32_t(o.altPath.size());
  r.messageLength = uint32_t(o.message.size());
  r.countCount = uint32_t(o.counts.size());
  r.outLength = uint32_t(o.out.size());
  r.errLength = uint32_t(o.err.size());
  putValue(reports, r);
  putText(reports, o.altPath);
  putText(reports, o.message);
  for (const EntryCounts& c : o.counts) putValue(reports, c);
  putText(reports, o.out);
  putText(reports, o.err);
}

// The directory of the listing whose files come last, shared by the changed
// copies made in it: closed when the last of them is done with it.
struct ListingDirectory {
  explicit ListingDirectory(platform::Handle h) : handle(h) {}
  ListingDirectory(const ListingDirectory&) = delete;
  ListingDirectory& operator=(const ListingDirectory&) = delete;
  ~ListingDirectory() { platform::closeFile(handle); }
  platform::Handle handle;
};
std::shared_ptr<ListingDirectory> listingDirectory;

// A changed copy that is complete and waits for its turn, with what its
// final report says.
struct WaitingCopy {
  ChangedCopy copy;
  Outcome outcome;
  // Its directory is no listing's (a path resolved by the worker, or the
  // directory a link led to): the worker flushes it itself.
  bool ownDirectory = false;
  // The listing's directory the copy's target borrows.
  std::shared_ptr<ListingDirectory> directory;
};

std::deque<WaitingCopy> waiting;  // in file-set order, at most kMostCopiesWaiting
uint64_t reportFile = 0;          // the file a fatal report is about
bool committing = false;          // a waiting copy is being put in place

// An order that came while changed copies waited for their turn.
struct Held {
  std::vector<uint8_t> message;
  platform::Handle handles[platform::kMaxPassedHandles];
  int handleCount = 0;
};

std::deque<Held> held;

// Flushes the waiting copies not yet flushed, one after the other: their
// data was set on its way to the disk when each was finished.
void flushWaiting() {
  for (WaitingCopy& w : waiting) w.copy.flush();
}

// Drops every waiting copy: its turn will not come.
void discardWaiting() {
  for (WaitingCopy& w : waiting) w.copy.discard();
  waiting.clear();
}

// Puts the waiting copies up to file `upTo` in place, in order, each one
// reported before the next is renamed, so that what the first process knows
// to be in place is never less than what is. False after a break.
bool commitUpTo(uint64_t upTo) {
  std::vector<WaitingCopy> placed;
  committing = true;
  while (!waiting.empty() && waiting.front().outcome.file <= upTo) {
    if (RunState == kRunAbort) break;
    WaitingCopy& w = waiting.front();
    reportFile = w.outcome.file;
    platform::holdWrites(true);
    w.copy.commit();
    platform::holdWrites(false);
    w.outcome.out = platform::takeHeldWrites(platform::kStdout);
    w.outcome.err = platform::takeHeldWrites(platform::kStderr);
    if (w.copy.namesChanged && w.ownDirectory) platform::syncTargetDirectory(w.copy.target);
    w.outcome.namesChanged = w.copy.namesChanged && !w.ownDirectory;
    w.outcome.altPath = w.copy.secondName;
    w.outcome.written = w.copy.placed && w.copy.writtenKnown ? &w.copy.written : nullptr;
    addReport(w.outcome);
    sendReports();
    placed.push_back(std::move(w));
    waiting.pop_front();
  }
  committing = false;
  // The files replaced are let go only now, off the way of the next turn:
  // freeing an old file's blocks takes longer than the rename.
  placed.clear();
  if (RunState == kRunAbort) {
    discardWaiting();
    return false;
  }
  return true;
}

// Returned by awaitTurns with an order, whatever waits.
constexpr size_t kUntilOrder = SIZE_MAX;

// What a message of the first process brought: a turn, taken at once, or an
// interrupted wait (nothing to keep); an order, left in `got`; or the end of
// the worker (a break, the first process gone, a commit that ended it).
enum class Incoming { kNothing, kOrder, kEnd };

Incoming receiveIncoming(Held* got) {
  platform::Received r =
      platform::receiveMessage(workerControl, &got->message, got->handles, &got->handleCount);
  if (r == platform::Received::kInterrupted)
    return RunState == kRunAbort ? Incoming::kEnd : Incoming::kNothing;
  if (r != platform::Received::kMessage) return Incoming::kEnd;
  Turn turn{};
  if (got->message.size() >= sizeof turn) std::memcpy(&turn, got->message.data(), sizeof turn);
  if (got->message.size() == sizeof turn && turn.kind == kOrderGo)
    return commitUpTo(turn.upTo) ? Incoming::kNothing : Incoming::kEnd;
  return Incoming::kOrder;
}

// Waits for messages while changed copies wait: turns are taken as they
// come. Returns with an order in `next` (true), or false when the worker
// must end (a break, or the first process gone). With `settleTo` other than
// kUntilOrder, holds every order instead and returns true once no more than
// that many copies wait.
bool awaitTurns(Held* next, size_t settleTo) {
  const bool untilSettled = settleTo != kUntilOrder;
  for (;;) {
    if (untilSettled && waiting.size() <= settleTo) return true;
    if (!untilSettled && !held.empty()) {
      *next = std::move(held.front());
      held.pop_front();
      return true;
    }
    // The reports go first, so that turns can come while the copies are
    // flushed.
    sendReports();
    flushWaiting();
    Held got;
    const Incoming in = receiveIncoming(&got);
    if (in == Incoming::kEnd) return false;
    if (in == Incoming::kNothing) continue;
    if (untilSettled) {
      held.push_back(std::move(got));
      continue;
    }
    *next = std::move(got);
    return true;
  }
}

// Between orders: the copies of the one just searched are flushed, and the
// turns that came meanwhile are taken (orders are held), so that a turn
// never waits for the worker to search everything it holds. False when the
// worker must end.
bool takeTurnsThatCame() {
  if (waiting.empty()) return true;
  sendReports();
  flushWaiting();
  while (!waiting.empty() && platform::messageWaiting(workerControl)) {
    Held got;
    const Incoming in = receiveIncoming(&got);
    if (in == Incoming::kEnd) return false;
    if (in == Incoming::kNothing) continue;
    held.push_back(std::move(got));
  }
  return true;
}

// Before bytes of the file being searched go out: the reports first, and
// the turns of the copies waiting. The first process reads a worker's
// bytes of a later file only after the earlier files are done, so bytes
// written before those copies are in place could fill the pipe while their
// turns wait behind them.
void beforeFileBytes() {
  sendReports();
  if (waiting.empty() || committing) return;
  const uint64_t file = reportFile;
  Held none;
  if (!awaitTurns(&none, 0)) discardWaiting();
  reportFile = file;
}

// A fatal error or a quiet exit in a worker: the copies of the files before
// the one that ends the run are put in place at their turns (unless the
// end came while one of them was being put in place: the later ones go),
// the file's own changed copy goes, and the first process ends the run when
// it is this file's turn.
[[noreturn]] void workerEnd(int page, const char* message, bool quiet) {
  runFatalCleanups();
  platform::holdWrites(false);
  Outcome o;
  o.kind = kReportFatal;
  o.code = page;
  o.quiet = quiet;
  o.message = message ? message : "";
  o.out = platform::takeHeldWrites(platform::kStdout);
  o.err = platform::takeHeldWrites(platform::kStderr);
  o.file = reportFile;
  // The first process may search a file again that found no room for its
  // changed copy; a commit's failure is the commit's own.
  o.noRoom = !committing && !quiet && message && std::strcmp(message, kMsgDiskFull) == 0;
  // A file that ends the run while it is searched ends its bytes too.
  if (!committing) endFileBytes();
  if (committing) {
    waiting.pop_front();  // the copy being placed has gone already
    discardWaiting();
  } else {
    // An end that comes while those copies are put in place is theirs.
    setExitHook(workerEnd);
    Held none;
    if (!awaitTurns(&none, 0)) discardWaiting();
  }
  addReport(o);
  sendReports();
  platform::leaveWorker();
}

// One file of an order, as the worker reads it.
struct OrderedFile {
  Order order;
  const char* text;  // its path, entry name and directory as shown
  platform::Handle input;
  platform::Handle dir;
};

// The directory whose listed entries come in kOrderEntry orders.
platform::Handle entryDirectory = platform::kNoHandle;

// Searches one file of an order. False when the worker must end (a break,
// or no turn will come for the changed copies waiting).
bool workerFile(const OrderedFile& file) {
  const Order& order = file.order;
  const char* text = file.text;
  CurrentFile& current = *pipeline->file;
  reportFile = order.file;
  current.path.assign(text, order.pathLength);
  text += order.pathLength;
  current.target.clear();
  platform::Handle input = file.input;
  int64_t knownSize = kSizeUnknown;
  if (order.kind == kOrderEntry) {
    // The entry is opened here, relative to its listed directory, with the
    // checks the walk would have made; one that cannot be opened is fatal
    // here, and the first process ends the run at its turn.
    if (file.dir != platform::kNoHandle) {
      if (entryDirectory != platform::kNoHandle) platform::closeFile(entryDirectory);
      entryDirectory = file.dir;
    }
    resetWrittenFiles();
    current.finds = 0;
    current.replacements = 0;
    current.scanned = 0;
    current.altPath.clear();
    platform::FileIdentity opened;
    input = openHandedOut(entryDirectory, std::string(text, order.nameLength), &opened, current);
    if (input == platform::kNoHandle) {
      Outcome o = outcomeOfCurrent(kReportFinished, order.file);
      o.passedOver = true;
      endFileBytes();
      addReport(o);
      return true;
    }
    knownSize = int64_t(opened.size);
  } else if (order.directory != kNoTarget) {
    if (order.directory == kNewListing && file.dir != platform::kNoHandle)
      listingDirectory = std::make_shared<ListingDirectory>(file.dir);
    if (order.directory == kOwnDirectory) {
      // The directory handle is this file's own; it goes with its changed
      // copy, or is closed when the file ends without one.
      current.target.dirFd = file.dir;
      current.target.ownsDir = true;
    } else if (listingDirectory) {
      current.target.dirFd = listingDirectory->handle;
      current.target.ownsDir = false;
    }
    current.target.name.assign(text, order.nameLength);
    current.target.shownDir.assign(text + order.nameLength, order.shownLength);
    current.target.opened = order.opened;
    current.target.identityKnown = order.identityKnown != 0;
  }
  if (order.kind != kOrderEntry) {
    current.size = order.size;
    current.fileProtected = order.fileProtected;
    knownSize = order.knownSize;
  }
  current.altPath.clear();
  // The first process keeps the run's written files; this one notes only
  // the file it puts in place now.
  resetWrittenFiles();
  current.finds = 0;
  current.replacements = 0;
  current.scanned = 0;
  current.stringCounts.clear();
  current.searchedAlone = order.alone != 0;
  // Each file's output starts as the first file's would: the line end
  // that may go between two files is the first process's to write.
  startFileOutput(*pipeline->stdoutStream);
  pipeline->searchFile(input, knownSize);
  if (RunState == kRunAbort) {
    if (pipeline->copyOpen()) pipeline->discardCopy();
    current.target.clear();
    Outcome o = outcomeOfCurrent(kReportBroken, order.file);
    o.code = platform::breakSignal();
    endFileBytes();
    addReport(o);
    sendReports();
    return false;
  }
  WaitingCopy w;
  // The copy is complete and on its way to the disk; only putting it in
  // place waits for its turn, while later files are searched.
  w.ownDirectory = order.directory == kNoTarget || order.directory == kOwnDirectory;
  if (order.directory == kNewListing || order.directory == kSameListing)
    w.directory = listingDirectory;
  const bool waits = pipeline->finishCopy(&w.copy);
  w.outcome = outcomeOfCurrent(kReportFinished, order.file);
  Outcome& o = w.outcome;
  // The strings the file counted anything for, as its search counted them.
  for (size_t i = 0; i < current.stringCounts.size(); ++i) {
    const StringCount& count = current.stringCounts[i];
    if (count.findCount != 0 || count.replaceCount != 0)
      o.counts.push_back({i, count.findCount, count.replaceCount});
  }
  current.target.clear();
  endFileBytes();
  if (!waits) {
    addReport(o);
    return true;
  }
  o.kind = kReportReady;
  addReport(o);
  o.kind = kReportFinished;
  waiting.push_back(std::move(w));
  if (waiting.size() < kMostCopiesWaiting) return true;
  // No room for another copy: a turn comes first.
  Held none;
  return awaitTurns(&none, kMostCopiesWaiting - 1);
}

// Splits an order message into its files; false when it is none.
bool readOrder(const std::vector<uint8_t>& message, const platform::Handle* handles,
               int handleCount, std::vector<OrderedFile>* files) {
  files->clear();
  size_t at = 0;
  int handle = 0;
  while (at + sizeof(Order) <= message.size()) {
    OrderedFile f;
    std::memcpy(&f.order, message.data() + at, sizeof f.order);
    const bool entry = f.order.kind == kOrderEntry;
    if (f.order.kind != kOrderFile && !entry) return false;
    at += sizeof f.order;
    f.text = reinterpret_cast<const char*>(message.data() + at);
    at += size_t(f.order.pathLength) + f.order.nameLength + f.order.shownLength;
    // A file comes open, with its directory where a changed copy can be
    // made; an entry comes with its directory when that is a new one.
    const uint32_t least = entry ? 0 : 1;
    if (at > message.size() || handle + int(f.order.handleCount) > handleCount ||
        f.order.handleCount < least || f.order.handleCount > least + 1)
      return false;
    f.input = entry ? platform::kNoHandle : handles[handle];
    f.dir = f.order.handleCount > least ? handles[handle + least] : platform::kNoHandle;
    handle += int(f.order.handleCount);
    files->push_back(f);
  }
  return !files->empty();
}

// The worker's loop: one file after another, as the first process hands
// them over, until it says no more.
void workerBody(int control, platform::Handle logHandle) {
  // The first process's links were closed when this worker started.
  workerTotal = 0;
  slots.clear();
  for (Slot& slot : heldBack) releaseSlot(slot);
  heldBack.clear();
  workerControl = control;
  setExitHook(workerEnd);
  platform::setTerminalHooks(nullptr, nullptr);
  platform::frameWrites(platform::kStdout);
  platform::frameWrites(platform::kStderr);
  platform::setBeforeFrame(beforeFileBytes);
  LogFile* log = pipeline->log;
  if (log && log->logBuffer) {
    // The records made before the workers started are the first process's.
    log->logHandle = logHandle;
    log->logPos = log->logBuffer;
    platform::frameWrites(logHandle);
  } else {
    platform::closeFile(logHandle);
  }
  std::vector<OrderedFile> files;
  bool going = true;
  while (going) {
    Held next;
    if (!awaitTurns(&next, kUntilOrder)) break;
    if (!readOrder(next.message, next.handles, next.handleCount, &files)) {
      for (int i = 0; i < next.handleCount; ++i) platform::closeFile(next.handles[i]);
      break;
    }
    // The order's message outlives its files: `text` points into it.
    size_t done = 0;
    for (; done < files.size() && going; ++done) going = workerFile(files[done]);
    for (size_t i = done; i < files.size(); ++i) {
      if (files[i].input != platform::kNoHandle) platform::closeFile(files[i].input);
      if (files[i].dir != platform::kNoHandle) platform::closeFile(files[i].dir);
    }
    sendReports();
    if (going && !takeTurnsThatCame()) break;
  }
  for (Held& h : held)
    for (int i = 0; i < h.handleCount; ++i) platform::closeFile(h.handles[i]);
  discardWaiting();
  listingDirectory.reset();
  if (entryDirectory != platform::kNoHandle) platform::closeFile(entryDirectory);
  platform::leaveWorker();
}

// ------------------------------------------------------------ first process

// Ends every worker: at once (a signal, a fatal error, no more turns), or
// once it has nothing left (the end of the run). Files not yet done are
// dropped: their changed copies are discarded by their workers.
void closeBatchHandles();
void sendBatch();

void flushDoneDirectories(bool all);

// Ends the worker processes, as endWorkers does, but leaves the files'
// records and the directories alone.
void stopWorkers(bool now) {
  closeBatchHandles();
  platform::WorkerLink* links[platform::kMostWorkers];
  for (int i = 0; i < workerTotal; ++i) {
    links[i] = &workers[i].link;
    workers[i].ended = true;
    workers[i].files.clear();
  }
  platform::endWorkers(links, workerTotal, now);
}

void endWorkers(bool now) {
  closeBatchHandles();
  // The commits made so far are flushed as any others; the files not done
  // have changed nothing.
  flushDoneDirectories(true);
  stopWorkers(now);
  slots.clear();
  for (Slot& slot : heldBack) releaseSlot(slot);
  heldBack.clear();
}

// The one worker left for the files held back has searched the last of
// them: the files found from now on are searched in this process.
void retireAfterHeldBack() {
  if (!oneAtATime || workerTotal == 0 || !slots.empty() || !heldBack.empty()) return;
  stopWorkers(false);
  workerTotal = 0;
  startFailed = true;
}

void endWorkersNow() { endWorkers(true); }

bool startWorkers() {
  if (workerTotal > 0) return true;
  if (startFailed) return false;
  platform::WorkerLink links[platform::kMostWorkers];
  for (int i = 0; i < workersWanted; ++i) {
    if (!platform::startWorker(&links[i], links, i, workerBody)) break;
    workers[i] = Worker{};
    workers[i].link = links[i];
    workers[i].streams[0].handle = links[i].out;
    workers[i].streams[1].handle = links[i].err;
    workers[i].streams[2].handle = links[i].log;
    workerTotal = i + 1;
  }
  if (workerTotal == 0) startFailed = true;
  return workerTotal > 0;
}

struct Batch;
extern Batch batch;
int batchWorker();

// The worker that takes the next file: the one whose order is being put
// together while it has room, else the one with the fewest files waiting
// that has room for a whole order; -1 when none has.
int idleWorker() {
  // The one worker left after a full disk takes only the files held back.
  if (oneAtATime) return -1;
  if (int w = batchWorker(); w >= 0) return w;
  int best = -1;
  for (int i = 0; i < workerTotal; ++i) {
    if (workers[i].ended || workers[i].files.size() + filesPerOrder > filesPerWorker) continue;
    if (best < 0 || workers[i].files.size() < workers[best].files.size()) best = i;
  }
  return best;
}

Slot* slotOf(uint64_t file) {
  if (file < firstFile || file - firstFile >= slots.size()) return nullptr;
  return &slots[size_t(file - firstFile)];
}

// The worker has ended: none of its files waiting will get a report.
void workerGone(Worker& worker) {
  worker.ended = true;
  for (uint64_t file : worker.files) {
    if (Slot* slot = slotOf(file); slot && !slot->finished) {
      slot->finished = true;
      slot->report.kind = kReportGone;
    }
  }
  worker.files.clear();
}

// Takes a message of a worker's reports about its files; false when the
// wait for it was interrupted and nothing was taken.
bool takeReport(int w) {
  Worker& worker = workers[w];
  std::vector<uint8_t> bytes;
  platform::Received got = platform::receiveMessage(worker.link.control, &bytes, nullptr, nullptr);
  if (got == platform::Received::kInterrupted) return false;
  if (got != platform::Received::kMessage || bytes.size() < sizeof(Report)) {
    workerGone(worker);
    return true;
  }
  size_t at = 0;
  while (at + sizeof(Report) <= bytes.size() && !worker.files.empty()) {
    Report r;
    std::memcpy(&r, bytes.data() + at, sizeof r);
    at += sizeof r;
    const char* text = reinterpret_cast<const char*>(bytes.data() + at);
    const uint8_t* counts = bytes.data() + at + r.altLength + r.messageLength;
    const char* written =
        reinterpret_cast<const char*>(counts + size_t(r.countCount) * sizeof(EntryCounts));
    at += size_t(r.altLength) + r.messageLength + size_t(r.countCount) * sizeof(EntryCounts) +
          r.outLength + r.errLength;
    if (at > bytes.size()) {
      workerGone(worker);
      return true;
    }
    Slot* slot = slotOf(r.file);
    if (r.kind == kReportReady) {
      if (slot) slot->ready = true;
      continue;
    }
    // Reports of files without a changed copy may come before those of
    // earlier files whose copies wait.
    for (auto it = worker.files.begin(); it != worker.files.end(); ++it)
      if (*it == r.file) {
        worker.files.erase(it);
        break;
      }
    if (r.kind != kReportFinished) worker.ended = true;
    if (!slot) continue;
    slot->report = r;
    slot->altPath.assign(text, r.altLength);
    slot->message.assign(text + r.altLength, r.messageLength);
    slot->counts.resize(r.countCount);
    if (r.countCount) std::memcpy(slot->counts.data(), counts, r.countCount * sizeof(EntryCounts));
    slot->out.assign(written, r.outLength);
    slot->err.assign(written + r.outLength, r.errLength);
    slot->finished = true;
  }
  return true;
}

// A worker that refused an order. One that has closed its end of the link
// may have left reports behind, the one of a file that ended the run among
// them: they are taken before its files without one count as lost.
void workerRefused(Worker& worker) {
  const int w = int(&worker - workers);
  while (!worker.ended && platform::peerClosed(worker.link.control))
    if (!takeReport(w) && RunState == kRunAbort) break;
  workerGone(worker);
}

// Puts out bytes of the first file's stream `which`.
void passBytes(int which, const uint8_t* bytes, size_t n) {
  if (which == 0) {
    if (settings.stdoutMode)
      passToStdout(*pipeline->stdoutStream, bytes, n);
    else
      (void)platform::writeFile(platform::kStdout, bytes, n);
  } else if (which == 1) {
    (void)platform::writeFile(platform::kStderr, bytes, n);
  } else if (pipeline->log) {
    pipeline->log->appendRecords(bytes, n);
  }
}

// Puts out bytes of the first file's stream `which`, but for those that its
// search before the full disk put out already.
void passFirstFileBytes(int which, const uint8_t* bytes, size_t n) {
  uint64_t& skip = firstSkipped[which];
  const size_t dropped = skip < n ? size_t(skip) : n;
  skip -= dropped;
  firstPassed[which] += n - dropped;
  if (n > dropped) passBytes(which, bytes + dropped, n - dropped);
}

// Deals with what a stream holds, up to the end mark of the current file.
void dealHeld(Stream& s, int which) {
  while (!s.fileEnded && s.at < s.held.size()) {
    const size_t have = s.held.size() - s.at;
    if (s.frameLeft > 0) {
      const size_t k = s.frameLeft < have ? size_t(s.frameLeft) : have;
      passFirstFileBytes(which, s.held.data() + s.at, k);
      s.at += k;
      s.frameLeft -= k;
      continue;
    }
    uint64_t length;
    if (have < sizeof length) break;
    std::memcpy(&length, s.held.data() + s.at, sizeof length);
    s.at += sizeof length;
    if (length == 0)
      s.fileEnded = true;
    else
      s.frameLeft = length;
  }
  if (s.at == s.held.size()) {
    s.held.clear();
    s.at = 0;
  }
}

// Reads more of a stream of the first file's worker and deals with it.
void readStream(Stream& s, int which) {
  if (s.at > 0) {
    s.held.erase(s.held.begin(), s.held.begin() + long(s.at));
    s.at = 0;
  }
  // Read through a buffer of its own: growing `held` by a whole chunk for
  // each read would clear the chunk first.
  static uint8_t chunk[kPassChunk];
  long n = platform::readSome(s.handle, chunk, kPassChunk);
  if (n > 0) s.held.insert(s.held.end(), chunk, chunk + n);
  if (n <= 0) s.gone = true;
  dealHeld(s, which);
}

// Flushes and closes the directories whose files are all done (`all`: every
// one, at the end of the run). The last one may still get files from the
// walk, unless the run ends.
void flushDoneDirectories(bool all) {
  while (!directories.empty() &&
         (all || (directories.size() > 1 && directories.front().lastFile < firstFile))) {
    DirectoryToFlush& d = directories.front();
    // Best effort, as the flush of a listing: the renames are made, and a
    // failure here loses nothing that is not on disk already.
    if (d.namesChanged) (void)platform::syncDirectory(d.handle);
    platform::closeFile(d.handle);
    directories.pop_front();
    ++firstDirectory;
  }
}

// A file's record moved out of `from`, which keeps no handle of it.
Slot takeSlot(Slot& from) {
  Slot taken = std::move(from);
  from.ownDirectory = platform::kNoHandle;
  return taken;
}

// The handle of a directory to flush, by its place among them; kNoHandle
// once it is closed.
platform::Handle directoryHandle(uint64_t place) {
  if (place == kNoDirectory || place < firstDirectory ||
      place - firstDirectory >= directories.size())
    return platform::kNoHandle;
  return directories[size_t(place - firstDirectory)].handle;
}

// The first file, `failed`, found no room for its changed copy while the
// copies of later files were being made (and took room it would have had
// searching one file at a time). Every worker is ended, so that those
// copies go with the room they took; the file and every file handed out
// after it are held back, in order, to be opened again and searched one at
// a time by one new worker, the first of them now: it fails again only
// where a run searching one file at a time fails. False when that cannot
// be done (a file that cannot be opened again by its entry, or no worker):
// the run then ends with this file, as it would have.
bool searchAgainAlone(Slot& failed) {
  if (!replacing || oneAtATime || !failed.canSearchAgain) return false;
  for (size_t i = 0; i < slots.size(); ++i)
    if (!slots[i].canSearchAgain) return false;
  oneAtATime = true;
  stopWorkers(true);
  workerTotal = 0;
  workersWanted = 1;
  // The failed file keeps its record, for its message should no worker
  // start; the copy held back takes its directory handle.
  heldBack.push_back(failed);
  failed.ownDirectory = platform::kNoHandle;
  for (size_t i = 0; i < slots.size(); ++i) heldBack.push_back(takeSlot(slots[i]));
  slots.clear();
  // The files keep their numbers: the directories to flush count by them.
  --firstFile;
  nextFileNumber = firstFile;
  for (int k = 0; k < 3; ++k) firstSkipped[k] = firstPassed[k];
  if (!startWorkers()) {
    for (Slot& slot : heldBack) releaseSlot(slot);
    heldBack.clear();
    ++firstFile;
    return false;
  }
  return true;
}

// Hands the next file held back to the one worker left, opened again by its
// entry as the entry is now. One that is no regular file there any more, or
// one this run has written meanwhile, is passed over, as the walk passes
// over such an entry.
void handOutHeldBack() {
  while (!heldBack.empty()) {
    Slot next = takeSlot(heldBack.front());
    heldBack.pop_front();
    const uint64_t number = nextFileNumber++;
    platform::CommitTarget target;  // borrows the directory
    target.dirFd = next.ownDirectory != platform::kNoHandle ? next.ownDirectory
                                                            : directoryHandle(next.directory);
    target.name = next.name;
    platform::Handle input = platform::reopenTarget(&target);
    if (input != platform::kNoHandle && wasWrittenThisRun(target.opened)) {
      platform::closeFile(input);
      input = platform::kNoHandle;
    }
    if (input == platform::kNoHandle) {
      --filesSearched;
      releaseSlot(next);
      firstFile = nextFileNumber;
      flushDoneDirectories(false);
      // What the next file sends is its own.
      for (uint64_t& skip : firstSkipped) skip = 0;
      continue;
    }
    platform::Handle handles[2] = {input, platform::duplicateHandle(target.dirFd)};
    target.dirFd = -1;
    releaseSlot(next);
    if (handles[1] == platform::kNoHandle) {
      platform::closeFile(input);
      for (Slot& slot : heldBack) releaseSlot(slot);
      heldBack.clear();
      fatal(kMsgCannotOpenFile);
    }
    Order order{};
    order.kind = kOrderFile;
    order.size = target.opened.size;
    order.fileProtected = next.fileProtected;
    order.knownSize = int64_t(target.opened.size);
    order.identityKnown = 1;
    order.opened = target.opened;
    order.directory = kOwnDirectory;
    order.handleCount = 2;
    order.pathLength = uint32_t(next.path.size());
    order.nameLength = uint32_t(next.name.size());
    order.shownLength = uint32_t(next.shownDir.size());
    order.file = number;
    std::vector<uint8_t> bytes;
    putValue(bytes, order);
    putText(bytes, next.path);
    putText(bytes, next.name);
    putText(bytes, next.shownDir);
    firstFile = number;
    Slot& slot = slots.pushNew();
    slot.worker = 0;
    slot.path = next.path;
    slot.device = target.opened.device;
    slot.inode = target.opened.inode;
    slot.directory = next.directory;
    Worker& worker = workers[0];
    worker.files.push_back(number);
    const bool sent =
        platform::sendMessage(worker.link.control, bytes.data(), bytes.size(), handles, 2);
    platform::closeFile(handles[0]);
    platform::closeFile(handles[1]);
    if (!sent) workerRefused(worker);
    return;
  }
  retireAfterHeldBack();
}

// The first file is done: its counts go into the run's statistics, as the
// end of a file does in a run that searches one file at a time; or the run
// ends the way the file ended it.
void finishFirst() {
  // Swapped out of the ring, so that both keep their room. (This never
  // runs inside itself: whatever could come back here ends the workers,
  // which empties the ring, first.)
  static Slot slot;
  releaseSlot(slot);
  std::swap(slot, slots.front());
  slots.pop_front();
  ++firstFile;
  for (Stream& s : workers[slot.worker].streams) s.fileEnded = false;
  const Report& r = slot.report;
  // A full disk while other copies took room: this file and the ones after
  // it are searched again, one at a time.
  if (r.kind == kReportFatal && r.noRoom && searchAgainAlone(slot)) return;
  for (int k = 0; k < 3; ++k) firstPassed[k] = firstSkipped[k] = 0;
  // What the commit wrote follows the file's other bytes.
  if (!slot.out.empty())
    passBytes(0, reinterpret_cast<const uint8_t*>(slot.out.data()), slot.out.size());
  if (!slot.err.empty())
    passBytes(1, reinterpret_cast<const uint8_t*>(slot.err.data()), slot.err.size());
  if (r.namesChanged && slot.directory != kNoDirectory && slot.directory >= firstDirectory &&
      slot.directory - firstDirectory < directories.size())
    directories[size_t(slot.directory - firstDirectory)].namesChanged = true;
  flushDoneDirectories(false);
  if (r.kind == kReportFatal) {
    endWorkers(true);
    if (r.quiet) exitQuietly();
    fatal(r.code, slot.message.c_str());
  }
  if (r.kind == kReportBroken || r.kind == kReportGone) {
    endWorkers(true);
    // The signal that ended the worker's file ends the run here too.
    if (r.kind == kReportBroken && r.code > 0) platform::raiseBreak(r.code);
    if (RunState == kRunAbort) return;
    // A worker that ended without a word (a crash, a kill) is no quiet
    // failure: the file it had is named, and nothing after it is touched.
    if (r.kind == kReportGone) {
      fatal(("kv: " + slot.path + kMsgWorkerGone).c_str());
    }
    exitQuietly();
  }
  // An entry handed out unopened that was no file any more by the time it
  // was opened: the walk would have passed over it.
  if (r.passedOver) {
    --filesSearched;
    if (RunState != kRunGo) endWorkers(true);
    return;
  }
  // The file's own record: the pipeline's one may already hold the file the
  // walk has taken since.
  CurrentFile done;
  done.path = std::move(slot.path);
  done.altPath = std::move(slot.altPath);
  done.finds = r.finds;
  done.replacements = r.replacements;
  done.scanned = r.scanned;
  const size_t strings = patternTable.size();
  for (const EntryCounts& c : slot.counts) {
    if (c.index >= strings) continue;
    addStringCount(c.index, c.finds, c.replacements);
  }
  if (r.written) {
    platform::FileIdentity file;
    file.device = r.writtenDevice;
    file.inode = r.writtenInode;
    noteWrittenFile(file);
  }
  if (settings.stdoutMode) endFileOutput(*pipeline->stdoutStream);
  endFile(done);
  // No file after this one is taken (the records are full, say).
  if (RunState != kRunGo) endWorkers(true);
  retireAfterHeldBack();
}

// Waits for the next thing to happen: a report from any worker, or bytes of
// the first file. A first file whose report and bytes have all come is
// finished; one whose changed copy waits is given its turn.
void pump() {
  sendBatch();
  if (slots.empty()) {
    if (!heldBack.empty() && RunState == kRunGo) handOutHeldBack();
    return;
  }
  Slot& first = slots.front();
  Worker& owner = workers[first.worker];
  bool allEnded = true;
  for (int k = 0; k < 3; ++k) {
    Stream& s = owner.streams[k];
    dealHeld(s, k);
    if (!s.fileEnded && !s.gone) allEnded = false;
  }
  if (first.finished && allEnded) {
    finishFirst();
    return;
  }
  if (first.ready && !first.finished && !first.goSent) {
    // The turn goes to every file after it that the same worker holds and
    // has searched, up to the first it has not, or another worker's: its
    // copies are put in place one after the other without a word between.
    Turn turn{};
    turn.kind = kOrderGo;
    turn.upTo = firstFile;
    first.goSent = true;
    for (size_t i = 1; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.worker != first.worker || !(s.ready || s.finished)) break;
      s.goSent = true;
      turn.upTo = firstFile + i;
    }
    if (!platform::sendMessage(owner.link.control, &turn, sizeof turn, nullptr, 0))
      workerRefused(owner);
    return;
  }
  platform::Handle watched[platform::kMostWorkers + 3];
  int who[platform::kMostWorkers + 3];
  int count = 0;
  for (int i = 0; i < workerTotal; ++i) {
    if (workers[i].ended || workers[i].files.empty()) continue;
    who[count] = i;
    watched[count++] = workers[i].link.control;
  }
  const int streamsFrom = count;
  for (int k = 0; k < 3; ++k) {
    const Stream& s = owner.streams[k];
    if (!s.fileEnded && !s.gone) {
      who[count] = k;
      watched[count++] = s.handle;
    }
  }
  if (count == 0) {
    // Nothing can come any more: the worker has ended without a report.
    first.finished = true;
    if (first.report.kind == 0) first.report.kind = kReportGone;
    return;
  }
  int i = platform::waitReadable(watched, count);
  if (i < 0) return;
  if (i < streamsFrom)
    takeReport(who[i]);
  else
    readStream(owner.streams[who[i]], who[i]);
}

// The run ends after the file in progress (its output could not be written,
// say): that file is finished, as the file in progress is searching one
// file at a time, and no file after it.
void finishFirstOnly() {
  const uint64_t first = firstFile;
  while (!slots.empty() && firstFile == first && RunState != kRunAbort) pump();
  endWorkers(true);
}

// Finishes every file handed out, in order (unless the run is cut short).
void drain() {
  while (!slots.empty() || !heldBack.empty()) {
    if (RunState == kRunAbort) break;
    if (RunState != kRunGo) {
      finishFirstOnly();
      break;
    }
    pump();
  }
  if (RunState != kRunGo) endWorkers(true);
  retireAfterHeldBack();
}

// The end of the run that this process itself brings about (a file that
// cannot be opened, for instance) comes after the files before it.
void firstProcessEnd(int, const char*, bool) {
  drain();
  endWorkers(true);
}

// The order being put together for one worker: its files' records and
// handles, sent when it is full or before this process waits.
struct Batch {
  int worker = -1;
  size_t files = 0;
  std::vector<uint8_t> bytes;
  std::vector<platform::Handle> handles;
};
Batch batch;

// Files in the next order for worker `w`: one in its first order, twice as
// many in each order after, up to filesPerOrder. A directory of a few big
// files is then spread over the workers instead of going to the first one
// in a single order, while a tree of many small files soon goes out in
// whole orders.
size_t orderLimit(int w) {
  const size_t sent = workers[w].ordersSent;
  return sent >= 6 ? filesPerOrder : std::min(filesPerOrder, size_t(1) << sent);
}

int batchWorker() {
  if (batch.files == 0 || batch.files >= orderLimit(batch.worker) || workers[batch.worker].ended)
    return -1;
  // An order sent early (its handles filled a message) is begun anew for the
  // same worker only while that worker has room: otherwise one worker would
  // take every file, and its messages and this process's would fill both
  // ways of their socket while each waits for the other to read.
  if (workers[batch.worker].files.size() >= filesPerWorker) return -1;
  return batch.worker;
}

void closeBatchHandles() {
  for (platform::Handle h : batch.handles) platform::closeFile(h);
  batch.handles.clear();
  batch.bytes.clear();
  batch.files = 0;
}

// Sends the order put together so far.
void sendBatch() {
  if (batch.files == 0) return;
  Worker& worker = workers[batch.worker];
  if (!platform::sendMessage(worker.link.control, batch.bytes.data(), batch.bytes.size(),
                             batch.handles.data(), int(batch.handles.size())))
    workerRefused(worker);
  ++worker.ordersSent;
  closeBatchHandles();
}

// Adds the file nextFile() has just opened to the order for worker `w`,
// which takes over `input`.
void handOut(const FileSet& set, platform::Handle input, int64_t knownSize, int w) {
  if (batch.files > 0 &&
      (batch.worker != w || batch.handles.size() + 2 > size_t(platform::kMaxPassedHandles)))
    sendBatch();
  batch.worker = w;
  Order order{};
  order.kind = kOrderFile;
  const CurrentFile& file = *pipeline->file;
  order.size = file.size;
  order.fileProtected = file.fileProtected;
  order.knownSize = knownSize;
  order.alone = slots.empty() ? 1 : 0;
  order.identityKnown = file.target.identityKnown ? 1 : 0;
  order.opened = file.target.opened;
  order.pathLength = uint32_t(file.path.size());
  order.file = nextFileNumber;
  // The directory goes along only where a changed copy can be made, once
  // per listing and worker (a link's target, in a directory of its own,
  // brings its own); the listing it is borrowed from may be closed before
  // the order is sent.
  const bool withDir = replacing && file.target.known();
  const platform::FindRecord& found = lastFound(set);
  const bool ofListing = withDir && !file.target.ownsDir && file.target.listed == &found.listed;
  order.directory = !withDir                              ? kNoTarget
                    : !ofListing                          ? kOwnDirectory
                    : workers[w].listing == found.listing ? kSameListing
                                                          : kNewListing;
  platform::Handle dir = platform::kNoHandle;
  if (order.directory == kOwnDirectory || order.directory == kNewListing) {
    dir = platform::duplicateHandle(file.target.dirFd);
    if (dir == platform::kNoHandle) fatal(kMsgCannotOpenFile);
    if (order.directory == kNewListing) workers[w].listing = found.listing;
  }
  order.handleCount = dir != platform::kNoHandle ? 2 : 1;
  order.nameLength = withDir ? uint32_t(file.target.name.size()) : 0;
  order.shownLength = withDir ? uint32_t(file.target.shownDir.size()) : 0;
  putValue(batch.bytes, order);
  putText(batch.bytes, file.path);
  if (withDir) {
    putText(batch.bytes, file.target.name);
    putText(batch.bytes, file.target.shownDir);
  }
  batch.handles.push_back(input);
  if (dir != platform::kNoHandle) batch.handles.push_back(dir);
  ++batch.files;
  Slot& slot = slots.pushNew();
  slot.worker = w;
  slot.path = file.path;
  if (ofListing) {
    // The files of one listing come one after the other: their directory
    // is kept once for them all. (A link's target lies in a directory that
    // is only found, not read: the worker flushes that one itself.)
    const std::string& shown = file.target.shownDir;
    if (directories.empty() || directories.back().shown != shown) {
      DirectoryToFlush d;
      d.shown = shown;
      d.handle = platform::duplicateHandle(file.target.dirFd);
      if (d.handle != platform::kNoHandle) directories.push_back(std::move(d));
    }
    if (!directories.empty() && directories.back().shown == shown) {
      directories.back().lastFile = nextFileNumber;
      slot.directory = firstDirectory + directories.size() - 1;
    }
  }
  slot.device = file.target.opened.device;
  slot.inode = file.target.opened.inode;
  // Enough to open it again by its entry, should it be searched once more;
  // not an entry whose link was found re-pointed, which opening by name
  // would not follow.
  if (withDir && !file.target.astray) {
    slot.name = file.target.name;
    slot.shownDir = file.target.shownDir;
    slot.fileProtected = file.fileProtected;
    if (order.directory == kOwnDirectory)
      slot.ownDirectory = platform::duplicateHandle(file.target.dirFd);
    slot.canSearchAgain =
        slot.ownDirectory != platform::kNoHandle || slot.directory != kNoDirectory;
  }
  workers[w].files.push_back(nextFileNumber++);
  if (batch.files >= orderLimit(w)) sendBatch();
}

// Adds the entry nextFile() has just handed out unopened to the order for
// worker `w`, with its directory when the worker has not had it yet.
void handOutEntry(const FileSet& set, int w) {
  if (batch.files > 0 &&
      (batch.worker != w || batch.handles.size() + 1 > size_t(platform::kMaxPassedHandles)))
    sendBatch();
  batch.worker = w;
  const platform::FindRecord& found = lastFound(set);
  platform::Handle dir = platform::kNoHandle;
  if (workers[w].listing != found.listing) {
    // The listing may be closed before the order is sent.
    dir = platform::duplicateHandle(platform::listedDirectoryHandle(found));
    if (dir == platform::kNoHandle) fatal(kMsgCannotOpenFile);
    workers[w].listing = found.listing;
  }
  Order order{};
  order.kind = kOrderEntry;
  order.alone = slots.empty() ? 1 : 0;
  order.file = nextFileNumber;
  order.handleCount = dir != platform::kNoHandle ? 1 : 0;
  const std::string& path = pipeline->file->path;
  order.pathLength = uint32_t(path.size());
  order.nameLength = uint32_t(found.name.size());
  putValue(batch.bytes, order);
  putText(batch.bytes, path);
  putText(batch.bytes, found.name);
  if (dir != platform::kNoHandle) batch.handles.push_back(dir);
  ++batch.files;
  Slot& slot = slots.pushNew();
  slot.worker = w;
  slot.path = path;
  workers[w].files.push_back(nextFileNumber++);
  if (batch.files >= orderLimit(w)) sendBatch();
}

// Whether the file just opened is one handed out and not yet done.
bool openedInFlight() {
  const platform::CommitTarget& target = pipeline->file->target;
  if (!target.identityKnown) return false;
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i].inode == target.opened.inode && slots[i].device == target.opened.device)
      return true;
  return false;
}

// Takes the next file of the set: standard input is searched here, every
// other file handed to a worker. False when the set is finished.
bool takeNextFile(FileSet& set) {
  CurrentFile& file = *pipeline->file;
  platform::Handle input = nextFile(set, file);
  if (input == platform::kNoHandle) return false;
  int64_t knownSize = set.openedSize;
  if (input == kNotOpened) {
    if (RunState != kRunGo) return false;
    if (startWorkers()) {
      if (int w = idleWorker(); w >= 0) {
        handOutEntry(set, w);
        return true;
      }
    }
    // No worker to take it: opened and searched here, after those before.
    drain();
    if (RunState != kRunGo) return false;
    platform::FileIdentity opened;
    const platform::FindRecord& found = lastFound(set);
    input = openHandedOut(platform::listedDirectoryHandle(found), found.name, &opened, file);
    if (input == platform::kNoHandle) {
      --filesSearched;
      return true;
    }
    pipeline->wholeFile(input, int64_t(opened.size));
    return true;
  }
  if (RunState != kRunGo) {
    platform::closeFile(input);
    return false;
  }
  // A file reached again (through a link, say) while a changed copy of it
  // may be on its way is searched once that copy is in place, as it is
  // found searching one file at a time.
  if (replacing && input != platform::kStdin && openedInFlight()) {
    // The file as it was is let go first (it is opened again by its entry):
    // a commit among those in flight may replace it, and its blocks are
    // then free for the copies that follow, as when the walk comes to it
    // after that commit.
    if (file.target.known()) {
      platform::closeFile(input);
      input = platform::kNoHandle;
    }
    drain();
    if (RunState != kRunGo) {
      if (input != platform::kNoHandle) platform::closeFile(input);
      return false;
    }
    platform::Handle again = platform::reopenTarget(&file.target);
    if (again != platform::kNoHandle) {
      if (input != platform::kNoHandle) platform::closeFile(input);
      input = again;
      file.size = file.target.opened.size;
      knownSize = int64_t(file.target.opened.size);
    } else if (input == platform::kNoHandle) {
      // No regular file there any more: passed over, as the walk passes
      // over an entry gone since it was listed.
      file.target.clear();
      --filesSearched;
      return true;
    }
    // The copy put in place meanwhile is this run's own: passed over, as
    // the file set passes over a file it knows this run has written.
    if (file.target.identityKnown && wasWrittenThisRun(file.target.opened)) {
      platform::closeFile(input);
      file.target.clear();
      --filesSearched;
      return true;
    }
  }
  if (input != platform::kStdin && startWorkers()) {
    int w = idleWorker();
    if (w >= 0) {
      // A second name that the commit makes beside a link's target, in a
      // directory of its own, is found by the walk when it lists that
      // directory later, as it is found searching one file at a time: the
      // walk goes on once that commit is made.
      const bool secondNameElsewhere =
          replacing && settings.keepOriginal && file.target.known() && file.target.ownsDir;
      handOut(set, input, knownSize, w);
      if (secondNameElsewhere) drain();
      return true;
    }
  }
  // No worker to take it: this file is searched here, after those before.
  drain();
  if (RunState != kRunGo) {
    platform::closeFile(input);
    return false;
  }
  pipeline->wholeFile(input, knownSize);
  return true;
}

}  // namespace

int fileWorkerCount() { return platform::wantedWorkers(); }

bool filesInWorkers() { return settings.noPrompt && !settings.screenTaken && !settings.dearchive; }

void workerFileLoop(FileSet& set, const FilePipeline& steps, int count) {
  pipeline = &steps;
  workersWanted = count < platform::kMostWorkers ? count : platform::kMostWorkers;
  replacing = replaceStringCount != 0 && !settings.stdoutMode;
  addFatalCleanup(endWorkersNow);
  setExitHook(firstProcessEnd);
  // Before the next argument or list name is taken, the files of the one
  // before are done: a name that their commits made is then found as it is
  // found searching one file at a time, and a missing name is reported in
  // its place.
  set.inputFinished = drain;
  // Without changed copies a file needs no commit target: the workers open
  // the listed files themselves, and the directories below the one being
  // walked are read ahead (the workers are started first, so that no
  // thread is running when they are).
  set.openLater = !replacing;
  if (set.openLater && startWorkers()) platform::setListingAhead(kListingThreads);
  filesPerOrder = replacing ? kFilesPerChangingOrder : kFilesPerOrder;
  filesPerWorker = replacing ? kChangingOrdersPerWorker : kOrdersPerWorker;
  const size_t ahead =
      size_t(workersWanted) * (replacing ? kChangingFilesAheadPerWorker : kFilesAheadPerWorker);
  bool more = true;
  for (;;) {
    // A new order is begun only where a whole one fits in the files ahead.
    while (more && RunState == kRunGo &&
           (workerTotal == 0 ||
            (idleWorker() >= 0 &&
             (batchWorker() >= 0 ? slots.size() < ahead : slots.size() + filesPerOrder <= ahead))))
      more = takeNextFile(set);
    if (RunState == kRunAbort) break;
    if (RunState != kRunGo) {
      finishFirstOnly();
      break;
    }
    if (slots.empty() && heldBack.empty()) {
      if (!more) break;
      continue;
    }
    pump();
  }
  set.inputFinished = nullptr;
  set.openLater = false;
  platform::setListingAhead(0);
  setExitHook(nullptr);
  endWorkers(RunState != kRunGo);
}

}  // namespace kv
