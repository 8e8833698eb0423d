// Files searched in worker processes (KV_THREADS above 1) give what a run
// that searches one file at a time gives: the same standard output, standard
// error and exit code in grep mode over a tree, the same bytes in every file
// after automatic replacement, the same statistics and log; a fatal error in
// the middle leaves every later file untouched, and a signal ends the run
// with 128 + its number, the changed files a leading part of the file set and
// no temporary file or worker left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files/commit_names.h"
#include "support/run_kv.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;

constexpr char kManyWorkers[] = "4";
constexpr char kDiskFull[] =
    "Disk Full - free space must be at least the size of the largest changed file\n";

using kvtest::shellQuote;

int runShell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A tree of files in `root`: many small files over three levels, some with
// matches and some without, lines with and without line ends, and one file
// whose output alone is larger than what a pipe holds.
void makeTree(const std::string& root, int files) {
  fs::create_directories(root + "/sub/deep");
  fs::create_directories(root + "/other");
  for (int i = 0; i < files; ++i) {
    std::string text;
    for (int line = 0; line <= i % 7; ++line) {
      text += "line " + std::to_string(line) + " of " + std::to_string(i);
      if ((i + line) % 3 == 0) text += " foo here";
      if ((i * line) % 5 == 1) text += " and foo again";
      text += "\n";
    }
    if (i % 4 == 0) text += "last foo without end";
    if (i % 6 == 5) text = "nothing to see\n";
    const char* dirs[] = {"", "/sub", "/sub/deep", "/other"};
    writeFileBytes(root + dirs[i % 4] + "/f" + std::to_string(100 + i) + ".txt", text);
  }
  std::string big;
  for (int i = 0; i < 60000; ++i) big += "big line " + std::to_string(i) + " with foo inside\n";
  writeFileBytes(root + "/sub/big.txt", big);
}

// Every regular file below `root` (not the log) with its bytes.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    files[fs::relative(e.path(), root).string()] = readFileBytes(e.path().string());
  }
  return files;
}

// Compares two outputs without a line-by-line difference (they are large):
// where they part, and the bytes around it.
testing::AssertionResult sameBytes(const std::string& a, const std::string& b) {
  if (a == b) return testing::AssertionSuccess();
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const size_t from = i > 60 ? i - 60 : 0;
  return testing::AssertionFailure()
         << "sizes " << a.size() << " and " << b.size() << ", first difference at " << i << ":\n["
         << a.substr(from, 120) << "]\nvs\n[" << b.substr(from, 120) << "]";
}

// The kv processes (workers included) whose working directory is `path`.
int processesOfKvIn(const std::string& path) {
  int count = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code e1, e2;
    fs::path exe = fs::read_symlink(e.path() / "exe", e1);
    fs::path cwd = fs::read_symlink(e.path() / "cwd", e2);
    if (!e1 && !e2 && exe == fs::path(KV_BINARY) && cwd == fs::path(path)) ++count;
  }
  return count;
}

KvResult runThreads(const char* threads, KvRun run) {
  run.env["KV_THREADS"] = threads;
  return runKv(run);
}

