#include "driver/file_workers.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/globals.h"
#include "files/stdout_mode.h"
#include "pattern/pattern_table.h"
#include "platform/breaks.h"
#include "platform/workers.h"
#include "report/statistics.h"

namespace kv {
namespace {

// Files handed out ahead of the first one not yet done, per worker: the
// memory for their reports stays bounded however slow one file is.
constexpr size_t kFilesAheadPerWorker = 16;
constexpr size_t kPassChunk = 65536;

enum : uint32_t {
  kOrderFile = 1,     // search this file
  kOrderGo,           // its turn: commit the changed copy
  kOrderStop,         // no turn will come: discard it and end
  kReportReady = 11,  // searched; the changed copy waits for its turn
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
  uint8_t spare[6];
  platform::FileIdentity opened;
  uint32_t pathLength;
  uint32_t nameLength;
  uint32_t shownLength;
  uint32_t spare2;
};

// What a worker says about its file. The byte counts are what it has
// written to each stream since it started, this file's bytes included.
struct Report {
  uint32_t kind;
  int32_t code;  // the help page of a fatal error, or the break signal
  uint8_t quiet;
  uint8_t spare[7];
  uint64_t outBytes;
  uint64_t errBytes;
  uint64_t logBytes;
  uint64_t finds;
  uint64_t replacements;
  uint64_t scanned;
  uint32_t altLength;
  uint32_t messageLength;
  uint32_t countCount;
  uint32_t spare2;
};

// One string's counts in a file (under /k), by its place in the table.
struct EntryCounts {
  uint64_t index;
  uint64_t finds;
  uint64_t replacements;
};

const FilePipeline* pipeline = nullptr;
uint64_t scannedBefore = 0;  // bytesScanned when the worker's file began

void* growBytes(void* owner, size_t size) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(owner);
  bytes->resize(size);
  return bytes->data();
}

template <typename T>
void putValue(std::vector<uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

void putText(std::vector<uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

struct Worker {
  platform::WorkerLink link;
  bool busy = false;     // a file handed to it is not finished
  bool ended = false;    // it has ended (after a final report, or without one)
  uint64_t file = 0;     // the number of the file it was handed last
  uint64_t outDone = 0;  // bytes of each stream put out so far
  uint64_t errDone = 0;
  uint64_t logDone = 0;
  // A stream that has come to its end (the worker has ended).
  bool outGone = false;
  bool errGone = false;
  bool logGone = false;
};

// A file handed out and not yet done, in file-set order.
struct Slot {
  int worker = -1;
  std::string path;
  uint64_t device = 0;  // the file that was opened for it
  uint64_t inode = 0;
  bool ready = false;     // the changed copy waits for its turn
  bool finished = false;  // the last report has come
  bool goSent = false;
  Report report{};
  std::string altPath;
  std::string message;
  std::vector<EntryCounts> counts;
};

Worker workers[platform::kMostWorkers];
int workerTotal = 0;    // workers started
int workersWanted = 0;  // workers to start
bool startFailed = false;
bool replacing = false;  // files may be changed: a changed copy can be on its way
std::deque<Slot> slots;
uint64_t firstFile = 0;  // the number of slots.front()
uint64_t nextFileNumber = 0;
uint8_t passBuffer[kPassChunk];

// ---------------------------------------------------------------- worker

int workerControl = -1;

void sendReport(uint32_t kind, int code, bool quiet, const std::string& message,
                const std::vector<EntryCounts>& counts) {
  flushStdout();
  if (pipeline->log) pipeline->log->writeAll();
  Report r{};
  r.kind = kind;
  r.code = code;
  r.quiet = quiet ? 1 : 0;
  r.outBytes = platform::standardBytesWritten(platform::kStdout);
  r.errBytes = platform::standardBytesWritten(platform::kStderr);
  r.logBytes = pipeline->log ? pipeline->log->bytesWritten : 0;
  r.finds = statsCurrent->finds;
  r.scanned = bytesScanned - scannedBefore;
  r.replacements = statsCurrent->replacements;
  r.altLength = uint32_t(altPath.size());
  r.messageLength = uint32_t(message.size());
  r.countCount = uint32_t(counts.size());
  std::vector<uint8_t> bytes;
  putValue(bytes, r);
  putText(bytes, altPath);
  putText(bytes, message);
  for (const EntryCounts& c : counts) putValue(bytes, c);
  (void)platform::sendMessage(workerControl, bytes.data(), bytes.size(), nullptr, 0);
}

// A fatal error or a quiet exit in a worker: the file's changed copy goes,
// and the first process ends the run when it is this file's turn.
[[noreturn]] void workerEnd(int page, const char* message, bool quiet) {
  runFatalCleanups();
  sendReport(kReportFatal, page, quiet, message ? message : "", {});
  platform::leaveWorker();
}

// The worker's loop: one file after another, as the first process hands
// them over, until it says no more.
void workerBody(int control, platform::Handle logHandle) {
  // The first process's links were closed when this worker started.
  workerTotal = 0;
  slots.clear();
  workerControl = control;
  setExitHook(workerEnd);
  platform::setTerminalHooks(nullptr, nullptr);
  LogFile* log = pipeline->log;
  if (log && log->logBuffer) {
    // The records made before the workers started are the first process's.
    log->logHandle = logHandle;
    log->logPos = log->logBuffer;
    log->bytesWritten = 0;
  } else {
    platform::closeFile(logHandle);
  }
  platform::DirectoryFlush directories;
  std::vector<uint8_t> message;
  std::vector<uint64_t> findsBefore, replacementsBefore;
  std::vector<EntryCounts> counts;
  const std::span<PatternEntry> entries = patternTable.entries();
  for (;;) {
    platform::Handle handles[platform::kMaxPassedHandles];
    int handleCount = 0;
    platform::Received got =
        platform::receiveMessage(control, growBytes, &message, handles, &handleCount);
    if (got == platform::Received::kInterrupted) {
      if (RunState == kRunAbort) break;
      continue;
    }
    if (got != platform::Received::kMessage || message.size() < sizeof(Order) || handleCount < 1) {
      for (int i = 0; i < handleCount; ++i) platform::closeFile(handles[i]);
      break;
    }
    Order order;
    std::memcpy(&order, message.data(), sizeof order);
    const char* text = reinterpret_cast<const char*>(message.data() + sizeof order);
    currentPath.assign(text, order.pathLength);
    text += order.pathLength;
    currentTarget.clear();
    if (handleCount > 1) {
      currentTarget.dirFd = directories.use(handles[1]);
      currentTarget.ownsDir = false;
      currentTarget.listed = &directories.listed;
      currentTarget.name.assign(text, order.nameLength);
      currentTarget.shownDir.assign(text + order.nameLength, order.shownLength);
      currentTarget.opened = order.opened;
      currentTarget.identityKnown = order.identityKnown != 0;
    }
    currentFileSize = order.size;
    fileProtected = order.fileProtected;
    altPath.clear();
    statsCurrent->finds = 0;
    statsCurrent->replacements = 0;
    scannedBefore = bytesScanned;
    if (settings.keepStats) {
      findsBefore.resize(entries.size());
      replacementsBefore.resize(entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        findsBefore[i] = entries[i].findCount;
        replacementsBefore[i] = entries[i].replaceCount;
      }
    }
    // Each file's output starts as the first file's would: the line end
    // that may go between two files is the first process's to write.
    setStdoutTarget(platform::kStdout);
    pipeline->searchFile(handles[0]);
    if (RunState == kRunAbort) {
      if (pipeline->copyOpen()) pipeline->discardCopy();
      sendReport(kReportBroken, platform::breakSignal(), false, "", {});
      break;
    }
    if (pipeline->copyOpen()) {
      sendReport(kReportReady, 0, false, "", {});
      got = platform::receiveMessage(control, growBytes, &message, nullptr, nullptr);
      while (got == platform::Received::kInterrupted && RunState != kRunAbort)
        got = platform::receiveMessage(control, growBytes, &message, nullptr, nullptr);
      uint32_t kind = 0;
      if (got == platform::Received::kMessage && message.size() >= sizeof kind)
        std::memcpy(&kind, message.data(), sizeof kind);
      if (kind != kOrderGo || RunState == kRunAbort) {
        pipeline->discardCopy();
        break;
      }
    }
    pipeline->commitCopy();
    counts.clear();
    if (settings.keepStats) {
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].findCount == findsBefore[i] &&
            entries[i].replaceCount == replacementsBefore[i])
          continue;
        counts.push_back({i, entries[i].findCount - findsBefore[i],
                          entries[i].replaceCount - replacementsBefore[i]});
      }
    }
    sendReport(kReportFinished, 0, false, "", counts);
    currentTarget.clear();
  }
  directories.finish();
  platform::leaveWorker();
}

