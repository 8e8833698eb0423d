#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "support/run_kv.h"

namespace kv::platform {
namespace {

using kvtest::TempDir;

struct WildCase {
  const char* pattern;
  const char* name;
  bool match;
};

TEST(Wildcard, DosRulesOnHostNames) {
  const WildCase cases[] = {
      // *.* matches everything, with or without an extension
      {"*.*", "readme", true},
      {"*.*", "notes.txt", true},
      {"*.*", "notes.tar.gz", true},
      {"*.*", ".profile", true},
      {"*.*", ".cache.db", true},
      // *. only names without an extension
      {"*.", "readme", true},
      {"*.", ".profile", true},  // a leading dot does not start an extension
      {"*.", "notes.txt", false},
      {"*.", "notes.tar.gz", false},
      // a pattern without a dot has no extension part either
      {"readme", "README", true},
      {"readme", "readme.txt", false},
      {"*", "readme", true},
      {"*", "notes.txt", false},
      // the extension is the text after the last dot
      {"*.gz", "notes.tar.gz", true},
      {"*.tar", "notes.tar.gz", false},
      {"notes.*", "notes.tar.gz", false},
      {"notes.tar.*", "notes.tar.gz", true},
      {"*.tar.gz", "notes.tar.gz", true},
      {".cache.*", ".cache.db", true},
      {"*.db", ".cache.db", true},
      // ? is one character, or nothing at the end of its part
      {"?", "a", true},
      {"?", "ab", false},
      {"a?", "a", true},
      {"a??", "a", true},
      {"a?c", "ac", false},
      {"a?c", "abc", true},
      {"abc.t?", "abc.t", true},
      {"abc.t?", "abc.tx", true},
      {"abc.t?", "abc.txt", false},
      {"abc.???", "abc", true},  // an empty extension: the ?s match nothing
      {"abc?.txt", "abc.txt", true},
      {"?bc.txt", "bc.txt", false},
      // * matches any run, also inside a part and across inner dots of the base
      {"a*c.txt", "abbbc.txt", true},
      {"a*c.txt", "ac.txt", true},
      {"a*c.txt", "abd.txt", false},
      {"*c*.txt", "xcy.txt", true},
      {"*.t*", "x.txt", true},
      {"*.t*", "x.dat", false},
      {"n*r.gz", "notes.tar.gz", true},
      {"n*s.gz", "notes.tar.gz", false},
      // case is ignored
      {"*.TXT", "notes.txt", true},
      {"NOTES.TXT", "Notes.Txt", true},
      {"Ab?.c", "aBX.C", true},
      {"notes.txt", "notes.txd", false},
  };
  for (const WildCase& c : cases)
    EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

struct Found {
  std::string name;
  uint8_t attribute;
  bool operator==(const Found&) const = default;
};

void PrintTo(const Found& f, std::ostream* os) { *os << f.name << "/" << int(f.attribute); }

// A temporary tree made current for each test.
class FindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* cwd = ::getcwd(nullptr, 0);
    saved_ = cwd;
    std::free(cwd);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(saved_.c_str()), 0); }

  std::vector<Found> list(const char* pattern, uint8_t mask) {
    std::vector<Found> out;
    FindRecord record;
    for (bool ok = findFirst(pattern, mask, &record); ok; ok = findNext(&record))
      out.push_back({record.name, record.attribute});
    return out;
  }

  std::vector<std::string> names(const char* pattern, uint8_t mask) {
    std::vector<std::string> out;
    for (const Found& f : list(pattern, mask)) out.push_back(f.name);
    return out;
  }

  TempDir dir_;
  std::string saved_;
};

using Names = std::vector<std::string>;

TEST_F(FindTest, ByteOrderOfHostSpelling) {
  for (const char* name : {"b.txt", "B.txt", "a.txt", "_x.txt", "A2.txt", "c.dat"})
    dir_.write(name, "x");
  EXPECT_EQ(names("*.TXT", 0), (Names{"A2.txt", "B.txt", "_x.txt", "a.txt", "b.txt"}));
  EXPECT_EQ(names("*.*", 0), (Names{"A2.txt", "B.txt", "_x.txt", "a.txt", "b.txt", "c.dat"}));
}

