// Putting the changed copy in place: second names, permission bits, links,
// and every failure path with its message, exit status and the state of the
// original file afterwards.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "files/commit_names.h"
#include "files/file_set.h"
#include "files/output_file.h"
#include "files/writer_test_support.h"

namespace kvtest {
namespace {

using ::testing::ExitedWithCode;

// The new name is the path cut at the index extensionStart returns, plus the new extension. For
// "a/.cfg.txt" that index is 6, which keeps "a/.cfg"; for "README" it is the full length, so the
// extension is appended. Both slash and backslash begin a new name here, so the dot in "dir.d"
// does not count, nor does a dot that begins the name.
TEST(CommitNames, ExtensionIsReplacedAfterTheLastDotOfTheName) {
  struct Case {
    const char* path;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"C:\\DIR\\FILE.TXT", ".BAK", "C:\\DIR\\FILE.BAK"},
      {"notes.tar.gz", ".BAK", "notes.tar.BAK"},
      {"README", ".BAK", "README.BAK"},
      {"dir.d/README", ".NEW", "dir.d/README.NEW"},
      {"dir.d\\README", ".NEW", "dir.d\\README.NEW"},
      {".profile", ".BAK", ".profile.BAK"},
      {"a/.cfg.txt", ".NEW", "a/.cfg.NEW"},
      {"x.", ".BAK", "x.BAK"},
  };
  for (const Case& c : cases) {
    const std::string path = c.path;
    EXPECT_EQ(path.substr(0, kv::extensionStart(path)) + c.ext, c.expected) << c.path;
  }
}

// This function gets a single directory entry, where a backslash is an ordinary character. So
// "a.b\c" is cut at its dot and gives "a.BAK", while the path form above takes a backslash as a
// separator.
TEST(CommitNames, AnEntrysExtensionIsTheTextAfterItsLastDot) {
  struct Case {
    const char* name;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"FILE.TXT", ".BAK", "FILE.BAK"},   {"notes.tar.gz", ".BAK", "notes.tar.BAK"},
      {"README", ".BAK", "README.BAK"},   {".profile", ".BAK", ".profile.BAK"},
      {".cfg.txt", ".NEW", ".cfg.NEW"},   {"x.", ".BAK", "x.BAK"},
      {"a.b\\c", ".BAK", "a.BAK"},        {"back\\slash.txt", ".NEW", "back\\slash.NEW"},
      {"no\\dot", ".BAK", "no\\dot.BAK"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kv::entryWithExtension(c.name, c.ext), c.expected) << c.name;
}

// nextNumberedExtension changes its argument in place and returns false once ".999" has been
// reached, so the loop ends by itself. Digits grow from the right and take over letters on a
// carry: ".BA9" becomes ".B00" and ".B99" becomes ".000".
TEST(CommitNames, NumberedExtensionsRunThroughAllNamesOnce) {
  std::vector<std::string> seen;
  std::string ext = ".BAK";
  while (kv::nextNumberedExtension(ext)) seen.push_back(ext);
  // Ten names with one digit, a hundred with two and a thousand with three make 1110. The starting
  // ".BAK" is not among them, because the loop stores the extension after it has been advanced.
  ASSERT_EQ(seen.size(), 1110u);
  EXPECT_EQ(seen[0], ".BA0");
  EXPECT_EQ(seen[9], ".BA9");
  EXPECT_EQ(seen[10], ".B00");
  EXPECT_EQ(seen[109], ".B99");
  EXPECT_EQ(seen[110], ".000");
  EXPECT_EQ(seen[1109], ".999");
  // Short extensions are padded first.
  struct Case {
    // Padding with zeros comes before the step, so ".N" counts as ".N00" and yields ".N01", and
    // ".A9" counts as ".A90" and yields ".A91". ".NEW" is already full and has no digit, so its
    // last letter becomes 0.
    const char* from;
    const char* next;
  } cases[] = {{".N", ".N01"}, {".", ".001"}, {".NEW", ".NE0"}, {".A9", ".A91"}, {".Z99", ".000"}};
  for (const Case& c : cases) {
    std::string e = c.from;
    ASSERT_TRUE(kv::nextNumberedExtension(e)) << c.from;
    EXPECT_EQ(e, c.next) << c.from;
  }
}

TEST(CommitNames, TemporaryNamesCountFromOne) {
  // The counter is shared by the whole process, so it is set here rather than relying on which
  // tests ran before.
  kv::tempNameCounter = 1;
  EXPECT_EQ(kv::tempFileName(kv::takeTempNumber()), "TMP1.$$$");
  EXPECT_EQ(kv::tempFileName(kv::takeTempNumber()), "TMP2.$$$");
}

class Commit : public WriterTest {
 protected:
  // Opens `name` holding `original`, replaces its first byte by "X" as a
  // replacement would, and returns the text the copy will hold.
  std::string changeFirstByte(const std::string& name, const std::string& original) {
    // `original` must not be empty: substr(1) on an empty string throws. The copy is still open on
    // return and the file unchanged, so a caller can alter the file, its bits or the settings
    // before it calls commit.
    openFile(name, original);
    out_.startChangedCopy();
    append("X");
    append(original.substr(1));
    return "X" + original.substr(1);
  }
  struct stat statOf(const std::string& name) {
    // lstat does not follow links, which the S_ISLNK checks below depend on. If the name is
    // missing, the expectation fails but the test goes on with a zeroed structure.
    struct stat st {};
    EXPECT_EQ(lstat(dir_.file(name).c_str(), &st), 0) << name;
    return st;
  }
};

TEST_F(Commit, FileWithoutCopyIsNotTouched) {
  openFile("t.txt", "foo bar\n");
  // A time far in the past makes a write to the file visible, since that would move it to the
  // present. The inode covers the other case, a replacement by a file with equal text.
  struct timeval old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimes(file_.path.c_str(), old), 0);
  ino_t inode = statOf("t.txt").st_ino;
  append("foo bar\n");
  out_.commit();
  struct stat st = statOf("t.txt");
  EXPECT_EQ(st.st_mtime, 1000000);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(dir_.read("t.txt"), "foo bar\n");
  EXPECT_TRUE(file_.altPath.empty());
}