// ---------------------------------------------------------------- first process

// Ends every worker: at once (a signal, a fatal error, no more turns), or
// once it has nothing left (the end of the run). Files not yet done are
// dropped: their changed copies are discarded by their workers.
void endWorkers(bool now) {
  for (int i = 0; i < workerTotal; ++i) {
    platform::endWorker(&workers[i].link, now);
    workers[i].ended = true;
    workers[i].busy = false;
  }
  slots.clear();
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
    workerTotal = i + 1;
  }
  if (workerTotal == 0) startFailed = true;
  return workerTotal > 0;
}

int idleWorker() {
  for (int i = 0; i < workerTotal; ++i)
    if (!workers[i].busy && !workers[i].ended) return i;
  return -1;
}

// Takes a worker's report about the file it was handed last.
void takeReport(int w) {
  Worker& worker = workers[w];
  std::vector<uint8_t> bytes;
  platform::Received got =
      platform::receiveMessage(worker.link.control, growBytes, &bytes, nullptr, nullptr);
  if (got == platform::Received::kInterrupted) return;
  Slot* slot = worker.file >= firstFile && worker.file - firstFile < slots.size()
                   ? &slots[size_t(worker.file - firstFile)]
                   : nullptr;
  if (got != platform::Received::kMessage || bytes.size() < sizeof(Report)) {
    worker.ended = true;
    worker.busy = false;
    if (slot && !slot->finished) {
      slot->finished = true;
      slot->report.kind = kReportGone;
    }
    return;
  }
  if (!slot) return;
  Report r;
  std::memcpy(&r, bytes.data(), sizeof r);
  slot->report = r;
  if (r.kind == kReportReady) {
    slot->ready = true;
    return;
  }
  const char* text = reinterpret_cast<const char*>(bytes.data() + sizeof r);
  slot->altPath.assign(text, r.altLength);
  slot->message.assign(text + r.altLength, r.messageLength);
  const uint8_t* counts = bytes.data() + sizeof r + r.altLength + r.messageLength;
  slot->counts.resize(r.countCount);
  if (r.countCount) std::memcpy(slot->counts.data(), counts, r.countCount * sizeof(EntryCounts));
  slot->finished = true;
  worker.busy = false;
  if (r.kind != kReportFinished) worker.ended = true;
}