TEST_F(FindTest, AttributeMask) {
  dir_.write("plain", "x");
  dir_.write(".hidden", "x");
  dir_.write("locked", "x");
  ASSERT_EQ(::chmod("locked", 0444), 0);  // chmod a-w: read-only even for root
  ASSERT_EQ(::mkdir("sub", 0755), 0);
  ASSERT_EQ(::mkdir(".git", 0755), 0);
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  ASSERT_EQ(::symlink("sub", "dirlink"), 0);
  ASSERT_EQ(::symlink("plain", "filelink"), 0);
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);

  using F = Found;
  EXPECT_EQ(list("*.*", 0),
            (std::vector<F>{{"filelink", 0}, {"locked", kAttrReadOnly}, {"plain", 0}}));
  EXPECT_EQ(
      list("*.*", kAttrHidden),
      (std::vector<F>{
          {".hidden", kAttrHidden}, {"filelink", 0}, {"locked", kAttrReadOnly}, {"plain", 0}}));
  // Directories only with the directory bit; a link to one is not a directory;
  // "." and ".." never appear.
  EXPECT_EQ(
      list("*.*", kAttrDirectory),
      (std::vector<F>{
          {"filelink", 0}, {"locked", kAttrReadOnly}, {"plain", 0}, {"sub", kAttrDirectory}}));
  EXPECT_EQ(list("*.*", 0x27 | kAttrDirectory),
            (std::vector<F>{{".git", kAttrDirectory | kAttrHidden},
                            {".hidden", kAttrHidden},
                            {"filelink", 0},
                            {"locked", kAttrReadOnly},
                            {"plain", 0},
                            {"sub", kAttrDirectory}}));
  EXPECT_TRUE(names("fifo", 0x37).empty());
}

TEST_F(FindTest, FillsSizeAndDosTime) {
  dir_.write("f.bin", std::string(1234, 'z'));
  tm when{};
  when.tm_year = 2021 - 1900;
  when.tm_mon = 5;  // June
  when.tm_mday = 17;
  when.tm_hour = 13;
  when.tm_min = 45;
  when.tm_sec = 31;
  when.tm_isdst = -1;
  time_t t = mktime(&when);
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "f.bin", times, 0), 0);
  FindRecord record;
  ASSERT_TRUE(findFirst("F.BIN", 0, &record));
  EXPECT_EQ(record.name, "f.bin");
  EXPECT_EQ(record.size, 1234u);
  EXPECT_EQ(record.time, (13 << 11) | (45 << 5) | 15);
  EXPECT_EQ(record.date, ((2021 - 1980) << 9) | (6 << 5) | 17);
  EXPECT_FALSE(findNext(&record));
  EXPECT_FALSE(findNext(&record));  // stays at the end
}

TEST_F(FindTest, DirectoryPartIsCaseInsensitive) {
  ASSERT_EQ(::mkdir("Src", 0755), 0);
  ASSERT_EQ(::mkdir("Src/Lib", 0755), 0);
  dir_.write("Src/Lib/Main.C", "x");
  dir_.write("Src/Lib/util.c", "x");
  const char* patterns[] = {"SRC\\LIB\\*.C", "src/lib/*.c", "C:SRC\\LIB\\*.*", "Src/Lib/*.c"};
  for (const char* p : patterns) EXPECT_EQ(names(p, 0), (Names{"Main.C", "util.c"})) << p;
  std::string absolute = dir_.path() + "/SRC/LIB/*.C";
  EXPECT_EQ(names(absolute.c_str(), 0), (Names{"Main.C", "util.c"}));
  EXPECT_TRUE(names("D:\\SRC\\LIB\\*.C", 0).empty());
  EXPECT_TRUE(names("D:*.*", kAttrDirectory).empty());
  EXPECT_TRUE(names("NOPE\\*.*", 0).empty());
  EXPECT_TRUE(names("SRC\\", 0).empty());  // no name part: nothing
}