TEST(ParallelFiles, GrepModeOverATreeKeepsTheOrderOfOneWorker) {
  TempDir dir;
  makeTree(dir.file("t"), 120);
  const std::vector<std::vector<std::string>> cases = {
      {"/ocr", "t/", "/", "foo"},
      {"/o^cr", "t/", "/", "foo"},
      {"/o%cr", "t/", "/", "foo"},
      {"/o#cr", "t/", "/", "foo"},
      {"/o%#cr", "t/", "/", "again"},
      {"/o~r", "t/", "/", "foo"},
      {"/o$r", "t/", "/", "foo"},
      {"/o&r", "t/", "/", "foo", "=", "bar"},
      {"/o%kr", "t/", "/", "foo"},
      {"/o!~r", "t/", "/", "again"},
      {"/o^r", "t/", "/", "nothing"},
      {"/o%r", "t/", "/", "absent"},
      {"/nkqr", "t/", "/", "foo", "&", "here"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    KvRun run;
    run.cwd = dir.path();
    run.args = args;
    KvResult one = runThreads("1", run);
    KvResult many = runThreads(kManyWorkers, run);
    EXPECT_TRUE(sameBytes(withoutElapsedLine(many.out), withoutElapsedLine(one.out)));
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(many.code, one.code);
  }
  // The output is the tree's, in walk order: the files of a directory before
  // those of its subdirectories.
  KvRun names;
  names.cwd = dir.path();
  names.args = {"/o^cr", "t/", "/", "foo"};
  KvResult listed = runThreads(kManyWorkers, names);
  const std::string& found = listed.out;
  EXPECT_EQ(found.rfind("t/f100.txt\n", 0), 0u);
  const size_t big = found.find("t/sub/big.txt\n");
  ASSERT_NE(big, std::string::npos);
  EXPECT_LT(found.rfind("t/other/"), big);
  EXPECT_GT(found.find("t/sub/deep/"), big);
}

// A tree wider than the directories read ahead at once and deeper than the
// walk goes, with hidden directories, links and a pattern that passes some
// names over: the files found, their order and the counts are those of one
// worker, in every mode that changes no file.
TEST(ParallelFiles, AWideAndDeepTreeKeepsTheOrderOfOneWorker) {
  TempDir dir;
  std::vector<std::string> dirs = {"w"};
  fs::create_directories(dir.file("w"));
  for (int i = 0; i < 400; ++i) {
    const std::string d = dirs[size_t(i / 5)] + (i % 13 == 6 ? "/.h" : "/d") + std::to_string(i);
    fs::create_directories(dir.file(d));
    dirs.push_back(d);
  }
  std::string deep = "w/deep";
  for (int i = 0; i < 22; ++i) {
    deep += "/l" + std::to_string(i);
    dirs.push_back(deep);
  }
  fs::create_directories(dir.file(deep));
  for (size_t i = 0; i < dirs.size(); ++i) {
    dir.write(dirs[i] + "/f" + std::to_string(i) + ".txt", i % 3 ? "a foo\n" : "none\n");
    dir.write(dirs[i] + "/g" + std::to_string(i) + ".dat", "foo foo\n");
    if (i % 17 == 5) fs::create_symlink("..", dir.file(dirs[i] + "/up"));
    if (i % 19 == 7)
      fs::create_symlink("f" + std::to_string(i) + ".txt", dir.file(dirs[i] + "/ln.txt"));
  }
  const std::vector<std::vector<std::string>> cases = {
      {"/o^cr", "w/", "/", "foo"},
      {"/o^cr", "w/*.txt", "/", "foo"},
      {"/o^car", "w/", "/", "foo"},
      {"/nkcqr", "w/", "/", "foo"},
      {"/ocr", "w/*.dat", "w/deep/*.txt", "/", "foo"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    KvRun run;
    run.cwd = dir.path();
    run.args = args;
    KvResult one = runThreads("1", run);
    KvResult many = runThreads(kManyWorkers, run);
    EXPECT_GT(one.out.size(), 1000u);
    EXPECT_TRUE(sameBytes(withoutElapsedLine(many.out), withoutElapsedLine(one.out)));
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(many.code, one.code);
  }
  KvRun names;
  names.cwd = dir.path();
  names.args = {"/o^cr", "w/", "/", "foo"};
  const std::string out = runThreads(kManyWorkers, names).out;
  EXPECT_NE(out.find("/l15/g"), std::string::npos);
  EXPECT_EQ(out.find("/l16/"), std::string::npos);
}

// A run that may hold few handles gives the same output, however many
// directories and workers it has.
TEST(ParallelFiles, FewHandlesGiveTheOutputOfOneWorker) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) {
    const std::string d = "t/d" + std::to_string(i % 30) + "/e" + std::to_string(i);
    fs::create_directories(dir.file(d));
    dir.write(d + "/f.txt", i % 2 ? "a foo\n" : "none\n");
  }
  for (const char* limit : {"100", "450"}) {
    SCOPED_TRACE(limit);
    std::string out[2];
    const char* threads[2] = {"1", "8"};
    for (int side = 0; side < 2; ++side) {
      const std::string command = "cd " + shellQuote(dir.path()) + " && ulimit -n " + limit +
                                  " && KV_THREADS=" + threads[side] + " " + shellQuote(KV_BINARY) +
                                  " /o^cr t/ / foo > out 2>&1; echo $? >> out";
      ASSERT_EQ(runShell("sh -c " + shellQuote(command)), 0);
      out[side] = dir.read("out");
    }
    EXPECT_TRUE(sameBytes(out[1], out[0]));
    EXPECT_NE(out[0].find("t/d9/e99/f.txt\n"), std::string::npos);
  }
}

// Standard input comes first and is searched by the first process; the
// message about a name that names nothing lands in the output where it lands
// with one worker (after the files before it, as far as their output has
// been written out).
TEST(ParallelFiles, StandardInputAndMissingNamesStayInPlace) {
  TempDir dir;
  makeTree(dir.file("t"), 40);
  dir.write("in.txt", "foo from the pipe\n");
  std::string command = "cd " + shellQuote(dir.path()) + " && " + shellQuote(KV_BINARY) +
                        " /o%c t/sub/ missing t/other/ / foo < in.txt > out 2>&1; echo $? > rc";
  ASSERT_EQ(runShell("KV_THREADS=1 sh -c " + shellQuote(command)), 0);
  const std::string one = dir.read("out"), oneCode = dir.read("rc");
  ASSERT_EQ(runShell(std::string("KV_THREADS=") + kManyWorkers + " sh -c " + shellQuote(command)),
            0);
  EXPECT_TRUE(sameBytes(dir.read("out"), one));
  EXPECT_EQ(dir.read("rc"), oneCode);
  EXPECT_EQ(one.rfind("Standard Input\nfoo from the pipe\n", 0), 0u);
  EXPECT_NE(one.find("kv: missing: no such file\n"), std::string::npos);
}