// Puts out what one of the first file's streams holds, no more than the
// file's own bytes once they are known.
void passStream(Worker& worker, platform::Handle h, uint64_t* done, bool* gone, uint64_t end,
                bool known) {
  size_t want = kPassChunk;
  if (known) {
    if (*done >= end) return;
    if (end - *done < want) want = size_t(end - *done);
  }
  long n = platform::readSome(h, passBuffer, want);
  if (n <= 0) {
    *gone = true;
    return;
  }
  *done += uint64_t(n);
  if (h == worker.link.out) {
    if (settings.stdoutMode)
      passToStdout(passBuffer, size_t(n));
    else
      (void)platform::writeFile(platform::kStdout, passBuffer, size_t(n));
  } else if (h == worker.link.err) {
    (void)platform::writeFile(platform::kStderr, passBuffer, size_t(n));
  } else if (pipeline->log) {
    pipeline->log->appendRecords(passBuffer, size_t(n));
  }
}

// Every byte the report counts has been put out (or can never come).
bool allPassed(const Worker& w, const Report& r) {
  return (w.outDone >= r.outBytes || w.outGone) && (w.errDone >= r.errBytes || w.errGone) &&
         (w.logDone >= r.logBytes || w.logGone);
}

bool streamsGone(const Worker& w) { return w.outGone && w.errGone && w.logGone; }