TEST_F(FindTest, NameWithoutWildcardsIsOneEntry) {
  dir_.write("Data.txt", "1");
  dir_.write("DATA.TXT", "2");
  dir_.write("data.txt", "3");
  EXPECT_EQ(names("data.txt", 0), (Names{"data.txt"}));  // exact case wins
  EXPECT_EQ(names("Data.Txt", 0), (Names{"DATA.TXT"}));  // else the first variant
  EXPECT_EQ(names("DATA.*", 0), (Names{"DATA.TXT", "Data.txt", "data.txt"}));
}

// A name without wildcards, against a reference that reads the whole
// directory: the entry chosen among all names of the directory that equal it
// ignoring case (the exact spelling, else the first in byte order), then
// found only as the full listing with the same mask finds it. Entries of
// every kind, in a directory just changed and in one whose listing is kept.
TEST_F(FindTest, NameWithoutWildcardsAsTheFullListingFindsIt) {
  for (const char* name : {"a.txt", "A.TXT", "b.TXT", ".hid", ".HID", "Both", "x"})
    dir_.write(name, "x");
  ASSERT_EQ(::mkdir("BOTH", 0755), 0);
  ASSERT_EQ(::mkdir("dir", 0755), 0);
  ASSERT_EQ(::mkfifo("Fifo", 0644), 0);
  ASSERT_EQ(::symlink("a.txt", "LINK"), 0);
  ASSERT_EQ(::symlink("dir", "dirlink"), 0);
  ASSERT_EQ(::symlink("nowhere", "Dangling"), 0);
  ASSERT_EQ(::chmod("x", 0444), 0);
  const char* typed[] = {"a.txt",    "A.TXT", "A.txt", "B.txt", "b.TXT", ".hid",   ".Hid",
                         "both",     "BOTH",  "Both",  "DIR",   "fifo",  "link",   "DIRLINK",
                         "dangling", "X",     "none",  ".",     "..",    "a.txt.", "a.tx"};
  const uint8_t masks[] = {0, kAttrHidden, kAttrDirectory, 0x37};
  auto check = [&](const char* when) {
    std::vector<std::string> all;
    DIR* d = ::opendir(".");
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") all.push_back(e->d_name);
    ::closedir(d);
    std::sort(all.begin(), all.end());
    for (const char* name : typed) {
      std::string chosen;
      for (const std::string& n : all) {
        if (n.size() != std::strlen(name) ||
            !std::equal(n.begin(), n.end(), name, [](char p, char q) {
              return std::tolower(static_cast<unsigned char>(p)) ==
                     std::tolower(static_cast<unsigned char>(q));
            }))
          continue;
        if (chosen.empty() || n == name) chosen = n;
        if (n == name) break;
      }
      for (uint8_t mask : masks) {
        std::vector<Found> expected;
        for (const Found& f : list("*.*", mask))
          if (f.name == chosen) expected.push_back(f);
        EXPECT_EQ(list(name, mask), expected) << name << " mask " << int(mask) << " " << when;
      }
    }
  };
  check("just changed");
  const time_t past = ::time(nullptr) - 3600;
  const timespec times[2] = {{past, 0}, {past, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ".", times, 0), 0);
  check("settled");
  check("settled, again");
  dir_.write("a.TXT", "x");
  ASSERT_EQ(::unlink("A.TXT"), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, ".", times, 0), 0);
  check("changed and dated back");
}

TEST_F(FindTest, EntryGoneSinceTheListingIsSkipped) {
  dir_.write("a", "x");
  dir_.write("b", "x");
  dir_.write("c", "x");
  FindRecord record;
  ASSERT_TRUE(findFirst("*.*", 0, &record));
  EXPECT_EQ(record.name, "a");
  ASSERT_EQ(::unlink("b"), 0);
  dir_.write("bb", "x");  // created after the listing: not returned
  ASSERT_TRUE(findNext(&record));
  EXPECT_EQ(record.name, "c");
  EXPECT_FALSE(findNext(&record));
}

