/*
 * Checks which inputs a file set returns for its arguments, list file and standard input, in what
 * order, and with what path, size and protection. The base fixture makes an empty temporary tree
 * the current directory, and a derived one fills it with files, directories, a link and a pipe.
 * The helper collect stores the arguments in the settings, calls construct, then nextFile until no
 * handle comes back, then destroy. Tests that must act between two inputs go through these calls
 * themselves. The count of searched files is global and collect compares it with its own inputs,
 * so a test that collects again first resets the statistics.
 */
#include "files/file_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/globals.h"
#include "report/statistics.h"
#include "support/run_kv.h"
#include "support/run_reset.h"

namespace kv {
namespace {

// What nextFile returned for one input.
struct Found {
  std::string path;
  bool protect;
  uint64_t size;
  bool operator==(const Found&) const = default;
};

// Lets a failed comparison print its entries readably.
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << "{" << f.path << (f.protect ? " protected " : " ") << f.size << "}";
}

// Runs inside a temporary tree as the current directory, with standard input
// on /dev/null (a character device, so not scanned) unless a test says else.
class FileSetTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    settings.startDrive = 3;
    // malloc'ed memory, freed in TearDown once the process has changed back to it.
    savedCwd_ = get_current_dir_name();
    savedStdin_ = dup(0);
    setStdin("/dev/null");
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    statsStart();
  }
  void TearDown() override {
    ASSERT_EQ(chdir(savedCwd_), 0);
    free(savedCwd_);
    dup2(savedStdin_, 0);
    close(savedStdin_);
    RunTest::TearDown();
  }

  static void setStdin(const std::string& path) {
    // open takes the lowest free descriptor, so with standard input closed the file lands on 0 by
    // itself, and closing it like a temporary would leave standard input closed again.
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    if (fd != 0) {  // 0 is free again once a run has closed standard input
      dup2(fd, 0);
      close(fd);
    }
  }

  // Inside the fixture these two names hide the system calls, hence the :: here and in the pipe
  // test.
  void mkdir(const std::string& name) { ASSERT_EQ(::mkdir(dir_.file(name).c_str(), 0777), 0); }
  // The default content is one byte, which is where the sizes of 1 in the expected results come
  // from.
  void write(const std::string& name, const std::string& bytes = "x") { dir_.write(name, bytes); }

  // Every input of a run over `files` (the file arguments), in order.
  std::vector<Found> collect(const std::vector<std::string>& files) {
    args_ = {"kv"};
    args_.insert(args_.end(), files.begin(), files.end());
    settings.fileArgsAddr = 1;
    settings.fileArgCount = int16_t(files.size());
    FileSet set;
    construct(set, args_);
    std::vector<Found> found;
    CurrentFile file;
    // The bound makes a walk that never ends fail instead of hang.
    for (int guard = 0; guard < 1000; ++guard) {
      // Left over on purpose: nextFile has to clear the second name for every input, or a file
      // would carry the one of the file before.
      file.altPath = "second name of the file before";
      platform::Handle h = nextFile(set, file);
      if (h == platform::kNoHandle) break;
      found.push_back({file.path, file.fileProtected != 0, file.size});
      EXPECT_TRUE(file.altPath.empty());
      platform::closeFile(h);
    }
    EXPECT_EQ(nextFile(set, file), platform::kNoHandle) << "the end stays the end";
    // The additional call after the end must not have counted a file either.
    EXPECT_EQ(filesSearched, found.size());
    destroy(set);
    return found;
  }

  static std::vector<std::string> paths(const std::vector<Found>& found) {
    std::vector<std::string> p;
    for (const Found& f : found) p.push_back(f.path);
    return p;
  }

  kvtest::TempDir dir_;
  std::vector<std::string> args_;

 private:
  char* savedCwd_ = nullptr;
  int savedStdin_ = -1;
};