TEST_F(Commit, ChangedFileKeepsPermissionBitsAndOwner) {
  // The list includes a set-group-ID file (02755) and one without write permission (0444), which a
  // plain copy of the common bits would miss.
  const mode_t modes[] = {0644, 0755, 0600, 0750, 02755, 0444};
  for (mode_t mode : modes) {
    // The trace prints the mode in decimal, so a failure for 0755 shows 493.
    SCOPED_TRACE(mode);
    std::string expected = changeFirstByte("t.sh", "#!/bin/sh\necho hi\n");
    // The owner is set before the bits because Linux clears set-group-ID on an executable when its
    // owner changes, which would turn 02755 into 0755. Giving the file to another user also means
    // that this test must run as root.
    ASSERT_EQ(chown(file_.path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(file_.path.c_str(), mode), 0);
    out_.commit();
    struct stat st = statOf("t.sh");
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(dir_.read("t.sh"), expected);
    EXPECT_TRUE(tempFiles().empty());
    // The framework runs these two once per test, so a loop over cases calls them itself to start
    // each round with a fresh writer.
    TearDown();
    SetUp();
  }
}

TEST_F(Commit, LinkedFileIsChangedWhereTheLinkPoints) {
  ASSERT_EQ(mkdir(dir_.file("real").c_str(), 0755), 0);
  dir_.write("real/target.txt", "abc");
  ASSERT_EQ(symlink("real/target.txt", dir_.file("link.txt").c_str()), 0);
  file_.path = dir_.file("link.txt");
  input_ = kv::platform::openRead(file_.path.c_str());
  out_.construct(input_);
  out_.startChangedCopy();
  // The copy is made beside the file it replaces, on the same file system,
  // and has no name while it is written.
  EXPECT_EQ(out_.tempName, "");
  // rfind with position 0 tests for a prefix. A rename cannot cross file systems, so the copy has
  // to be made in the target's directory and not in that of the link.
  EXPECT_EQ(hostPathOf(out_.handle).rfind(dir_.file("real/"), 0), 0u) << hostPathOf(out_.handle);
  EXPECT_EQ(tempFilesIn("real"), std::vector<std::string>{});
  append("xbc");
  out_.commit();
  // A rename onto the listed path would have replaced the link itself by a regular file and left
  // the target with its old text.
  EXPECT_TRUE(S_ISLNK(statOf("link.txt").st_mode));
  EXPECT_EQ(dir_.read("real/target.txt"), "xbc");
  EXPECT_FALSE(dir_.exists("real/TMP1.$$$"));
}

TEST_F(Commit, TemporaryNameInUseIsSkippedNotOverwritten) {
  // An unnamed copy takes its name at commit, a named one when it is made:
  // either way a name in use, even as a dangling link, is passed over.
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed copy" : "named copy");
    kv::platform::allowUnnamedCopies(unnamed);
    dir_.write("TMP1.$$$", "someone else's");
    // The link leads nowhere, so a check that follows links would report TMP2.$$$ as free. The
    // first usable number is therefore 3.
    ASSERT_EQ(symlink("nowhere", dir_.file("TMP2.$$$").c_str()), 0);
    std::string expected = changeFirstByte("t.txt", "hello");
    EXPECT_EQ(out_.tempName, unnamed ? "" : "TMP3.$$$");
    out_.commit();
    kv::platform::allowUnnamedCopies(true);
    EXPECT_EQ(dir_.read("t.txt"), expected);
    EXPECT_EQ(dir_.read("TMP1.$$$"), "someone else's");
    EXPECT_TRUE(S_ISLNK(statOf("TMP2.$$$").st_mode));
    EXPECT_FALSE(dir_.exists("TMP3.$$$"));
    // Both names go before the next round, where symlink would fail on a TMP2.$$$ that still
    // exists.
    unlink(dir_.file("TMP1.$$$").c_str());
    unlink(dir_.file("TMP2.$$$").c_str());
    TearDown();
    SetUp();
  }
}