struct ReplaceCase {
  std::vector<std::string> args;
};

// Replacement over the tree, with statistics and a log: every file's bytes,
// the report, the log and the exit code are those of one worker. Both runs
// work on the same path, so the log's directory line is the same.
TEST(ParallelFiles, ReplacementOverATreeGivesTheBytesOfOneWorker) {
  const std::vector<std::vector<std::string>> cases = {
      {"/n+qkr", "t/", "/", "foo", "=", "FOOFOO"},
      {"/n+qklr", "t/", "/", "foo", "=", "\\r\\n"},
      {"/n+qbr", "t/", "/", "again", "=", "AGAIN"},
      {"/x+n+qkr", "t/", "/", "f[o]+", "=", "<\\i>"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    TempDir dir;
    std::map<std::string, std::string> before, after[2];
    KvResult result[2];
    const char* threads[2] = {"1", kManyWorkers};
    for (int side = 0; side < 2; ++side) {
      fs::remove_all(dir.file("t"));
      fs::remove(dir.file("KALVORIN.LOG"));
      makeTree(dir.file("t"), 120);
      before = snapshot(dir.file("t"));
      // A link to a file that is changed earlier in the walk, and a second
      // name of another: each is searched as it is after the commits before.
      fs::create_symlink("../f100.txt", dir.file("t/other/link.txt"));
      fs::create_hard_link(dir.file("t/f104.txt"), dir.file("t/sub/second.txt"));
      KvRun run;
      run.cwd = dir.path();
      run.args = args;
      result[side] = runThreads(threads[side], run);
      after[side] = snapshot(dir.file("t"));
      if (dir.exists("KALVORIN.LOG")) after[side]["log"] = dir.read("KALVORIN.LOG");
    }
    EXPECT_EQ(result[1].code, result[0].code);
    EXPECT_TRUE(sameBytes(withoutElapsedLine(result[1].out), withoutElapsedLine(result[0].out)));
    EXPECT_EQ(result[1].err, result[0].err);
    EXPECT_TRUE(after[1] == after[0]);
    for (const auto& [name, bytes] : after[0])
      EXPECT_TRUE(sameBytes(after[1][name], bytes)) << name;
    EXPECT_TRUE(after[0] != before);
  }
}

// A link found right after the file it leads to, while that file's changed
// copy is still being made: the link is looked at once the copy is in
// place, and passed over as a file this run has written, as with one worker
// (it would otherwise be searched as the file it was and then refused as
// changed meanwhile).
TEST(ParallelFiles, ALinkToAFileBeingChangedIsLookedAtAfterThatCommit) {
  std::string text;
  for (int i = 0; i < 400000; ++i) text += "foo\n";
  std::string once;
  for (int i = 0; i < 400000; ++i) once += "foo!\n";
  KvResult result[2];
  const char* threads[2] = {"1", kManyWorkers};
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(threads[side]);
    TempDir dir;
    dir.write("a.txt", text);
    fs::create_symlink("a.txt", dir.file("b.txt"));
    dir.write("c.txt", "foo c\n");
    KvRun run;
    run.cwd = dir.path();
    run.args = {"/n+qk", "*.txt", "/", "foo", "=", "foo!"};
    result[side] = runThreads(threads[side], run);
    EXPECT_EQ(result[side].code, 0);
    EXPECT_EQ(result[side].err, "");
    EXPECT_TRUE(sameBytes(dir.read("a.txt"), once));
    EXPECT_EQ(dir.read("c.txt"), "foo! c\n");
  }
  EXPECT_TRUE(sameBytes(withoutElapsedLine(result[1].out), withoutElapsedLine(result[0].out)));
}

// A found file that cannot be opened is the fatal "Cannot open file": the
// files before it are changed, the files after it are not, as with one
// worker. The run is made as an unprivileged user, whom the bits stop.
TEST(ParallelFiles, AFileThatCannotBeOpenedLeavesTheLaterFilesUntouched) {
  TempDir dir;
  std::map<std::string, std::string> after[2];
  KvResult result[2];
  const char* threads[2] = {"1", kManyWorkers};
  for (int side = 0; side < 2; ++side) {
    fs::remove_all(dir.file("t"));
    fs::create_directories(dir.file("t"));
    for (int i = 10; i < 70; ++i) dir.write("t/f" + std::to_string(i) + ".txt", "a foo b\n");
    fs::permissions(dir.file("t"), fs::perms::all);
    for (int i = 10; i < 70; ++i)
      fs::permissions(dir.file("t/f" + std::to_string(i) + ".txt"),
                      i == 40 ? fs::perms::none : fs::perms::all);
    KvRun run;
    run.cwd = dir.path();
    run.args = {"/n+q", "t/", "/", "foo", "=", "bar"};
    run.asNobody = true;
    result[side] = runThreads(threads[side], run);
    fs::permissions(dir.file("t/f40.txt"), fs::perms::all);
    after[side] = snapshot(dir.file("t"));
  }
  EXPECT_EQ(result[0].code, 255);
  EXPECT_EQ(result[0].err, "\nCannot open file\n");
  EXPECT_EQ(result[1].code, result[0].code);
  EXPECT_EQ(result[1].err, result[0].err);
  EXPECT_EQ(result[1].out, result[0].out);
  EXPECT_TRUE(after[1] == after[0]);
  EXPECT_EQ(after[1]["f39.txt"], "a bar b\n");
  EXPECT_EQ(after[1]["f41.txt"], "a foo b\n");
}