// A small tree: files of several kinds at the top and two subdirectories.
class FileSetTreeTest : public FileSetTest {
 protected:
  // The base SetUp must come first: it starts the statistics and makes dir_ the current directory
  // before the tree is filled.
  void SetUp() override {
    FileSetTest::SetUp();
    write("a.txt", "aaaa");
    write("b.TXT", "bb");
    write("c.dat");
    write("noext");
    write(".hidden.txt", "hhh");
    write("ro.txt");
    ASSERT_EQ(chmod(dir_.file("ro.txt").c_str(), 0444), 0);
    write("archive.tar.gz");
    mkdir("sub");
    write("sub/d.txt");
    mkdir("sub/deep");
    write("sub/deep/e.txt");
    mkdir("Sub2");
    write("Sub2/f.txt");
    mkdir(".hdir");
    write(".hdir/g.txt");
    // A relative target is resolved from the link's own directory. The link is followed when an
    // argument names it, but a walk under /r does not enter it: no /r case expects a linkdir path.
    ASSERT_EQ(symlink("sub", dir_.file("linkdir").c_str()), 0);
    // It matches *.txt but is no regular file, so the walk has to leave it out; opening a pipe
    // that has no writer would block the run.
    ASSERT_EQ(mkfifo(dir_.file("pipe.txt").c_str(), 0644), 0);
  }
};

struct WalkCase {
  const char* name;
  std::vector<std::string> args;
  bool recurse;
  bool all;
  std::vector<std::string> expected;
};

