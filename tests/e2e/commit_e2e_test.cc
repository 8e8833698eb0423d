// End-to-end runs of the commit under names, other processes and kills: the
// file that was listed and scanned is the one that is changed, a file that
// another process changed during the run is left as that process left it,
// and a run killed at any moment leaves the old file or the new one, never a
// mix and never a temporary file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/run_kv.h"

namespace kvtest {
namespace {

// Every name in `path`, sorted.
std::vector<std::string> entriesOf(const std::string& path) {
  std::vector<std::string> found;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        found.push_back(e->d_name);
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool isTempName(const std::string& n) {
  return n.rfind("TMP", 0) == 0 && n.size() > 7 && n.substr(n.size() - 4) == ".$$$";
}

std::vector<std::string> tempFilesIn(const std::string& path) {
  std::vector<std::string> all = entriesOf(path), temps;
  std::copy_if(all.begin(), all.end(), std::back_inserter(temps), isTempName);
  return temps;
}

// Lines to replace, one per line: a run over them takes a while.
std::string lines(size_t bytes) {
  std::string s;
  s.reserve(bytes + 64);
  for (size_t i = 0; s.size() < bytes; ++i) s += "line " + std::to_string(i) + " of the text\n";
  return s;
}

std::string replaced(std::string s) {
  for (size_t at = 0; (at = s.find("line", at)) != std::string::npos; at += 4)
    s.replace(at, 4, "LINE");
  return s;
}

// kv started in the background, its standard output and error going to
// files, without a controlling terminal.
class Background {
 public:
  Background(const std::string& cwd, const std::vector<std::string>& args, const TempDir& logs)
      : logs_(logs) {
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      int in = open("/dev/null", O_RDONLY);
      int out = open(logs.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(logs.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(251);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<std::string> copy = args;
      std::string bin = KV_BINARY;
      std::vector<char*> argv{bin.data()};
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(253);
    }
  }
  ~Background() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }

  // True while the process holds `path` open.
  bool holds(const std::string& path) const {
    std::string fdDir = "/proc/" + std::to_string(pid_) + "/fd";
    for (const std::string& fd : entriesOf(fdDir)) {
      char buf[4096];
      ssize_t n = readlink((fdDir + "/" + fd).c_str(), buf, sizeof buf);
      if (n > 0 && std::string(buf, size_t(n)) == path) return true;
    }
    return false;
  }
  // Stops the process once it holds `path` open, before it lets go of it.
  // False when it never held it or had let go by the time it stopped.
  bool stopWhileHolding(const std::string& path) {
    int status;
    while (!holds(path)) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        code_ = exitCode(status);
        return false;
      }
    }
    kill(pid_, SIGSTOP);
    waitpid(pid_, &status, WUNTRACED);
    if (holds(path)) return true;
    kill(pid_, SIGCONT);
    return false;
  }
  int wait() {
    if (reaped_) return code_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    code_ = exitCode(status);
    return code_;
  }
  std::string err() const { return logs_.read("err"); }

