// Big files, whose blocks a thread reads ahead of the search in runs that
// ask nothing of the user, give exactly what they give when the search
// reads every block itself (KV_NO_READ_AHEAD): the same standard output,
// standard error, exit code and files afterwards, in grep mode, counts,
// names and automatic replacement, with literal strings and expressions,
// matches at every block edge. A file that another process truncates while
// kv reads it is handled as one that was that short from the start.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/run_kv.h"

namespace kvtest {
namespace {

constexpr size_t kBlock = 32768;
constexpr size_t kCarry = 1500;

// Lines of words, "needle" among them (now and then "Needle" or "NEEDLE"),
// one line longer than two blocks, and a needle placed across each block
// end and each block's limit.
std::string bigText(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"alpha", "beta", "gamma", "needle", "delta", "struct", "ne", "edle"};
  std::string text;
  while (text.size() < size) {
    const int n = text.size() > size / 2 && text.size() < size / 2 + 100 ? 15000 : 1 + rng() % 12;
    for (int i = 0; i < n; ++i) {
      text += words[rng() % 8];
      text += rng() % 9 == 0 ? "\t" : " ";
    }
    text += rng() % 50 == 0 ? "Needle\r\n" : "\n";
  }
  text.resize(size);
  for (size_t edge = kBlock; edge + 10 < size; edge += kBlock) {
    for (size_t at : {edge - 3, edge - kCarry - 2})
      text.replace(at, 6, rng() % 7 ? "needle" : "NEEDLE");
  }
  return text;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
};

const Case kCases[] = {
    {"lines", {"/o", "big.txt", "/", "needle"}},
    {"numbered lines of two files, case",
     {"/o#c", "big.txt", "small.txt", "/", "needle", "NEEDLE"}},
    {"strings only", {"/o$", "big.txt", "/", "needle", "gamma"}},
    {"lines without", {"/o~", "big.txt", "/", "needle"}},
    {"counts", {"/nkcq", "big.txt", "small.txt", "/", "needle", "alpha", "ne"}},
    {"whole-word counts", {"/nkqw", "big.txt", "/", "ne", "edle", "needle"}},
    {"names", {"/o^", "small.txt", "big.txt", "/", "edle"}},
    {"replacement",
     {"/n+q", "big.txt", "small.txt", "/", "needle", "=", "NEEDLE-X", "ta", "=", ""}},
    {"expression lines", {"/xo", "big.txt", "/", "n[e]+dle\\s+[a-z]+"}},
    {"expression replacement", {"/x+n+q", "big.txt", "/", "e+", "=", "E"}},
};

std::string smallText() { return "a needle here\nnone\nNEEDLE there\n"; }

struct Outcome {
  KvResult result;
  std::string big;
  std::string small;
};

Outcome runIn(const Case& c, const std::string& text, bool readAhead) {
  TempDir dir;
  dir.write("big.txt", text);
  dir.write("small.txt", smallText());
  KvRun run;
  run.args = c.args;
  run.cwd = dir.path();
  if (!readAhead) run.env["KV_NO_READ_AHEAD"] = "1";
  Outcome o;
  o.result = runKv(run);
  o.result.out = withoutElapsedLine(o.result.out);
  o.big = dir.read("big.txt");
  o.small = dir.read("small.txt");
  return o;
}

TEST(ReadAheadE2E, BigFilesGiveTheSameBytesWithAndWithoutTheThread) {
  for (size_t size : {size_t(3) << 20, (size_t(2) << 20) + kBlock * 5 + 1234}) {
    const std::string text = bigText(size, uint32_t(size));
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      const Outcome ahead = runIn(c, text, true);
      const Outcome inPlace = runIn(c, text, false);
      EXPECT_EQ(ahead.result.code, inPlace.result.code);
      EXPECT_EQ(ahead.result.err, inPlace.result.err);
      EXPECT_TRUE(ahead.result.out == inPlace.result.out)
          << ahead.result.out.size() << " bytes against " << inPlace.result.out.size();
      EXPECT_TRUE(ahead.big == inPlace.big);
      EXPECT_EQ(ahead.small, inPlace.small);
      EXPECT_LT(ahead.result.code, 2);
    }
  }
}