TEST_F(FindTest, ReadOnlyForAnUnprivilegedUser) {
  // Writable by its owner only: root may write it, nobody (65534) may not.
  dir_.write("owned", "x");
  ASSERT_EQ(::chmod("owned", 0644), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  EXPECT_EQ(list("owned", 0), (std::vector<Found>{{"owned", 0}}));
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        std::vector<Found> found = list("owned", 0);
        _exit(found.size() == 1 && found[0].attribute == kAttrReadOnly ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The subdirectory pass: a new listing of the same directory that returns
// real directories only (hidden ones with the hidden bit), in byte order,
// including one made since the first listing, never a link to a directory.
TEST_F(FindTest, SubdirectoriesOfTheListedDirectory) {
  dir_.write("file", "x");
  ASSERT_EQ(::mkdir("b", 0755), 0);
  ASSERT_EQ(::mkdir(".hid", 0755), 0);
  ASSERT_EQ(::mkdir("A", 0755), 0);
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  ASSERT_EQ(::symlink("b", "dirlink"), 0);
  ASSERT_EQ(::symlink("file", "filelink"), 0);
  struct Case {
    uint8_t mask;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {0, {{"A", kAttrDirectory}, {"b", kAttrDirectory}, {"c", kAttrDirectory}}},
      {kAttrHidden,
       {{".hid", kAttrDirectory | kAttrHidden},
        {"A", kAttrDirectory},
        {"b", kAttrDirectory},
        {"c", kAttrDirectory}}},
  };
  for (const Case& c : cases) {
    FindRecord record;
    ASSERT_TRUE(findFirst("FILE", 0, &record));
    ::mkdir("c", 0755);  // made after the file listing
    std::vector<Found> got;
    for (bool ok = findSubdirectories(c.mask, &record); ok; ok = findNext(&record))
      got.push_back({record.name, record.attribute});
    EXPECT_EQ(got, c.want) << int(c.mask);
  }
  // A listing that found no directory to list has nothing to list again.
  FindRecord none;
  EXPECT_FALSE(findFirst("NOPE\\*.*", 0, &none));
  EXPECT_FALSE(findSubdirectories(0, &none));
  // A directory whose files all failed the pattern is still listed again.
  FindRecord empty;
  EXPECT_FALSE(findFirst("*.XYZ", 0, &empty));
  ASSERT_TRUE(findSubdirectories(0, &empty));
  EXPECT_EQ(empty.name, "A");
}

// Listing below a found subdirectory gives what a listing of its path gives;
// a subdirectory that became a link since it was found is not listed.
TEST_F(FindTest, ListingBelowAFoundSubdirectory) {
  ASSERT_EQ(::mkdir("Sub", 0755), 0);
  ASSERT_EQ(::mkdir("Sub/Deep", 0755), 0);
  dir_.write("Sub/one.TXT", "1");
  dir_.write("Sub/two.txt", "2");
  dir_.write("Sub/three.dat", "3");
  dir_.write("Sub/Deep/four.txt", "4");
  FindRecord parent;
  ASSERT_TRUE(findFirst("SUB", kAttrDirectory, &parent));
  ASSERT_EQ(parent.name, "Sub");
  struct Case {
    const char* pattern;
    Names want;
  };
  const Case cases[] = {
      {"*.TXT", {"one.TXT", "two.txt"}},
      {"*.*", {"one.TXT", "three.dat", "two.txt"}},
      {"TWO.TXT", {"two.txt"}},
      {"*.none", {}},
  };
  for (const Case& c : cases) {
    Names got;
    FindRecord below;
    for (bool ok = findFirstBelow(parent, c.pattern, 0, &below); ok; ok = findNext(&below))
      got.push_back(below.name);
    EXPECT_EQ(got, c.want) << c.pattern;
    EXPECT_EQ(got, names((std::string("SUB/") + c.pattern).c_str(), 0)) << c.pattern;
  }
  // Two levels down, through the record of the level above.
  FindRecord below, deeper;
  ASSERT_TRUE(findFirstBelow(parent, "*.*", 0, &below));
  ASSERT_TRUE(findSubdirectories(0, &below));
  ASSERT_EQ(below.name, "Deep");
  ASSERT_TRUE(findFirstBelow(below, "*.*", 0, &deeper));
  EXPECT_EQ(deeper.name, "four.txt");

  ASSERT_EQ(::rename("Sub", "Real"), 0);
  ASSERT_EQ(::symlink("Real", "Sub"), 0);
  FindRecord through;
  EXPECT_FALSE(findFirstBelow(parent, "*.*", 0, &through));
}

// Runs `f` with the handle limit lowered to the lowest free handle, so that
// no handle can be opened meanwhile, and returns what it returns.
template <typename F>
bool withNoHandleLeft(F f) {
  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) ADD_FAILURE() << "getrlimit";
  const int free = ::dup(0);
  if (free < 0) ADD_FAILURE() << "dup";
  ::close(free);
  rlimit low = saved;
  low.rlim_cur = rlim_t(free);
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ADD_FAILURE() << "setrlimit";
  const bool result = f();
  if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) ADD_FAILURE() << "setrlimit back";
  return result;
}

// A directory that is there but cannot be opened (here: no handle left)
// lists nothing and is marked unreadable, at the top and below; one that is
// gone, no directory any more or a link now lists nothing without the mark.
TEST_F(FindTest, ADirectoryThatCannotBeOpenedIsMarkedUnreadable) {
  ASSERT_EQ(::mkdir("Top", 0755), 0);
  for (const char* sub : {"Top/File", "Top/Gone", "Top/Link", "Top/Real", "Top/Shut"})
    ASSERT_EQ(::mkdir(sub, 0755), 0);
  dir_.write("Top/Real/a.txt", "1");
  dir_.write("Top/Shut/b.txt", "2");
  // The subdirectories are listed before they change, and handed on as the
  // listing named them.
  FindRecord top;
  top.openLater = true;
  EXPECT_FALSE(findFirst("Top/*.*", 0, &top));
  ASSERT_EQ(::rmdir("Top/Gone"), 0);
  ASSERT_EQ(::rmdir("Top/File"), 0);
  dir_.write("Top/File", "now a file");
  ASSERT_EQ(::rmdir("Top/Link"), 0);
  ASSERT_EQ(::symlink("Real", "Top/Link"), 0);
  struct Case {
    const char* name;
    bool listed;
    bool unreadable;
  };
  const Case cases[] = {
      {"File", false, false}, {"Gone", false, false}, {"Link", false, false},
      {"Real", true, false},  {"Shut", false, true},
  };
  bool found = findSubdirectories(0, &top);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(found);
    ASSERT_EQ(top.name, c.name);
    // A record marked by an earlier listing starts a new one unmarked.
    FindRecord below;
    below.unreadable = true;
    auto list = [&] { return findFirstBelow(top, "*.*", 0, &below); };
    const bool listed = c.unreadable ? withNoHandleLeft(list) : list();
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(below.unreadable, c.unreadable);
    found = findNext(&top);
  }
  EXPECT_FALSE(found);
  // The same for a directory named at the top.
  FindRecord named;
  named.unreadable = true;
  EXPECT_FALSE(findFirst("Top/Gone/*.*", 0, &named));
  EXPECT_FALSE(named.unreadable);
  EXPECT_FALSE(findFirst("Top/File/*.*", 0, &named));
  EXPECT_FALSE(named.unreadable);
  EXPECT_FALSE(withNoHandleLeft([&] { return findFirst("Top/Shut/*.*", 0, &named); }));
  EXPECT_TRUE(named.unreadable);
  EXPECT_TRUE(findFirst("Top/Shut/*.*", 0, &named));
  EXPECT_FALSE(named.unreadable);
}