// Where the copy has a name while it is written, nobody but this user may
// open it, whatever the file's own bits; the changed file gets those bits.
TEST_F(Commit, NamedCopyIsPrivateWhileItIsWritten) {
  // With no mask in force, the bits seen on the copy are exactly those it was created with. A
  // strict mask in the environment could otherwise hide a creation mode that is too wide. The mask
  // belongs to the process, so the old one is put back at the end.
  const mode_t old = umask(0);
  for (mode_t mode : {mode_t(0644), mode_t(0666), mode_t(0755), mode_t(0600)}) {
    SCOPED_TRACE(mode);
    kv::platform::allowUnnamedCopies(false);
    dir_.write("t.txt", "hello");
    // The bits are set before the copy is made, so a copy created with the file's own bits would
    // show 0666 instead of 0600 at the check below.
    ASSERT_EQ(chmod(dir_.file("t.txt").c_str(), mode), 0);
    std::string expected = changeFirstByte("t.txt", "hello");
    kv::platform::allowUnnamedCopies(true);
    ASSERT_EQ(tempFiles(), std::vector<std::string>{"TMP1.$$$"});
    EXPECT_EQ(statOf("TMP1.$$$").st_mode & 07777, 0600u);
    out_.commit();
    EXPECT_EQ(dir_.read("t.txt"), expected);
    EXPECT_EQ(statOf("t.txt").st_mode & 07777, mode);
    EXPECT_TRUE(tempFiles().empty());
    TearDown();
    SetUp();
  }
  umask(old);
}