// The first file is done: its counts go into the run's statistics, as the
// end of a file does in a run that searches one file at a time; or the run
// ends the way the file ended it.
void finishFirst() {
  Slot slot = std::move(slots.front());
  slots.pop_front();
  ++firstFile;
  const Report& r = slot.report;
  if (r.kind == kReportFatal) {
    endWorkers(true);
    currentPath = slot.path;
    if (r.quiet) exitQuietly();
    fatal(r.code, slot.message.c_str());
  }
  if (r.kind == kReportBroken || r.kind == kReportGone) {
    endWorkers(true);
    // The signal that ended the worker's file ends the run here too.
    if (r.kind == kReportBroken && r.code > 0) platform::raiseBreak(r.code);
    if (RunState != kRunAbort) exitQuietly();
    return;
  }
  // The walk goes on from the path it has reached.
  const std::string walkPath = currentPath;
  currentPath = slot.path;
  altPath = slot.altPath;
  statsCurrent->finds = r.finds;
  statsCurrent->replacements = r.replacements;
  bytesScanned += r.scanned;
  const std::span<PatternEntry> entries = patternTable.entries();
  for (const EntryCounts& c : slot.counts) {
    if (c.index >= entries.size()) continue;
    entries[c.index].findCount += c.finds;
    entries[c.index].replaceCount += c.replacements;
  }
  if (settings.stdoutMode) endFileOutput();
  endFile();
  currentPath = walkPath;
  altPath.clear();
  // No file after this one is taken (the records are full, say).
  if (RunState != kRunGo) endWorkers(true);
}

// Waits for the next thing to happen: a report from any worker, or bytes of
// the first file. A first file whose bytes are all out is finished; one
// whose changed copy waits is given its turn.
void pump() {
  if (slots.empty()) return;
  Slot& first = slots.front();
  Worker& owner = workers[first.worker];
  const Report& r = first.report;
  // The report's counts are known once it has come (none from a worker
  // that ended without one: then everything it wrote is put out).
  const bool known = (first.finished || first.ready) && r.kind != kReportGone;
  if (first.finished && (known ? allPassed(owner, r) : streamsGone(owner))) {
    finishFirst();
    return;
  }
  if (first.ready && !first.finished && !first.goSent && allPassed(owner, r)) {
    uint32_t kind = kOrderGo;
    first.goSent = true;
    if (!platform::sendMessage(owner.link.control, &kind, sizeof kind, nullptr, 0)) {
      owner.ended = true;
      first.finished = true;
      first.report.kind = kReportGone;
    }
    return;
  }
  platform::Handle watched[platform::kMostWorkers + 3];
  int who[platform::kMostWorkers + 3];
  int count = 0;
  for (int i = 0; i < workerTotal; ++i) {
    if (workers[i].ended || !workers[i].busy) continue;
    who[count] = i;
    watched[count++] = workers[i].link.control;
  }
  const int streamsFrom = count;
  if (!owner.outGone && (!known || owner.outDone < r.outBytes)) watched[count++] = owner.link.out;
  if (!owner.errGone && (!known || owner.errDone < r.errBytes)) watched[count++] = owner.link.err;
  if (!owner.logGone && (!known || owner.logDone < r.logBytes)) watched[count++] = owner.link.log;
  if (count == 0) {
    // Nothing can come any more: the worker has ended without a report.
    first.finished = true;
    first.report.kind = kReportGone;
    owner.outGone = owner.errGone = owner.logGone = true;
    return;
  }
  int i = platform::waitReadable(watched, count);
  if (i < 0) return;
  if (i < streamsFrom) {
    takeReport(who[i]);
    return;
  }
  platform::Handle h = watched[i];
  if (h == owner.link.out)
    passStream(owner, h, &owner.outDone, &owner.outGone, r.outBytes, known);
  else if (h == owner.link.err)
    passStream(owner, h, &owner.errDone, &owner.errGone, r.errBytes, known);
  else
    passStream(owner, h, &owner.logDone, &owner.logGone, r.logBytes, known);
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
  while (!slots.empty()) {
    if (RunState == kRunAbort) break;
    if (RunState != kRunGo) {
      finishFirstOnly();
      break;
    }
    pump();
  }
  if (RunState != kRunGo) endWorkers(true);
}

