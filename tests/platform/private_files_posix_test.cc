#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/private_files.h"
#include "support/run_kv.h"

namespace kv::platform {
namespace {

using kvtest::TempDir;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (d) ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Both ways of making the new file: unnamed where the file system offers it,
// and under a temporary name from the start.
class NewFileWays : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { allowUnnamedNewFiles(GetParam()); }
  void TearDown() override { allowUnnamedNewFiles(true); }
};

TEST_P(NewFileWays, CommitReplacesALinkAndLeavesItsTarget) {
  TempDir d;
  d.write("target", "old\n");
  ASSERT_EQ(::symlink("target", d.file("name").c_str()), 0);
  NewFile file;
  ASSERT_TRUE(createNewFile(d.file("name").c_str(), 0755, &file));
  ASSERT_EQ(writeFile(file.handle, "new\n", 4), 4);
  mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(commitNewFile(&file));
  EXPECT_EQ(d.read("target"), "old\n");
  EXPECT_EQ(d.read("name"), "new\n");
  struct stat st;
  ASSERT_EQ(::lstat(d.file("name").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  EXPECT_EQ(entries(d.path()), (std::vector<std::string>{"name", "target"}));
}

// A relative name is made in the current directory.
TEST_P(NewFileWays, RelativeNameIsMadeInTheCurrentDirectory) {
  TempDir d;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  NewFile file;
  bool created = createNewFile("NAME.CFG", 0644, &file);
  bool written = created && writeFile(file.handle, "cfg", 3) == 3;
  bool committed = written && commitNewFile(&file);
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(committed);
  EXPECT_EQ(d.read("NAME.CFG"), "cfg");
  EXPECT_EQ(entries(d.path()), std::vector<std::string>{"NAME.CFG"});
}

TEST_P(NewFileWays, AbandonLeavesNothingBehind) {
  TempDir d;
  d.write("name", "old\n");
  NewFile file;
  ASSERT_TRUE(createNewFile(d.file("name").c_str(), 0644, &file));
  // Under a temporary name the file stands beside the old one until it is
  // committed or abandoned; unnamed it has no entry at all.
  EXPECT_EQ(entries(d.path()).size(), GetParam() ? 1u : 2u);
  abandonNewFile(&file);
  EXPECT_EQ(entries(d.path()), std::vector<std::string>{"name"});
  EXPECT_EQ(d.read("name"), "old\n");
}

INSTANTIATE_TEST_SUITE_P(Both, NewFileWays, testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

// A process killed (SIGKILL, which nothing can catch) while it writes the
// new file leaves no file behind: the new file has no name yet.
TEST(NewFile, KillBeforeTheCommitLeavesNothing) {
  TempDir d;
  d.write("name", "old\n");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NewFile file;
    if (!createNewFile(d.file("name").c_str(), 0644, &file)) ::_exit(2);
    if (writeFile(file.handle, "half", 4) != 4) ::_exit(3);
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  EXPECT_EQ(entries(d.path()), std::vector<std::string>{"name"});
  EXPECT_EQ(d.read("name"), "old\n");
}

// An unprivileged user has no right to link a descriptor; the new file is
// named through its entry under /proc, and still nothing is left by a kill.
TEST(NewFile, UnprivilegedCommitAndKill) {
  TempDir d;
  d.write("name", "old\n");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    NewFile file;
    if (!createNewFile(d.file("name").c_str(), 0644, &file)) ::_exit(3);
    if (!file.temporaryPath.empty()) ::_exit(4);  // not unnamed
    if (writeFile(file.handle, "new\n", 4) != 4) ::_exit(5);
    if (!commitNewFile(&file)) ::_exit(6);
    if (!createNewFile(d.file("other").c_str(), 0644, &file)) ::_exit(7);
    ::raise(SIGKILL);
    ::_exit(8);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  EXPECT_EQ(entries(d.path()), std::vector<std::string>{"name"});
  EXPECT_EQ(d.read("name"), "new\n");
}

TEST(AppendOpen, AppendsCreatesAndRefusesLinks) {
  TempDir d;
  AppendOpen result;
  Handle h = openForAppend(d.file("log").c_str(), &result);
  ASSERT_EQ(result, AppendOpen::kOpened);
  ASSERT_EQ(writeFile(h, "one\n", 4), 4);
  closeFile(h);
  h = openForAppend(d.file("log").c_str(), &result);
  ASSERT_EQ(result, AppendOpen::kOpened);
  ASSERT_EQ(writeFile(h, "two\n", 4), 4);
  closeFile(h);
  EXPECT_EQ(d.read("log"), "one\ntwo\n");
  ASSERT_EQ(::symlink("log", d.file("link").c_str()), 0);
  EXPECT_EQ(openForAppend(d.file("link").c_str(), &result), kNoHandle);
  EXPECT_EQ(result, AppendOpen::kLink);
  ASSERT_EQ(::mkdir(d.file("dir").c_str(), 0700), 0);
  EXPECT_EQ(openForAppend(d.file("dir").c_str(), &result), kNoHandle);
  EXPECT_EQ(result, AppendOpen::kFailed);
}

TEST(OwnedAndPrivate, OwnerAndWriteBits) {
  TempDir d;
  d.write("f", "x");
  struct Case {
    mode_t mode;
    uid_t owner;
    bool trusted;
  };
  const Case cases[] = {{0644, 0, true},  {0600, 0, true},      {0664, 0, false},
                        {0646, 0, false}, {0644, 65534, false}, {0444, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " " << std::dec << c.owner);
    ASSERT_EQ(::chmod(d.file("f").c_str(), c.mode), 0);
    ASSERT_EQ(::chown(d.file("f").c_str(), c.owner, c.owner), 0);
    Handle h = openRead(d.file("f").c_str());
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(ownedAndPrivate(h), c.trusted);
    closeFile(h);
  }
}

}  // namespace
}  // namespace kv::platform