// Where the file system offers no unnamed files, the copy is a named
// TMPn.$$$ file from the start: every way of putting it in place, and every
// way of dropping it, leaves no temporary file and the right texts.
TEST_F(Commit, NamedCopyIsPutInPlaceOrDroppedLikeAnUnnamedOne) {
  // With /b the original text ends up under the second name; with /b+ it stays in t.txt and the
  // changed text gets the second name. A file changed meanwhile keeps the other process's text,
  // and no backup is made even when /b asks for one.
  struct Case {
    const char* name;
    bool keepOriginal, saveAsNew, changedMeanwhile;
    const char* file;    // t.txt afterwards
    const char* second;  // t.BAK or t.NEW afterwards, null for none
  } cases[] = {
      {"replace", false, false, false, "Xello", nullptr},
      {"/b", true, false, false, "Xello", "hello"},
      {"/b+", true, true, false, "hello", "Xello"},
      {"changed meanwhile", false, false, true, "hullo", nullptr},
      {"changed meanwhile, /b", true, false, true, "hullo", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv::settings.keepOriginal = c.keepOriginal;
    kv::settings.saveAsNew = c.saveAsNew;
    kv::platform::allowUnnamedCopies(false);
    changeFirstByte("t.txt", "hello");
    kv::platform::allowUnnamedCopies(true);
    ASSERT_EQ(tempFiles(), std::vector<std::string>{"TMP1.$$$"});
    if (c.changedMeanwhile) {
      // "hullo" has the same length as "hello", so the size cannot give the replacement away; the
      // rename does give t.txt a different inode.
      dir_.write("other", "hullo");
      ASSERT_EQ(rename(dir_.file("other").c_str(), dir_.file("t.txt").c_str()), 0);
    }
    ::testing::internal::CaptureStderr();
    out_.commit();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.changedMeanwhile ? "kv: " + file_.path + ": " + kv::kMsgChangedMeanwhile + "\n"
                                      : "");
    EXPECT_EQ(dir_.read("t.txt"), c.file);
    const char* secondName = c.saveAsNew ? "t.NEW" : "t.BAK";
    if (c.second) {
      EXPECT_EQ(dir_.read(secondName), c.second);
    } else {
      EXPECT_FALSE(dir_.exists(secondName));
    }
    EXPECT_TRUE(tempFiles().empty());
    TearDown();
    SetUp();
    // Second names are removed between rounds: a t.BAK left by the /b case would fail the later
    // case that expects none.
    ASSERT_EQ(std::system(("rm -f '" + dir_.path() + "'/*").c_str()), 0);
  }
}

struct SecondNameCase {
  const char* name;
  bool saveAsNew;
  std::vector<std::string> existing;
  const char* secondName;
};

TEST_F(Commit, SecondNamesFollowTheNumberingAndKeepTheRightText) {
  // The search tries the plain extension first and then the numbered ones. With T.BAK and T.BA0 to
  // T.BA9 taken, the twelfth try, T.B00, is free. Names are compared without regard to case, so
  // "t.bak" blocks T.BAK even where the file system would hold both.
  const SecondNameCase cases[] = {
      {"backup", false, {}, "T.BAK"},
      {"backup taken", false, {"T.BAK"}, "T.BA0"},
      {"backup taken in other case", false, {"t.bak"}, "T.BA0"},
      {"backups up to 9 taken",
       false,
       {"T.BAK", "T.BA0", "T.BA1", "T.BA2", "T.BA3", "T.BA4", "T.BA5", "T.BA6", "T.BA7", "T.BA8",
        "T.BA9"},
       "T.B00"},
      {"new copy", true, {}, "T.NEW"},
      {"new copy taken", true, {"T.NEW"}, "T.NE0"},
  };
  for (const SecondNameCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& e : c.existing) dir_.write(e, "old " + e);
    kv::settings.keepOriginal = 1;
    kv::settings.saveAsNew = c.saveAsNew;
    const std::string original = "line one\nline two\n";
    std::string changed = changeFirstByte("T.TXT", original);
    // The inode is noted before the commit, since afterwards it tells which name the original file
    // went to: T.TXT with a new copy, the second name with a backup.
    ino_t originalInode = statOf("T.TXT").st_ino;
    out_.commit();
    EXPECT_EQ(file_.altPath, dir_.file(c.secondName));
    if (c.saveAsNew) {
      EXPECT_EQ(dir_.read("T.TXT"), original);
      EXPECT_EQ(dir_.read(c.secondName), changed);
      EXPECT_EQ(statOf("T.TXT").st_ino, originalInode);
    } else {
      EXPECT_EQ(dir_.read("T.TXT"), changed);
      EXPECT_EQ(dir_.read(c.secondName), original);
      // The backup is the original file itself, never a copy of it.
      EXPECT_EQ(statOf(c.secondName).st_ino, originalInode);
    }
    // Files that already held a candidate name must keep their own text; the commit may skip them
    // but not write over them.
    for (const std::string& e : c.existing) EXPECT_EQ(dir_.read(e), "old " + e);
    EXPECT_TRUE(tempFiles().empty());
    for (const std::string& e : c.existing) unlink(dir_.file(e).c_str());
    unlink(dir_.file(c.secondName).c_str());
    TearDown();
    SetUp();
  }
}