// A found entry is opened where it was listed. A regular file is the very
// file that was examined (its size and attributes belong to what is read),
// whatever took its name since; a link is opened by name, so one whose target
// is no longer a regular file (a fifo, a directory) is not opened, and the
// open does not wait for a fifo's writer.
TEST_F(FindTest, OpenFoundEntry) {
  dir_.write("a.txt", "alpha");
  dir_.write("b.txt", "beta");
  dir_.write("t1", "one");
  dir_.write("t2", "two");
  ASSERT_EQ(::symlink("a.txt", "c.txt"), 0);
  ASSERT_EQ(::symlink("t1", "d.txt"), 0);
  ASSERT_EQ(::symlink("t2", "e.txt"), 0);
  FindRecord record;
  std::vector<std::string> read;
  for (bool ok = findFirst("*.TXT", 0, &record); ok; ok = findNext(&record)) {
    if (record.name == "b.txt") {
      ASSERT_EQ(::unlink("b.txt"), 0);
      ASSERT_EQ(::mkfifo("b.txt", 0644), 0);
    } else if (record.name == "d.txt") {
      ASSERT_EQ(::unlink("t1"), 0);
      ASSERT_EQ(::mkfifo("t1", 0644), 0);
    } else if (record.name == "e.txt") {
      ASSERT_EQ(::unlink("t2"), 0);
      ASSERT_EQ(::mkdir("t2", 0755), 0);
    }
    Handle h = openFound(record);
    if (h == kNoHandle) {
      read.push_back(record.name + ":none");
      continue;
    }
    char buffer[16];
    long n = readFile(h, buffer, sizeof buffer);
    read.push_back(record.name + ":" + std::to_string(record.size) + ":" +
                   std::string(buffer, size_t(n > 0 ? n : 0)));
    closeFile(h);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"a.txt:5:alpha", "b.txt:4:beta", "c.txt:5:alpha",
                                            "d.txt:none", "e.txt:none"}));
  FindRecord nothing;
  EXPECT_EQ(openFound(nothing), kNoHandle);
}

