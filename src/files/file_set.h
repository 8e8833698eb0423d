// The file set: turns a redirected standard input, the file arguments and the
// names of a list file (/@) into a sequence of open input files, one per
// nextFile() call. For every file it returns it fills the caller's
// CurrentFile (path, size, fileProtected and target; altPath cleared) and
// counts the file in filesSearched.
//
// Order: standard input ("Standard Input") first, then the arguments in
// order, then the list file's names in order. Within one argument, the
// matching files of its directory in listing order, then under /r each
// subdirectory in listing order, walked completely, at most 17 levels below
// the argument's directory. Wildcard completion: a name ending in a separator
// gets "*.*", a name part without '.' ending in '*' gets ".*". Names that this
// run's own commits added while a directory was being listed are skipped.
//
// Names: an argument keeps the case in which it was typed and is resolved on
// the host one component at a time (an exact-case entry first, else the first
// case variant in byte order; before a separator only a directory is taken,
// since the name goes on into it); the file's path is the path as it
// resolved, each component in its true case, with '/' between them. A name without
// wildcards that names a directory stands for every file in it, as the name
// with a trailing separator does. One that names nothing gets "kv: NAME: no
// such file" on standard error once its argument is finished, and the run
// goes on; a wildcard that matches nothing, or a drive that does not exist,
// says nothing. A directory to be listed (an argument's, or one the walk
// enters) that is there but cannot be read or searched gets "kv: DIR/:
// cannot be read, not searched" on standard error in its place in the walk,
// and the walk goes on past it.
//
// There is one FileSet for the run, constructed after the options and the
// strings are processed and destroyed after the last file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/current_file.h"
#include "files/input_reader.h"
#include "platform/directory.h"
#include "platform/file_commit.h"
#include "platform/files.h"
#include "report/statistics.h"

namespace kv {

constexpr int kMaxWalkDepth = 17;  // levels below the argument's directory
constexpr int kLevelCount = kMaxWalkDepth + 1;
constexpr size_t kListFileLimit = 64000;  // a list file must be shorter than this

constexpr char kMsgListNotFound[] = "List file not found\n";
constexpr char kMsgListTooLarge[] = "List file must be less than 64K\n";
constexpr char kMsgCannotOpenFile[] = "Cannot open file\n";
constexpr char kStdinName[] = "Standard Input";
// After "kv: " and the name as typed, for a name without wildcards that
// names nothing.
constexpr char kMsgNoSuchFile[] = ": no such file\n";
// After "kv: " and the directory as its files are named, ending in '/', for
// a directory of the walk that is there but cannot be read or searched.
constexpr char kMsgCannotBeRead[] = ": cannot be read, not searched\n";
constexpr size_t kNoListPos = size_t(-1);

struct FileSetLevel {
  platform::FindRecord find;
  size_t namePos = 0;    // where names found at this level are written in the walk's path
  uint8_t done = 1;      // the last find-first / find-next at this level found nothing
  uint8_t dirsDone = 1;  // the subdirectory pass is finished, or not wanted
};

struct FileSet {
  // The walk's path: the argument as typed, then as it resolved, with the
  // names the listings find written in at each level's namePos. Each file
  // returned is handed on under this path.
  std::string path;
  std::string pattern;  // name part of the current argument, after completion
  FileSetLevel levels[kLevelCount];
  const FileRecord* visitMark = nullptr;  // statsTail when this level's listing began
  int depth = 0;
  int argIndex = 0;  // next file argument, 0 to argCount
  int argCount = 0;
  int firstArg = 0;                                // index of the first file argument in *args
  const std::vector<std::string>* args = nullptr;  // the argument vector; files from argIndex
  uint8_t stdinPending = 0;
  // The current argument as typed while it is a name without wildcards that
  // named nothing and has found no file (a walk under /r may still find
  // some); reported when the argument is finished.
  std::string missingName;
  // The dearchiver's state (/z): its output file's host path, made once for
  // the run, whether that file exists now and has to be deleted, and the
  // handle it is read through while the archive's text is scanned.
  uint8_t dearcActive = 0;
  std::string dearcTempName;
  platform::Handle dearcHandle = platform::kNoHandle;
  // The list file's image in memory: its first byte, the read position
  // (kNoListPos once the list is used up or when there is no list) and the
  // end, as offsets into the image.
  char* listStart = nullptr;
  size_t listPos = kNoListPos;
  size_t listEnd = 0;
  // Called when an argument or list name is finished, before the next input
  // is taken, and before a note about a directory of the walk is written
  // (the files searched elsewhere are finished first).
  void (*inputFinished)() = nullptr;
  // The listed regular files are handed out unopened (kNotOpened), to be
  // opened by openHandedOut() where they are searched. Only for runs that
  // change no file: such a file has no commit target.
  bool openLater = false;
  // The size of the file nextFile last returned open, as its handle
  // described it when it was opened; kSizeUnknown for standard input, an
  // archive's text and a file handed out unopened.
  int64_t openedSize = kSizeUnknown;
};

// nextFile's answer for a listed regular file that it hands out unopened:
// the entry is the name that lastFound() holds, in the directory that
// listedDirectoryHandle(lastFound()) is; the file's path is its path. It
// counts in filesSearched until openHandedOut() passes it over.
constexpr platform::Handle kNotOpened = -3;
const platform::FindRecord& lastFound(const FileSet& set);

// Opens entry `name` of directory `dirFd`, handed out unopened, as nextFile
// opens the files it finds: it sets the size and fileProtected of `file`,
// and the file's identity into `opened`. kNoHandle when the listing would pass
// over the entry now (gone, or no file any more): it is no file of the set.
// A file that cannot be opened is fatal ("Cannot open file").
platform::Handle openHandedOut(platform::Handle dirFd, const std::string& name,
                               platform::FileIdentity* opened, CurrentFile& file);

// Prepares the file set from the settings: the file arguments are
// settings.fileArgCount entries of `args` (the argument vector, which must
// outlive the set) from index settings.fileArgsAddr. A bad list file is fatal
// ("List file not found", "List file must be less than 64K").
void construct(FileSet& set, const std::vector<std::string>& args);

// True when the set can give one input at most: standard input alone, or
// one argument without wildcards (a file, or a directory's files without
// /r), and no list file. Such a run has nothing to share among workers.
bool atMostOneInput(const FileSet& set);

// The next input, opened for reading, or kNoHandle when none is left (and for
// every later call); `file` is filled for the input returned (its counts are
// left alone). A found file that cannot be opened is fatal ("Cannot open
// file"). The caller closes the handle.
platform::Handle nextFile(FileSet& set, CurrentFile& file);

// Removes the dearchiver's temporary file and frees the list file's image.
void destroy(FileSet& set);

}  // namespace kv