// A directory in which no changed copy can be made ends the run at its
// first file in the worker that makes it, which then leaves: the first
// process, finding that worker gone when it hands it the next files, still
// reads the report it left and ends the run with its message alone, as with
// one worker (not with a word of a worker that ended unexpectedly).
TEST(ParallelFiles, AWorkerThatEndsTheRunBeforeItsNextOrderIsNotTakenForLost) {
  TempDir dir;
  fs::create_directories(dir.file("t"));
  for (int i = 1000; i < 3000; ++i) {
    const std::string name = "t/f" + std::to_string(i) + ".txt";
    dir.write(name, "a foo b\n");
    ASSERT_EQ(chown(dir.file(name).c_str(), 65534, 65534), 0);
  }
  fs::permissions(dir.file("t"), fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  for (const char* threads : {"1", "2", kManyWorkers}) {
    SCOPED_TRACE(threads);
    KvRun run;
    run.cwd = dir.path();
    run.args = {"/n+q", "t/*", "/", "foo", "=", "bar"};
    run.asNobody = true;
    KvResult result = runThreads(threads, run);
    EXPECT_EQ(result.code, 255);
    EXPECT_EQ(result.err, "Error: Cannot write output file t/TMP1.$$$: Permission denied\n");
  }
  EXPECT_EQ(dir.read("t/f1000.txt"), "a foo b\n");
  EXPECT_EQ(dir.read("t/f2999.txt"), "a foo b\n");
}

// In the runs that change no file the workers open the listed files
// themselves: one that cannot be opened is still the fatal "Cannot open
// file" at its turn, after the output of every file before it and before
// any of a file after it, with the exit code of one worker.
TEST(ParallelFiles, AFileThatCannotBeOpenedEndsASearchAtItsTurn) {
  TempDir dir;
  fs::create_directories(dir.file("t/sub"));
  for (int i = 10; i < 70; ++i) {
    const std::string name = (i % 3 ? "t/f" : "t/sub/f") + std::to_string(i) + ".txt";
    dir.write(name, "a foo b\n");
    fs::permissions(dir.file(name), i == 40 ? fs::perms::none : fs::perms::all);
  }
  fs::permissions(dir.file("t"), fs::perms::all);
  fs::permissions(dir.file("t/sub"), fs::perms::all);
  const std::vector<std::vector<std::string>> cases = {
      {"/o^cr", "t/", "/", "foo"},
      {"/ocr", "t/", "/", "foo"},
      {"/nkcqr", "t/", "/", "foo"},
      {"/o^c", "t/sub/", "t/", "/", "foo"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    KvRun run;
    run.cwd = dir.path();
    run.args = args;
    run.asNobody = true;
    KvResult one = runThreads("1", run);
    KvResult many = runThreads(kManyWorkers, run);
    EXPECT_EQ(one.code, 255);
    EXPECT_EQ(one.err, "\nCannot open file\n");
    EXPECT_EQ(many.code, one.code);
    EXPECT_EQ(many.err, one.err);
    EXPECT_TRUE(sameBytes(many.out, one.out));
  }
  KvRun names;
  names.cwd = dir.path();
  names.args = {"/o^c", "t/sub/", "t/", "/", "foo"};
  names.asNobody = true;
  KvResult listed = runThreads(kManyWorkers, names);
  EXPECT_NE(listed.out.find("t/sub/f39.txt\n"), std::string::npos);
  EXPECT_NE(listed.out.find("t/f38.txt\n"), std::string::npos);
  EXPECT_EQ(listed.out.find("t/f41.txt"), std::string::npos);
}

// A full disk in the middle (a file-size limit that one large changed file
// passes): the disk-full failure ends the run at that file (searched again
// alone, it fails again), the files before keep their changes, the later
// ones are untouched, and no copy is left.
TEST(ParallelFiles, AFullDiskInTheMiddleLeavesTheLaterFilesUntouched) {
  TempDir dir;
  std::map<std::string, std::string> after[2];
  std::string out[2], err[2], code[2];
  const char* threads[2] = {"1", kManyWorkers};
  const std::string large(200000, 'x');
  for (int side = 0; side < 2; ++side) {
    fs::remove_all(dir.file("t"));
    fs::create_directories(dir.file("t"));
    for (int i = 10; i < 70; ++i)
      dir.write("t/f" + std::to_string(i) + ".txt", i == 40 ? large + "foo\n" : "a foo b\n");
    std::string command = "cd " + shellQuote(dir.path()) + " && trap - XFSZ && ulimit -f 40 && " +
                          "KV_THREADS=" + threads[side] + " " + shellQuote(KV_BINARY) +
                          " /n+q 't/*.txt' / foo = bar >out 2>err </dev/null; echo $? > rc";
    ASSERT_EQ(runShell(command), 0);
    out[side] = dir.read("out");
    err[side] = dir.read("err");
    code[side] = dir.read("rc");
    after[side] = snapshot(dir.file("t"));
  }
  EXPECT_EQ(code[0], "255\n");
  EXPECT_EQ(err[0],
            "\nDisk Full - free space must be at least the size of the largest changed file\n");
  EXPECT_EQ(code[1], code[0]);
  EXPECT_EQ(err[1], err[0]);
  EXPECT_EQ(out[1], out[0]);
  EXPECT_TRUE(after[1] == after[0]);
  EXPECT_EQ(after[1]["f39.txt"], "a bar b\n");
  EXPECT_EQ(after[1]["f41.txt"], "a foo b\n");
  EXPECT_EQ(after[1]["f40.txt"], large + "foo\n");
}

// How this machine lets a test mount a small file system of its own: a
// command that runs the rest of a shell line in a mount namespace of its own
// (as root, else as root of a user namespace); empty when neither may mount
// a tmpfs.
std::string privateMountCommand(const std::string& probeDir) {
  for (const char* prefix : {"unshare -m", "unshare -rm"}) {
    const std::string command =
        std::string(prefix) + " sh -c " +
        shellQuote("mount -t tmpfs -o size=64k tmpfs " + shellQuote(probeDir)) + " 2>/dev/null";
    if (runShell(command) == 0) return prefix;
  }
  return "";
}

// A file of exactly 64 KiB (a whole number of the file system's pages), with
// one find at its end, or (`dense`) one on every line, so that its log
// records are put out in several pieces while it is searched.
std::string sixtyFourKiB(int i, bool dense) {
  const std::string line = dense ? "foo line " + std::to_string(i) + " foo\n"
                                 : "line " + std::to_string(i) + " of the text\n";
  std::string text;
  while (text.size() < 65536) text += line;
  text.resize(65536);
  if (!dense) text.replace(65536 - 8, 8, "a foo b\n");
  return text;
}

struct SmallDiskCase {
  std::string options;
  int sizeKiB;   // the file system's size
  bool dense;    // a find on every line
  bool recurse;  // half of the files in a subdirectory, and a link to one of them
  int oneWorkerCode;
  // Files that one worker leaves with other bytes, or makes (backups, new
  // copies).
  int touchedByOneWorker;
};

// A replacing run over 24 files of 64 KiB on a file system with room for
// little more than their own bytes: with one worker the copies are made one
// after the other, each committed before the next one is made. Several
// workers make copies at the same time, and the disk fills earlier; the file
// that found no room is searched again with nothing else in flight, and the
// rest of the run goes one file at a time, so that the files, the log, the
// report, standard error and the exit code are those of one worker: a run
// that completes (room for one copy and a half), and one that ends with the
// full disk at the same file (backups or new copies that keep the room they
// take). No temporary file is left.
TEST(ParallelFiles, AFullDiskWithSeveralWorkersEndsWhereOneWorkerEnds) {
  const SmallDiskCase cases[] = {
      // Room for one copy and a half: one worker changes every file.
      {"/n+qkl", 1632, false, false, 0, 24},
      {"/n+qkl", 1632, true, false, 0, 24},
      {"/n+qklr", 1632, false, true, 0, 24},
      // Room for ten backups or new copies (sixteen in the tree, the link
      // among them): one worker ends at the next file.
      {"/n+qklb", 2200, false, false, 255, 20},
      {"/n+qklb+", 2200, true, false, 255, 10},
      {"/n+qklbr", 2584, true, true, 255, 32},
  };
  TempDir probe;
  ASSERT_EQ(mkdir(probe.file("m").c_str(), 0755), 0);
  const std::string unshare = privateMountCommand(probe.file("m"));
  if (unshare.empty()) GTEST_SKIP() << "no tmpfs can be mounted here";
  for (const SmallDiskCase& c : cases) {
    SCOPED_TRACE(c.options + " " + std::to_string(c.sizeKiB) + (c.dense ? " dense" : "") +
                 (c.recurse ? " tree" : ""));
    TempDir dir;
    std::map<std::string, std::string> before;
    for (int i = 10; i < 34; ++i) {
      const std::string name =
          (c.recurse && i >= 22 ? "stage/sub/f" : "stage/f") + std::to_string(i) + ".txt";
      fs::create_directories(fs::path(dir.file(name)).parent_path());
      dir.write(name, sixtyFourKiB(i, c.dense));
    }
    if (c.recurse) fs::create_symlink("sub/f30.txt", dir.file("stage/link.txt"));
    before = snapshot(dir.file("stage"));
    std::map<std::string, std::string> after[2];
    std::string out[2], err[2], code[2], log[2];
    const char* threads[2] = {"1", kManyWorkers};
    for (int side = 0; side < 2; ++side) {
      fs::remove_all(dir.file("m"));
      fs::remove_all(dir.file("after"));
      fs::remove(dir.file("KALVORIN.LOG"));
      fs::create_directories(dir.file("m"));
      fs::create_directories(dir.file("after"));
      // The log and the outputs lie outside the small file system.
      const std::string inside = "mount -t tmpfs -o size=" + std::to_string(c.sizeKiB) +
                                 "k tmpfs m && cp -a stage/. m/ && KV_THREADS=" + threads[side] +
                                 " " + shellQuote(KV_BINARY) + " " + c.options +
                                 " 'm/*.txt' / foo = bar >out 2>err </dev/null; echo $? >rc; " +
                                 "cp -a m/. after/";
      ASSERT_EQ(runShell("cd " + shellQuote(dir.path()) + " && " + unshare + " sh -c " +
                         shellQuote(inside)),
                0);
      out[side] = withoutElapsedLine(dir.read("out"));
      err[side] = dir.read("err");
      code[side] = dir.read("rc");
      log[side] = dir.read("KALVORIN.LOG");
      after[side] = snapshot(dir.file("after"));
    }
    EXPECT_EQ(code[0], std::to_string(c.oneWorkerCode) + "\n");
    EXPECT_EQ(err[0], c.oneWorkerCode == 0 ? std::string() : "\n" + std::string(kDiskFull));
    int touched = 0;
    for (const auto& [name, bytes] : after[0])
      if (!before.count(name) || before[name] != bytes) ++touched;
    EXPECT_EQ(touched, c.touchedByOneWorker);
    EXPECT_EQ(code[1], code[0]);
    EXPECT_EQ(err[1], err[0]);
    EXPECT_TRUE(sameBytes(out[1], out[0]));
    EXPECT_TRUE(sameBytes(log[1], log[0]));
    EXPECT_EQ(after[1].size(), after[0].size());
    for (const auto& [name, bytes] : after[0])
      EXPECT_TRUE(after[1].count(name) && after[1][name] == bytes) << name;
    for (const auto& [name, bytes] : after[1])
      EXPECT_EQ(fs::path(name).filename().string().rfind("TMP", 0), std::string::npos) << name;
  }
}

// A second name that cannot be found for one file under /b ends the run at
// that file's commit, while the changed copies of the files after it wait
// for their turns in the same worker: the files before it are changed and
// keep their backups, the later ones are untouched, and none of the copies
// waiting is left behind, as with one worker.
TEST(ParallelFiles, AFatalCommitAmongCopiesWaitingLeavesTheLaterFilesUntouched) {
  TempDir dir;
  std::map<std::string, std::string> after[2];
  KvResult result[2];
  const char* threads[2] = {"1", kManyWorkers};
  for (int side = 0; side < 2; ++side) {
    fs::remove_all(dir.file("t"));
    fs::create_directories(dir.file("t"));
    for (int i = 10; i < 70; ++i) dir.write("t/f" + std::to_string(i) + ".txt", "a foo b\n");
    // Every backup name of f40 is taken.
    std::string ext = ".BAK";
    dir.write("t/f40" + ext, "");
    while (kv::nextNumberedExtension(ext)) dir.write("t/f40" + ext, "");
    KvRun run;
    run.cwd = dir.path();
    run.args = {"/n+qb", "t/*.txt", "/", "foo", "=", "bar"};
    result[side] = runThreads(threads[side], run);
    after[side] = snapshot(dir.file("t"));
  }
  EXPECT_EQ(result[0].code, 255);
  EXPECT_EQ(result[0].err, "\nkv: t/f40.txt: no free backup name, not changed\n");
  EXPECT_EQ(result[1].code, result[0].code);
  EXPECT_EQ(result[1].err, result[0].err);
  EXPECT_EQ(result[1].out, result[0].out);
  EXPECT_TRUE(after[1] == after[0]);
  EXPECT_EQ(after[1]["f39.txt"], "a bar b\n");
  EXPECT_EQ(after[1]["f39.BAK"], "a foo b\n");
  EXPECT_EQ(after[1]["f40.txt"], "a foo b\n");
  EXPECT_EQ(after[1]["f41.txt"], "a foo b\n");
  EXPECT_EQ(after[1].count("f41.BAK"), 0u);
  for (const auto& [name, bytes] : after[1]) EXPECT_NE(name.rfind("TMP", 0), 0u) << name;
}

// Flushes that the system refuses, made to fail by strace. A changed
// copy's own flush (fsync) failing keeps its file as it was, with
// "Disk_write_error" for each one, and the run goes on; one worker and
// several agree. The directory flushes after the renames, which the first
// process makes when several workers run, failing alone (strace without -f
// reaches the first process only) changes nothing of what the run does,
// since the renames are made: the run ends as the one-worker run without
// any failure does.
TEST(ParallelFiles, FlushesTheSystemRefusesKeepEveryFileWhole) {
  struct Case {
    const char* name;
    bool everyProcess;  // the copies' flushes fail too
    bool changed;
  } cases[] = {{"directory flushes", false, true}, {"every flush", true, false}};
  constexpr int kFiles = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out[2], err[2], code[2];
    std::map<std::string, std::string> after[2];
    const char* threads[2] = {"1", kManyWorkers};
    for (int side = 0; side < 2; ++side) {
      TempDir dir;
      fs::create_directories(dir.file("t/sub"));
      for (int i = 10; i < 10 + kFiles; ++i)
        dir.write(std::string(i % 2 ? "t/sub/f" : "t/f") + std::to_string(i) + ".txt", "a foo b\n");
      const bool failing = side == 1 || c.everyProcess;
      std::string command = "cd " + shellQuote(dir.path()) + " && KV_THREADS=" + threads[side] +
                            (failing ? std::string(" strace ") + (c.everyProcess ? "-f " : "") +
                                           "-qq -o /dev/null -e trace=fsync"
                                           " -e inject=fsync:error=EIO "
                                     : std::string(" ")) +
                            shellQuote(KV_BINARY) +
                            " /n+qr t/ / foo = bar >out 2>err </dev/null; echo $? > rc";
      ASSERT_EQ(runShell(command), 0);
      out[side] = dir.read("out");
      err[side] = dir.read("err");
      code[side] = dir.read("rc");
      after[side] = snapshot(dir.file("t"));
    }
    std::string failures;
    if (!c.changed)
      for (int i = 0; i < kFiles; ++i) failures += "Disk_write_error";
    EXPECT_EQ(code[0], "0\n");
    EXPECT_EQ(out[0], failures);
    EXPECT_EQ(err[0], "");
    EXPECT_EQ(code[1], code[0]);
    EXPECT_EQ(out[1], out[0]);
    EXPECT_EQ(err[1], err[0]);
    EXPECT_TRUE(after[1] == after[0]);
    ASSERT_EQ(after[1].size(), size_t(kFiles));
    for (const auto& [name, bytes] : after[1])
      EXPECT_EQ(bytes, c.changed ? "a bar b\n" : "a foo b\n") << name;
  }
}

// Under /b a link's target gets its backup beside it, in the directory the
// link leads to: when the walk lists that directory later, it finds the
// backup there and searches it too, as searching one file at a time does,
// however long the target's own commit takes.
TEST(ParallelFiles, ABackupMadeThroughALinkIsFoundWhereTheWalkComesLater) {
  std::string big;
  for (int i = 0; i < 300000; ++i) big += "line " + std::to_string(i) + " foo\n";
  std::map<std::string, std::string> after[2];
  KvResult result[2];
  const char* threads[2] = {"1", kManyWorkers};
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(threads[side]);
    TempDir dir;
    fs::create_directories(dir.file("t/sub"));
    dir.write("t/sub/big.txt", big);
    for (int i = 10; i < 30; ++i) dir.write("t/sub/f" + std::to_string(i) + ".txt", "a foo b\n");
    fs::create_symlink("sub/big.txt", dir.file("t/a.txt"));
    dir.write("t/b.txt", "b foo\n");
    KvRun run;
    run.cwd = dir.path();
    run.args = {"/n+qbr", "t/", "/", "foo", "=", "foo!"};
    result[side] = runThreads(threads[side], run);
    after[side] = snapshot(dir.file("t"));
  }
  EXPECT_EQ(result[0].code, 0);
  EXPECT_EQ(result[1].code, result[0].code);
  EXPECT_EQ(result[1].err, result[0].err);
  EXPECT_TRUE(after[1] == after[0]);
  // The backup was found and changed in its turn; its own backup holds the
  // original.
  EXPECT_TRUE(sameBytes(after[0]["sub/big.BA0"], big));
  for (const auto& [name, bytes] : after[0]) EXPECT_TRUE(sameBytes(after[1][name], bytes)) << name;
}

