// The changed copy of a file: creating it, discarding it, and putting it in
// place. The copy is made in the changed file's own directory, so that the
// final rename stays on one file system; it is flushed to disk before any
// rename, and the original stays reachable under its name at every moment.
#include <string>

#include "core/fatal.h"
#include "core/globals.h"
#include "files/commit_names.h"
#include "files/output_file.h"
#include "platform/file_commit.h"

namespace kv {

namespace {

// Bounds the search for a free temporary name, so that a directory that
// refuses every name cannot keep the writer looping.
constexpr int kTempNameTries = 100000;

std::string directoryOf(const std::string& hostPath) {
  size_t slash = hostPath.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : hostPath.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// The temporary file could not be created: nothing of this file has changed.
[[noreturn]] void cannotWriteOutput() {
  restoreScreenForExit();
  platform::writeText(platform::kStderr, kMsgCannotWriteOutput);
  exitQuietly();
}

// The second name as the file set spells names: the directory part of
// currentPath as given, followed by the new name, when the file lives in
// that directory; otherwise (a link to a file elsewhere) the host path.
std::string programSpelling(const std::string& hostName) {
  std::string name = lastComponent(hostName);
  size_t sep = currentPath.find_last_of("/\\");
  std::string dirText = sep == std::string::npos ? std::string() : currentPath.substr(0, sep + 1);
  std::string dirHost = platform::resolveTarget(dirText.empty() ? "." : dirText.c_str());
  if (dirHost == directoryOf(hostName)) return dirText + name;
  return hostName;
}

}  // namespace

void OutputFile::startChangedCopy() {
  if (copyOpen()) return;
  enabled = 1;
  targetPath = platform::resolveTarget(currentPath.c_str());
  if (targetPath.empty()) cannotWriteOutput();
  const std::string dir = directoryOf(targetPath);
  platform::Handle copy = platform::kNoHandle;
  for (int tries = 0;; ++tries) {
    if (tries == kTempNameTries) cannotWriteOutput();
    std::string name = (dir == "/" ? dir : dir + "/") + tempFileName(takeTempNumber());
    platform::CreateResult r = platform::createExclusiveAt(name, &copy);
    if (r == platform::CreateResult::kExists) continue;
    if (r == platform::CreateResult::kFailed) cannotWriteOutput();
    tempName = name;
    break;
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
    long w = platform::writeAll(copy, transferBuffer, kWindowBlock);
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
  if (!copyOpen()) return;
  platform::closeFile(handle);
  handle = platform::kNoHandle;
  platform::removeFile(tempName);
  tempName.clear();
}

void OutputFile::diskFull() {
  discard();
  if (spoolHandle != platform::kNoHandle) platform::closeFile(spoolHandle);
  spoolHandle = platform::kNoHandle;
  fatal(kMsgDiskFull);
}

void OutputFile::renameFailed() {
  platform::removeFile(tempName);
  tempName.clear();
  fatal(kMsgDiskWriteErrorFatal);
}

void OutputFile::commit() {
  if (spoolHandle != platform::kNoHandle) platform::closeFile(spoolHandle);
  spoolHandle = platform::kNoHandle;
  if (!copyOpen()) return;

  const size_t rest = size_t(writePos - dataStart);
  long w = platform::writeAll(handle, at(dataStart), rest);
  if (w >= 0 && size_t(w) != rest) diskFull();
  // Bytes taken back after the last block was written may have left a longer
  // file behind; the copy ends where the stream ends.
  bool ok = w >= 0 && platform::truncateFile(handle, streamOffset);
  if (ok) {
    platform::FileOwnerMode mode;
    if (platform::readOwnerMode(targetPath, &mode)) platform::applyOwnerMode(handle, mode);
    ok = platform::syncFile(handle);
  }
  if (!ok && !copyFailed) {
    platform::writeText(platform::kStdout, kMsgDiskWriteError);
    copyFailed = true;
  }
  platform::closeFile(handle);
  handle = platform::kNoHandle;

  if (copyFailed) {
    // A copy that may lack bytes never replaces anything.
    platform::removeFile(tempName);
    tempName.clear();
    return;
  }
  if (settings.keepOriginal) {
    placeWithSecondName();
  } else if (!platform::renameOver(tempName, targetPath)) {
    // The changed copy stays under its temporary name; the original is as it was.
    platform::writeText(platform::kStdout, kMsgDiskWriteError);
    return;
  }
  platform::syncDirectory(directoryOf(targetPath));
  tempName.clear();
}

void OutputFile::placeWithSecondName() {
  const bool asNew = settings.saveAsNew != 0;
  std::string ext = asNew ? settings.newExt : settings.backupExt;
  for (;;) {
    std::string candidate = withExtension(targetPath, ext);
    // Names are told apart without regard to case, as everywhere else.
    bool taken = platform::entryExists(platform::resolvePath(candidate.c_str()));
    if (!taken) {
      // A hard link never replaces an existing name, so a name taken since the
      // test above is simply skipped.
      platform::LinkResult r = platform::linkNew(asNew ? tempName : targetPath, candidate);
      if (r == platform::LinkResult::kExists) {
        taken = true;
      } else if (r == platform::LinkResult::kFailed) {
        renameFailed();
      } else {
        altPath = programSpelling(candidate);
        if (asNew) {
          if (r == platform::LinkResult::kLinked)
            platform::removeFile(tempName);
          else if (!platform::renameOver(tempName, candidate))
            renameFailed();
        } else if (r == platform::LinkResult::kLinked) {
          // The original now has two names; the copy takes over the first.
          if (!platform::renameOver(tempName, targetPath)) {
            platform::removeFile(candidate);
            renameFailed();
          }
        } else {
          // This file system cannot link: two renames, the original first.
          if (!platform::renameOver(targetPath, candidate)) renameFailed();
          if (!platform::renameOver(tempName, targetPath)) {
            platform::renameOver(candidate, targetPath);
            renameFailed();
          }
        }
        return;
      }
    }
    // No free name left: the changed copy stays under its temporary name.
    if (!nextNumberedExtension(ext)) exitQuietly();
  }
}

}  // namespace kv
