/*
 * Checks name resolution and the calls on file handles against real files, directories, devices
 * and pipes. The fixture builds a small tree in a temporary directory and makes it current, so the
 * tests can use short relative names in the wrong case and compare the result with the spelling on
 * disk. Some tests get their handle from openRead, which resolves the name first; others pass a
 * descriptor from open or pipe directly, since a handle here is a plain descriptor. The current
 * directory belongs to the whole process, so each test must go back to the saved one before the
 * next starts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/files.h"
#include "support/run_kv.h"

namespace kv::platform {
namespace {

using kvtest::TempDir;

// Runs the test body inside a temporary directory made current, so that
// relative names and "C:" paths resolve there.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a null buffer getcwd allocates the string itself, so it is copied into saved_ and then
    // freed.
    char* cwd = ::getcwd(nullptr, 0);
    saved_ = cwd;
    free(cwd);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    ASSERT_EQ(::mkdir("Sub", 0755), 0);
    ASSERT_EQ(::mkdir("Sub/Deep", 0755), 0);
    dir_.write("Sub/Deep/Notes.Txt", "notes");
    dir_.write("Sub/file.c", "c");
    // Differs from the file before it only in case, so the tree needs a file system that tells
    // case apart; elsewhere both writes would reach one file.
    dir_.write("Sub/FILE.C", "C");
  }
  // Runs before the fixture's members are destroyed, so the process has already left the directory
  // when dir_ goes.
  void TearDown() override { ASSERT_EQ(::chdir(saved_.c_str()), 0); }

  TempDir dir_;
  std::string saved_;
};

// A name as typed and the path it must resolve to; an empty host means that the name resolves to
// nothing, while the current directory is ".".
struct ResolveCase {
  const char* given;
  const char* host;
};

TEST_F(FilesTest, ResolvePath) {
  // For "SUB/File.C" both entries match without regard to case, and FILE.C wins because 'I' (0x49)
  // sorts before 'i' (0x69).
  const ResolveCase cases[] = {
      {"sub\\deep\\notes.txt", "Sub/Deep/Notes.Txt"},
      {"SUB/DEEP/NOTES.TXT", "Sub/Deep/Notes.Txt"},
      {"C:SUB\\DEEP\\NOTES.TXT", "Sub/Deep/Notes.Txt"},
      {"c:sub/deep", "Sub/Deep"},
      {"sub\\", "Sub/"},
      {"sub//deep", "Sub/Deep"},
      {"Sub/file.c", "Sub/file.c"},  // exact case wins
      {"Sub/FILE.C", "Sub/FILE.C"},
      {"SUB/File.C", "Sub/FILE.C"},  // no exact entry: first variant in byte order
      {"sub/missing/notes.txt", "Sub/missing/notes.txt"},  // kept as written after a miss
      {"sub/./deep/../deep", "Sub/./Deep/../Deep"},
      {"", "."},
      {"C:", "."},
      {"D:\\sub", ""},  // no such drive
      {"z:sub", ""},
  };
  for (const ResolveCase& c : cases) EXPECT_EQ(resolvePath(c.given), c.host) << c.given;
}

TEST_F(FilesTest, ResolvePathFromRoot) {
  // A leading separator of either kind starts at the root.
  std::string upper = dir_.path();
  // The cast matters: toupper is undefined for a negative char.
  for (char& ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
  // The loop below turns the slashes of the temporary path too, so this name starts with a
  // backslash and holds no slash at all.
  std::string backslashed = upper + "\\SUB\\DEEP";
  for (char& ch : backslashed)
    if (ch == '/') ch = '\\';
  EXPECT_EQ(resolvePath((upper + "/sub/deep").c_str()), dir_.path() + "/Sub/Deep");
  EXPECT_EQ(resolvePath(backslashed.c_str()), dir_.path() + "/Sub/Deep");
  EXPECT_EQ(resolvePath(("C:" + backslashed).c_str()), dir_.path() + "/Sub/Deep");
  EXPECT_EQ(resolvePath("/"), "/");
}

// Names of one directory resolved one after another, then again after the
// directory was replaced by one spelled in another case.
TEST_F(FilesTest, ResolvePathFollowsADirectoryThatChanged) {
  std::string base = dir_.path();
  ASSERT_EQ(mkdir((base + "/Walk").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + "/other").c_str(), 0755), 0);
  kvtest::writeFileBytes(base + "/Walk/a.txt", "a");
  kvtest::writeFileBytes(base + "/Walk/B.txt", "b");
  kvtest::writeFileBytes(base + "/other/c.txt", "c");
  EXPECT_EQ(resolvePath((base + "/WALK/a.txt").c_str()), base + "/Walk/a.txt");
  EXPECT_EQ(resolvePath((base + "/WALK/b.TXT").c_str()), base + "/Walk/B.txt");
  EXPECT_EQ(resolvePath((base + "/WALK/missing").c_str()), base + "/Walk/missing");
  // A lookup in another directory comes between, so the next one must find its way back to Walk.
  EXPECT_EQ(resolvePath((base + "/OTHER/C.txt").c_str()), base + "/other/c.txt");
  EXPECT_EQ(resolvePath((base + "/WALK/a.txt").c_str()), base + "/Walk/a.txt");
  ASSERT_EQ(rename((base + "/Walk").c_str(), (base + "/gone").c_str()), 0);
  ASSERT_EQ(mkdir((base + "/walk").c_str(), 0755), 0);
  kvtest::writeFileBytes(base + "/walk/a.txt", "new");
  EXPECT_EQ(resolvePath((base + "/WALK/a.txt").c_str()), base + "/walk/a.txt");
  // The new directory has no such entry, so the last part stays as typed; only the directory's
  // spelling shows that the new one was found.
  EXPECT_EQ(resolvePath((base + "/WALK/B.txt").c_str()), base + "/walk/B.txt");
}

TEST_F(FilesTest, OpenReadFindsNamesInAnyCase) {
  Handle h = openRead("SUB\\DEEP\\NOTES.TXT");
  ASSERT_NE(h, kNoHandle);
  // Zeroed so that the five bytes read are followed by a terminator for the string comparison.
  char buffer[16] = {};
  EXPECT_EQ(readFile(h, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "notes");
  EXPECT_TRUE(closeFile(h));
  EXPECT_EQ(openRead("D:\\SUB\\DEEP\\NOTES.TXT"), kNoHandle);
  EXPECT_EQ(openRead("SUB\\NOPE.TXT"), kNoHandle);
  EXPECT_FALSE(fileExists("D:SUB"));
  EXPECT_TRUE(fileExists("c:sub\\deep\\notes.txt"));
}

TEST_F(FilesTest, OpenRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo("pipe", 0644), 0);
  ASSERT_EQ(::symlink("Sub", "dirlink"), 0);
  // Opening a fifo for reading would block; it must fail at once instead.
  const char* names[] = {"pipe", "sub", "dirlink", "/dev/null"};
  for (const char* name : names) {
    EXPECT_EQ(openRead(name), kNoHandle) << name;
  }
  // A link is judged by what it leads to: this one reaches a regular file and opens, while dirlink
  // above reaches a directory and is refused.
  ASSERT_EQ(::symlink("Sub/Deep/Notes.Txt", "filelink"), 0);
  Handle h = openRead("FILELINK");
  EXPECT_NE(h, kNoHandle);
  closeFile(h);
}

TEST_F(FilesTest, ReadSeekAndLength) {
  dir_.write("data.bin", std::string("0123456789"));
  // Opened directly for reading and writing, because the test also writes through this handle.
  Handle h = ::open("data.bin", O_RDWR);
  ASSERT_NE(h, kNoHandle);
  EXPECT_EQ(fileLength(h), 10);
  char buffer[8];
  EXPECT_EQ(readFile(h, buffer, 4), 4);
  // Four bytes were read, so the position goes from 4 to 1 and the next two bytes are "12".
  EXPECT_EQ(seekFile(h, -3, SeekFrom::kCurrent), 1);  // backwards from the current position
  EXPECT_EQ(readFile(h, buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "12");
  EXPECT_EQ(seekFile(h, -2, SeekFrom::kEnd), 8);
  EXPECT_EQ(readFile(h, buffer, 8), 2);
  EXPECT_EQ(readFile(h, buffer, 8), 0);  // the end
  // A seek to before the start fails and gives -1 instead of a position.
  EXPECT_EQ(seekFile(h, -1, SeekFrom::kStart), -1);
  EXPECT_EQ(seekFile(h, 0, SeekFrom::kStart), 0);
  EXPECT_EQ(writeFile(h, "ab", 2), 2);
  EXPECT_FALSE(isCharDevice(h));
  closeFile(h);
  EXPECT_EQ(kvtest::readFileBytes(dir_.file("data.bin")), "ab23456789");
  EXPECT_FALSE(closeFile(kNoHandle));
}

TEST_F(FilesTest, LargeOffsetsAreNotCutTo32Bits) {
  Handle h = ::open("sparse", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_NE(h, kNoHandle);
  // This is 4294967301; cut to 32 bits it would be 5.
  const int64_t beyond = (int64_t(1) << 32) + 5;
  ASSERT_EQ(seekFile(h, beyond, SeekFrom::kStart), beyond);
  // Seeking past the end does not lengthen a file; this one byte does, leaving a hole before it.
  ASSERT_EQ(writeFile(h, "x", 1), 1);
  EXPECT_EQ(fileLength(h), beyond + 1);
  closeFile(h);
}

TEST_F(FilesTest, DevicesAndPipes) {
  int fd = ::open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(isCharDevice(fd));
  EXPECT_EQ(fileLength(fd), 0);
  char c;
  EXPECT_EQ(readFile(fd, &c, 1), 0);
  EXPECT_EQ(writeFile(fd, "abc", 3), 3);
  ::close(fd);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(isCharDevice(p[0]));
  EXPECT_EQ(fileLength(p[0]), 0);
  // A pipe has no position, so even a seek that would move nothing fails.
  EXPECT_EQ(seekFile(p[0], 0, SeekFrom::kCurrent), -1);
  EXPECT_EQ(writeFile(p[1], "xy", 2), 2);
  ::close(p[1]);
  char buffer[4];
  EXPECT_EQ(readFile(p[0], buffer, 4), 2);
  // The write end is closed by now, so the drained pipe reports its end; with it open this read
  // would block.
  EXPECT_EQ(readFile(p[0], buffer, 4), 0);
  ::close(p[0]);

  // A bad handle gives -1, which keeps a failure apart from the 0 that means the end.
  EXPECT_EQ(readFile(kNoHandle, buffer, 1), -1);
  EXPECT_EQ(writeFile(kNoHandle, "a", 1), -1);
}

TEST_F(FilesTest, DuplicateHandleReadsTheSameFile) {
  dir_.write("a", "AB");
  Handle a = openRead("a");
  ASSERT_NE(a, kNoHandle);
  Handle copy = duplicateHandle(a);
  ASSERT_NE(copy, kNoHandle);
  EXPECT_GT(copy, kStderr);  // never one of the standard handles
  char c = 0;
  EXPECT_EQ(readFile(a, &c, 1), 1);
  EXPECT_EQ(c, 'A');
  // A second, separate open would start at the beginning and read 'A' again.
  EXPECT_EQ(readFile(copy, &c, 1), 1);
  EXPECT_EQ(c, 'B');  // the copy shares the file position
  closeFile(a);
  closeFile(copy);
}

}  // namespace
}  // namespace kv::platform
