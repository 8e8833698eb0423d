// End-to-end runs of automatic replacements through the changed-file writer:
// what lands on disk, under which names, with which permission bits, and what
// is left when the copy cannot be written.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/run_kv.h"

namespace kvtest {
namespace {

struct WriterE2E : ::testing::Test {
  TempDir dir;
  // Each run starts with the test's own directory as its current directory, so the tests pass file
  // names relative to it. The arguments go in as a list with no shell between, so "*.*" reaches kv
  // unexpanded.
  KvResult kv(std::vector<std::string> args, bool asNobody = false) {
    KvRun run;
    run.args = std::move(args);
    run.cwd = dir.path();
    run.asNobody = asNobody;
    return runKv(run);
  }
  // Every name in `sub` (relative to the directory), sorted.
  std::vector<std::string> names(const std::string& sub = "") const {
    // A directory that cannot be opened gives an empty list. The result is sorted because readdir
    // promises no order, and names starting with a dot are kept, so a forgotten temporary copy
    // would break the exact comparisons.
    std::vector<std::string> found;
    if (DIR* d = opendir((sub.empty() ? dir.path() : dir.file(sub)).c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          found.push_back(e->d_name);
      closedir(d);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  mode_t modeOf(const std::string& name) const {
    struct stat st {};
    // lstat describes a link itself, not its target. If the call fails, the zeroed record gives
    // mode 0, which matches neither a link nor any mode the tests expect.
    lstat(dir.file(name).c_str(), &st);
    return st.st_mode;
  }
};

// Text without the find string, long enough to span several blocks.
std::string filler(size_t n) {
  std::string s;
  const char* words[] = {"alpha ", "beta\n", "gamma ", "delta\t", "epsilon\n"};
  // The words are picked by a fixed formula, so the text is the same in each run. None of them
  // holds an "f", so "foo" cannot arise inside a word, at a join or at the cut end.
  for (size_t i = 0; s.size() < n; ++i) s += words[(i * 7 + i / 3) % 5];
  s.resize(n);
  return s;
}

TEST_F(WriterE2E, ChangedFilesKeepTheirPermissionBits) {
  struct Case {
    const char* name;
    mode_t mode;
  } cases[] = {{"RUN.SH", 0755}, {"PRIVATE.TXT", 0600}, {"GROUP.TXT", 0640}, {"PLAIN.TXT", 0644}};
  for (const Case& c : cases) {
    dir.write(c.name, "#!/bin/sh\necho foo\n");
    // The bits are set after the file is written, so the umask has no say in them.
    ASSERT_EQ(chmod(dir.file(c.name).c_str(), c.mode), 0);
  }
  KvResult r = kv({"/n+q", "*.*", "/", "foo", "=", "bar"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const Case& c : cases) {
    EXPECT_EQ(dir.read(c.name), "#!/bin/sh\necho bar\n") << c.name;
    // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(modeOf(c.name) & 07777, c.mode) << c.name;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"GROUP.TXT", "PLAIN.TXT", "PRIVATE.TXT", "RUN.SH"}));
}

// The copy is made with the file's bits less the umask, and the owner and
// bits are set only where that differs; whatever the umask, the set-id bits
// and the directory's group, the changed file ends with the original's.
TEST_F(WriterE2E, ChangedFilesKeepBitsAndOwnerWhateverTheUmaskAndTheDirectorysGroup) {
  ASSERT_EQ(mkdir(dir.file("shared").c_str(), 0775), 0);
  ASSERT_EQ(chown(dir.file("shared").c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(dir.file("shared").c_str(), 02775), 0);  // new files get its group
  struct Case {
    const char* name;
    mode_t mode;
    gid_t group;
  } cases[] = {
      {"shared/GROUPS.TXT", 0664, 65534},
      {"shared/ROOTS.TXT", 0644, 0},
      {"shared/SETGID.SH", 02755, 65534},
      {"PLAIN.TXT", 0644, 0},
      {"SETUID.SH", 04755, 0},
      {"OTHERS.TXT", 0606, 65534},
  };
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
    SCOPED_TRACE(mask);
    for (const Case& c : cases) {
      dir.write(c.name, "foo\n");
      ASSERT_EQ(chown(dir.file(c.name).c_str(), 0, c.group), 0);
      ASSERT_EQ(chmod(dir.file(c.name).c_str(), c.mode), 0);
    }
    mode_t old = umask(mask);
    KvResult r = kv({"/n+qr", "*.*", "/", "foo", "=", "bar"});
    umask(old);
    EXPECT_EQ(r.code, 0) << r.err;
    for (const Case& c : cases) {
      struct stat st {};
      ASSERT_EQ(lstat(dir.file(c.name).c_str(), &st), 0);
      EXPECT_EQ(dir.read(c.name), "bar\n") << c.name;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
      EXPECT_EQ(st.st_gid, c.group) << c.name;
      EXPECT_EQ(st.st_uid, 0u) << c.name;
    }
  }
}

// A directory's default access list, not the umask, decides the bits of the
// files made in it; the changed file still ends with the original's bits.
TEST_F(WriterE2E, ChangedFilesKeepTheirBitsUnderADirectorysDefaultAccessList) {
  ASSERT_EQ(mkdir(dir.file("acl").c_str(), 0777), 0);
  // user::rw-, group::r--, other::--- for every new file in "acl".
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct {
    uint32_t version = 2;
    Entry entries[3] = {{0x01, 6, 0xFFFFFFFF}, {0x04, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
  } list;
  if (setxattr(dir.file("acl").c_str(), "system.posix_acl_default", &list, sizeof list, 0) != 0)
    GTEST_SKIP() << "no access lists here";
  const mode_t modes[] = {0644, 0755, 0600, 0666};
  auto nameFor = [](mode_t mode) {
    char name[32];
    snprintf(name, sizeof name, "acl/F%o.TXT", unsigned(mode));
    return std::string(name);
  };
  for (mode_t mode : modes) {
    const std::string name = nameFor(mode);
    dir.write(name, "foo\n");
    ASSERT_EQ(chmod(dir.file(name).c_str(), mode), 0);
  }
  KvResult r = kv({"/n+q", "acl/*.TXT", "/", "foo", "=", "bar"});
  EXPECT_EQ(r.code, 0) << r.err;
  for (mode_t mode : modes) {
    const std::string name = nameFor(mode);
    EXPECT_EQ(dir.read(name), "bar\n") << name;
    EXPECT_EQ(modeOf(name) & 07777, mode) << name;
  }
}

// A user who may write another user's file replaces it with a file of his
// own, since only a privileged process may give a file away; its group, which
// he may set when he belongs to it, stays the original's, so the group that
// could write the file still can.
TEST_F(WriterE2E, UnprivilegedChangeKeepsTheGroupWhereTheUserMaySetIt) {
  constexpr gid_t kShared = 12345;  // a group the running user belongs to
  ASSERT_EQ(mkdir(dir.file("shared").c_str(), 0775), 0);
  ASSERT_EQ(chown(dir.file("shared").c_str(), 0, kShared), 0);
  ASSERT_EQ(chmod(dir.file("shared").c_str(), 0775), 0);
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    gid_t groupAfter;
  } cases[] = {
      {"shared/TEAM.TXT", 65533, kShared, 0664, kShared},
      {"shared/TEAMRUN.SH", 65533, kShared, 0775, kShared},
      {"shared/OWN.TXT", 65534, kShared, 0640, kShared},
      // Not his group: the new file has his own.
      {"shared/ANYONE.TXT", 65533, 65533, 0666, 65534},
  };
  for (const Case& c : cases) {
    dir.write(c.name, "foo\n");
    ASSERT_EQ(chown(dir.file(c.name).c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(dir.file(c.name).c_str(), c.mode), 0);
  }
  KvRun run;
  run.args = {"/n+q", "shared/*.*", "/", "foo", "=", "bar"};
  run.cwd = dir.path();
  run.asNobody = true;
  run.nobodyGroups = {kShared};
  KvResult r = runKv(run);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    ASSERT_EQ(lstat(dir.file(c.name).c_str(), &st), 0);
    EXPECT_EQ(dir.read(c.name), "bar\n");
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, c.groupAfter);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  EXPECT_EQ(names("shared"),
            (std::vector<std::string>{"ANYONE.TXT", "OWN.TXT", "TEAM.TXT", "TEAMRUN.SH"}));
}

TEST_F(WriterE2E, LinkStaysALinkAndItsTargetChanges) {
  ASSERT_EQ(mkdir(dir.file("data").c_str(), 0755), 0);
  dir.write("data/REAL.TXT", "one foo two\n");
  // A relative link target is resolved from the directory of the link, so this one leads to
  // data/REAL.TXT whatever the current directory is.
  ASSERT_EQ(symlink("data/REAL.TXT", dir.file("LINK.TXT").c_str()), 0);
  KvResult r = kv({"/n+q", "LINK.TXT", "/", "foo", "=", "bar"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(S_ISLNK(modeOf("LINK.TXT")));
  EXPECT_EQ(dir.read("data/REAL.TXT"), "one bar two\n");
  EXPECT_EQ(names("data"), std::vector<std::string>{"REAL.TXT"});
}

// A file named twice in one run, once through a link and once as itself
// (in either order of the listing), is changed once: the second name leads
// to the copy this run put in place, which is passed over and not counted.
TEST_F(WriterE2E, FileReachedAgainThroughALinkIsChangedOnce) {
  struct Case {
    const char* link;  // sorts before or after the target
    const char* report;
  };
  for (const Case& c : {Case{"L.txt", "L.txt"}, Case{"z.txt", "real.txt"}}) {
    SCOPED_TRACE(c.link);
    TempDir d;
    d.write("real.txt", "x\n");
    ASSERT_EQ(symlink("real.txt", d.file(c.link).c_str()), 0);
    KvRun run;
    run.args = {"/n+qk", "*", "/", "x", "=", "xx"};
    run.cwd = d.path();
    run.env["PATH"] = "/nonexistent";
    KvResult r = runKv(run);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(d.read("real.txt"), "xx\n");
    EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    const std::string other = std::string(c.report) == "real.txt" ? c.link : "real.txt";
    EXPECT_EQ(r.out.find(other), std::string::npos) << r.out;
  }
}

TEST_F(WriterE2E, BackupsAndNewCopiesTakeNumberedNamesRunAfterRun) {
  dir.write("T.TXT", "v0\n");
  for (const char* next : {"v1", "v2", "v3"}) {
    std::string now = dir.read("T.TXT");
    // The search text is the file's present content without its newline: "v0" becomes "v1", then
    // "v1" becomes "v2". Each run therefore finds exactly one match and makes one more backup.
    KvResult r = kv({"/bn+q", "T.TXT", "/", now.substr(0, 2), "=", next});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(dir.read("T.TXT"), "v3\n");
  // The oldest text keeps the plain .BAK name and later ones move on to .BA0 and .BA1, so a higher
  // number means a newer backup.
  EXPECT_EQ(dir.read("T.BAK"), "v0\n");
  EXPECT_EQ(dir.read("T.BA0"), "v1\n");
  EXPECT_EQ(dir.read("T.BA1"), "v2\n");

  for (const char* next : {"n1", "n2"}) {
    // With /b+ the changed text goes to the new name and T.TXT stays "v3", which is why the second
    // run can search for "v3" again.
    KvResult r = kv({"/b+n+q", "T.TXT", "/", "v3", "=", next});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(dir.read("T.TXT"), "v3\n");
  EXPECT_EQ(dir.read("T.NEW"), "n1\n");
  EXPECT_EQ(dir.read("T.NE0"), "n2\n");
  EXPECT_EQ(names(),
            (std::vector<std::string>{"T.BA0", "T.BA1", "T.BAK", "T.NE0", "T.NEW", "T.TXT"}));
}

TEST_F(WriterE2E, BackupMadeDuringAWildcardRunIsNotChangedAgain) {
  dir.write("A.TXT", "foo\n");
  dir.write("README", "foo\n");
  // The replacement contains the search text, so a second pass over a file would show: "foo2"
  // would become "foo22", and a backup picked up by "*" would read "foo2" instead of "foo".
  KvResult r = kv({"/bn+q", "*", "/", "foo", "=", "foo2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(dir.read("A.TXT"), "foo2\n");
  EXPECT_EQ(dir.read("A.BAK"), "foo\n");
  EXPECT_EQ(dir.read("README"), "foo2\n");
  EXPECT_EQ(dir.read("README.BAK"), "foo\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"A.BAK", "A.TXT", "README", "README.BAK"}));
}

TEST_F(WriterE2E, LateAndBoundaryReplacementsGiveTheExactText) {
  // The places must be in ascending order and at least three bytes apart. Both places in the
  // second row straddle a multiple of 16384: 16383 to 16385 and 32767 to 32769. The third row ends
  // its match on the last byte, 16381 to 16383.
  struct Case {
    const char* name;
    size_t size;
    std::vector<size_t> at;  // places of "foo" in the file
  } cases[] = {
      {"first match after two blocks", 70000, {40000, 69990}},
      {"match across a window block", 50000, {16383, 32767}},
      {"file of exactly one window block", 16384, {16381}},
      {"match at the very start", 20000, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = filler(c.size), expected = text;
    for (size_t at : c.at) text.replace(at, 3, "foo");
    // The replacements below go from the last place to the first because each adds one byte. Done
    // forwards, the one at 40000 would move the "foo" at 69990 to 69991.
    expected = text;
    // "foo" becomes "quux": the changed text is longer than the input.
    for (size_t i = c.at.size(); i-- > 0;) expected.replace(c.at[i], 3, "quux");
    dir.write("BIG.TXT", text);
    KvResult r = kv({"/n+q", "BIG.TXT", "/", "foo", "=", "quux"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(dir.read("BIG.TXT"), expected);
    EXPECT_EQ(names(), std::vector<std::string>{"BIG.TXT"});
  }
}

TEST_F(WriterE2E, ReadOnlyDirectoryCannotTakeTheCopy) {
  ASSERT_EQ(mkdir(dir.file("RO").c_str(), 0755), 0);
  dir.write("RO/T.TXT", "foo\n");
  ASSERT_EQ(chmod(dir.file("RO/T.TXT").c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.file("RO").c_str(), 0555), 0);
  KvResult r = kv({"/n+q", "RO/T.TXT", "/", "foo", "=", "bar"}, /*asNobody=*/true);
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "");
  // The message names the file it could not create and says why.
  EXPECT_EQ(r.err, "Error: Cannot write output file RO/TMP1.$$$: Permission denied\n");
  EXPECT_EQ(dir.read("RO/T.TXT"), "foo\n");
  EXPECT_EQ(names("RO"), std::vector<std::string>{"T.TXT"});
}

TEST_F(WriterE2E, FullDiskLeavesTheOriginalAndNoCopy) {
  std::string text = filler(100000) + "foo";
  // The file has to be written before the limit is set, since its 100003 bytes exceed the 30000
  // allowed later.
  dir.write("T.TXT", text);
  // kv inherits a file size limit and an ignored SIGXFSZ: its writes past the
  // limit come back short, as on a full disk.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  // Lowering just the soft limit lets the test process raise it again afterwards without special
  // rights.
  struct rlimit limited = {30000, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  KvResult r = kv({"/n+q", "T.TXT", "/", "foo", "=", "bar"});
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err,
            "\nDisk Full - free space must be at least the size of the largest changed file\n");
  EXPECT_EQ(dir.read("T.TXT"), text);
  EXPECT_EQ(names(), std::vector<std::string>{"T.TXT"});
}

}  // namespace
}  // namespace kvtest