TEST_F(FileSetTreeTest, WhichFilesAndInWhatOrder) {
  const WalkCase cases[] = {
      {"extension wildcard, any case", {"*.TXT"}, false, false, {"a.txt", "b.TXT", "ro.txt"}},
      {"a lone star is every file",
       {"*"},
       false,
       false,
       {"a.txt", "archive.tar.gz", "b.TXT", "c.dat", "noext", "ro.txt"}},
      {"star dot: only names without an extension", {"*."}, false, false, {"noext"}},
      {"a name ending in a star gets .*", {"C*"}, false, false, {"c.dat"}},
      {"the extension is the text after the last dot", {"*.GZ"}, false, false, {"archive.tar.gz"}},
      {"a trailing separator is every file of the directory",
       {"SUB/"},
       false,
       false,
       {"sub/d.txt"}},
      {"a trailing backslash too", {"SUB\\"}, false, false, {"sub/d.txt"}},
      {"a directory named without the separator stands for its files",
       {"SUB"},
       false,
       false,
       {"sub/d.txt"}},
      {"a named directory is walked under /r",
       {"sub"},
       true,
       false,
       {"sub/d.txt", "sub/deep/e.txt"}},
      {"a link to a directory, named, stands for its files",
       {"LINKDIR"},
       false,
       false,
       {"linkdir/d.txt"}},
      {"the directory part in its true case, with the host's separators",
       {".\\SUB\\DEEP\\*.TXT"},
       false,
       false,
       {"./sub/deep/e.txt"}},
      {"a mixed-case directory part", {"sub2/*.txt"}, false, false, {"Sub2/f.txt"}},
      {"an exact name in another case", {"B.TXT"}, false, false, {"b.TXT"}},
      {"arguments in their order", {"RO.TXT", "A.TXT"}, false, false, {"ro.txt", "a.txt"}},
      {"a name matching nothing", {"NONE.TXT", "A.TXT"}, false, false, {"a.txt"}},
      {"the C: drive is the host's", {"C:SUB\\*.*"}, false, false, {"sub/d.txt"}},
      {"a drive that does not exist", {"D:*.TXT"}, false, false, {}},
      {"hidden files only with /a",
       {"*.TXT"},
       false,
       true,
       {".hidden.txt", "a.txt", "b.TXT", "ro.txt"}},
      {"/r: files before subdirectories, subdirectories in byte order",
       {"*.TXT"},
       true,
       false,
       {"a.txt", "b.TXT", "ro.txt", "Sub2/f.txt", "sub/d.txt", "sub/deep/e.txt"}},
      {"/r with /a walks hidden directories",
       {"*.TXT"},
       true,
       true,
       {".hidden.txt", "a.txt", "b.TXT", "ro.txt", ".hdir/g.txt", "Sub2/f.txt", "sub/d.txt",
        "sub/deep/e.txt"}},
      {"/r from a named directory", {"SUB/*.TXT"}, true, false, {"sub/d.txt", "sub/deep/e.txt"}},
      {"/r keeps the name part for every level", {"E*"}, true, false, {"sub/deep/e.txt"}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetStatistics();
    statsStart();
    settings.recurse = c.recurse;
    // With the nonzero value the hidden names appear in these rows, with 0 they stay out.
    settings.fileAttributes = c.all ? 0x27 : 0;
    EXPECT_EQ(paths(collect(c.args)), c.expected);
  }
}

struct MissingCase {
  const char* name;
  std::vector<std::string> args;
  bool recurse;
  std::string warnings;  // standard error
  std::vector<std::string> expected;
};

// A warning needs a name without wildcards that names nothing, and under /r also nothing found
// further down. An entry that exists but is not scanned, such as the pipe or a hidden file without
// /a, is passed over silently, and so are an empty argument and a drive that does not exist. The
// message repeats the argument as typed, separators and case included.
TEST_F(FileSetTreeTest, NamesWithoutWildcardsThatNameNothingAreReported) {
  const MissingCase cases[] = {
      {"next to a good one, as typed",
       {"NoSuch.TXT", "A.TXT"},
       false,
       "kv: NoSuch.TXT: no such file\n",
       {"a.txt"}},
      {"each in its place",
       {"X1", "a.txt", "X2"},
       false,
       "kv: X1: no such file\nkv: X2: no such file\n",
       {"a.txt"}},
      {"a directory that does not exist", {"NODIR/"}, false, "kv: NODIR/: no such file\n", {}},
      {"in a directory that does not exist",
       {"nodir\\a.txt"},
       false,
       "kv: nodir\\a.txt: no such file\n",
       {}},
      {"on the C: drive", {"C:none"}, false, "kv: C:none: no such file\n", {}},
      {"a wildcard matching nothing", {"*.ZZZ", "NODIR/*.TXT", "n?ne"}, false, "", {}},
      {"a drive that does not exist", {"D:NONE.TXT"}, false, "", {}},
      {"an empty argument", {""}, false, "", {}},
      {"an entry that is no file", {"pipe.txt"}, false, "", {}},
      {"a hidden file without /a", {".HIDDEN.TXT"}, false, "", {}},
      {"an empty directory", {"sub/deep/"}, false, "", {"sub/deep/e.txt"}},
      {"found by the walk below", {"E.TXT"}, true, "", {"sub/deep/e.txt"}},
      {"nowhere in the walk", {"NONE.TXT"}, true, "kv: NONE.TXT: no such file\n", {}},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetStatistics();
    statsStart();
    settings.recurse = c.recurse;
    testing::internal::CaptureStderr();
    std::vector<std::string> got = paths(collect(c.args));
    // Fetching the text also ends the capture, which has to happen in every row before the next
    // one starts capturing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
    EXPECT_EQ(got, c.expected);
  }
}

// Each part of a typed path takes the exact entry if there is one, otherwise the first variant in
// byte order. FOO.TXT has no exact entry, and F (0x46) sorts before f (0x66), so Foo.txt is taken
// rather than foo.txt. SRC gives the file Src for the same reason, but with a separator after it
// only the directory src qualifies. The test needs a file system that keeps names differing in
// case apart.
TEST_F(FileSetTest, TypedNamesResolveExactCaseFirst) {
  write("Foo.txt");
  write("foo.txt");
  mkdir("Mix");
  mkdir("mix");
  write("Mix/a.txt");
  write("mix/a.txt");
  write("Src");  // a file, beside the directory below
  mkdir("src");
  write("src/s.c");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"foo.txt"}, {"foo.txt"}},
      {{"Foo.txt"}, {"Foo.txt"}},
      {{"FOO.TXT"}, {"Foo.txt"}},  // no exact entry: the first variant in byte order
      {{"mix/A.TXT"}, {"mix/a.txt"}},
      {{"MIX/a.txt"}, {"Mix/a.txt"}},
      {{"mix\\*.txt", "Mix/*"}, {"mix/a.txt", "Mix/a.txt"}},
      {{"src"}, {"src/s.c"}},
      {{"Src"}, {"Src"}},
      {{"SRC"}, {"Src"}},
      // Before a separator only a directory is taken: Src is a file.
      {{"SRC/"}, {"src/s.c"}},
      {{"Src/"}, {"src/s.c"}},
      {{"SRC/S.C"}, {"src/s.c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    resetStatistics();
    statsStart();
    EXPECT_EQ(paths(collect(c.args)), c.expected);
  }
}