// A run that may change files over many small directories, where nothing
// matches: each directory's handle goes along with its first file, so the
// orders are sent before they are full. The files are still spread over the
// workers, and the run ends (one worker taking every file filled both ways
// of its socket while each side waited for the other to read).
TEST(ParallelFiles, ManySmallDirectoriesWithoutAMatchEndTheRun) {
  TempDir dir;
  // A large first file keeps its worker busy while the walk hands out the
  // files after it.
  fs::create_directories(dir.file("t"));
  dir.write("t/big.txt", std::string(20 << 20, 'x'));
  for (int d = 0; d < 300; ++d) {
    const std::string sub = "t/d" + std::to_string(1000 + d);
    fs::create_directories(dir.file(sub));
    for (int i = 0; i < 8; ++i) dir.write(sub + "/f" + std::to_string(i) + ".txt", "a b c\n");
  }
  // Enough workers that the walk may hand out many files ahead of the first.
  std::string command = "cd " + shellQuote(dir.path()) + " && KV_THREADS=15 timeout -s KILL 60 " +
                        shellQuote(KV_BINARY) +
                        " /n+qr t/ / foo = bar >out 2>err </dev/null; echo $? > rc";
  ASSERT_EQ(runShell(command), 0);
  EXPECT_EQ(dir.read("rc"), "1\n");
  EXPECT_EQ(dir.read("err"), "");
  EXPECT_EQ(dir.read("t/d1299/f7.txt"), "a b c\n");
}

