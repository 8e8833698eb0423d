// Changed copies handed over complete by the writer and put in place later:
// several wait while later files are written, each replaces its own file
// only at its commit, a copy whose flush fails replaces nothing, and one
// that is dropped leaves its file and no name behind.
#include "files/changed_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files/file_set.h"
#include "files/output_file.h"
#include "files/writer_test_support.h"
#include "platform/file_commit.h"

namespace kvtest {
namespace {

class ChangedCopyTest : public WriterTest {
 protected:
  // Writes `name` holding `original`, makes a changed copy of it in which
  // "foo" became "bar", and hands it over to `into`, as a worker does when
  // the file ends. The scanned file's handle goes with the copy.
  void changeAndHandOver(const std::string& name, const std::string& original,
                         kv::ChangedCopy* into) {
    openFile(name, original);
    out_.startChangedCopy();
    std::string changed = original;
    for (size_t at = changed.find("foo"); at != std::string::npos; at = changed.find("foo", at))
      changed.replace(at, 3, "bar");
    append(changed);
    out_.closeInput(input_);
    input_ = kv::platform::kNoHandle;
    ASSERT_TRUE(out_.finishCopy(into));
    EXPECT_FALSE(out_.copyOpen());
  }
};

TEST_F(ChangedCopyTest, SeveralWaitAndEachReplacesItsFileOnlyAtItsCommit) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed copies" : "named copies");
    kv::platform::allowUnnamedCopies(unnamed);
    std::vector<kv::ChangedCopy> waiting(3);
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    for (size_t i = 0; i < names.size(); ++i)
      changeAndHandOver(names[i], "foo " + names[i] + " foo\n", &waiting[i]);
    kv::platform::allowUnnamedCopies(true);
    // Nothing has changed yet: the copies wait, whole, for their turns.
    for (const std::string& name : names) EXPECT_EQ(dir_.read(name), "foo " + name + " foo\n");
    for (kv::ChangedCopy& c : waiting) c.flush();
    for (size_t i = 0; i < names.size(); ++i) {
      waiting[i].commit();
      EXPECT_TRUE(waiting[i].placed);
      EXPECT_TRUE(waiting[i].namesChanged);
      EXPECT_EQ(dir_.read(names[i]), "bar " + names[i] + " bar\n");
      for (size_t later = i + 1; later < names.size(); ++later)
        EXPECT_EQ(dir_.read(names[later]), "foo " + names[later] + " foo\n");
      // The copy in place is the file that was written.
      struct stat st {};
      ASSERT_EQ(stat(dir_.file(names[i]).c_str(), &st), 0);
      EXPECT_EQ(uint64_t(st.st_ino), waiting[i].written.inode);
      waiting[i].release();
    }
    EXPECT_TRUE(tempFiles().empty());
    TearDown();
    SetUp();
  }
}

TEST_F(ChangedCopyTest, ACopyWhoseFlushFailsReplacesNothing) {
  kv::ChangedCopy copy;
  changeAndHandOver("t.txt", "foo\n", &copy);
  // The copy's handle now refers to a pipe, which cannot be flushed.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GE(dup2(fds[1], copy.handle), 0);
  close(fds[0]);
  close(fds[1]);
  copy.flush();
  EXPECT_TRUE(copy.failed);
  ::testing::internal::CaptureStdout();
  copy.commit();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Disk_write_error");
  EXPECT_FALSE(copy.placed);
  EXPECT_FALSE(copy.namesChanged);
  EXPECT_EQ(dir_.read("t.txt"), "foo\n");
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ChangedCopyTest, ACopyDroppedWhileItWaitsLeavesItsFileAndNoName) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed copy" : "named copy");
    kv::platform::allowUnnamedCopies(unnamed);
    kv::ChangedCopy copy;
    changeAndHandOver("t.txt", std::string(40000, 'q') + "foo\n", &copy);
    kv::platform::allowUnnamedCopies(true);
    EXPECT_EQ(tempFiles().size(), unnamed ? 0u : 1u);
    copy.discard();
    copy.commit();  // nothing left to put in place
    EXPECT_FALSE(copy.placed);
    EXPECT_EQ(dir_.read("t.txt"), std::string(40000, 'q') + "foo\n");
    EXPECT_TRUE(tempFiles().empty());
    TearDown();
    SetUp();
  }
}

TEST_F(ChangedCopyTest, AFileWithoutACopyHandsNothingOver) {
  openFile("t.txt", "foo\n");
  append("foo\n");
  kv::ChangedCopy copy;
  EXPECT_FALSE(out_.finishCopy(&copy));
  EXPECT_FALSE(copy.open());
  EXPECT_EQ(dir_.read("t.txt"), "foo\n");
}

TEST(DirectoryFlush, AFlushTheSystemRefusesIsReported) {
  TempDir dir;
  int readable = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  int pathOnly = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(readable, 0);
  ASSERT_GE(pathOnly, 0);
  EXPECT_TRUE(kv::platform::syncDirectory(readable));
  EXPECT_FALSE(kv::platform::syncDirectory(pathOnly));
  close(readable);
  close(pathOnly);
}

}  // namespace
}  // namespace kvtest
