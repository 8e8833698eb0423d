// The changed copy of a file while it is written: creating it, discarding
// it, and handing it over complete (ChangedCopy puts it in place). The file
// that is changed is the one the file set listed and opened: its directory
// and entry name (the file's target) are used as they are, never parsed
// again. The copy is made in that directory, so that the final rename stays
// on one file system, as an unnamed file where the file system allows, so
// that nothing of it is left when the run is killed; it gets a temporary
// name only right before it is renamed over the original.
#include <string>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/messages.h"
#include "files/changed_copy.h"
#include "files/commit_names.h"
#include "files/file_set.h"
#include "files/output_file.h"
#include "platform/file_commit.h"

namespace kv {

namespace {

// Bounds the search for a free temporary name, so that a directory that
// refuses every name cannot keep the writer looping.
constexpr int kTempNameTries = 100000;

// The bits of a copy that has a name while it is written, and of one whose
// file's own are not known.
constexpr uint32_t kPrivateMode = 0600;

void writeError(const std::string& line) { platform::writeText(platform::kStderr, line.c_str()); }

// The temporary file could not be created: nothing of this file has changed.
[[noreturn]] void cannotWriteOutput(const std::string& path, int error) {
  restoreScreenForExit();
  writeError(std::string(kMsgCannotWriteOutput) + " " + path + ": " + platform::errorText(error) +
             "\n");
  exitQuietly();
}

}  // namespace

std::string OutputFile::noteAbout(const char* what) const {
  return "kv: " + file->path + ": " + what + "\n";
}

void OutputFile::startChangedCopy() {
  if (copyOpen()) return;
  enabled = 1;
  // A file the file set listed is changed where it was listed; any other
  // input (a path given directly) is resolved here, once.
  target = &file->target;
  if (!file->target.known()) {
    int error = 0;
    if (!platform::targetOfPath(file->path.c_str(), inputHandle, &ownTarget, &error))
      cannotWriteOutput(file->path, error);
    target = &ownTarget;
  }
  platform::Handle copy = platform::kNoHandle;
  int error = 0;
  tempName.clear();
  // An unnamed copy is made with the file's own bits (no more than the umask
  // allows), which most often spares setting them at commit: nobody else can
  // open it before it has a name. A named one is private until then.
  copyMode = target->identityKnown ? target->opened.mode & 0777 : kPrivateMode;
  if (platform::createUnnamedCopy(*target, copyMode, &copy, &error) !=
      platform::CreateResult::kCreated) {
    copyMode = kPrivateMode;
    for (int tries = 0;; ++tries) {
      std::string name = tempFileName(takeTempNumber());
      platform::CreateResult r = platform::createNamedCopy(*target, name, copyMode, &copy, &error);
      if (r == platform::CreateResult::kCreated) {
        tempName = name;
        break;
      }
      if (r == platform::CreateResult::kFailed || tries == kTempNameTries)
        cannotWriteOutput(target->shownDir + name, error);
    }
  }
  recreateBlocks(copy);
  handle = copy;
  // Every block is in the copy now; the spool has served its purpose.
  if (spoolHandle != platform::kNoHandle) platform::closeFile(spoolHandle);
  spoolHandle = platform::kNoHandle;
}

void OutputFile::recreateBlocks(platform::Handle copy) {
  // No replacement has been made in this file yet, so the blocks that have
  // left the window equal the input (or the spool) at the same offsets.
  for (uint64_t b = 0; b < blocksFlushed; ++b) {
    bool readOk =
        readFlushed(b * kWindowBlock, transferBuffer, kWindowBlock) == size_t(kWindowBlock);
    long w = platform::writeFile(copy, transferBuffer, kWindowBlock);
    if (w >= 0 && w != kWindowBlock) {
      handle = copy;
      diskFull();
    }
    if (w < 0 && !copyFailed) sayOnStandardOutput(kMsgRecreateError);
    if (!readOk) inputFellShort = true;
    if (w < 0 || !readOk) copyFailed = true;
  }
}

void OutputFile::closeInput(platform::Handle input) {
  if (copyOpen() && input != platform::kStdin && input != platform::kNoHandle &&
      keptInput == platform::kNoHandle) {
    keptInput = input;
    return;
  }
  platform::closeFile(input);
}

void OutputFile::discard() {
  if (keptInput != platform::kNoHandle) platform::closeFile(keptInput);
  keptInput = platform::kNoHandle;
  if (copyOpen()) platform::closeFile(handle);
  handle = platform::kNoHandle;
  // An unnamed copy is gone with its handle; a named one is removed.
  if (!tempName.empty() && target) platform::removeEntry(*target, tempName);
  tempName.clear();
}

void OutputFile::diskFull() {
  discard();
  if (spoolHandle != platform::kNoHandle) platform::closeFile(spoolHandle);
  spoolHandle = platform::kNoHandle;
  fatal(kMsgDiskFull);
}

void OutputFile::refuseReplacement() { replacementRefused = true; }

void OutputFile::commit() {
  ChangedCopy copy;
  if (!finishCopy(&copy)) return;
  copy.commit();
  if (!copy.secondName.empty()) file->altPath = copy.secondName;
  if (copy.namesChanged) platform::syncTargetDirectory(copy.target);
}

bool OutputFile::finishCopy(ChangedCopy* into) {
  if (spoolHandle != platform::kNoHandle) platform::closeFile(spoolHandle);
  spoolHandle = platform::kNoHandle;
  // A protected file whose replacements were all refused says so, since an
  // unchanged file and a run without finds look alike otherwise.
  if (replacementRefused && !settings.stdoutMode)
    sayOnStandardError(noteAbout(kMsgReadOnlyNotChanged));
  replacementRefused = false;
  if (!copyOpen()) return false;
  const size_t rest = size_t(writePos - dataStart);
  long w = platform::writeFile(handle, at(dataStart), rest);
  if (w >= 0 && size_t(w) != rest) diskFull();
  // Bytes taken back after the last block was written may have left a longer
  // file behind; the copy ends where the stream ends.
  bool ok = w >= 0 && (!copyRewound || platform::truncateFile(handle, streamOffset));
  if (!ok) {
    if (!copyFailed) sayOnStandardOutput(kMsgDiskWriteError);
    copyFailed = true;
  }
  // A copy that may lack bytes never replaces anything. An input that fell
  // short was most often truncated meanwhile, which is reported as for any
  // file changed during the run; one that is unchanged could not be read.
  if (copyFailed) {
    platform::FileIdentity now;
    if (inputFellShort && target && !platform::targetUnchanged(*target, &now))
      sayOnStandardError(noteAbout(kMsgChangedMeanwhile));
    else if (inputFellShort)
      sayOnStandardOutput(kMsgRecreateError);
    discard();
    return false;
  }
  into->release();
  into->writtenKnown = platform::identityOfHandle(handle, &into->written);
  if (into->writtenKnown && target->identityKnown)
    platform::takeOwnerAndMode(handle, &into->written, target->opened);
  // The disk takes the rest while other work goes on; the flush before the
  // rename then has little left to wait for.
  platform::startWriteback(handle, 0, 0);
  into->handle = handle;
  handle = platform::kNoHandle;
  into->tempName = std::move(tempName);
  tempName.clear();
  into->target.takeFrom(target == &ownTarget ? ownTarget : file->target);
  target = nullptr;
  into->path = file->path;
  into->original = keptInput;
  keptInput = platform::kNoHandle;
  into->failed = false;
  into->flushed = false;
  into->placed = false;
  into->namesChanged = false;
  into->secondName.clear();
  return true;
}

}  // namespace kv
