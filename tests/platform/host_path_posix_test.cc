#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/host_path.h"
#include "support/run_kv.h"

namespace kv::platform {
namespace {

using kvtest::TempDir;

// Dates a directory back, so that a listing of it may be kept and used again.
void settle(const std::string& dir) {
  const time_t past = ::time(nullptr) - 3600;
  const timespec times[2] = {{past, 0}, {past, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

std::vector<std::string> variantsIn(const std::string& dir, const char* name) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  for (const ListedName& v : caseVariants(d, name)) out.push_back(v.name);
  // The stream is left at its start.
  const dirent* first = ::readdir(d);
  if (!first) out.push_back("(stream not at its start)");
  ::closedir(d);
  return out;
}

using Names = std::vector<std::string>;

TEST(CaseVariants, AllSpellingsInByteOrder) {
  TempDir dir;
  for (const char* name : {"read.me", "READ.ME", "Read.Me", "ready", "xread.me"})
    dir.write(name, "x");
  ASSERT_EQ(::mkdir(dir.file("READ.me").c_str(), 0755), 0);
  settle(dir.path());
  EXPECT_EQ(variantsIn(dir.path(), "read.ME"), (Names{"READ.ME", "READ.me", "Read.Me", "read.me"}));
  EXPECT_EQ(variantsIn(dir.path(), "READY"), (Names{"ready"}));
  EXPECT_EQ(variantsIn(dir.path(), "read"), Names{});
  EXPECT_EQ(variantsIn(dir.path(), "."), Names{});
  EXPECT_EQ(variantsIn(dir.path(), ".."), Names{});
  EXPECT_EQ(variantsIn(dir.path(), ""), Names{});
}

// A directory listed once and kept: every change made to it afterwards is
// seen by the next lookup, even one after which its modification time is
// set back to what it was; another directory in between, or the same name
// for a new directory, is listed for itself.
TEST(CaseVariants, AKeptListingFollowsEveryChange) {
  TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b");
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
  kvtest::writeFileBytes(a + "/notes.txt", "1");
  kvtest::writeFileBytes(b + "/Notes.TXT", "2");
  settle(a);
  settle(b);
  EXPECT_EQ(variantsIn(a, "NOTES.TXT"), (Names{"notes.txt"}));
  EXPECT_EQ(variantsIn(a, "NOTES.TXT"), (Names{"notes.txt"}));
  kvtest::writeFileBytes(a + "/Notes.txt", "3");
  settle(a);  // the modification time back as it was; the change time moved
  EXPECT_EQ(variantsIn(a, "NOTES.TXT"), (Names{"Notes.txt", "notes.txt"}));
  EXPECT_EQ(variantsIn(b, "notes.txt"), (Names{"Notes.TXT"}));
  EXPECT_EQ(variantsIn(a, "NOTES.TXT"), (Names{"Notes.txt", "notes.txt"}));
  ASSERT_EQ(::unlink((a + "/notes.txt").c_str()), 0);
  EXPECT_EQ(variantsIn(a, "NOTES.TXT"), (Names{"Notes.txt"}));
  ASSERT_EQ(::rename((a + "/Notes.txt").c_str(), (a + "/other").c_str()), 0);
  settle(a);
  EXPECT_EQ(variantsIn(a, "NOTES.TXT"), Names{});
  EXPECT_EQ(variantsIn(a, "OTHER"), (Names{"other"}));
  // A new directory under the old name.
  ASSERT_EQ(::rename(a.c_str(), dir.file("gone").c_str()), 0);
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  kvtest::writeFileBytes(a + "/OTHER", "4");
  settle(a);
  EXPECT_EQ(variantsIn(a, "other"), (Names{"OTHER"}));
}

// Resolution of typed names against directories that change between the
// lookups, as a run that commits files does.
TEST(HostPath, ResolvesAfterEachChangeOfTheDirectory) {
  TempDir dir;
  const std::string base = dir.path();
  kvtest::writeFileBytes(base + "/data.txt", "1");
  settle(base);
  std::string host;
  ASSERT_TRUE(hostPath((base + "/DATA.TXT").c_str(), &host));
  EXPECT_EQ(host, base + "/data.txt");
  kvtest::writeFileBytes(base + "/data.BAK", "2");
  ASSERT_TRUE(hostPath((base + "/DATA.bak").c_str(), &host));
  EXPECT_EQ(host, base + "/data.BAK");
  ASSERT_TRUE(hostPath((base + "/Data.TXT").c_str(), &host));
  EXPECT_EQ(host, base + "/data.txt");
  kvtest::writeFileBytes(base + "/DATA.txt", "3");
  ASSERT_TRUE(hostPath((base + "/Data.TXT").c_str(), &host));
  EXPECT_EQ(host, base + "/DATA.txt");
  ASSERT_TRUE(hostPath((base + "/data.txt").c_str(), &host));  // the exact spelling
  EXPECT_EQ(host, base + "/data.txt");
}

// A component that a separator follows resolves to a directory or a link to
// one, exact spelling first; the last one to any entry.
TEST(HostPath, ComponentsBeforeASeparatorAreDirectories) {
  TempDir dir;
  const std::string base = dir.path();
  ASSERT_EQ(::mkdir((base + "/src").c_str(), 0755), 0);
  kvtest::writeFileBytes(base + "/Src", "file");
  kvtest::writeFileBytes(base + "/src/m.c", "m");
  ASSERT_EQ(::mkdir((base + "/real").c_str(), 0755), 0);
  kvtest::writeFileBytes(base + "/Lib", "file");
  ASSERT_EQ(::symlink("real", (base + "/lIB").c_str()), 0);
  kvtest::writeFileBytes(base + "/Fifo", "");
  struct Case {
    const char* typed;
    const char* host;
  };
  const Case cases[] = {
      {"SRC/m.c", "src/m.c"}, {"Src/m.c", "src/m.c"},     {"SRC\\M.C", "src/m.c"},
      {"SRC/", "src/"},       {"Src/", "src/"},           {"SRC", "Src"},
      {"src", "src"},         {"LIB/x", "lIB/x"},         {"lib", "Lib"},
      {"FIFO/x", "FIFO/x"},   {"SRC/M.C/x", "src/M.C/x"},
  };
  for (const Case& c : cases) {
    std::string host;
    ASSERT_TRUE(hostPath((base + "/" + c.typed).c_str(), &host)) << c.typed;
    EXPECT_EQ(host, base + "/" + c.host) << c.typed;
  }
}

}  // namespace
}  // namespace kv::platform