 private:
  static int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const TempDir& logs_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
};

struct CommitE2E : ::testing::Test {
  TempDir dir;
  TempDir logs;
  KvResult kv(std::vector<std::string> args, const std::string& cwd = "") {
    KvRun run;
    run.args = std::move(args);
    run.cwd = cwd.empty() ? dir.path() : cwd;
    return runKv(run);
  }
};

// A host name holds '\' like any other byte; it is never a separator in a
// name that a listing returned, so the listed file is the one changed.
TEST_F(CommitE2E, BackslashInAListedNameIsPartOfTheName) {
  struct Case {
    const char* name;
    const char* listed;  // the entry's name in "shared"
    const char* victim;  // a file the name would reach if it were parsed again
  } cases[] = {
      {"back\\slash.txt", "back\\slash.txt", "shared/back/slash.txt"},
      {"x\\..\\..\\victim", "x\\..\\..\\victim", "victim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("rm -rf '" + dir.path() + "'/*").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("shared").c_str(), 01777), 0);
    ASSERT_EQ(mkdir(dir.file("shared/back").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("shared/x").c_str(), 0755), 0);
    dir.write(std::string("shared/") + c.listed, "foo in the listed file\n");
    dir.write(c.victim, "foo belongs to someone else\n");
    KvResult r = kv({"/n+q", "*", "/", "foo", "=", "bar"}, dir.file("shared"));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.read(std::string("shared/") + c.listed), "bar in the listed file\n");
    EXPECT_EQ(dir.read(c.victim), "foo belongs to someone else\n");
    EXPECT_TRUE(tempFilesIn(dir.file("shared")).empty());
  }
}

// The backup and the new copy of a listed file replace the text after the
// last dot of its name, a '\\' in it being part of the name like any other
// byte; they are made beside it.
TEST_F(CommitE2E, SecondNameOfAListedNameReplacesTheTextAfterItsLastDot) {
  struct Case {
    const char* option;
    const char* name;
    const char* secondName;
  } cases[] = {
      {"/bn+q", "a.b\\c", "a.BAK"},          {"/b+n+q", "a.b\\c", "a.NEW"},
      {"/bn+q", "dir.d\\README", "dir.BAK"}, {"/bn+q", "back\\slash.txt", "back\\slash.BAK"},
      {"/bn+q", "no\\dot", "no\\dot.BAK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.name);
    ASSERT_EQ(std::system(("rm -rf '" + dir.path() + "'/*").c_str()), 0);
    dir.write(c.name, "foo\n");
    KvResult r = kv({c.option, "*", "/", "foo", "=", "bar"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const bool asNew = std::string(c.option) == "/b+n+q";
    EXPECT_EQ(dir.read(c.name), asNew ? "foo\n" : "bar\n");
    EXPECT_EQ(dir.read(c.secondName), asNew ? "bar\n" : "foo\n");
    std::vector<std::string> expected{c.name, c.secondName};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(dir.path()), expected);
  }
}

// The dearchiver is handed the listed archive itself, never a name parsed
// again from its listed spelling.
TEST_F(CommitE2E, DearchiverGetsTheListedArchive) {
  ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
  dir.write("a\\b.arc", "listed here\n");
  dir.write("a/b.arc", "someone else's here\n");
  KvResult r = kv({"/oz(.arc cat)", "*.arc", "/", "here"});
  EXPECT_EQ(r.out, "listed here\n");
  EXPECT_EQ(r.err, "");
}

// Under /b+ the changed text of an archive is saved beside the archive with
// the archive's own bits, whether the archive was named or reached through a
// link.
TEST_F(CommitE2E, NewCopyOfADearchivedTextHasTheArchivesBits) {
  for (const char* named : {"data/REAL.ARC", "LINK.ARC"}) {
    SCOPED_TRACE(named);
    ASSERT_EQ(std::system(("rm -rf '" + dir.path() + "'/*").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("data").c_str(), 0755), 0);
    dir.write("data/REAL.ARC", "one foo\n");
    ASSERT_EQ(chmod(dir.file("data/REAL.ARC").c_str(), 0640), 0);
    ASSERT_EQ(symlink("data/REAL.ARC", dir.file("LINK.ARC").c_str()), 0);
    KvResult r = kv({"/z(.arc cat)", "/b+n+q", named, "/", "foo", "=", "bar"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.read("data/REAL.NEW"), "one bar\n");
    struct stat st {};
    ASSERT_EQ(stat(dir.file("data/REAL.NEW").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entriesOf(dir.file("data")), (std::vector<std::string>{"REAL.ARC", "REAL.NEW"}));
  }
}

// What another process does to big.txt while kv has it open. The commit
// must leave every file as that process left it.
struct RaceCase {
  const char* name;
  bool linked;  // big.txt is a link to data/real.txt when the run starts
  void (*act)(const TempDir& dir);
  bool reported;  // kv says that the file changed (and changes nothing)
};

const char kVictim[] = "someone else's text\n";

const RaceCase kRaces[] = {
    {"a link swapped in", false,
     [](const TempDir& d) {
       ASSERT_EQ(unlink(d.file("big.txt").c_str()), 0);
       ASSERT_EQ(symlink("victim", d.file("big.txt").c_str()), 0);
     },
     true},
    {"another file moved over it", false,
     [](const TempDir& d) {
       d.write("incoming", "the other writer's text\n");
       ASSERT_EQ(rename(d.file("incoming").c_str(), d.file("big.txt").c_str()), 0);
     },
     true},
    {"deleted", false, [](const TempDir& d) { ASSERT_EQ(unlink(d.file("big.txt").c_str()), 0); },
     true},
    {"truncated", false,
     [](const TempDir& d) { ASSERT_EQ(truncate(d.file("big.txt").c_str(), 100), 0); }, true},
    // An editor that saves in place, with a change that keeps the size.
    {"rewritten in place", false,
     [](const TempDir& d) {
       int fd = open(d.file("big.txt").c_str(), O_WRONLY);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(pwrite(fd, "EDIT", 4, 0), 4);
       close(fd);
     },
     true},
    // The link was followed when the file was opened: the file it led to
    // then is changed, and the link's new target is not.
    {"the link re-pointed", true,
     [](const TempDir& d) {
       ASSERT_EQ(unlink(d.file("big.txt").c_str()), 0);
       ASSERT_EQ(symlink("victim", d.file("big.txt").c_str()), 0);
     },
     false},
};

TEST_F(CommitE2E, FileChangedByAnotherProcessDuringTheRunIsLeftAsItIs) {
  for (const RaceCase& c : kRaces) {
    SCOPED_TRACE(c.name);
    bool caught = false;
    for (size_t size = size_t(4) << 20; !caught && size <= (size_t(256) << 20); size *= 2) {
      ASSERT_EQ(std::system(("rm -rf '" + dir.path() + "'/*").c_str()), 0);
      const std::string text = lines(size);
      dir.write("victim", kVictim);
      std::string opened = dir.file("big.txt");
      if (c.linked) {
        ASSERT_EQ(mkdir(dir.file("data").c_str(), 0755), 0);
        dir.write("data/real.txt", text);
        ASSERT_EQ(symlink("data/real.txt", dir.file("big.txt").c_str()), 0);
        opened = dir.file("data/real.txt");
      } else {
        dir.write("big.txt", text);
      }
      Background run(dir.path(), {"/n+q", "big.txt", "/", "line", "=", "LINE"}, logs);
      if (!run.stopWhileHolding(opened)) continue;  // too quick: a larger file
      caught = true;
      struct stat before {};
      lstat(dir.file("big.txt").c_str(), &before);
      c.act(dir);
      if (HasFatalFailure()) return;
      struct stat after {};
      bool present = lstat(dir.file("big.txt").c_str(), &after) == 0;
      std::string left = present ? dir.read("big.txt") : std::string();
      kill(run.pid(), SIGCONT);
      const int code = run.wait();
      EXPECT_EQ(code, 0) << run.err();
      EXPECT_EQ(dir.read("victim"), kVictim);
      if (c.reported) {
        EXPECT_EQ(run.err(),
                  "kv: big.txt: changed by another process during the run, left as it is\n");
        EXPECT_EQ(lstat(dir.file("big.txt").c_str(), &before) == 0, present);
        if (present) {
          EXPECT_EQ(before.st_ino, after.st_ino);
          EXPECT_TRUE(dir.read("big.txt") == left) << "big.txt is not as the other process left it";
        }
      } else {
        EXPECT_EQ(run.err(), "");
        EXPECT_TRUE(dir.read("data/real.txt") == replaced(text))
            << "the linked file is not changed";
        EXPECT_TRUE(S_ISLNK(after.st_mode));
      }
      EXPECT_TRUE(tempFilesIn(dir.path()).empty()) << "a temporary file is left";
      if (c.linked) {
        EXPECT_TRUE(tempFilesIn(dir.file("data")).empty());
      }
    }
    EXPECT_TRUE(caught) << "kv never stopped while it held the file";
  }
}

// kill -9 at random moments of a run over a large file: the file is always
// either the old one or the new one, and no temporary file is left. The copy
// has no name until the two system calls that name it and rename it over the
// file, one right after the other; only a kill that falls between those two
// (when the system lets another process run there) leaves it, whole, under
// its temporary name, with the original untouched.
TEST_F(CommitE2E, KillAtAnyMomentLeavesTheOldOrTheNewFileAndNoTemporaryFile) {
  const std::string text = lines(size_t(24) << 20), changed = replaced(text);
  std::mt19937 rng(13);
  // How long a whole run takes here bounds the moments to kill at.
  dir.write("big.txt", text);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  {
    Background run(dir.path(), {"/n+q", "big.txt", "/", "line", "=", "LINE"}, logs);
    ASSERT_EQ(run.wait(), 0);
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  ASSERT_EQ(dir.read("big.txt"), changed);
  const long runMicros = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000;
  std::uniform_int_distribution<long> moment(0, runMicros + runMicros / 4);
  int oldSeen = 0, wholeCopiesLeft = 0;
  for (int i = 0; i < 40; ++i) {
    dir.write("big.txt", text);
    {
      Background run(dir.path(), {"/n+q", "big.txt", "/", "line", "=", "LINE"}, logs);
      usleep(useconds_t(moment(rng)));
      kill(run.pid(), SIGKILL);
      run.wait();
    }
    const std::string now = dir.read("big.txt");
    ASSERT_TRUE(now == text || now == changed)
        << "after kill " << i << ": " << now.size() << " bytes, neither old nor new";
    if (now == text) ++oldSeen;
    for (const std::string& t : tempFilesIn(dir.path())) {
      ASSERT_EQ(now, text) << "after kill " << i << ": " << t << " beside a changed file";
      ASSERT_TRUE(dir.read(t) == changed) << "after kill " << i << ": " << t << " is partial";
      ++wholeCopiesLeft;
      unlink(dir.file(t).c_str());
    }
    ASSERT_EQ(entriesOf(dir.path()), std::vector<std::string>{"big.txt"});
  }
  // Kills fell before the commit, and hardly ever between its two calls.
  EXPECT_GT(oldSeen, 0);
  EXPECT_LE(wholeCopiesLeft, 1);
}

TEST_F(CommitE2E, NoFreeBackupNameEndsTheRunWithAMessageAndNoCopy) {
  dir.write("T.TXT", "foo\n");
  std::vector<std::string> taken{"T.BAK"};
  for (const char* a = "0123456789"; *a; ++a) taken.push_back(std::string("T.BA") + *a);
  for (int n = 0; n < 100; ++n)
    taken.push_back("T.B" + std::to_string(n / 10) + std::to_string(n % 10));
  for (int n = 0; n < 1000; ++n) {
    char ext[8];
    snprintf(ext, sizeof ext, "%03d", n);
    taken.push_back(std::string("T.") + ext);
  }
  for (const std::string& t : taken) dir.write(t, "taken");
  KvResult r = kv({"/bn+q", "T.TXT", "/", "foo", "=", "bar"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err, "\nkv: T.TXT: no free backup name, not changed\n");
  EXPECT_EQ(dir.read("T.TXT"), "foo\n");
  EXPECT_TRUE(tempFilesIn(dir.path()).empty());
  EXPECT_EQ(entriesOf(dir.path()).size(), taken.size() + 1);
}

// In a shared directory with the sticky bit, a user may write another user's
// file there but not replace it: under /b the failed rename ends the run,
// and no backup name of that user's file is left behind.
TEST_F(CommitE2E, BackupRunThatMayNotReplaceTheFileLeavesNoBackupName) {
  ASSERT_EQ(mkdir(dir.file("shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.file("shared").c_str(), 01777), 0);
  dir.write("shared/theirs.txt", "foo of theirs\n");
  ASSERT_EQ(chown(dir.file("shared/theirs.txt").c_str(), 65533, 65533), 0);
  ASSERT_EQ(chmod(dir.file("shared/theirs.txt").c_str(), 0666), 0);
  KvRun run;
  run.args = {"/bn+q", "theirs.txt", "/", "foo", "=", "bar"};
  run.cwd = dir.file("shared");
  run.asNobody = true;
  KvResult r = runKv(run);
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err, "\nDisk_write_error");
  EXPECT_EQ(dir.read("shared/theirs.txt"), "foo of theirs\n");
  EXPECT_EQ(entriesOf(dir.file("shared")), std::vector<std::string>{"theirs.txt"});
}

// Under /b the original is kept under the backup name where the file lives:
// beside the file a link led to, not beside the link.
TEST_F(CommitE2E, BackupOfALinkedFileIsMadeBesideTheFile) {
  ASSERT_EQ(mkdir(dir.file("data").c_str(), 0755), 0);
  dir.write("data/REAL.TXT", "one foo\n");
  ASSERT_EQ(symlink("data/REAL.TXT", dir.file("LINK.TXT").c_str()), 0);
  KvResult r = kv({"/bn+q", "LINK.TXT", "/", "foo", "=", "bar"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(dir.read("data/REAL.TXT"), "one bar\n");
  EXPECT_EQ(dir.read("data/REAL.BAK"), "one foo\n");
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"LINK.TXT", "data"}));
  EXPECT_EQ(entriesOf(dir.file("data")), (std::vector<std::string>{"REAL.BAK", "REAL.TXT"}));
}

}  // namespace
}  // namespace kvtest