// SIGTERM while many files are being changed: the run ends with 143, the
// changed files are the first ones of the file set (commits come in order),
// no temporary copy is left and no worker outlives the run.
TEST(ParallelFiles, SigtermMidRunEndsTheRunWithoutLeftovers) {
  TempDir dir;
  const int files = 1500;
  fs::create_directories(dir.file("t"));
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    names.push_back("f" + std::to_string(10000 + i) + ".txt");
    dir.write("t/" + names.back(), std::string(4000, 'y') + " foo\n");
  }
  // kv is started, the first changed file is waited for, then the signal
  // goes to kv itself.
  std::string command = "cd " + shellQuote(dir.path()) + " && (KV_THREADS=" + kManyWorkers + " " +
                        shellQuote(KV_BINARY) +
                        " /n+q t/ / foo = bar >out 2>err </dev/null & pid=$!; "
                        "while ! grep -qs bar t/f10000.txt; do sleep 0.01; done; "
                        "kill -TERM $pid; wait $pid; echo $? > rc)";
  ASSERT_EQ(runShell(command), 0);
  EXPECT_EQ(dir.read("rc"), "143\n");
  EXPECT_EQ(processesOfKvIn(dir.path()), 0);
  int changed = 0;
  bool gap = false, changedAfterGap = false;
  for (const std::string& name : names) {
    bool isChanged = dir.read("t/" + name).find("bar") != std::string::npos;
    if (isChanged) {
      ++changed;
      if (gap) changedAfterGap = true;
    } else {
      gap = true;
    }
  }
  EXPECT_GT(changed, 0);
  EXPECT_LT(changed, files);
  EXPECT_FALSE(changedAfterGap);
  for (const auto& e : fs::directory_iterator(dir.file("t")))
    EXPECT_NE(e.path().filename().string().rfind("TMP", 0), 0u) << e.path();
}