// A listing that hands its regular files on unopened returns them without
// a look at the host; openListedEntry then examines and opens each as a
// listing that opens them itself would have, whatever the entry became after
// the listing: the same file, the same attributes and size, or passed over,
// or a file that cannot be opened.
TEST_F(FindTest, EntryOpenedLaterIsTheOneTheListingWouldOpen) {
  struct Case {
    const char* name;
    void (*change)();  // what happens to the entry after the listing
    uint8_t mask;
  };
  const Case cases[] = {
      {"same.txt", [] {}, 0},
      {"gone.txt", [] { ::unlink("gone.txt"); }, 0},
      {"fifo.txt",
       [] {
         ::unlink("fifo.txt");
         ::mkfifo("fifo.txt", 0644);
       },
       0},
      {"tofile.txt",
       [] {
         ::unlink("tofile.txt");
         ::symlink("target/inside.txt", "tofile.txt");
       },
       0},
      {"todir.txt",
       [] {
         ::unlink("todir.txt");
         ::symlink("target", "todir.txt");
       },
       0},
      {"dir.txt",
       [] {
         ::unlink("dir.txt");
         ::mkdir("dir.txt", 0755);
       },
       0},
      {"dir.txt",
       [] {
         ::unlink("dir.txt");
         ::mkdir("dir.txt", 0755);
       },
       kAttrDirectory},
      {"ro.txt", [] { ::chmod("ro.txt", 0444); }, 0},
      {".hidden.txt", [] {}, kAttrHidden},
      {"grown.txt",
       [] {
         int fd = ::open("grown.txt", O_WRONLY | O_APPEND);
         (void)!::write(fd, "more", 4);
         ::close(fd);
       },
       0},
  };
  struct Seen {
    bool found = false;
    std::string name;
    uint8_t attribute = 0;
    uint64_t size = 0;
    std::string bytes;  // or "none" when it was not opened
    bool operator==(const Seen&) const = default;
  };
  auto readAll = [](Handle h) {
    if (h == kNoHandle) return std::string("none");
    char buffer[64];
    long n = readFile(h, buffer, sizeof buffer);
    closeFile(h);
    return std::string(buffer, size_t(n > 0 ? n : 0));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.mask));
    Seen seen[2];
    for (int later = 0; later < 2; ++later) {
      ::system("rm -rf ./*.txt ./.hidden.txt target");
      ASSERT_EQ(::mkdir("target", 0755), 0);
      dir_.write("target/inside.txt", "inside");
      dir_.write("!first.txt", "first");
      dir_.write(c.name, "listed");
      FindRecord record;
      record.openLater = later == 1;
      ASSERT_TRUE(findFirst("*.txt", c.mask, &record));
      ASSERT_EQ(record.name, "!first.txt");
      c.change();
      Seen& s = seen[later];
      s.found = findNext(&record);
      if (!s.found) continue;
      s.name = record.name;
      if (later == 0) {
        s.attribute = record.attribute;
        s.size = record.size;
        s.bytes = readAll(openFound(record));
        continue;
      }
      ASSERT_TRUE(record.unexamined);
      OpenedEntry entry;
      switch (openListedEntry(listedDirectoryHandle(record), record.name, c.mask, &entry)) {
        case ListedOpen::kPassedOver:
          s.found = false;
          s.name.clear();
          break;
        case ListedOpen::kCannotOpen:
          s.attribute = entry.attribute;
          s.size = entry.size;
          s.bytes = "none";
          break;
        case ListedOpen::kOpened:
          s.attribute = entry.attribute;
          s.size = entry.size;
          s.bytes = readAll(entry.handle);
          break;
      }
    }
    EXPECT_EQ(seen[1].found, seen[0].found);
    EXPECT_EQ(seen[1].name, seen[0].name);
    EXPECT_EQ(seen[1].attribute, seen[0].attribute);
    EXPECT_EQ(seen[1].size, seen[0].size);
    EXPECT_EQ(seen[1].bytes, seen[0].bytes);
  }
  ::system("rm -rf ./*.txt ./.hidden.txt target");
}

