/*
 * Checks how an input whose extension matches the /z text is run through an external program and
 * that program's output is scanned instead. The fixture moves a test into a temporary work
 * directory with its own TMPDIR and PATH, and TearDown puts the process state back. Tests that run
 * a program store the text with useDearchiver, call dearcSetUp before runDearchiver, close the
 * returned handle and end with dearcCleanUp or dearcDestroy, looking in the TMPDIR directory for
 * what is left. Runs that must fail happen in a child process through EXPECT_EXIT, so the parent
 * can inspect the disk afterwards. The derived fixture takes the same path through construct,
 * nextFile and destroy.
 */
#include "files/dearchiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/settings_record.h"
#include "files/commit_names.h"
#include "files/dearchiver_text.h"
#include "files/file_set.h"
#include "report/statistics.h"
#include "support/run_kv.h"
#include "support/run_reset.h"

namespace kv {
namespace {

using kvtest::TempDir;

// A directory that cannot be opened gives an empty list, just like an empty one. Names come in
// readdir's order, which is unspecified, so a comparison with a list of two or more names would
// need sorting first.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// Both 0 and a negative result end the loop, so a read error looks like a shorter text. Appending
// by count keeps zero bytes, which the test with a zero inside its archive depends on.
std::string readAll(platform::Handle h) {
  std::string text;
  char buffer[4096];
  long n;
  while ((n = platform::readFile(h, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  return text;
}

// Runs in a work directory as the current directory, with TMPDIR on a
// directory of its own (so that what the dearchiver leaves there can be
// listed) and PATH on a directory of test programs before the system's.
class DearchiverTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    applyDefaults(settings);
    settings.startDrive = 3;
    saveEnv("TMPDIR", &oldTmp_, &hadTmp_);
    saveEnv("PATH", &oldPath_, &hadPath_);
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    setenv("PATH", (bin_.path() + ":/usr/bin:/bin").c_str(), 1);
    // The returned string is malloc'ed; TearDown changes back to it and then frees it.
    savedCwd_ = get_current_dir_name();
    // The duplicate keeps the runner's own standard input for TearDown. With /dev/null on
    // descriptor 0, a file set finds nothing to scan there, so the runner's input cannot turn up
    // as an extra first input.
    savedStdin_ = dup(0);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(null);
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
    statsStart();
  }
  void TearDown() override {
    ASSERT_EQ(chdir(savedCwd_), 0);
    free(savedCwd_);
    dup2(savedStdin_, 0);
    close(savedStdin_);
    restoreEnv("TMPDIR", oldTmp_, hadTmp_);
    restoreEnv("PATH", oldPath_, hadPath_);
    RunTest::TearDown();
  }

  // The flag keeps an unset variable apart from one set to nothing, so that restoreEnv can unset
  // it again. The value is copied because a later setenv may invalidate the pointer from getenv.
  static void saveEnv(const char* name, std::string* value, bool* had) {
    const char* v = std::getenv(name);
    *had = v != nullptr;
    if (v) *value = v;
  }
  static void restoreEnv(const char* name, const std::string& value, bool had) {
    if (had)
      setenv(name, value.c_str(), 1);
    else
      unsetenv(name);
  }

  // /z with `text` as the command line would leave it.
  void useDearchiver(const std::string& text) {
    // Order matters: preparation works on the text just stored, cutting it into the extension and
    // the words whose addresses and count dearcWordsValid and dearcWord use.
    storeDearcText(settings, text);
    prepareDearcText(settings);
    settings.dearchive = 1;
  }

  // The script goes into bin_, which SetUp puts first in PATH, so a /z text can name it without a
  // directory.
  void program(const std::string& name, const std::string& body) {
    bin_.write(name, "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(bin_.file(name).c_str(), 0755), 0);
  }

  std::vector<std::string> leftInTmp() const { return entriesOf(tmp_.path()); }

  TempDir work_;
  TempDir tmp_;
  TempDir bin_;
  std::string oldTmp_, oldPath_;
  bool hadTmp_ = false, hadPath_ = false;
  char* savedCwd_ = nullptr;
  int savedStdin_ = -1;
};

// The text starts with the extension that the path has to end in; the words after it are the
// command.
struct ArchiveCase {
  const char* path;
  const char* text;
  bool archive;
};

TEST_F(DearchiverTest, ArchiveIsTheLastExtensionWithoutRegardToCase) {
  const ArchiveCase cases[] = {
      {"A.ZIP", ".zip unzip -p", true},
      {"a.zip", ".zip unzip -p", true},
      {"DIR/a.Zip", ".zip unzip -p", true},
      {"DIR\\A.ZIP", ".zip unzip -p", true},
      {"notes.tar.gz", ".gz gzip -dc", true},
      {"notes.gz.txt", ".gz gzip -dc", false},
      {"A.ZIPX", ".zip unzip -p", false},
      {"A.ZI", ".zip unzip -p", false},
      {"AZIP", ".zip unzip -p", false},
      {"A.", ".zip unzip -p", false},
      {".zip", ".zip unzip -p", false},  // a leading dot is no extension
      {"dir.zip/readme", ".zip unzip -p", false},
      {"dir.zip\\README", ".zip unzip -p", false},
      {"x.a", ".A cat", true},
  };
  for (const ArchiveCase& c : cases) {
    useDearchiver(c.text);
    EXPECT_EQ(isArchive(c.path), c.archive) << c.path << " with " << c.text;
  }
}

// A record as a configuration file could hold it: the prepared default text
// with its stored words changed in one way.
struct StoredCase {
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*change)(Settings&);
  bool valid;
};

// Addresses are kDearcTextAddress plus an offset into the text. The extension .ZIP takes offsets 0
// to 3 and its terminator offset 4, so offset 2 lies inside the extension, offset 4 on its end,
// and a word can start at 5 at the earliest. A word must also end inside the field. Two entries
// may share one word, as the last row shows.
TEST_F(DearchiverTest, StoredWordsAreCheckedAgainstTheText) {
  const StoredCase cases[] = {
      {"as prepared", [](Settings&) {}, true},
      {"text address 0", [](Settings& s) { s.dearcTextAddr = 0; }, false},
      {"no words", [](Settings& s) { s.dearcArgCount = 0; }, false},
      {"nine words", [](Settings& s) { s.dearcArgCount = 9; }, false},
      {"word count past the words", [](Settings& s) { s.dearcArgCount = 3; }, false},
      {"word address 0", [](Settings& s) { s.dearcArgAddr[0] = 0; }, false},
      {"word inside the extension", [](Settings& s) { s.dearcArgAddr[1] = kDearcTextAddress + 2; },
       false},
      {"word on the extension's terminator",
       [](Settings& s) { s.dearcArgAddr[0] = kDearcTextAddress + 4; }, false},
      {"word past the field",
       [](Settings& s) { s.dearcArgAddr[1] = kDearcTextAddress + kDearcTextField; }, false},
      {"word far outside", [](Settings& s) { s.dearcArgAddr[1] = 0xFFFF; }, false},
      {"word without terminator",
       [](Settings& s) {
         // From offset 20 to the end of the field no zero byte remains, so a word starting there
         // would run out of the field.
         std::memset(s.dearcText + 20, 'x', kDearcTextField - 20);
         s.dearcArgAddr[1] = kDearcTextAddress + 20;
       },
       false},
      {"word at the field's last byte",
       [](Settings& s) {
         // The word starts inside the field, but its single character takes the last byte and
         // leaves no room for a terminator.
         s.dearcText[kDearcTextField - 1] = 'x';
         s.dearcArgAddr[1] = kDearcTextAddress + kDearcTextField - 1;
       },
       false},
      {"extension without dot", [](Settings& s) { s.dearcText[0] = 'Z'; }, false},
      {"unprepared text", [](Settings& s) { s.dearcText[4] = ' '; }, false},
      {"second word used twice", [](Settings& s) { s.dearcArgAddr[0] = s.dearcArgAddr[1]; }, true},
  };
  for (const StoredCase& c : cases) {
    // The settings are global and keep the damage done by the row before, so each row starts again
    // from the defaults.
    applyDefaults(settings);
    useDearchiver(kDefaultDearcText);
    c.change(settings);
    EXPECT_EQ(dearcWordsValid(settings), c.valid) << c.what;
  }
}

// The two starting points differ: first the text is already cut into terminated pieces and just
// the addresses are wrong, then the text is still in one piece. After dearcSetUp both must have
// the same form, in which word 0 is the program and the extension is not counted.
TEST_F(DearchiverTest, SetUpPreparesStoredTextAgainWhenItsWordsDoNotFit) {
  // A prepared text whose addresses were lost: its words are found again.
  useDearchiver(".zip unzip -p");
  for (uint16_t& a : settings.dearcArgAddr) a = 0x7777;
  FileSet set;
  dearcSetUp(set);
  ASSERT_TRUE(dearcWordsValid(settings));
  EXPECT_STREQ(dearcWord(settings, 0), "unzip");
  EXPECT_STREQ(dearcWord(settings, 1), "-p");
  dearcDestroy(set);

  // The default text as stored before any preparation.
  applyDefaults(settings);
  settings.dearchive = 1;
  dearcSetUp(set);
  ASSERT_TRUE(dearcWordsValid(settings));
  EXPECT_STREQ(settings.dearcText, ".ZIP");
  EXPECT_STREQ(dearcWord(settings, 0), "pkunzip.exe");
  EXPECT_STREQ(dearcWord(settings, 1), "-c");
  EXPECT_EQ(settings.dearcArgCount, 2);
  dearcDestroy(set);
}

// The missing dot and the zero address each make the stored words invalid, as the table above
// shows. Here preparing the text again cannot help either, so dearcSetUp ends the run.
TEST_F(DearchiverTest, SetUpRefusesTextThatCannotBePrepared) {
  useDearchiver(".zip unzip -p");
  settings.dearcText[0] = 'Z';
  settings.dearcTextAddr = 0;
  FileSet set;
  EXPECT_EXIT(dearcSetUp(set), testing::ExitedWithCode(kExitFatal), "Invalid dearchiver arguments");
}

TEST_F(DearchiverTest, OutputIsScannedUnderTheArchivesNameAndDeletedAtCleanUp) {
  // The explicit length keeps the zero byte: 3 letters, the zero, 3 letters, CR and LF make 9.
  // Without it the string would end after "one".
  work_.write("x.arc", std::string("one\0two\r\n", 9));
  useDearchiver(".arc cat");
  FileSet set;
  dearcSetUp(set);
  EXPECT_EQ(set.dearcTempName, tmp_.file("TMP1.$$$"));
  // The file on disk is x.arc: the program must be given the real name, while both paths keep the
  // spelling they had.
  set.path = "X.ARC";
  CurrentFile file;
  file.path = "X.ARC";
  platform::Handle h = runDearchiver(set, file);
  ASSERT_NE(h, platform::kNoHandle);
  EXPECT_EQ(file.path, "X.ARC");
  EXPECT_EQ(set.path, "X.ARC");
  EXPECT_EQ(file.size, 9u);
  // Clean-up deletes the output, so a change written into it would be lost; it is protected unless
  // saveAsNew is set, as checked further down.
  EXPECT_EQ(file.fileProtected, 1);
  EXPECT_EQ(readAll(h), std::string("one\0two\r\n", 9));
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{"TMP1.$$$"});
  struct stat st;
  // lstat looks at the name itself and would not follow a link there. The mask also covers the
  // set-id and sticky bits, so nothing beyond reading and writing by the owner may be set.
  ASSERT_EQ(lstat(set.dearcTempName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  platform::closeFile(h);
  // This removes the output of one archive but leaves the set usable: the next runDearchiver works
  // without another dearcSetUp.
  dearcCleanUp(set);
  EXPECT_TRUE(leftInTmp().empty());
  EXPECT_EQ(set.dearcActive, 0);
  EXPECT_EQ(kvtest::readFileBytes(work_.file("x.arc")), std::string("one\0two\r\n", 9));

  // With /b+ the text may be changed (it is saved under the new extension).
  settings.saveAsNew = 1;
  h = runDearchiver(set, file);
  EXPECT_EQ(file.fileProtected, 0);
  platform::closeFile(h);
  dearcDestroy(set);
  EXPECT_TRUE(leftInTmp().empty());
}

struct ArgumentCase {
  const char* path;  // the archive's path as the walk holds it
  const char* argument;
};

// printf stands in for the dearchiver and shows its own arguments: the format, then -w, then the
// archive's path, which is added after the words of the text. The path arrives in its true case,
// with host separators and without C:. A name starting with a dash gets ./ in front, so that a
// program does not take it for an option.
TEST_F(DearchiverTest, ProgramGetsItsWordsAndTheArchivesHostPath) {
  ASSERT_EQ(mkdir(work_.file("Sub").c_str(), 0755), 0);
  work_.write("Sub/z.arc", "");
  work_.write("-y.arc", "");
  work_.write("x.arc", "");
  useDearchiver(".arc printf [%s][%s] -w");
  const ArgumentCase cases[] = {
      {"x.arc", "[-w][x.arc]"},          {"X.ARC", "[-w][x.arc]"},
      {"SUB\\Z.ARC", "[-w][Sub/z.arc]"}, {"C:SUB/z.arc", "[-w][Sub/z.arc]"},
      {"-y.arc", "[-w][./-y.arc]"},
  };
  FileSet set;
  CurrentFile file;
  dearcSetUp(set);
  for (const ArgumentCase& c : cases) {
    // The record's path is never set in this test; the name given to the program comes from
    // set.path.
    set.path = c.path;
    platform::Handle h = runDearchiver(set, file);
    EXPECT_EQ(readAll(h), c.argument) << c.path;
    platform::closeFile(h);
    dearcCleanUp(set);
  }
  std::string absolute = work_.file("x.arc");
  set.path = absolute;
  platform::Handle h = runDearchiver(set, file);
  EXPECT_EQ(readAll(h), "[-w][" + absolute + "]");
  platform::closeFile(h);
  dearcDestroy(set);
}

// The name chosen by dearcSetUp is not yet a file. Here a symbolic link takes it before the
// program runs, and output written through that link would end up in victim. runDearchiver has to
// choose another name, and dearcDestroy must delete only the file made under that one, so the link
// is the single entry left.
TEST_F(DearchiverTest, NameTakenSinceSetUpIsLeftAloneAndAnotherIsUsed) {
  work_.write("x.arc", "text");
  work_.write("victim", "keep");
  useDearchiver(".arc cat");
  FileSet set;
  dearcSetUp(set);
  std::string planned = set.dearcTempName;
  ASSERT_EQ(symlink(work_.file("victim").c_str(), planned.c_str()), 0);
  set.path = "x.arc";
  CurrentFile file;
  platform::Handle h = runDearchiver(set, file);
  EXPECT_EQ(readAll(h), "text");
  EXPECT_NE(set.dearcTempName, planned);
  platform::closeFile(h);
  dearcDestroy(set);
  EXPECT_EQ(kvtest::readFileBytes(work_.file("victim")), "keep");
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{planned.substr(planned.rfind('/') + 1)});
}

struct FailureCase {
  const char* text;
};

// The rows fail in different ways: no such program, exit code 3 after some output, death by a
// signal after some output, a file without execute permission, and a failing exit without output.
// They must all end with the same message and code, and partial output must be gone too.
TEST_F(DearchiverTest, ProgramThatDoesNotSucceedEndsTheRunAndLeavesNoOutput) {
  work_.write("x.arc", "text");
  program("partial", "echo some output; exit 3\n");
  program("killed", "echo some output; kill -KILL $$\n");
  program("plain", "cat \"$@\"\n");
  ASSERT_EQ(chmod(bin_.file("plain").c_str(), 0644), 0);
  const FailureCase cases[] = {
      {".arc kv-no-such-dearchiver -x"},
      {".arc partial"},
      {".arc killed"},
      {".arc plain"},  // not executable
      {".arc false"},
  };
  for (const FailureCase& c : cases) {
    applyDefaults(settings);
    useDearchiver(c.text);
    // The block runs in a child process, so the fatal exit does not end the test, and files it
    // left behind would still be in TMPDIR for the check below. The pattern is anchored at both
    // ends, so other text on standard error fails the row.
    EXPECT_EXIT(
        {
          FileSet set;
          CurrentFile file;
          set.path = "x.arc";
          dearcSetUp(set);
          runDearchiver(set, file);
        },
        testing::ExitedWithCode(kExitFatal), "^\nCannot run dearchiver\n$")
        << c.text;
    EXPECT_TRUE(leftInTmp().empty()) << c.text;
  }
  EXPECT_EQ(kvtest::readFileBytes(work_.file("x.arc")), "text");
}

TEST_F(DearchiverTest, FatalErrorWhileTheTextIsScannedRemovesTheOutput) {
  work_.write("x.arc", "text");
  useDearchiver(".arc cat");
  // fatal is called only when the output is really there. With an empty directory the block would
  // run to its end and fail the test, instead of passing with nothing to remove.
  EXPECT_EXIT(
      {
        FileSet set;
        CurrentFile file;
        set.path = "x.arc";
        dearcSetUp(set);
        runDearchiver(set, file);
        if (!entriesOf(tmp_.path()).empty()) fatal("Disk full\n");
      },
      testing::ExitedWithCode(kExitFatal), "Disk full");
  EXPECT_TRUE(leftInTmp().empty());
}

// What the file set returned for one input, and what the temporary
// directory held meanwhile.
struct Input {
  std::string path;
  std::string text;
  bool protect;
  std::vector<std::string> inTmp;
  bool operator==(const Input&) const = default;
};

// Lets a failed comparison print its inputs readably.
std::ostream& operator<<(std::ostream& os, const Input& in) {
  os << "{" << in.path << " \"" << in.text << "\"" << (in.protect ? " protected" : "") << " [";
  for (const std::string& n : in.inTmp) os << n << " ";
  return os << "]}";
}

class DearchiverFileSetTest : public DearchiverTest {
 protected:
  // Runs a complete file set over the given arguments. The program's name is at index 0 of args_,
  // so the file arguments start at 1. Names and leftovers go into members, for checks after the
  // set is gone.
  std::vector<Input> collect(const std::vector<std::string>& files) {
    args_ = {"kv"};
    args_.insert(args_.end(), files.begin(), files.end());
    settings.fileArgsAddr = 1;
    settings.fileArgCount = int16_t(files.size());
    FileSet set;
    construct(set, args_);
    std::vector<Input> inputs;
    names_.clear();
    // The bound turns a walk that never ends into a failed comparison instead of a hang.
    for (int guard = 0; guard < 100; ++guard) {
      platform::Handle h = nextFile(set, file_);
      if (h == platform::kNoHandle) break;
      // A braced list is evaluated from left to right, so the text is read to its end before the
      // directory is listed, with the handle still open.
      inputs.push_back({file_.path, readAll(h), file_.fileProtected != 0, leftInTmp()});
      names_.push_back(set.dearcTempName);
      platform::closeFile(h);
    }
    destroy(set);
    afterDestroy_ = leftInTmp();
    return inputs;
  }

  CurrentFile file_;  // the last input's record
  std::vector<std::string> args_;
  // The set's output name as it stood after each input, archive or not.
  std::vector<std::string> names_;
  std::vector<std::string> afterDestroy_;
};

// The empty directory list at c.txt shows that nextFile had deleted the output of b.ARC before it
// returned the next input.
TEST_F(DearchiverFileSetTest, EachArchiveIsDearchivedAndItsOutputGoneBeforeTheNext) {
  work_.write("a.arc", "alpha");
  work_.write("b.ARC", "beta");
  work_.write("c.txt", "plain");
  // The dearchiver marks its output, so that raw and dearchived reads differ.
  program("mark", "printf '<'; cat \"$1\"; printf '>'\n");
  useDearchiver(".arc mark");
  const std::vector<Input> expected = {
      {"a.arc", "<alpha>", true, {"TMP1.$$$"}},
      {"b.ARC", "<beta>", true, {"TMP1.$$$"}},
      {"c.txt", "plain", false, {}},
  };
  EXPECT_EQ(collect({"*.*"}), expected);
  // The name is made once and serves every archive.
  EXPECT_EQ(names_[0], names_[1]);
  EXPECT_TRUE(afterDestroy_.empty());

  // Without /z an archive is read as it stands.
  settings.dearchive = 0;
  const std::vector<Input> raw = {
      {"a.arc", "alpha", false, {}},
      {"b.ARC", "beta", false, {}},
      {"c.txt", "plain", false, {}},
  };
  EXPECT_EQ(collect({"*.*"}), raw);
}

// The exit code decides success, not the amount of output. The archive still counts as a searched
// file, of size 0, and its raw bytes are not used in place of the missing text.
TEST_F(DearchiverFileSetTest, EmptyOutputIsAnEmptyText) {
  work_.write("e.arc", "never read");
  program("silent", "exit 0\n");
  useDearchiver(".arc silent");
  const std::vector<Input> expected = {{"e.arc", "", true, {"TMP1.$$$"}}};
  EXPECT_EQ(collect({"e.arc"}), expected);
  EXPECT_EQ(file_.size, 0u);
  EXPECT_EQ(filesSearched, 1u);
  EXPECT_TRUE(afterDestroy_.empty());
}

}  // namespace
}  // namespace kv