// A worker killed while it has files (a crash, the out-of-memory killer)
// ends the run with 255 and a message naming the file it had; every file
// after it is left as it was.
TEST(ParallelFiles, AWorkerThatEndsWithoutAWordIsNamed) {
  TempDir dir;
  fs::create_directories(dir.file("t"));
  // Enough files that the run (a flush to disk per changed file) is still
  // going when the worker is caught.
  constexpr int kFiles = 40;
  const std::string big(2 << 20, 'y');
  for (int i = 0; i < kFiles; ++i)
    dir.write("t/f" + std::to_string(10 + i) + ".txt", big + " foo\n");
  // Once a worker holds a file, every worker is stopped and then killed, so
  // that one dies holding the files handed to it.
  std::string command =
      "cd " + shellQuote(dir.path()) + " && (KV_THREADS=2 " + shellQuote(KV_BINARY) +
      " /n+kq 't/*' / foo = bar >out 2>err </dev/null & pid=$!; "
      "held=; while [ -z \"$held\" ] && kill -0 $pid 2>/dev/null; do "
      "  kids=$(pgrep -P $pid); "
      "  for k in $kids; do ls -l /proc/$k/fd 2>/dev/null | grep -q 't/f' && held=$k; done; "
      "done; kill -STOP $kids; kill -KILL $kids; wait $pid; echo $? > rc)";
  ASSERT_EQ(runShell(command), 0);
  EXPECT_EQ(dir.read("rc"), "255\n");
  const std::string err = dir.read("err");
  EXPECT_NE(err.find(": the process searching it ended unexpectedly\n"), std::string::npos) << err;
  EXPECT_NE(err.find("kv: t/f"), std::string::npos) << err;
  // The files before the named one were committed at their turns; every file
  // after it is as it was. (The named one may have been put in place just
  // before its worker died, before the worker could say so.)
  const size_t at = err.find("kv: t/f");
  ASSERT_NE(at, std::string::npos);
  const int named = std::stoi(err.substr(at + 7, 2)) - 10;
  for (int i = 0; i < kFiles; ++i) {
    const bool changed =
        dir.read("t/f" + std::to_string(10 + i) + ".txt").find("bar") != std::string::npos;
    if (i != named) {
      EXPECT_EQ(changed, i < named) << i;
    }
  }
}

// KV_THREADS that is no number from 1 on counts as not set.
TEST(ParallelFiles, AWorkerCountThatIsNoNumberIsPassedOver) {
  TempDir dir;
  makeTree(dir.file("t"), 30);
  KvRun run;
  run.cwd = dir.path();
  run.args = {"/o%cr", "t/", "/", "foo"};
  KvResult one = runThreads("1", run);
  for (const char* value : {"0", "-3", "two", "", "999"}) {
    SCOPED_TRACE(value);
    KvResult other = runThreads(value, run);
    EXPECT_TRUE(sameBytes(other.out, one.out));
    EXPECT_EQ(other.code, one.code);
  }
}

}  // namespace
}  // namespace kvtest