// The entry is opened relative to the listed directory's handle: renaming
// that directory and putting another with the same names in its place does
// not make the open take the other one.
TEST_F(FindTest, EntryOpenedLaterStaysInTheListedDirectory) {
  ASSERT_EQ(::mkdir("d", 0755), 0);
  dir_.write("d/a.txt", "listed");
  FindRecord record;
  record.openLater = true;
  ASSERT_TRUE(findFirst("d/*.txt", 0, &record));
  ASSERT_TRUE(record.unexamined);
  ASSERT_EQ(::rename("d", "moved"), 0);
  ASSERT_EQ(::mkdir("d", 0755), 0);
  dir_.write("d/a.txt", "other!");
  OpenedEntry entry;
  ASSERT_EQ(openListedEntry(listedDirectoryHandle(record), record.name, 0, &entry),
            ListedOpen::kOpened);
  char buffer[16];
  long n = readFile(entry.handle, buffer, sizeof buffer);
  closeFile(entry.handle);
  EXPECT_EQ(std::string(buffer, size_t(n > 0 ? n : 0)), "listed");
  EXPECT_EQ(entry.size, 6u);
  struct stat st;
  ASSERT_EQ(::stat("moved/a.txt", &st), 0);
  EXPECT_EQ(entry.opened.inode, uint64_t(st.st_ino));
}

// The pass over the subdirectories takes the names the file listing read,
// whatever its pattern: a directory made since is not among them, and the
// directory is not read again.
TEST_F(FindTest, SubdirectoriesComeFromTheFileListing) {
  ASSERT_EQ(::mkdir("b", 0755), 0);
  ASSERT_EQ(::mkdir("a.dir", 0755), 0);
  dir_.write("f.txt", "x");
  for (const char* pattern : {"*.*", "*.txt", "*.none"}) {
    SCOPED_TRACE(pattern);
    FindRecord record;
    findFirst(pattern, 0, &record);
    ASSERT_EQ(::mkdir("c", 0755), 0);
    Names got;
    for (bool ok = findSubdirectories(0, &record); ok; ok = findNext(&record))
      got.push_back(record.name);
    EXPECT_EQ(got, (Names{"a.dir", "b"}));
    ASSERT_EQ(::rmdir("c"), 0);
  }
}

