#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

TEST(NewFile, CommitReplacesALinkAndLeavesItsTarget) {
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

TEST(NewFile, AbandonLeavesNothingBehind) {
  TempDir d;
  d.write("name", "old\n");
  NewFile file;
  ASSERT_TRUE(createNewFile(d.file("name").c_str(), 0644, &file));
  EXPECT_EQ(entries(d.path()).size(), 2u);  // the temporary file beside the old one
  abandonNewFile(&file);
  EXPECT_EQ(entries(d.path()), std::vector<std::string>{"name"});
  EXPECT_EQ(d.read("name"), "old\n");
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
