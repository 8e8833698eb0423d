// Directories read ahead of a walk: a walk that takes its listings from the
// threads finds what a walk that reads every directory itself finds, in the
// same order, however many directories there are (more than are held ahead
// at once) and however deep (no deeper than the walk goes); and nothing
// stays open once the walk has left.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "platform/directory_ahead.h"
#include "support/run_kv.h"

namespace kv::platform {
namespace {

using kvtest::TempDir;
using Names = std::vector<std::string>;

int openHandles() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++count;
    ::closedir(d);
  }
  return count;
}

// Walks `root` as the file set does: a directory's entries for `pattern`,
// then each subdirectory in listing order, at most `depth` levels down; the
// paths found, directories with a trailing '/'. With `stopAfter`, the walk
// leaves after that many names.
Names walk(const std::string& root, const char* pattern, uint8_t mask, int depth,
           size_t stopAfter = size_t(-1)) {
  Names found;
  std::function<void(int, const FindRecord*, const std::string&)> visit =
      [&](int level, const FindRecord* parent, const std::string& prefix) {
        FindRecord record;
        record.levelsBelow = depth - level;
        bool ok = parent ? findFirstBelow(*parent, pattern, mask, &record)
                         : findFirst((root + "/" + pattern).c_str(), mask, &record);
        for (; ok && found.size() < stopAfter; ok = findNext(&record))
          found.push_back(prefix + record.name);
        if (level >= depth) return;
        for (ok = findSubdirectories(mask, &record); ok && found.size() < stopAfter;
             ok = findNext(&record)) {
          found.push_back(prefix + record.name + "/");
          visit(level + 1, &record, prefix + record.name + "/");
        }
      };
  visit(0, nullptr, "");
  return found;
}

// A tree of `count` directories below the root, `fanout` to a directory,
// with files, hidden entries, a link to a directory and a fifo here and
// there.
void makeTree(const std::string& root, int count, int fanout) {
  std::vector<std::string> dirs = {root};
  for (int i = 0; i < count; ++i) {
    const std::string parent = dirs[size_t(i / fanout)];
    const std::string dir = parent + (i % 7 == 3 ? "/.d" : "/d") + std::to_string(i);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    dirs.push_back(dir);
  }
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string& dir = dirs[i];
    kvtest::writeFileBytes(dir + "/a" + std::to_string(i) + ".txt", "x");
    kvtest::writeFileBytes(dir + "/b" + std::to_string(i) + ".dat", "x");
    if (i % 5 == 1) kvtest::writeFileBytes(dir + "/.hidden.txt", "x");
    if (i % 9 == 2) {
      ASSERT_EQ(::symlink(".", (dir + "/loop").c_str()), 0);
    }
    if (i % 11 == 4) {
      ASSERT_EQ(::mkfifo((dir + "/pipe.txt").c_str(), 0644), 0);
    }
  }
}

struct WalkCase {
  const char* pattern;
  uint8_t mask;
  int depth;
};

const WalkCase kCases[] = {
    {"*.*", 0, 17}, {"*.txt", 0, 17}, {"*.*", kAttrHidden, 17}, {"*.dat", kAttrHidden, 2},
    {"*.*", 0, 0},
};

TEST(ListingAhead, AWalkFindsWhatItFindsReadingEveryDirectoryItself) {
  TempDir dir;
  makeTree(dir.path(), 60, 3);
  for (const WalkCase& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + std::to_string(c.mask) + " " +
                 std::to_string(c.depth));
    setListingAhead(0);
    const Names alone = walk(dir.path(), c.pattern, c.mask, c.depth);
    ASSERT_FALSE(alone.empty());
    for (int threads : {1, 3}) {
      setListingAhead(threads);
      EXPECT_EQ(walk(dir.path(), c.pattern, c.mask, c.depth), alone) << threads;
      setListingAhead(0);
    }
  }
}

// More directories than are held ahead at once, in one directory and in a
// chain deeper than the walk goes.
TEST(ListingAhead, MoreDirectoriesThanAreHeldAhead) {
  TempDir dir;
  makeTree(dir.path(), kMostListingsAhead * 3, kMostListingsAhead * 2);
  std::string deep = dir.path() + "/chain";
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  for (int i = 0; i < 25; ++i) {
    deep += "/c" + std::to_string(i);
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    kvtest::writeFileBytes(deep + "/f.txt", "x");
  }
  setListingAhead(0);
  const Names alone = walk(dir.path(), "*.*", 0, 17);
  setListingAhead(2);
  EXPECT_EQ(walk(dir.path(), "*.*", 0, 17), alone);
  setListingAhead(0);
  // The walk lists 17 levels below the root: chain is the first, c15 the
  // last.
  const std::string last = "chain/c0/c1/c2/c3/c4/c5/c6/c7/c8/c9/c10/c11/c12/c13/c14/c15/";
  EXPECT_NE(std::find(alone.begin(), alone.end(), last + "f.txt"), alone.end());
  EXPECT_EQ(std::find(alone.begin(), alone.end(), last + "c16/"), alone.end());
}

// A process that may hold few handles reads fewer directories ahead, or
// none, and its walk finds what it always finds.
TEST(ListingAhead, FewHandlesReadFewerAhead) {
  TempDir dir;
  makeTree(dir.path(), 300, 6);
  setListingAhead(0);
  const Names alone = walk(dir.path(), "*.*", 0, 17);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (rlim_t cur : {rlim_t(200), rlim_t(420), rlim_t(520)}) {
    SCOPED_TRACE(cur);
    struct rlimit low = saved;
    low.rlim_cur = std::min(cur, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    setListingAhead(2);
    const Names got = walk(dir.path(), "*.*", 0, 17);
    setListingAhead(0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(got, alone);
  }
}

// A walk that leaves early, or that takes everything, leaves no directory
// open once its records are gone.
TEST(ListingAhead, NothingStaysOpenWhenTheWalkHasLeft) {
  TempDir dir;
  makeTree(dir.path(), 200, 4);
  setListingAhead(0);
  const int before = openHandles();
  for (size_t stop : {size_t(3), size_t(40), size_t(-1)}) {
    SCOPED_TRACE(stop);
    setListingAhead(1);
    Names found = walk(dir.path(), "*.*", 0, 17, stop);
    EXPECT_FALSE(found.empty());
    setListingAhead(0);
    EXPECT_EQ(openHandles(), before);
  }
}

}  // namespace
}  // namespace kv::platform
