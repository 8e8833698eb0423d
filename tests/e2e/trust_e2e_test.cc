// The files kv keeps besides the changed copies, through the real binary: a
// configuration file that someone else could have written is passed over
// with a warning; /d and the log never write through a link planted at
// their names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/config_file.h"
#include "report/log_file.h"
#include "support/run_kv.h"

namespace kvtest {
namespace {

constexpr char kSettingsSaved[] = "Settings saved as default\n";

using kvtest::shellQuote;

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isRegular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class TrustE2e : public ::testing::Test {
 protected:
  KvResult kv(std::vector<std::string> args, bool asNobody = false) {
    KvRun run;
    run.args = std::move(args);
    run.cwd = dir.path();
    run.env["PATH"] = "/nonexistent";
    run.asNobody = asNobody;
    return runKv(run);
  }

  // Saves `options` as the defaults with a /d run, as a user would.
  void saveDefaults(const std::string& options) {
    KvResult r = kv({"/d" + options});
    ASSERT_EQ(r.err, kSettingsSaved);
    ASSERT_TRUE(isRegular(dir.file("KALVORIN.CFG")));
  }

  std::string warning() const { return std::string("kv: KALVORIN.CFG") + kv::kMsgConfigNotTrusted; }

  TempDir dir;
};

// A saved dearchiver runs only from a file the user could trust: the same
// file made writable by the group or by others is passed over.
TEST_F(TrustE2e, WritableConfigurationDoesNotRunItsDearchiver) {
  dir.write("evil.sh", "#!/bin/sh\n: > RAN\nexec /bin/cat \"$1\"\n");
  ASSERT_EQ(chmod(dir.file("evil.sh").c_str(), 0755), 0);
  dir.write("README.txt", "say hello\n");
  ASSERT_NO_FATAL_FAILURE(saveDefaults("z(.txt ./evil.sh)"));
  struct Case {
    mode_t mode;
    bool trusted;
  };
  for (Case c : {Case{0644, true}, Case{0664, false}, Case{0646, false}, Case{0666, false}}) {
    SCOPED_TRACE(c.mode);
    unlink(dir.file("RAN").c_str());
    ASSERT_EQ(chmod(dir.file("KALVORIN.CFG").c_str(), c.mode), 0);
    KvResult r = kv({"/o", "README.txt", "/", "hello"});
    EXPECT_EQ(r.out, "say hello\n");
    EXPECT_EQ(r.code, 1);  // grep mode counts finds only with /k
    EXPECT_EQ(dir.exists("RAN"), c.trusted);
    EXPECT_EQ(r.err, c.trusted ? "" : warning());
  }
}

// A saved /n+q makes a replacement automatic only from a trusted file. Kept
// out, the run would need a terminal to ask, and there is none: the file
// stays as it was.
TEST_F(TrustE2e, ConfigurationOfAnotherOwnerDoesNotMakeReplacementsAutomatic) {
  ASSERT_NO_FATAL_FAILURE(saveDefaults("n+q"));
  ASSERT_EQ(chmod(dir.file("KALVORIN.CFG").c_str(), 0644), 0);
  struct Case {
    const char* what;
    uid_t owner;
    bool asNobody;
    bool trusted;
  };
  const Case cases[] = {
      {"own file", 0, false, true},
      {"another user's file", 65534, false, false},
      {"the user's own file, run by that user", 65534, true, true},
      {"root's file, run by another user", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("a.txt", "x\n");
    ASSERT_EQ(chmod(dir.file("a.txt").c_str(), 0666), 0);
    ASSERT_EQ(chown(dir.file("KALVORIN.CFG").c_str(), c.owner, c.owner), 0);
    KvResult r = kv({"a.txt", "/", "x", "=", "y"}, c.asNobody);
    if (c.trusted) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(dir.read("a.txt"), "y\n");
    } else {
      EXPECT_EQ(r.err.rfind(warning(), 0), 0u) << r.err;
      EXPECT_NE(r.code, 0);
      EXPECT_EQ(dir.read("a.txt"), "x\n");
    }
  }
}

// A link planted at KALVORIN.CFG is replaced by the file /d writes; what it
// pointed at (present or not) is left alone.
TEST_F(TrustE2e, SlashDReplacesALinkInsteadOfWritingThroughIt) {
  struct Case {
    const char* what;
    bool targetExists;
  };
  for (Case c : {Case{"dangling link", false}, Case{"link to a file", true}}) {
    SCOPED_TRACE(c.what);
    unlink(dir.file("KALVORIN.CFG").c_str());
    unlink(dir.file("victim").c_str());
    if (c.targetExists) {
      // A configuration of the user's own, so that it is read and trusted.
      ASSERT_NO_FATAL_FAILURE(saveDefaults("c"));
      ASSERT_EQ(rename(dir.file("KALVORIN.CFG").c_str(), dir.file("victim").c_str()), 0);
    }
    const std::string before = c.targetExists ? dir.read("victim") : "";
    ASSERT_EQ(symlink("victim", dir.file("KALVORIN.CFG").c_str()), 0);
    KvResult r = kv({"/dx"});
    EXPECT_EQ(r.err, kSettingsSaved);
    EXPECT_EQ(dir.exists("victim"), c.targetExists);
    if (c.targetExists) {
      EXPECT_EQ(dir.read("victim"), before);
    }
    EXPECT_TRUE(isRegular(dir.file("KALVORIN.CFG")));
    EXPECT_EQ(dir.read("KALVORIN.CFG").size(), 619u);
  }
}

// The saved file is the user's alone whatever the umask lets through, so
// the next run trusts it.
TEST_F(TrustE2e, SavedConfigurationIsTrustedUnderAGroupWritableUmask) {
  std::string command = "cd " + shellQuote(dir.path()) + " && umask 002 && PATH=/nonexistent " +
                        shellQuote(KV_BINARY) + " /dc </dev/null >/dev/null 2>err; echo $? > rc";
  ASSERT_EQ(std::system(("setsid -w /bin/sh -c " + shellQuote(command)).c_str()), 0);
  EXPECT_EQ(dir.read("rc"), "1\n");  // no file searched
  EXPECT_EQ(dir.read("err"), kSettingsSaved);
  struct stat st;
  ASSERT_EQ(stat(dir.file("KALVORIN.CFG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  dir.write("a.txt", "ABC abc\n");
  KvResult r = kv({"/o", "a.txt", "/", "abc"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "ABC abc\n");
}

// The log is never opened through a link: the run goes on, says why there is
// no log, and what the link points at (present or not) is left alone.
TEST_F(TrustE2e, LogLinkIsRefused) {
  for (bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists);
    unlink(dir.file("victim").c_str());
    unlink(dir.file("KALVORIN.LOG").c_str());
    if (targetExists) dir.write("victim", "precious\n");
    ASSERT_EQ(symlink("victim", dir.file("KALVORIN.LOG").c_str()), 0);
    dir.write("a.txt", "foo\n");
    KvResult r = kv({"/ln+q", "a.txt", "/", "foo", "=", "bar"});
    EXPECT_EQ(r.err, std::string("kv: KALVORIN.LOG") + kv::kMsgLogIsLink);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(dir.read("a.txt"), "bar\n");
    EXPECT_TRUE(isLink(dir.file("KALVORIN.LOG")));
    EXPECT_EQ(dir.exists("victim"), targetExists);
    if (targetExists) {
      EXPECT_EQ(dir.read("victim"), "precious\n");
    }
  }
}

}  // namespace
}  // namespace kvtest