// A tree of big and small files searched by worker processes, each reading
// its big files with a thread of its own: the same bytes as one process
// that reads every block itself.
TEST(ReadAheadE2E, WorkersReadTheirBigFilesAheadWithTheSameResults) {
  const Case cases[] = {
      {"grep", {"/or", "tree/", "/", "needle"}},
      {"counts", {"/nkcqr", "tree/", "/", "needle", "gamma"}},
      {"replacement", {"/n+qr", "tree/", "/", "needle", "=", "pin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out[2], err[2], files[2];
    int code[2];
    for (int k = 0; k < 2; ++k) {
      TempDir dir;
      ASSERT_EQ(mkdir(dir.file("tree").c_str(), 0755), 0);
      ASSERT_EQ(mkdir(dir.file("tree/sub").c_str(), 0755), 0);
      for (int i = 0; i < 6; ++i) {
        const std::string name = (i % 2 ? "tree/sub/f" : "tree/f") + std::to_string(i) + ".txt";
        dir.write(name, i % 3 == 0 ? bigText((size_t(3) << 20) + size_t(i) * 777, uint32_t(i))
                                   : smallText());
      }
      KvRun run;
      run.args = c.args;
      run.cwd = dir.path();
      run.env["KV_THREADS"] = k == 0 ? "4" : "1";
      if (k == 1) run.env["KV_NO_READ_AHEAD"] = "1";
      KvResult r = runKv(run);
      out[k] = withoutElapsedLine(r.out);
      err[k] = r.err;
      code[k] = r.code;
      for (int i = 0; i < 6; ++i)
        files[k] += dir.read((i % 2 ? "tree/sub/f" : "tree/f") + std::to_string(i) + ".txt");
    }
    EXPECT_EQ(code[0], code[1]);
    EXPECT_EQ(err[0], err[1]);
    EXPECT_TRUE(out[0] == out[1]) << out[0].size() << " against " << out[1].size();
    EXPECT_TRUE(files[0] == files[1]);
    EXPECT_LT(code[0], 2);
  }
}

// What two of the cases must give, worked out here: the lines that hold
// "needle" (case-insensitive) and the file with every one replaced.
TEST(ReadAheadE2E, BigFileLinesAndReplacementsAreAllThere) {
  const std::string text = bigText(size_t(3) << 20, 5);
  std::string lower = text;
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  std::string lines;
  std::string replaced;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    if (lower.substr(start, end - start).find("needle") != std::string::npos)
      lines += text.substr(start, end - start);
    start = end;
  }
  for (size_t at = 0; at < text.size();) {
    const size_t found = lower.find("needle", at);
    if (found == std::string::npos) {
      replaced += text.substr(at);
      break;
    }
    replaced += text.substr(at, found - at) + "pin";
    at = found + 6;
  }
  const Outcome grep = runIn(Case{"lines", {"/o", "big.txt", "/", "needle"}}, text, true);
  // Finds that are neither replaced nor counted under /k leave the exit code 1.
  EXPECT_EQ(grep.result.code, 1);
  EXPECT_EQ(grep.result.err, "");
  EXPECT_TRUE(grep.result.out == lines) << grep.result.out.size() << " against " << lines.size();
  const Outcome change =
      runIn(Case{"replacement", {"/n+q", "big.txt", "/", "needle", "=", "pin"}}, text, true);
  EXPECT_EQ(change.result.code, 0);
  EXPECT_TRUE(change.big == replaced) << change.big.size() << " against " << replaced.size();
}

// The read position of the handle through which process `pid` reads
// `path`, or -1 when it has none open.
long readPosition(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fds.c_str());
  if (!d) return -1;
  long pos = -1;
  while (dirent* e = readdir(d)) {
    char target[4096];
    const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, size_t(n)) != path) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
    std::string key;
    long value = -1;
    while (info >> key >> value)
      if (key == "pos:") pos = value;
  }
  closedir(d);
  return pos;
}

