#include "files/dearchiver.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fatal.h"
#include "core/globals.h"
#include "files/commit_names.h"
#include "files/dearchiver_text.h"
#include "platform/file_commit.h"
#include "platform/process.h"

namespace kv {
namespace {

// Bounds the search for a free output name, so that a temporary directory
// that refuses every name cannot keep the run looping.
constexpr int kTempNameTries = 100000;
constexpr size_t kMaxExtension = 4;  // the dot and at most three characters

// The set whose output file the exit hook removes; null while none is set up.
FileSet* exitCleanUpSet = nullptr;
bool exitHookRegistered = false;

void removeOnExit() {
  if (exitCleanUpSet) dearcCleanUp(*exitCleanUpSet);
}

std::string outputName(uint64_t number) {
  std::string dir = platform::temporaryDirectory();
  if (dir.back() != '/') dir += '/';
  return dir + tempFileName(number);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool sameWithoutCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (lower(*a) != lower(*b)) return false;
  return *a == *b;
}

// The archive path as the dearchiver gets it: the host path, and a relative
// one that would start with '-' led by "./" so that it is never taken for an
// option. A listed archive is the entry its listing found, whose name is
// never parsed again ('\\' is part of a host name); only a name that no
// listing found is resolved as typed.
std::string archiveArgument(const FileSet& set) {
  const platform::FindRecord& found = set.levels[set.depth].find;
  std::string host =
      found.listed.stream ? platform::listedPath(found) : platform::resolvePath(set.path.c_str());
  if (!host.empty() && host[0] == '-') host.insert(0, "./");
  return host;
}

// The output file could not be made or the program did not run to a
// successful end: nothing of the archive has been shown.
[[noreturn]] void cannotRun(FileSet& set) {
  dearcCleanUp(set);
  fatal(kMsgCannotRunDearchiver);
}

// Creates the output file exclusively under dearcTempName, moving on to the
// next free number when another entry has taken the name since.
platform::Handle createOutput(FileSet& set) {
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    platform::Handle h = platform::kNoHandle;
    platform::CreateResult r = platform::createExclusiveAt(set.dearcTempName, &h);
    if (r == platform::CreateResult::kCreated) return h;
    if (r == platform::CreateResult::kFailed) break;
    set.dearcTempName = outputName(takeTempNumber());
  }
  return platform::kNoHandle;
}

}  // namespace

bool dearcWordsValid(const Settings& s) {
  const char* text = s.dearcText;
  if (s.dearcTextAddr != kDearcTextAddress) return false;
  size_t extLength = strnlen(text, kDearcTextField);
  if (extLength == 0 || extLength > kMaxExtension || text[0] != '.') return false;
  if (s.dearcArgCount < 1 || s.dearcArgCount > kMaxDearcWords) return false;
  for (int i = 0; i < s.dearcArgCount; ++i) {
    int offset = int(s.dearcArgAddr[i]) - int(kDearcTextAddress);
    // A word lies after the extension's terminator and ends inside the field.
    if (offset <= int(extLength) || offset >= kDearcTextField) return false;
    size_t length = strnlen(text + offset, size_t(kDearcTextField - offset));
    if (length == 0 || offset + int(length) >= kDearcTextField) return false;
  }
  return true;
}

void dearcSetUp(FileSet& set) {
  if (!dearcWordsValid(settings)) prepareDearcText(settings);
  set.dearcActive = 0;
  set.dearcHandle = platform::kNoHandle;
  // The name is made once for the run; runDearchiver moves on to another
  // one only when this one has been taken in the meantime.
  set.dearcTempName.clear();
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    std::string name = outputName(takeTempNumber());
    if (!platform::entryExists(name)) {
      set.dearcTempName = name;
      break;
    }
  }
  if (set.dearcTempName.empty()) set.dearcTempName = outputName(takeTempNumber());
  exitCleanUpSet = &set;
  if (!exitHookRegistered) {
    exitHookRegistered = true;
    std::atexit(removeOnExit);
  }
}

bool isArchive(const std::string& path) {
  size_t ext = extensionStart(path);
  if (ext == path.size()) return false;
  return sameWithoutCase(path.c_str() + ext, settings.dearcText);
}

platform::Handle runDearchiver(FileSet& set, CurrentFile& file) {
  platform::Handle output = createOutput(set);
  if (output == platform::kNoHandle) fatal(kMsgCannotRunDearchiver);
  set.dearcActive = 1;
  set.dearcHandle = output;

  std::string archive = archiveArgument(set);
  const char* argv[kDearcArgSlots];
  int count = settings.dearcArgCount;
  for (int i = 0; i < count; ++i) argv[i] = dearcWord(settings, i);
  argv[count] = archive.c_str();
  argv[count + 1] = nullptr;

  platform::ProgramResult result = platform::runAndWait(argv, output);
  if (result != platform::ProgramResult::kSucceeded) {
    platform::closeFile(output);
    set.dearcHandle = platform::kNoHandle;
    // A break ended the program: its output is deleted, and the run ends as
    // after any break, with no more files.
    if (result == platform::ProgramResult::kInterrupted) {
      dearcCleanUp(set);
      return platform::kNoHandle;
    }
    cannotRun(set);
  }
  // The program wrote through the same open file, so the read position is
  // at the end of its output: the text is read from the start.
  if (platform::seekFile(output, 0, platform::SeekFrom::kStart) != 0) {
    platform::closeFile(output);
    set.dearcHandle = platform::kNoHandle;
    dearcCleanUp(set);
    fatal(kMsgCannotOpenFile);
  }
  file.size = uint64_t(platform::fileLength(output));
  file.fileProtected = settings.saveAsNew ? 0 : 1;
  return output;
}

void dearcCleanUp(FileSet& set) {
  if (!set.dearcActive) return;
  platform::removeFile(set.dearcTempName);
  set.dearcActive = 0;
  // The main loop closes the handle like any other input's.
  set.dearcHandle = platform::kNoHandle;
}

void dearcDestroy(FileSet& set) {
  dearcCleanUp(set);
  if (exitCleanUpSet == &set) exitCleanUpSet = nullptr;
}

}  // namespace kv