// Protection covers the read-only file and also the hidden one, which the fixture did not make
// read-only. The sizes are the byte counts written by SetUp.
TEST_F(FileSetTreeTest, ProtectionAndSize) {
  settings.fileAttributes = 0x27;
  std::vector<Found> expected = {
      {".hidden.txt", true, 3}, {"a.txt", false, 4}, {"b.TXT", false, 2}, {"ro.txt", true, 1}};
  EXPECT_EQ(collect({"*.TXT"}), expected);

  // /b+ never overwrites the original, so nothing is protected.
  resetStatistics();
  statsStart();
  // Set after the first run, so both runs see the same files and differ in this one setting; the
  // sizes must not change.
  settings.saveAsNew = 1;
  for (Found& f : expected) f.protect = false;
  EXPECT_EQ(collect({"*.TXT"}), expected);
}

TEST_F(FileSetTest, WalkStopsSeventeenLevelsDown) {
  std::string dir;
  write("x.txt");
  // Nineteen nested directories are two more than the walk enters. Each level holds its own x.txt,
  // so the number of paths found tells how deep the walk went: 1 at the top plus 17 below makes
  // 18.
  for (int level = 1; level <= 19; ++level) {
    dir += "d" + std::to_string(level) + "/";
    mkdir(dir);
    write(dir + "x.txt");
  }
  settings.recurse = 1;
  std::vector<std::string> found = paths(collect({"X.TXT"}));
  ASSERT_EQ(found.size(), 18u) << "the argument's directory and 17 levels below it";
  EXPECT_EQ(found.front(), "x.txt");
  // dir names all 19 levels here; cutting it before d18/ leaves d1/ to d17/, the deepest directory
  // still walked.
  EXPECT_EQ(found.back(), dir.substr(0, dir.find("d18/")) + "x.txt");
}

// Six names of 40 letters, each with a separator, make 246 characters, and leaf.txt brings the
// path to 254. It must come back whole, with the file's real size.
TEST_F(FileSetTest, LongPathsAreWalked) {
  std::string dir;
  for (int level = 0; level < 6; ++level) {
    dir += std::string(40, char('a' + level)) + "/";
    mkdir(dir);
  }
  write(dir + "leaf.txt", "12345");
  settings.recurse = 1;
  std::vector<Found> expected = {{dir + "leaf.txt", false, 5}};
  EXPECT_EQ(collect({"*.TXT"}), expected);
}

// A regular file on descriptor 0 has a known size, 10 bytes here. It is returned under a fixed
// name, ahead of the files that the arguments name.
TEST_F(FileSetTest, RedirectedStandardInputComesFirst) {
  write("in.dat", "0123456789");
  write("a.txt");
  setStdin(dir_.file("in.dat"));
  std::vector<Found> expected = {{"Standard Input", true, 10}, {"a.txt", false, 1}};
  EXPECT_EQ(collect({"*.TXT"}), expected);

  // Grep mode writes changes to standard output: standard input may change.
  resetStatistics();
  statsStart();
  // The first run read and closed standard input, so it has to be opened again from the start.
  setStdin(dir_.file("in.dat"));
  settings.stdoutMode = 1;
  // Only this entry changes: a.txt was not protected in the first run either.
  expected[0].protect = false;
  EXPECT_EQ(collect({"*.TXT"}), expected);
}

TEST_F(FileSetTest, PipedStandardInputHasNoSize) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Three bytes fit into the pipe's buffer, so the write returns although nobody reads yet.
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  close(fds[1]);
  if (fds[0] != 0) {
    dup2(fds[0], 0);
    close(fds[0]);
  }
  // A pipe has no length to ask for, so 0 is reported although three bytes are waiting. A size of
  // 0 therefore does not prove that the input is empty.
  std::vector<Found> expected = {{"Standard Input", true, 0}};
  EXPECT_EQ(collect({}), expected);
}

TEST_F(FileSetTest, ListFileNamesAfterTheArguments) {
  write("a.txt");
  write("b.txt");
  write("Mixed.Case");
  mkdir("sub");
  write("sub/c.txt");
  // Spaces, tabs, CR, LF, VT and FF all separate names, and runs of them, also at either end, give
  // no empty name. Names from the list are treated like typed arguments, with wildcards and case
  // matching: mixed.case finds Mixed.Case. The file a.txt is named by the argument and again by
  // the list, so it is returned twice.
  write("names.lst", " \t b.txt\r\n\nsub/*.txt\v\fmixed.case  a.txt\n \r\n\t");
  std::snprintf(settings.listFileName, sizeof settings.listFileName, "names.lst");
  EXPECT_EQ(paths(collect({"A.TXT"})),
            (std::vector<std::string>{"a.txt", "b.txt", "sub/c.txt", "Mixed.Case", "a.txt"}));
}