// The end of the run that this process itself brings about (a file that
// cannot be opened, for instance) comes after the files before it.
void firstProcessEnd(int, const char*, bool) {
  drain();
  endWorkers(true);
}

// Hands the file nextFile() has just opened to an idle worker.
bool handOut(platform::Handle input, int w) {
  Order order{};
  order.kind = kOrderFile;
  order.size = currentFileSize;
  order.fileProtected = fileProtected;
  order.identityKnown = currentTarget.identityKnown ? 1 : 0;
  order.opened = currentTarget.opened;
  order.pathLength = uint32_t(currentPath.size());
  const bool withDir = currentTarget.known();
  order.nameLength = withDir ? uint32_t(currentTarget.name.size()) : 0;
  order.shownLength = withDir ? uint32_t(currentTarget.shownDir.size()) : 0;
  std::vector<uint8_t> bytes;
  putValue(bytes, order);
  putText(bytes, currentPath);
  if (withDir) {
    putText(bytes, currentTarget.name);
    putText(bytes, currentTarget.shownDir);
  }
  platform::Handle handles[2] = {input, withDir ? currentTarget.dirFd : platform::kNoHandle};
  Worker& worker = workers[w];
  if (!platform::sendMessage(worker.link.control, bytes.data(), bytes.size(), handles,
                             withDir ? 2 : 1)) {
    worker.ended = true;
    return false;
  }
  Slot slot;
  slot.worker = w;
  slot.path = currentPath;
  slot.device = currentTarget.opened.device;
  slot.inode = currentTarget.opened.inode;
  slots.push_back(std::move(slot));
  worker.busy = true;
  worker.file = nextFileNumber++;
  return true;
}

// Whether the file just opened is one handed out and not yet done.
bool openedInFlight() {
  if (!currentTarget.identityKnown) return false;
  for (const Slot& slot : slots)
    if (slot.inode == currentTarget.opened.inode && slot.device == currentTarget.opened.device)
      return true;
  return false;
}

// Takes the next file of the set: standard input is searched here, every
// other file handed to a worker. False when the set is finished.
bool takeNextFile(FileSet& set) {
  platform::Handle input = nextFile(set);
  if (input == platform::kNoHandle) return false;
  if (RunState != kRunGo) {
    platform::closeFile(input);
    return false;
  }
  // A file reached again (through a link, say) while a changed copy of it
  // may be on its way is searched once that copy is in place, as it is
  // found searching one file at a time.
  if (replacing && input != platform::kStdin && openedInFlight()) {
    drain();
    if (RunState != kRunGo) {
      platform::closeFile(input);
      return false;
    }
    platform::Handle again = platform::reopenTarget(&currentTarget);
    if (again != platform::kNoHandle) {
      platform::closeFile(input);
      input = again;
      currentFileSize = currentTarget.opened.size;
    }
  }
  if (input != platform::kStdin && startWorkers()) {
    int w = idleWorker();
    if (w >= 0 && handOut(input, w)) {
      platform::closeFile(input);
      return true;
    }
  }
  // No worker to take it: this file is searched here, after those before.
  drain();
  if (RunState != kRunGo) {
    platform::closeFile(input);
    return false;
  }
  pipeline->wholeFile(input);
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
  const size_t ahead = size_t(count) * kFilesAheadPerWorker;
  bool more = true;
  for (;;) {
    while (more && RunState == kRunGo && slots.size() < ahead &&
           (workerTotal == 0 || idleWorker() >= 0))
      more = takeNextFile(set);
    if (RunState == kRunAbort) break;
    if (RunState != kRunGo) {
      finishFirstOnly();
      break;
    }
    if (slots.empty()) {
      if (!more) break;
      continue;
    }
    pump();
  }
  set.inputFinished = nullptr;
  setExitHook(nullptr);
  endWorkers(RunState != kRunGo);
}

}  // namespace kv
