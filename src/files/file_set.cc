#include "files/file_set.h"

#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/messages.h"
#include "files/dearchiver.h"
#include "files/written_files.h"

namespace kv {

namespace {

// What a list file separates its names with.
bool isListSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Puts `name` into the walk's path at `pos`, dropping whatever followed it.
void writeAt(FileSet& set, size_t pos, const std::string& name) {
  set.path.resize(pos);
  set.path += name;
}

bool isDotEntry(const std::string& name) { return name == "." || name == ".."; }

bool hasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// The directory whose files are named by set.path up to `namePos` exists
// but cannot be listed: one line on standard error, in walk order (after the
// files found before it are finished), and the walk goes on without it.
void reportUnreadable(FileSet& set, size_t namePos) {
  if (set.inputFinished) set.inputFinished();
  // Finishing those files may have ended the run, which then never got here.
  if (RunState != kRunGo) return;
  const std::string shown = namePos == 0 ? std::string("./") : set.path.substr(0, namePos);
  sayOnStandardError("kv: " + shown + kMsgCannotBeRead);
}

// Starts the file listing of the current level on set.path: the names it
// finds are files of this level, and commits made from now on are what the
// skip test looks at. Below the argument's directory the listing is taken in
// the subdirectory the level above has found, which names the same directory
// as set.path without resolving its path again.
void startListing(FileSet& set) {
  FileSetLevel& level = set.levels[set.depth];
  level.find.openLater = set.openLater;
  // Subdirectories may be read ahead where nothing is changed meanwhile
  // (a listing taken early could otherwise miss a name a commit makes).
  level.find.levelsBelow =
      set.openLater && settings.recurse && hasWildcard(set.pattern) ? kMaxWalkDepth - set.depth : 0;
  bool found = set.depth == 0
                   ? platform::findFirst(set.path.c_str(), settings.fileAttributes, &level.find)
                   : platform::findFirstBelow(set.levels[set.depth - 1].find, set.pattern.c_str(),
                                              settings.fileAttributes, &level.find);
  set.visitMark = statsTail;
  level.done = found ? 0 : 1;
  level.dirsDone = settings.recurse ? 0 : 1;
  if (found) writeAt(set, level.namePos, level.find.name);
  if (level.find.unreadable) reportUnreadable(set, level.namePos);
}

// Continues the subdirectory pass of the current level, whose find record
// holds an entry when `found`. Enters the first subdirectory it meets;
// otherwise marks the pass finished.
void scanSubdirectories(FileSet& set, bool found) {
  FileSetLevel& level = set.levels[set.depth];
  while (found &&
         (isDotEntry(level.find.name) || !(level.find.attribute & platform::kAttrDirectory))) {
    found = platform::findNext(&level.find);
  }
  if (!found) {
    level.done = 1;
    level.dirsDone = 1;
    return;
  }
  level.done = 0;
  writeAt(set, level.namePos, level.find.name);
  FileSetLevel& below = set.levels[++set.depth];
  // Subdirectories are joined with the host's own separator.
  set.path += '/';
  below.namePos = set.path.size();
  set.path += set.pattern;
  startListing(set);
}

// Turns the typed name in set.path (after its drive, from `textStart`)
// into the path as it resolves on the host: the directory part in its true
// case with the host's separators, followed by the name part as typed, whose
// entries the listing writes in their true case. A name without wildcards
// that names a directory stands for every file in it, as the directory with
// a trailing separator does; one that names nothing is noted for the warning.
void resolveTyped(FileSet& set, size_t textStart) {
  const std::string text = set.path.substr(textStart);
  const size_t sep = text.find_last_of("\\/");
  const size_t nameStart = sep == std::string::npos ? 0 : sep + 1;
  const std::string dirPart = text.substr(0, nameStart);
  const std::string namePart = text.substr(nameStart);
  if (!text.empty() && !hasWildcard(text)) {
    std::string host;
    platform::NameKind kind = platform::NameKind::kNothing;
    if (!platform::resolveName(text.c_str(), &host, &kind)) return;
    if (kind == platform::NameKind::kNothing) set.missingName = set.path;
    if (kind == platform::NameKind::kDirectory && !namePart.empty()) {
      set.path = host + '/';
      return;
    }
  }
  set.path = (dirPart.empty() ? std::string() : platform::resolvePath(dirPart.c_str())) + namePart;
}

// The argument just finished named nothing: one line on standard error, and
// the run goes on.
void reportMissing(FileSet& set) {
  if (set.missingName.empty()) return;
  sayOnStandardError("kv: " + set.missingName + kMsgNoSuchFile);
  set.missingName.clear();
}

// Sets up a new argument held in set.path: its drive, its resolution on
// the host, the completion of its name part, and the listing of its
// directory.
void prepareArgument(FileSet& set) {
  size_t textStart = 0;
  bool onHost = true;
  if (set.path.size() >= 2 && isLetter(set.path[0]) && set.path[1] == ':') {
    char drive = set.path[0];
    if (drive >= 'a') drive = char(drive - ('a' - 'A'));
    // A drive that does not exist stays unselected; the argument then
    // finds nothing, without a message.
    onHost = platform::setCurrentDrive(drive - 'A' + 1);
    textStart = 2;
  } else {
    platform::setCurrentDrive(settings.startDrive);
  }
  if (onHost) {
    // The host path has no drive: the one drive is the host's file system.
    resolveTyped(set, textStart);
    textStart = 0;
  }
  size_t nameStart = textStart;
  size_t sep = set.path.find_last_of("\\/");
  if (sep != std::string::npos && sep >= textStart) {
    nameStart = sep + 1;
    // A separator ending the name means every file of that directory.
    if (nameStart == set.path.size()) set.path += "*.*";
  }
  std::string namePart = set.path.substr(nameStart);
  if (!namePart.empty() && namePart.find('.') == std::string::npos && namePart.back() == '*') {
    set.path += ".*";
    namePart += ".*";
  }
  set.pattern = namePart;
  set.depth = 0;
  set.levels[0].namePos = nameStart;
  startListing(set);
}

// Copies the next name of the list file into set.path. False when only
// white space is left, which ends the list.
bool takeListName(FileSet& set) {
  size_t pos = set.listPos;
  while (pos < set.listEnd && isListSpace(set.listStart[pos])) ++pos;
  if (pos == set.listEnd) {
    set.listPos = kNoListPos;
    return false;
  }
  size_t end = pos;
  while (end < set.listEnd && !isListSpace(set.listStart[end])) ++end;
  // A zero byte ends the name as it would end any other path text.
  size_t length = end - pos;
  const void* zero = std::memchr(set.listStart + pos, 0, length);
  if (zero) length = size_t(static_cast<const char*>(zero) - (set.listStart + pos));
  set.path.assign(set.listStart + pos, length);
  set.listPos = end;
  return true;
}

void readListFile(FileSet& set) {
  const char* name = settings.listFileName;
  std::string listName(name, strnlen(name, sizeof settings.listFileName));
  platform::Handle h = platform::openRead(listName.c_str());
  if (h == platform::kNoHandle) fatal(kMsgListNotFound);
  int64_t length = platform::fileLength(h);
  if (length < 0 || uint64_t(length) >= kListFileLimit) {
    platform::closeFile(h);
    fatal(kMsgListTooLarge);
  }
  size_t size = size_t(length);
  auto* image = static_cast<char*>(std::malloc(size ? size : 1));
  if (!image) fatal(kMsgOutOfMemory);
  size_t got = 0;
  while (got < size) {
    long n = platform::readFile(h, image + got, size - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  platform::closeFile(h);
  if (got < size) {
    std::free(image);
    fatal(kMsgListNotFound);
  }
  set.listStart = image;
  set.listPos = 0;
  set.listEnd = size;
}

// The found file in set.path is the next input, handed to `file`.
// kPassedOver: the entry found leads to a file that this run has written.
constexpr platform::Handle kPassedOver = -2;

constexpr uint8_t kProtectingAttributes =
    platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrSystem;

// Whether a found file with `attribute` may not be changed. /b+ never
// overwrites the original, so such files may be changed then.
uint8_t protectedBy(uint8_t attribute) {
  return (attribute & kProtectingAttributes) && !settings.saveAsNew ? 1 : 0;
}

platform::Handle openFound(FileSet& set, CurrentFile& file) {
  FileSetLevel& level = set.levels[set.depth];
  set.missingName.clear();  // the argument has found a file
  ++filesSearched;
  file.path = set.path;
  file.altPath.clear();
  file.fileProtected = 0;
  // Opened, examined and described where it is searched (never an archive:
  // the set hands out no file unopened when it reads archives).
  if (level.find.unexamined && !settings.dearchive) return kNotOpened;
  const std::string shownDir = set.path.substr(0, level.namePos);
  // Archives (/z): the dearchiver's output is scanned in the archive's place.
  if (settings.dearchive && isArchive(set.path)) {
    platform::targetOfFound(level.find, shownDir, &file.target);
    return runDearchiver(set, file);
  }
  // The entry just found, opened in the directory it was listed from.
  platform::Handle h = platform::openFound(level.find);
  if (h == platform::kNoHandle) fatal(kMsgCannotOpenFile);
  platform::targetOfFound(level.find, shownDir, &file.target);
  if (file.target.identityKnown && wasWrittenThisRun(file.target.opened)) {
    platform::closeFile(h);
    file.target.clear();
    --filesSearched;
    return kPassedOver;
  }
  if (protectedBy(level.find.attribute)) file.fileProtected = 1;
  file.size = level.find.size;
  if (file.target.identityKnown) set.openedSize = int64_t(level.find.opened.size);
  return h;
}

}  // namespace

void construct(FileSet& set, const std::vector<std::string>& args) {
  set.depth = 0;
  set.levels[0].namePos = 0;
  set.levels[0].done = 1;
  set.levels[0].dirsDone = 1;
  set.visitMark = nullptr;
  set.args = &args;
  set.argIndex = 0;
  set.firstArg = settings.fileArgsAddr;
  set.argCount = settings.fileArgCount > 0 ? settings.fileArgCount : 0;
  if (size_t(set.firstArg) > args.size()) set.firstArg = int(args.size());
  if (size_t(set.firstArg + set.argCount) > args.size())
    set.argCount = int(args.size()) - set.firstArg;
  set.stdinPending = platform::isCharDevice(platform::kStdin) ? 0 : 1;
  set.dearcActive = 0;
  if (settings.dearchive) dearcSetUp(set);
  set.listStart = nullptr;
  set.listPos = kNoListPos;
  set.listEnd = 0;
  if (settings.listFileName[0]) readListFile(set);
}

platform::Handle nextFile(FileSet& set, CurrentFile& file) {
  set.openedSize = kSizeUnknown;
  file.target.clear();
  // The previous archive's output file goes before anything else is opened.
  dearcCleanUp(set);
  for (;;) {
    FileSetLevel& level = set.levels[set.depth];
    if (!level.done) {
      // Continue this level's file listing, past names that this run's own
      // commits added since the listing began.
      bool found = platform::findNext(&level.find);
      while (found) {
        writeAt(set, level.namePos, level.find.name);
        if (!isRecordedSince(set.visitMark, set.path.c_str())) break;
        found = platform::findNext(&level.find);
      }
      if (!found) level.done = 1;
    } else if (set.depth == 0 && level.dirsDone) {
      // The argument before is finished. Take the next input: standard
      // input, the arguments, the list file.
      if (set.inputFinished) set.inputFinished();
      reportMissing(set);
      if (set.stdinPending) {
        set.stdinPending = 0;
        ++filesSearched;
        file.path = kStdinName;
        file.altPath.clear();
        // Redirected from a file, standard input may already stand past its
        // start; its size is what is left to read.
        int64_t size = platform::fileLength(platform::kStdin);
        const int64_t at = platform::seekFile(platform::kStdin, 0, platform::SeekFrom::kCurrent);
        if (at > 0) size = at < size ? size - at : 0;
        file.size = uint64_t(size);
        // Grep mode writes the changed text to standard output, so
        // replacements are allowed there.
        file.fileProtected = settings.stdoutMode ? 0 : 1;
        return platform::kStdin;
      }
      if (set.argIndex < set.argCount) {
        set.path = (*set.args)[size_t(set.firstArg + set.argIndex)];
        ++set.argIndex;
      } else if (set.listPos != kNoListPos) {
        if (!takeListName(set)) return platform::kNoHandle;
      } else {
        return platform::kNoHandle;
      }
      prepareArgument(set);
    } else if (level.dirsDone) {
      // This subdirectory is finished: continue the subdirectory pass above.
      --set.depth;
      scanSubdirectories(set, platform::findNext(&set.levels[set.depth].find));
    } else if (set.depth >= kMaxWalkDepth) {
      level.dirsDone = 1;  // no deeper walk
    } else {
      // The subdirectory pass lists every name of the level's directory again
      // and is only handed its subdirectories.
      writeAt(set, level.namePos, "*.*");
      bool found = platform::findSubdirectories(settings.fileAttributes | platform::kAttrDirectory,
                                                &level.find);
      scanSubdirectories(set, found);
    }
    if (!set.levels[set.depth].done) {
      platform::Handle h = openFound(set, file);
      if (h != kPassedOver) return h;
    }
  }
}

const platform::FindRecord& lastFound(const FileSet& set) { return set.levels[set.depth].find; }

platform::Handle openHandedOut(platform::Handle dirFd, const std::string& name,
                               platform::FileIdentity* opened, CurrentFile& file) {
  file.fileProtected = 0;
  platform::OpenedEntry entry;
  switch (platform::openListedEntry(dirFd, name, settings.fileAttributes, &entry)) {
    case platform::ListedOpen::kPassedOver:
      return platform::kNoHandle;
    case platform::ListedOpen::kCannotOpen:
      fatal(kMsgCannotOpenFile);
    case platform::ListedOpen::kOpened:
      break;
  }
  if (isOwnOutput(entry.opened)) {
    platform::closeFile(entry.handle);
    return platform::kNoHandle;
  }
  file.fileProtected = protectedBy(entry.attribute);
  file.size = entry.size;
  *opened = entry.opened;
  return entry.handle;
}

bool atMostOneInput(const FileSet& set) {
  if (set.listPos != kNoListPos || settings.recurse) return false;
  if (set.argCount + set.stdinPending > 1) return false;
  if (set.argCount == 0) return true;
  const std::string& name = (*set.args)[size_t(set.firstArg)];
  return name.find_first_of("*?") == std::string::npos;
}

void destroy(FileSet& set) {
  if (settings.dearchive) dearcDestroy(set);
  std::free(set.listStart);
  set.listStart = nullptr;
  set.listPos = kNoListPos;
  set.listEnd = 0;
}

}  // namespace kv