// Whether a run can have more than one input to share among workers: one
// argument without wildcards, and no /r or list file, gives one at most.
TEST_F(FileSetTest, AtMostOneInputOnlyForOneNameWithoutWildcards) {
  write("names.lst", "a.txt\n");
  struct Case {
    std::vector<std::string> files;
    bool recurse;
    bool list;
    bool one;
  };
  const Case cases[] = {
      {{"a.txt"}, false, false, true},  {{"sub"}, false, false, true},
      {{}, false, false, true},         {{"a.txt", "b.txt"}, false, false, false},
      {{"*.txt"}, false, false, false}, {{"a?.txt"}, false, false, false},
      {{"a.txt"}, true, false, false},  {{"a.txt"}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.files));
    args_ = {"kv"};
    args_.insert(args_.end(), c.files.begin(), c.files.end());
    settings.fileArgsAddr = 1;
    // The settings are global, so each row sets the count, the recursion and the list name anew;
    // otherwise the list file of one row would carry over into the next.
    settings.fileArgCount = int16_t(c.files.size());
    settings.recurse = c.recurse ? 1 : 0;
    std::snprintf(settings.listFileName, sizeof settings.listFileName, "%s",
                  c.list ? "names.lst" : "");
    FileSet set;
    construct(set, args_);
    // Asked straight after construct, before a file has been opened, so the answer comes from the
    // arguments and settings and not from what a walk finds.
    EXPECT_EQ(atMostOneInput(set), c.one);
    destroy(set);
  }
}

TEST_F(FileSetTest, ListFileSizeLimit) {
  write("a.txt");
  std::snprintf(settings.listFileName, sizeof settings.listFileName, "names.lst");
  // The name takes 5 bytes and spaces fill the rest, giving exactly 63,999 bytes and still one
  // name. The second file is one byte longer and is refused, so the limit is 64,000 bytes, not
  // 65,536.
  write("names.lst", "a.txt" + std::string(63999 - 5, ' '));
  EXPECT_EQ(paths(collect({})), std::vector<std::string>{"a.txt"}) << "63,999 bytes are accepted";

  write("names.lst", "a.txt" + std::string(64000 - 5, ' '));
  FileSet set;
  EXPECT_EXIT(construct(set, args_), testing::ExitedWithCode(255),
              "^\nList file must be less than 64K\n$");
}

TEST_F(FileSetTest, ListFileMissing) {
  std::snprintf(settings.listFileName, sizeof settings.listFileName, "absent.lst");
  FileSet set;
  // construct looks for the list file itself, so the run ends before the first input is asked for.
  EXPECT_EXIT(construct(set, args_), testing::ExitedWithCode(255), "^\nList file not found\n$");
}

// An empty list file is not an error like a missing one; the run just has no inputs.
TEST_F(FileSetTest, EmptyListFileEndsAtOnce) {
  write("names.lst", "");
  std::snprintf(settings.listFileName, sizeof settings.listFileName, "names.lst");
  EXPECT_EQ(collect({}), std::vector<Found>{});
}

// A file the listing shows but this user may not read ends the run.
TEST_F(FileSetTest, UnreadableFileIsFatal) {
  write("a.txt");
  write("secret.txt");
  ASSERT_EQ(chmod(dir_.file("secret.txt").c_str(), 0), 0);
  args_ = {"kv", "*.TXT"};
  settings.fileArgsAddr = 1;
  settings.fileArgCount = 1;
  // Root may read a file whatever its mode, so the child gives up its ids first, the group before
  // the user, because after setuid it could no longer change the group. The codes 9, 8 and 0 tell
  // the other outcomes apart from the expected 255: ids not changed, a.txt not returned first, and
  // secret.txt opened or skipped without a fatal error. _Exit leaves without running exit handlers
  // in the child.
  EXPECT_EXIT(
      {
        if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(9);
        FileSet set;
        CurrentFile file;
        construct(set, args_);
        platform::Handle h = nextFile(set, file);
        if (h == platform::kNoHandle || file.path != "a.txt") std::_Exit(8);
        nextFile(set, file);
        std::_Exit(0);
      },
      testing::ExitedWithCode(255), "^\nCannot open file\n$");
}

