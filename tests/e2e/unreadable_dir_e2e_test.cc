// A directory of a walk that is there but cannot be listed (no read bit, no
// search bit, no handle left to open it) is named on standard error in its
// place in the walk, "kv: DIR/: cannot be read, not searched", and the run
// goes on without it: the files elsewhere are searched and changed, its own
// are left as they are, and the exit code follows the finds. The same with
// one worker as with many, listings read ahead or not. The permission cases
// run as an unprivileged user, whom the bits stop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/run_kv.h"

namespace {

namespace fs = std::filesystem;
using kvtest::KvResult;
using kvtest::KvRun;
using kvtest::TempDir;
using kvtest::withoutElapsedLine;

constexpr char kNoteM[] = "kv: t/m/: cannot be read, not searched\n";
constexpr char kNoteN[] = "kv: t/n/: cannot be read, not searched\n";
constexpr char kNoteR[] = "kv: t/p/q/r/: cannot be read, not searched\n";
constexpr char kNoFiles[] = "No files found\n";

// The files of the tree and their text before a run.
const std::vector<std::string> kFiles = {
    "t/a.txt", "t/z.txt", "t/m/x.txt", "t/n/y.txt", "t/n/in/v.txt", "t/p/q/k.txt", "t/p/q/r/s.txt",
};

// t holds a.txt and z.txt; m may be searched but not read, n read but not
// searched (with a subdirectory of its own), and r, two levels down beside
// k.txt, neither.
void makeTree(const TempDir& dir) {
  fs::remove_all(dir.file("t"));
  for (const char* d : {"t/m", "t/n/in", "t/p/q/r"}) fs::create_directories(dir.file(d));
  for (const std::string& f : kFiles) {
    dir.write(f, "a w b\n");
    fs::permissions(dir.file(f), fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::group_write |
                                     fs::perms::others_read | fs::perms::others_write);
  }
  for (const char* d : {"t", "t/n/in", "t/p", "t/p/q"})
    fs::permissions(dir.file(d), fs::perms::all);
  fs::permissions(dir.file("t/m"), fs::perms::owner_write | fs::perms::owner_exec |
                                       fs::perms::group_write | fs::perms::group_exec |
                                       fs::perms::others_write | fs::perms::others_exec);
  fs::permissions(dir.file("t/n"), fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::group_write |
                                       fs::perms::others_read | fs::perms::others_write);
  fs::permissions(dir.file("t/p/q/r"), fs::perms::none);
}

// Every file's text after a run (read as root, whom the bits do not stop).
std::map<std::string, std::string> texts(const TempDir& dir) {
  std::map<std::string, std::string> got;
  for (const std::string& f : kFiles) got[f] = dir.read(f);
  return got;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // checked unless the case has a report (/k)
  std::string err;
  int code;
  std::vector<std::string> changed;  // the files replaced in, "a X b"
};

const Case kCases[] = {
    {"walk: no read bit, no search bit, nested",
     {"/o^cr", "t/", "/", "w"},
     "t/a.txt\nt/z.txt\nt/p/q/k.txt\n",
     std::string(kNoteM) + kNoteN + kNoteR,
     1,
     {}},
    {"walk from the current directory with a wildcard",
     {"/o^cr", "*.txt", "/", "w"},
     "t/a.txt\nt/z.txt\nt/p/q/k.txt\n",
     std::string(kNoteM) + kNoteN + kNoteR,
     1,
     {}},
    {"grep lines of a walk",
     {"/ocr", "t/", "/", "w"},
     "a w b\na w b\na w b\n",
     std::string(kNoteM) + kNoteN + kNoteR,
     1,
     {}},
    {"argument without read bit",
     {"/o^c", "t/m/", "/", "w"},
     "",
     std::string(kNoteM) + kNoFiles,
     1,
     {}},
    {"argument without search bit, named without separator",
     {"/o^c", "t/n", "/", "w"},
     "",
     std::string(kNoteN) + kNoFiles,
     1,
     {}},
    {"wildcard argument in a directory without read bit",
     {"/o^c", "t/m/*.txt", "/", "w"},
     "",
     std::string(kNoteM) + kNoFiles,
     1,
     {}},
    {"argument among others",
     {"/o^c", "t/a.txt", "t/p/q/r/", "t/z.txt", "/", "w"},
     "t/a.txt\nt/z.txt\n",
     kNoteR,
     1,
     {}},
    {"counts of a walk",
     {"/nkqr", "t/", "/", "w"},
     "",
     std::string(kNoteM) + kNoteN + kNoteR,
     0,
     {}},
    {"automatic replacement in a walk",
     {"/n+qr", "t/", "/", "w", "=", "X"},
     "",
     std::string(kNoteM) + kNoteN + kNoteR,
     0,
     {"t/a.txt", "t/z.txt", "t/p/q/k.txt"}},
    {"automatic replacement, files named with a wildcard",
     {"/n+qr", "*.txt", "/", "w", "=", "X"},
     "",
     std::string(kNoteM) + kNoteN + kNoteR,
     0,
     {"t/a.txt", "t/z.txt", "t/p/q/k.txt"}},
};

bool hasReport(const Case& c) { return c.args[0].find('k') != std::string::npos; }

TEST(UnreadableDirectory, IsNamedInWalkOrderAndTheRunGoesOn) {
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KvResult result[2];
    std::map<std::string, std::string> after[2];
    const char* threads[2] = {"1", "4"};
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(std::string("KV_THREADS=") + threads[side]);
      makeTree(dir);
      KvRun run;
      run.cwd = dir.path();
      run.args = c.args;
      run.env["KV_THREADS"] = threads[side];
      run.env["PATH"] = dir.file("t");  // no configuration file along it
      run.asNobody = true;
      result[side] = runKv(run);
      after[side] = texts(dir);
      EXPECT_EQ(result[side].err, c.err);
      EXPECT_EQ(result[side].code, c.code);
      if (hasReport(c)) {
        EXPECT_NE(result[side].out.find("t/p/q/k.txt"), std::string::npos) << result[side].out;
        EXPECT_EQ(result[side].out.find("s.txt"), std::string::npos) << result[side].out;
      } else {
        EXPECT_EQ(result[side].out, c.out);
      }
      for (const std::string& f : kFiles) {
        const bool changed = std::find(c.changed.begin(), c.changed.end(), f) != c.changed.end();
        EXPECT_EQ(after[side][f], changed ? "a X b\n" : "a w b\n") << f;
      }
    }
    EXPECT_EQ(withoutElapsedLine(result[1].out), withoutElapsedLine(result[0].out));
    EXPECT_EQ(result[1].err, result[0].err);
    EXPECT_EQ(result[1].code, result[0].code);
  }
}

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A walk deeper than the handles the process may hold: the first directory
// that cannot be opened for lack of a handle is named once, its files and
// those below it are not searched, and the files above are.
TEST(UnreadableDirectory, NoHandleLeftToOpenItIsNamed) {
  TempDir dir;
  std::string path = "t";
  fs::create_directories(dir.file(path));
  dir.write("t/a.txt", "w\n");
  for (int i = 0; i < 40; ++i) {
    path += "/d";
    fs::create_directories(dir.file(path));
  }
  dir.write(path + "/deep.txt", "w\n");
  // Handles this test's process left open are closed first: the limit
  // counts from standard error on.
  const std::string line =
      "for fd in /proc/$$/fd/*; do n=${fd##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; done; "
      "ulimit -n 12 && cd " +
      shellQuote(dir.path()) + " && PATH=/nonexistent KV_THREADS=1 exec " + shellQuote(KV_BINARY) +
      " /o^cr t/ / w >out 2>err";
  const int status = std::system(("bash -c " + shellQuote(line)).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(dir.read("out"), "t/a.txt\n");
  const std::string err = dir.read("err");
  EXPECT_TRUE(std::regex_match(err, std::regex("kv: t(/d)+/: cannot be read, not searched\n")))
      << err;
}

}  // namespace