TEST_F(Commit, NoFreeSecondNameEndsTheRunNamingTheFile) {
  struct Case {
    bool saveAsNew;
    bool unnamed;
    const char* message;
  } cases[] = {
      {false, true, "no free backup name, not changed"},
      {false, false, "no free backup name, not changed"},
      {true, true, "no free name for the new copy, not changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string ext = c.saveAsNew ? ".NEW" : ".BAK";
    // The plain extension and its 1110 numbered successors are all created, 1111 files in total,
    // so the search runs to its end without finding a free name.
    dir_.write("T" + ext, "");
    while (kv::nextNumberedExtension(ext)) dir_.write("T" + ext, "");
    kv::settings.keepOriginal = 1;
    kv::settings.saveAsNew = c.saveAsNew;
    kv::platform::allowUnnamedCopies(c.unnamed);
    changeFirstByte("T.TXT", "original");
    kv::platform::allowUnnamedCopies(true);
    // The commit runs in a child process, because it ends the run. What the child did to the
    // directory stays, so the parent can check the files afterwards.
    EXPECT_EXIT(out_.commit(), ExitedWithCode(255),
                ::testing::Eq("\nkv: " + dir_.file("T.TXT") + ": " + c.message + "\n"));
    EXPECT_EQ(dir_.read("T.TXT"), "original");
    // The changed copy is gone: nothing of it is left under any name.
    EXPECT_TRUE(tempFiles().empty());
    TearDown();
    SetUp();
  }
}

TEST_F(Commit, DiscardLeavesTheOriginalAndNoCopy) {
  changeFirstByte("t.txt", std::string(40000, 'q'));
  out_.discard();
  EXPECT_FALSE(out_.copyOpen());
  // After a discard no copy is open, so this commit has to behave as for a file that never had
  // one.
  out_.commit();
  EXPECT_EQ(dir_.read("t.txt"), std::string(40000, 'q'));
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(Commit, TemporaryFileThatCannotBeCreatedIsFatal) {
  // The directory has no write bit, but root can still put the file into it. The later chmod sets
  // the bits exactly, whatever the umask took from them here.
  ASSERT_EQ(mkdir(dir_.file("ro").c_str(), 0555), 0);
  dir_.write("ro/T.TXT", "text");
  openFile("ro/T.TXT", "text");
  ASSERT_EQ(chmod(dir_.file("ro").c_str(), 0555), 0);
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // Exit status 3 keeps a failure to drop rights apart from the 255 expected of the writer. The
  // input was opened before, so only the creation of the copy is refused.
  EXPECT_EXIT(
      {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        out_.startChangedCopy();
      },
      ExitedWithCode(255),
      ::testing::Eq(std::string(kv::kMsgCannotWriteOutput) + " " + dir_.file("ro/TMP1.$$$") +
                    ": Permission denied\n"));
  EXPECT_EQ(dir_.read("ro/T.TXT"), "text");
}

struct DiskFullCase {
  const char* name;
  size_t before;  // stream bytes appended before the first replacement
  size_t after;   // bytes appended after it
  rlim_t limit;   // largest file the process may write (also bounds the captured
                  // standard error, so it stays above the message's length)
};

TEST_F(Commit, ShortWriteAnywhereIsDiskFull) {
  // The copy is as long as the text, before + 1 + after bytes. In the second case the limit of
  // 10000 falls within the 40000 unchanged bytes ahead of the replacement, so re-creating them
  // fails. In the third the copy has 16885 bytes and the limit is 16484, so just its end does not
  // fit.
  const DiskFullCase cases[] = {
      {"block written while appending", 0, 40000, 20000},
      {"block re-created from the input", 40000, 10, 10000},
      {"last part written at commit", 0, 16384 + 500, 16384 + 100},
      {"hardly any room", 0, 20000, 200},
  };
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (const DiskFullCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = randomText(rng, c.before + c.after + 1);
    openFile("t.txt", text);
    // The unchanged part is appended in the parent, before the limit exists; the child inherits
    // that state and starts the copy from there.
    append(text.substr(0, c.before));
    auto fillUp = [&] {
      // By default this signal would kill the process at the limit. When it is ignored, the write
      // comes back short or fails with an error, which is what the writer has to handle.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = {c.limit, c.limit};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
      out_.startChangedCopy();
      append("#");
      append(text.substr(c.before + 1));
      out_.commit();
      // Reached only if nothing failed; status 4 then makes the test fail instead of letting the
      // child return into the test code.
      _exit(4);
    };
    EXPECT_EXIT(fillUp(), ExitedWithCode(255), ::testing::Eq(std::string("\n") + kv::kMsgDiskFull));
    EXPECT_EQ(dir_.read("t.txt"), text);
    EXPECT_TRUE(tempFiles().empty());
    TearDown();
    SetUp();
  }
}

TEST_F(Commit, FailedLastWriteDeletesTheCopy) {
  changeFirstByte("t.txt", "abcdef");
  // The copy's handle now refers to a file open for reading only.
  int readOnly = open(file_.path.c_str(), O_RDONLY);
  ASSERT_GE(readOnly, 0);
  // dup2 closes the copy's own file and puts the read-only one under the same number, so the
  // writer notices nothing until its write fails.
  ASSERT_GE(dup2(readOnly, out_.handle), 0);
  close(readOnly);
  ::testing::internal::CaptureStdout();
  // This failure does not end the process: the message goes to standard output and commit returns,
  // unlike the disk-full case above.
  out_.commit();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Disk_write_error");
  EXPECT_EQ(dir_.read("t.txt"), "abcdef");
  EXPECT_TRUE(tempFiles().empty());
}

// Makes a file immutable (no rename over it, no link to it) for as long as
// it lives, where the file system allows.
class Immutable {
 public:
  // Create it after the file has been written, because an immutable file refuses writing too.
  // Setting the flag needs privilege and support by the file system, so callers must ask ok() and
  // skip the test otherwise.
  explicit Immutable(const std::string& path) : path_(path) { ok_ = set(true); }
  ~Immutable() {
    // Without this the file could not be deleted or rewritten later. It is done only if the flag
    // was set here.
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  // Reads the flags, changes one bit and writes them back, so the file's other attributes survive.
  // Opening for reading is enough for both requests, and needed: an immutable file cannot be
  // opened for writing, so the flag could not be cleared that way.
  bool set(bool on) {
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }
  std::string path_;
  bool ok_ = false;
};

TEST_F(Commit, FailedRenameKeepsTheCopyUnderItsTemporaryName) {
  changeFirstByte("t.txt", "abcdef");
  Immutable pinned(file_.path);
  if (!pinned.ok()) GTEST_SKIP() << "no immutable files here";
  ::testing::internal::CaptureStdout();
  // By now the copy is complete and has taken its temporary name, but the rename over the
  // immutable file fails. The changed text is kept under TMP1.$$$ and the run goes on.
  out_.commit();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Disk_write_error");
  EXPECT_EQ(dir_.read("t.txt"), "abcdef");
  EXPECT_EQ(dir_.read("TMP1.$$$"), "Xbcdef");
}

TEST_F(Commit, FailedRenameWithBackupIsFatal) {
  kv::settings.keepOriginal = 1;
  changeFirstByte("t.txt", "abcdef");
  Immutable pinned(file_.path);
  if (!pinned.ok()) GTEST_SKIP() << "no immutable files here";
  // With a backup wanted, the same obstacle ends the run and removes the copy. Leaving the child
  // process does not destroy the parent's `pinned`, so the file is still immutable during the
  // checks that follow.
  EXPECT_EXIT(out_.commit(), ExitedWithCode(255), ::testing::Eq("\nDisk_write_error"));
  EXPECT_EQ(dir_.read("t.txt"), "abcdef");
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_FALSE(dir_.exists("t.BAK"));
}

// What another process may do to the file between its opening and the
// commit. Each leaves the file as that process left it.
struct MeanwhileCase {
  // `act` is a plain function pointer, so the lambdas in the table cannot capture and get the
  // directory as an argument. A null `after` means that t.txt must be gone, an empty one that its
  // content is not read.
  const char* name;
  bool backup;
  void (*act)(const TempDir& dir);
  const char* after;  // t.txt afterwards ("" when it is no regular file)
};

TEST_F(Commit, FileChangedMeanwhileIsLeftAsItIsAndTheCopyDiscarded) {
  const MeanwhileCase cases[] = {
      {"deleted", false, [](const TempDir& d) { unlink(d.file("t.txt").c_str()); }, nullptr},
      {"replaced by mv", false,
       [](const TempDir& d) {
         d.write("other", "their text");
         rename(d.file("other").c_str(), d.file("t.txt").c_str());
       },
       "their text"},
      {"replaced by mv, with /b", true,
       [](const TempDir& d) {
         d.write("other", "their text");
         rename(d.file("other").c_str(), d.file("t.txt").c_str());
       },
       "their text"},
      {"truncated", false, [](const TempDir& d) { truncate(d.file("t.txt").c_str(), 2); }, "ab"},
      {"extended", false, [](const TempDir& d) { d.write("t.txt", "abcdef and more"); },
       "abcdef and more"},
      // Saved in place with a change that keeps the size; its time is set
      // here, since a coarse clock may not have moved yet.
      {"rewritten in place", false,
       [](const TempDir& d) {
         int fd = open(d.file("t.txt").c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(fd, "xy", 2, 0), 2);
         // UTIME_OMIT leaves the access time alone. The text is still 6 bytes long in the same
         // inode, so the modification time is the one thing that shows this change.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
         futimens(fd, times);
         close(fd);
       },
       "xycdef"},
      {"replaced by a link", false,
       [](const TempDir& d) {
         // Following the new link at commit would replace the victim's text, which the test checks
         // separately further down.
         d.write("victim", "victim's text");
         unlink(d.file("t.txt").c_str());
         symlink("victim", d.file("t.txt").c_str());
       },
       "victim's text"},
      {"replaced by a directory", false,
       [](const TempDir& d) {
         unlink(d.file("t.txt").c_str());
         mkdir(d.file("t.txt").c_str(), 0755);
       },
       ""},
  };
  for (const MeanwhileCase& c : cases) {
    SCOPED_TRACE(c.name);
    kv::settings.keepOriginal = c.backup;
    changeFirstByte("t.txt", "abcdef");
    // Runs after the copy has been made and before the commit, the span in which the writer has to
    // detect the change.
    c.act(dir_);
    ::testing::internal::CaptureStderr();
    out_.commit();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kv: " + file_.path + ": " + kv::kMsgChangedMeanwhile + "\n");
    if (c.after == nullptr) {
      EXPECT_FALSE(dir_.exists("t.txt"));
    } else if (*c.after) {
      EXPECT_EQ(dir_.read("t.txt"), c.after);
    }
    if (dir_.exists("victim")) {
      EXPECT_EQ(dir_.read("victim"), "victim's text");
    }
    EXPECT_FALSE(dir_.exists("t.BAK"));
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_FALSE(out_.copyOpen());
    TearDown();
    SetUp();
    // t.txt may be a directory or a link by now. Left in place, a directory would stop the next
    // case from writing its file, and a link would send that text into the victim.
    std::string cmd = "rm -rf '" + dir_.file("t.txt") + "' '" + dir_.file("victim") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
}

// A listed link is followed to the file it leads to once, after that file
// was opened. A link re-pointed in between must not carry the copy into the
// directory it leads to then: with /b+ as without, nothing is written there,
// and the file that was opened is not changed either.
TEST_F(Commit, LinkRePointedBetweenOpeningAndFollowingItCarriesNothingElsewhere) {
  for (bool asNew : {true, false}) {
    SCOPED_TRACE(asNew ? "/b+" : "no /b");
    ASSERT_EQ(mkdir(dir_.file("own").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("elsewhere").c_str(), 0755), 0);
    dir_.write("own/F.txt", "foo text");
    dir_.write("elsewhere/F.txt", "someone else's");
    ASSERT_EQ(symlink("own/F.txt", dir_.file("L.txt").c_str()), 0);
    kv::settings.keepOriginal = asNew;
    kv::settings.saveAsNew = asNew;
    kv::platform::FindRecord found;
    ASSERT_TRUE(kv::platform::findFirst(dir_.file("L.txt").c_str(), 0, &found));
    // The file is opened from the record of the listing while the link still leads to own/F.txt;
    // the two calls below then re-point it before its target is asked for.
    input_ = kv::platform::openFound(found);
    ASSERT_NE(input_, kv::platform::kNoHandle);
    ASSERT_EQ(unlink(dir_.file("L.txt").c_str()), 0);
    ASSERT_EQ(symlink("elsewhere/F.txt", dir_.file("L.txt").c_str()), 0);
    // The link now leads to another file than the one opened, so the lookup must refuse instead of
    // handing out the new target.
    EXPECT_FALSE(kv::platform::targetOfFound(found, dir_.path() + "/", &file_.target));
    file_.path = dir_.file("L.txt");
    out_.construct(input_);
    out_.startChangedCopy();
    append("bar text");
    ::testing::internal::CaptureStderr();
    out_.commit();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kv: " + file_.path + ": " + kv::kMsgChangedMeanwhile + "\n");
    // `file_.target` is cleared by hand so that the second round does not start with a value from
    // this one.
    file_.target.clear();
    EXPECT_EQ(dir_.read("own/F.txt"), "foo text");
    EXPECT_EQ(dir_.read("elsewhere/F.txt"), "someone else's");
    EXPECT_FALSE(dir_.exists("own/F.NEW"));
    EXPECT_FALSE(dir_.exists("elsewhere/F.NEW"));
    EXPECT_TRUE(tempFilesIn("own").empty());
    EXPECT_TRUE(tempFilesIn("elsewhere").empty());
    EXPECT_TRUE(tempFiles().empty());
    TearDown();
    SetUp();
    ASSERT_EQ(std::system(("rm -rf '" + dir_.path() + "'/*").c_str()), 0);
  }
}

TEST_F(Commit, OwnerAndBitsChangedDuringTheRunAreTheOnesKept) {
  std::string expected = changeFirstByte("t.sh", "#!/bin/sh\n");
  // The bits change after the copy was started, so ones remembered from the opening would be out
  // of date. A chmod moves the change time but not the modification time or the size, and must not
  // count as the file having been changed meanwhile.
  ASSERT_EQ(chmod(file_.path.c_str(), 0751), 0);
  out_.commit();
  EXPECT_EQ(statOf("t.sh").st_mode & 07777, 0751u);
  EXPECT_EQ(dir_.read("t.sh"), expected);
}

}  // namespace
}  // namespace kvtest