// Records made while a listing is being walked take their names out of it, so files written by the
// run itself are not searched in turn. Of the three records only c.txt has that effect: b.txt is
// older than the listing and D.TXT differs in case. A skipped name is not counted either, hence 3
// files searched.
TEST_F(FileSetTest, SkipsNamesRecordedDuringTheListing) {
  write("a.txt");
  write("b.txt");
  write("c.txt");
  write("d.txt");
  addRecord("b.txt");  // recorded before the listing began: still visited
  args_ = {"kv", "*.TXT"};
  settings.fileArgsAddr = 1;
  settings.fileArgCount = 1;
  FileSet set;
  construct(set, args_);
  std::vector<std::string> seen;
  CurrentFile file;
  for (platform::Handle h; (h = nextFile(set, file)) != platform::kNoHandle;) {
    seen.push_back(file.path);
    platform::closeFile(h);
    // As a commit of a.txt with a backup and a new copy would record them.
    if (file.path == "a.txt") {
      addRecord("c.txt");
      addRecord("D.TXT");  // names compare exactly: d.txt is not skipped
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b.txt", "d.txt"}));
  EXPECT_EQ(filesSearched, 3u);
  destroy(set);
}

// Each file goes into the record it is asked for, and the walk keeps its
// own path: a record handed a file keeps it (name, size, commit target)
// while the walk goes on into another record (as two pipelines would take
// files in turn).
TEST_F(FileSetTest, EachFileGoesIntoTheRecordItIsAskedFor) {
  mkdir("sub");
  write("a.txt", "aa");
  write("sub/b.txt", "bbb");
  write("sub/c.txt", "c");
  args_ = {"kv", "*.TXT"};
  settings.fileArgsAddr = 1;
  settings.fileArgCount = 1;
  settings.recurse = 1;
  FileSet set;
  construct(set, args_);
  CurrentFile records[2];
  std::vector<Found> seen;
  for (int i = 0; i < 3; ++i) {
    // The index runs 0, 1, 0: records[0] gets a.txt and later sub/c.txt, while records[1] keeps
    // sub/b.txt. That is why the sizes at the end are 1 and 3.
    CurrentFile& file = records[i % 2];
    platform::Handle h = nextFile(set, file);
    ASSERT_NE(h, platform::kNoHandle);
    platform::closeFile(h);
    seen.push_back({file.path, file.fileProtected != 0, file.size});
    // The record filled before keeps its file.
    if (i > 0) {
      // With two records, (i + 1) % 2 is the one not filled in this round, so it must still hold
      // the file of round i - 1.
      EXPECT_EQ(records[(i + 1) % 2].path, seen[size_t(i - 1)].path);
    }
  }
  EXPECT_EQ(paths(seen), (std::vector<std::string>{"a.txt", "sub/b.txt", "sub/c.txt"}));
  EXPECT_EQ(records[0].size, 1u);
  EXPECT_EQ(records[1].size, 3u);
  // So does where each would be changed: its entry in its own directory.
  EXPECT_TRUE(records[0].target.known());
  // The target's name is the bare entry, without the directory that is part of path; the directory
  // is kept apart, in shownDir.
  EXPECT_EQ(records[0].target.name, "c.txt");
  EXPECT_EQ(records[1].target.name, "b.txt");
  EXPECT_EQ(records[1].target.shownDir, "sub/");
  EXPECT_EQ(nextFile(set, records[1]), platform::kNoHandle);
  destroy(set);
}

TEST_F(FileSetTest, NewListingIgnoresEarlierRecords) {
  write("a.txt");
  write("b.txt");
  mkdir("sub");
  write("sub/x.txt");
  // The first and third arguments are the same, so a.txt and b.txt are already recorded when the
  // third listing begins.
  args_ = {"kv", "*.TXT", "SUB/*.TXT", "*.TXT"};
  settings.fileArgsAddr = 1;
  settings.fileArgCount = 3;
  FileSet set;
  construct(set, args_);
  std::vector<std::string> seen;
  CurrentFile file;
  for (platform::Handle h; (h = nextFile(set, file)) != platform::kNoHandle;) {
    seen.push_back(file.path);
    platform::closeFile(h);
    // The file is recorded after it was returned, so the record comes too late to take it out of
    // the listing being walked.
    addRecord(file.path.c_str());
  }
  // Each argument starts a listing of its own, so a file recorded under an
  // earlier argument is scanned again when named again.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b.txt", "sub/x.txt", "a.txt", "b.txt"}));
  destroy(set);
}

}  // namespace
}  // namespace kv
