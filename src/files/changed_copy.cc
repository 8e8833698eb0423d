#include "files/changed_copy.h"

#include <string>
#include <utility>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/messages.h"
#include "files/commit_names.h"
#include "files/output_file.h"
#include "files/written_files.h"

namespace kv {

namespace {

// Bounds the search for a free temporary name, so that a directory that
// refuses every name cannot keep the commit looping.
constexpr int kTempNameTries = 100000;

}  // namespace

ChangedCopy& ChangedCopy::operator=(ChangedCopy&& other) noexcept {
  if (this == &other) return *this;
  release();
  handle = std::exchange(other.handle, platform::kNoHandle);
  tempName = std::move(other.tempName);
  other.tempName.clear();
  target.takeFrom(other.target);
  path = std::move(other.path);
  original = std::exchange(other.original, platform::kNoHandle);
  written = other.written;
  writtenKnown = other.writtenKnown;
  failed = other.failed;
  flushed = other.flushed;
  placed = other.placed;
  namesChanged = other.namesChanged;
  secondName = std::move(other.secondName);
  return *this;
}

std::string ChangedCopy::noteAbout(const char* what) const {
  return "kv: " + path + ": " + what + "\n";
}

void ChangedCopy::flush() {
  if (!open() || flushed || failed) return;
  flushed = true;
  if (!platform::syncFile(handle)) failed = true;
}

void ChangedCopy::release() {
  if (open()) platform::closeFile(handle);
  handle = platform::kNoHandle;
  if (original != platform::kNoHandle) platform::closeFile(original);
  original = platform::kNoHandle;
  tempName.clear();
  target.clear();
}

void ChangedCopy::discard() {
  if (open()) platform::closeFile(handle);
  handle = platform::kNoHandle;
  // An unnamed copy is gone with its handle; a named one is removed.
  if (!tempName.empty() && target.known()) platform::removeEntry(target, tempName);
  tempName.clear();
}

void ChangedCopy::renameFailed() {
  discard();
  fatal(kMsgDiskWriteError);
}

bool ChangedCopy::nameTheCopy() {
  if (!tempName.empty()) return true;
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    std::string name = tempFileName(takeTempNumber());
    platform::LinkResult r = platform::nameCopy(handle, target, name);
    if (r == platform::LinkResult::kLinked) {
      tempName = name;
      return true;
    }
    if (r != platform::LinkResult::kExists) return false;
  }
  return false;
}

void ChangedCopy::commit() {
  if (!open()) return;
  flush();
  // A copy that may lack bytes never replaces anything.
  if (failed) {
    sayOnStandardOutput(kMsgDiskWriteError);
    discard();
    return;
  }
  const bool asNew = settings.keepOriginal && settings.saveAsNew;
  // The original is replaced only while its name still leads to the file
  // that was scanned; whatever another process made of it stays as it is.
  platform::FileIdentity now;
  // A link re-pointed while it was followed leads nowhere the copy may go,
  // not even a new copy beside it.
  if (target.astray || (!asNew && !platform::targetUnchanged(target, &now))) {
    discard();
    sayOnStandardError(noteAbout(kMsgChangedMeanwhile));
    return;
  }
  if (!asNew && writtenKnown) {
    // Owner or bits changed during the run: the file's present ones count.
    if (now.mode != target.opened.mode || now.uid != target.opened.uid ||
        now.gid != target.opened.gid)
      platform::takeOwnerAndMode(handle, &written, now);
  }
  if (settings.keepOriginal) {
    placeWithSecondName();
  } else if (!nameTheCopy()) {
    sayOnStandardOutput(kMsgDiskWriteError);
    discard();
    return;
  } else if (!platform::renameEntry(target, tempName, target.name)) {
    // The changed copy stays under its temporary name; the original is as it was.
    sayOnStandardOutput(kMsgDiskWriteError);
    platform::closeFile(handle);
    handle = platform::kNoHandle;
    tempName.clear();
    return;
  }
  placed = true;
  namesChanged = true;
  // The copy in place is a file of this run's own: a later name that leads
  // to it (a link, or the target of a link already followed) is passed over.
  if (writtenKnown) noteWrittenFile(written);
  tempName.clear();
}

void ChangedCopy::placeWithSecondName() {
  const bool asNew = settings.saveAsNew != 0;
  // A file that this process may not replace would keep the backup name
  // made for it, which could not be taken back either: the rename fails
  // before anything is linked.
  if (!asNew && !platform::mayReplaceEntry(target)) renameFailed();
  std::string ext = asNew ? settings.newExt : settings.backupExt;
  for (;;) {
    std::string candidate = entryWithExtension(target.name, ext);
    // Names are told apart without regard to case, as everywhere else; a
    // hard link never replaces an existing name, so a name taken since the
    // test is simply skipped.
    if (!platform::entryTakenIgnoringCase(target, candidate)) {
      platform::LinkResult r;
      if (asNew)
        r = tempName.empty() ? platform::nameCopy(handle, target, candidate)
                             : platform::linkEntry(target, tempName, candidate);
      else
        r = platform::linkEntry(target, target.name, candidate);
      if (r == platform::LinkResult::kFailed) renameFailed();
      if (r != platform::LinkResult::kExists) {
        secondName = target.shownDir + candidate;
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

void ChangedCopy::putInPlace(const std::string& secondName, bool linked) {
  if (settings.saveAsNew) {
    // The copy now has its own name (or takes it by a rename); the original
    // is not touched.
    if (!linked && (!nameTheCopy() || !platform::renameEntry(target, tempName, secondName)))
      renameFailed();
    if (!tempName.empty() && linked) platform::removeEntry(target, tempName);
    tempName.clear();
    return;
  }
  if (!nameTheCopy()) {
    if (linked) platform::removeEntry(target, secondName);
    renameFailed();
  }
  if (linked) {
    // The original now has two names; the copy takes over the first.
    if (!platform::renameEntry(target, tempName, target.name)) {
      platform::removeEntry(target, secondName);
      renameFailed();
    }
    return;
  }
  // This file system cannot link: two renames, the original first.
  if (!platform::renameEntry(target, target.name, secondName)) renameFailed();
  if (!platform::renameEntry(target, tempName, target.name)) {
    platform::renameEntry(target, secondName, target.name);
    renameFailed();
  }
}

}  // namespace kv