// A listing that hands its files on unopened goes over its subdirectories
// without asking the host about each: one that is no directory any more is
// still returned, and the listing below it finds nothing, as the walk would
// find nothing in it. A link put in a subdirectory's place is not followed.
TEST_F(FindTest, SubdirectoryPassOfAListingThatOpensLater) {
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(::mkdir(name, 0755), 0);
  dir_.write("a/in.txt", "x");
  dir_.write("c/in.txt", "x");
  ASSERT_EQ(::mkdir("elsewhere", 0755), 0);
  dir_.write("elsewhere/in.txt", "x");
  FindRecord record;
  record.openLater = true;
  findFirst("*.*", 0, &record);
  ASSERT_EQ(::rmdir("b"), 0);
  dir_.write("b", "now a file");
  ASSERT_EQ(::rename("c", "c.old"), 0);
  ASSERT_EQ(::symlink("elsewhere", "c"), 0);
  std::vector<std::string> seen;
  for (bool ok = findSubdirectories(0, &record); ok; ok = findNext(&record)) {
    EXPECT_EQ(record.attribute, kAttrDirectory) << record.name;
    FindRecord below;
    std::string line = record.name + ":";
    for (bool in = findFirstBelow(record, "*.*", 0, &below); in; in = findNext(&below))
      line += below.name;
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a:in.txt", "b:", "c:", "elsewhere:in.txt"}));
}

// Entries passed over (not opened by the caller) leave no descriptor open,
// nor does a record that is listed again or destroyed.
TEST_F(FindTest, PassedEntriesLeaveNothingOpen) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) dir_.write(name, "x");
  auto openCount = [] {
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (::readdir(d)) ++count;
      ::closedir(d);
    }
    return count;
  };
  const int before = openCount();
  {
    FindRecord record;
    for (bool ok = findFirst("*.TXT", 0, &record); ok; ok = findNext(&record)) {
    }
    ASSERT_TRUE(findFirst("*.TXT", 0, &record));
    ASSERT_TRUE(findFirst("B.TXT", 0, &record));
  }
  EXPECT_EQ(openCount(), before);
}

TEST_F(FindTest, Drives) {
  EXPECT_EQ(currentDrive(), 3);
  EXPECT_TRUE(setCurrentDrive(3));
  for (int drive : {0, 1, 2, 4, 26}) EXPECT_FALSE(setCurrentDrive(drive)) << drive;
  char* cwd = ::getcwd(nullptr, 0);
  EXPECT_EQ(currentDirectory(), cwd);
  std::free(cwd);
}

TEST_F(FindTest, LocateFileInCurrentDirectoryThenPath) {
  ASSERT_EQ(::mkdir("first", 0755), 0);
  ASSERT_EQ(::mkdir("second", 0755), 0);
  dir_.write("second/Kalvorin.Cfg", "2");
  dir_.write("first/other", "x");
  ASSERT_EQ(::mkdir("second/Dirname", 0755), 0);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string path = "::" + dir_.path() + "/first:" + dir_.path() + "/second";
  ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);

  std::string found;
  EXPECT_TRUE(locateFile("KALVORIN.CFG", &found));
  EXPECT_EQ(found, dir_.path() + "/second/Kalvorin.Cfg");

  dir_.write("kalvorin.cfg", "here");  // the current directory comes first
  EXPECT_TRUE(locateFile("KALVORIN.CFG", &found));
  EXPECT_EQ(found, "kalvorin.cfg");

  EXPECT_FALSE(locateFile("DIRNAME", &found));  // a directory is not a file
  EXPECT_FALSE(locateFile("MISSING", &found));
  EXPECT_FALSE(locateFile("D:KALVORIN.CFG", &found));
  ::setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace kv::platform