// Runs kv in `dir` (its file size limited to `sizeLimit` bytes unless 0)
// and, once its reads of big.txt have got past `after` bytes, calls `act`
// with kv's process and that read position. False when kv was done before
// it was seen there (`act` was not called).
bool runWatched(const std::vector<std::string>& args, const std::string& dir, bool readAhead,
                rlim_t sizeLimit, size_t after, const std::function<void(pid_t, long)>& act,
                KvResult* result) {
  const std::string path = dir + "/big.txt";
  const std::string out = dir + "/../out", err = dir + "/../err";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (!readAhead) setenv("KV_NO_READ_AHEAD", "1", 1);
    if (sizeLimit != 0) {
      const struct rlimit limit { sizeLimit, sizeLimit };
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    setsid();
    std::vector<char*> argv;
    std::string bin = KV_BINARY;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  bool acted = false;
  int status = 0;
  for (;;) {
    const long pos = readPosition(pid, path);
    if (pos >= long(after)) {
      act(pid, pos);
      acted = true;
      break;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  if (acted) waitpid(pid, &status, 0);
  result->code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result->out = readFileBytes(out);
  result->err = readFileBytes(err);
  return acted;
}

// Runs kv as runWatched does, again should it be done before it was seen
// reading far enough.
void runSeen(const std::vector<std::string>& args, const std::string& dir, bool readAhead,
             rlim_t sizeLimit, size_t after, const std::function<void(pid_t, long)>& act,
             KvResult* result) {
  bool seen = false;
  for (int attempt = 0; attempt < 5 && !seen; ++attempt)
    seen = runWatched(args, dir, readAhead, sizeLimit, after, act, result);
  ASSERT_TRUE(seen) << "kv was never seen reading the file";
}

// The names in `dir`, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReadAheadE2E, FileTruncatedWhileItIsReadIsHandledAsAShortOne) {
  const size_t size = size_t(48) << 20;
  const std::string text = bigText(size, 77);
  struct Run {
    const char* name;
    std::vector<std::string> args;
  };
  const Run runs[] = {
      {"lines", {"/o", "big.txt", "/", "needle"}},
      {"replacement", {"/n+q", "big.txt", "/", "needle", "=", "pin"}},
  };
  for (const Run& r : runs) {
    for (bool readAhead : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (readAhead ? ", read ahead" : ", read in place"));
      TempDir top;
      const std::string dir = top.path() + "/run";
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      writeFileBytes(dir + "/big.txt", text);
      KvResult got;
      // Cut well past what the reads have reached.
      size_t cut = 0;
      runSeen(
          r.args, dir, readAhead, 0, size_t(8) << 20,
          [&](pid_t, long pos) {
            cut = size_t(pos) + (size_t(16) << 20);
            ASSERT_EQ(truncate((dir + "/big.txt").c_str(), off_t(cut)), 0);
          },
          &got);
      ASSERT_LT(cut, size);
      EXPECT_LT(got.code, 128) << got.err;
      // The same run on a file that had that length from the start.
      TempDir same;
      same.write("big.txt", text.substr(0, cut));
      KvRun run;
      run.args = r.args;
      run.cwd = same.path();
      const KvResult want = runKv(run);
      EXPECT_TRUE(got.out == want.out) << got.out.size() << " against " << want.out.size();
      if (std::string(r.name) == "replacement") {
        // The file changed under kv: it is left as the other process left
        // it, and the message names it.
        EXPECT_TRUE(readFileBytes(dir + "/big.txt") == text.substr(0, cut));
        EXPECT_NE(got.err.find("big.txt"), std::string::npos) << got.err;
      } else {
        EXPECT_EQ(got.err, want.err);
        EXPECT_EQ(got.code, want.code);
      }
    }
  }
}

// A run that a signal or a full disk ends while the thread reads ahead ends
// as one in which the search reads every block itself: the same exit code
// and messages, the file untouched and no temporary file left.
TEST(ReadAheadE2E, BreakAndFullDiskInTheMiddleEndTheRunAsEver) {
  const std::string text = bigText(size_t(24) << 20, 91);
  const std::vector<std::string> args = {"/n+q", "big.txt", "/", "needle", "=", "pin"};
  struct Run {
    const char* name;
    rlim_t sizeLimit;
    bool signal;
    int code;
  };
  const Run runs[] = {
      {"break", 0, true, 128 + SIGINT},
      {"terminate", 0, true, 128 + SIGTERM},
      {"full disk", rlim_t(1) << 20, false, 255},
  };
  for (const Run& r : runs) {
    std::string err[2];
    for (bool readAhead : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (readAhead ? ", read ahead" : ", read in place"));
      TempDir top;
      const std::string dir = top.path() + "/run";
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      writeFileBytes(dir + "/big.txt", text);
      KvResult got;
      const int sig = r.code == 128 + SIGTERM ? SIGTERM : SIGINT;
      runSeen(
          args, dir, readAhead, r.sizeLimit, r.signal ? size_t(4) << 20 : 0,
          [&](pid_t pid, long) {
            if (r.signal) kill(pid, sig);
          },
          &got);
      EXPECT_EQ(got.code, r.code) << got.err;
      EXPECT_EQ(got.out, "");
      EXPECT_TRUE(readFileBytes(dir + "/big.txt") == text);
      EXPECT_EQ(namesIn(dir), std::vector<std::string>{"big.txt"});
      err[readAhead ? 0 : 1] = got.err;
    }
    EXPECT_EQ(err[0], err[1]) << r.name;
  }
}

}  // namespace
}  // namespace kvtest
