// The changed copy of a file: creating it, discarding it, and putting it in
// place. The file that is changed is the one the file set listed and opened:
// its directory and entry name (the file's target) are used as they are, never
// parsed again. The copy is made in that directory, so that the final rename
// stays on one file system, as an unnamed file where the file system allows,
// so that nothing of it is left when the run is killed; it gets a temporary
// name only right before it is renamed over the original. It is flushed to
// disk before any rename, and it replaces the original only while the name
// still leads to the file that was opened, unchanged in size.
#include <string>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/messages.h"
#include "files/commit_names.h"
#include "files/file_set.h"
#include "files/output_file.h"
#include "files/written_files.h"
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
    if ((w < 0 || !readOk) && !copyFailed) {
      platform::writeText(platform::kStdout, kMsgRecreateError);
      copyFailed = true;
    }
  }
}

void OutputFile::discard() {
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

void OutputFile::renameFailed() {
  discard();
  fatal(kMsgDiskWriteError);
}

void OutputFile::refuseReplacement() { replacementRefused = true; }

bool OutputFile::nameTheCopy() {
  if (!tempName.empty()) return true;
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    std::string name = tempFileName(takeTempNumber());
    platform::LinkResult r = platform::nameCopy(handle, *target, name);
    if (r == platform::LinkResult::kLinked) {
      tempName = name;
      return true;
    }
    if (r != platform::LinkResult::kExists) return false;
  }
  return false;
}

void OutputFile::commit() {
  if (spoolHandle != platform::kNoHandle) platform::closeFile(spoolHandle);
  spoolHandle = platform::kNoHandle;
  // A protected file whose replacements were all refused says so, since an
  // unchanged file and a run without finds look alike otherwise.
  if (replacementRefused && !settings.stdoutMode)
    sayOnStandardError(noteAbout(kMsgReadOnlyNotChanged));
  replacementRefused = false;
  if (!copyFinished) finishCopy();
  if (!copyOpen()) return;
  copyFinished = false;
  placeCopy();
}

void OutputFile::finishCopy() {
  if (!copyOpen() || copyFinished) return;
  copyFinished = true;
  const size_t rest = size_t(writePos - dataStart);
  long w = platform::writeFile(handle, at(dataStart), rest);
  if (w >= 0 && size_t(w) != rest) diskFull();
  // Bytes taken back after the last block was written may have left a longer
  // file behind; the copy ends where the stream ends.
  bool ok = w >= 0 && (!copyRewound || platform::truncateFile(handle, streamOffset));
  if (ok) {
    if (target->identityKnown) platform::takeOwnerAndMode(handle, target->opened);
    ok = platform::syncFile(handle);
  }
  if (!ok && !copyFailed) {
    platform::writeText(platform::kStdout, kMsgDiskWriteError);
    copyFailed = true;
  }
  // A copy that may lack bytes never replaces anything.
  if (copyFailed) discard();
}

void OutputFile::placeCopy() {
  const bool asNew = settings.keepOriginal && settings.saveAsNew;
  // The original is replaced only while its name still leads to the file
  // that was scanned; whatever another process made of it stays as it is.
  platform::FileIdentity now;
  // A link re-pointed while it was followed leads nowhere the copy may go,
  // not even a new copy beside it.
  if (target->astray || (!asNew && !platform::targetUnchanged(*target, &now))) {
    discard();
    sayOnStandardError(noteAbout(kMsgChangedMeanwhile));
    return;
  }
  if (!asNew) {
    // Owner or bits changed during the run: the file's present ones count.
    if (now.mode != target->opened.mode || now.uid != target->opened.uid ||
        now.gid != target->opened.gid)
      platform::takeOwnerAndMode(handle, now);
  }
  if (settings.keepOriginal) {
    placeWithSecondName();
  } else if (!nameTheCopy()) {
    platform::writeText(platform::kStdout, kMsgDiskWriteError);
    discard();
    return;
  } else if (!platform::renameEntry(*target, tempName, target->name)) {
    // The changed copy stays under its temporary name; the original is as it was.
    platform::writeText(platform::kStdout, kMsgDiskWriteError);
    platform::closeFile(handle);
    handle = platform::kNoHandle;
    tempName.clear();
    return;
  }
  // The copy in place is a file of this run's own: a later name that leads
  // to it (a link, or the target of a link already followed) is passed over.
  platform::FileIdentity written;
  if (platform::identityOfHandle(handle, &written)) noteWrittenFile(written);
  platform::closeFile(handle);
  handle = platform::kNoHandle;
  tempName.clear();
  platform::syncTargetDirectory(*target);
}

void OutputFile::placeWithSecondName() {
  const bool asNew = settings.saveAsNew != 0;
  // A file that this process may not replace would keep the backup name
  // made for it, which could not be taken back either: the rename fails
  // before anything is linked.
  if (!asNew && !platform::mayReplaceEntry(*target)) renameFailed();
  std::string ext = asNew ? settings.newExt : settings.backupExt;
  for (;;) {
    std::string candidate = entryWithExtension(target->name, ext);
    // Names are told apart without regard to case, as everywhere else; a
    // hard link never replaces an existing name, so a name taken since the
    // test is simply skipped.
    if (!platform::entryTakenIgnoringCase(*target, candidate)) {
      platform::LinkResult r;
      if (asNew)
        r = tempName.empty() ? platform::nameCopy(handle, *target, candidate)
                             : platform::linkEntry(*target, tempName, candidate);
      else
        r = platform::linkEntry(*target, target->name, candidate);
      if (r == platform::LinkResult::kFailed) renameFailed();
      if (r != platform::LinkResult::kExists) {
        file->altPath = target->shownDir + candidate;
        putInPlace(candidate, r == platform::LinkResult::kLinked);
        return;
      }
    }
    if (!nextNumberedExtension(ext)) {
      // No free name left: nothing has been renamed, and the copy goes.
      discard();
      fatal(noteAbout(asNew ? kMsgNoFreeNewName : kMsgNoFreeBackupName).c_str());
    }
  }
}

void OutputFile::putInPlace(const std::string& secondName, bool linked) {
  if (settings.saveAsNew) {
    // The copy now has its own name (or takes it by a rename); the original
    // is not touched.
    if (!linked && (!nameTheCopy() || !platform::renameEntry(*target, tempName, secondName)))
      renameFailed();
    if (!tempName.empty() && linked) platform::removeEntry(*target, tempName);
    tempName.clear();
    return;
  }
  if (!nameTheCopy()) {
    if (linked) platform::removeEntry(*target, secondName);
    renameFailed();
  }
  if (linked) {
    // The original now has two names; the copy takes over the first.
    if (!platform::renameEntry(*target, tempName, target->name)) {
      platform::removeEntry(*target, secondName);
      renameFailed();
    }
    return;
  }
  // This file system cannot link: two renames, the original first.
  if (!platform::renameEntry(*target, target->name, secondName)) renameFailed();
  if (!platform::renameEntry(*target, tempName, target->name)) {
    platform::renameEntry(*target, secondName, target->name);
    renameFailed();
  }
}

}  // namespace kv
