// Grep mode through the real binary: what every combination of /o writes,
// byte for byte, on small files, on large ones whose bytes must be read back,
// and on standard input; no file is ever written; a closed pipe ends the run
// quietly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/run_kv.h"

namespace kvtest {
namespace {

class GrepE2e : public ::testing::Test {
 protected:
  KvResult kv(std::vector<std::string> args, const std::string* input = nullptr,
              const std::map<std::string, std::string>& env = {}) {
    KvRun run;
    run.args = std::move(args);
    run.cwd = dir.path();
    run.env["PATH"] = "/nonexistent";  // no configuration file along it
    for (const auto& [name, value] : env) run.env[name] = value;
    run.stdinData = input;
    return runKv(run);
  }
  TempDir dir;
};

TEST_F(GrepE2e, WhatEachCombinationWrites) {
  dir.write("a.txt", "one foo\ntwo\nthree foo foo\nfour");
  dir.write("b.txt", "nothing\nhere\n");
  dir.write("c.txt", "foo first\nlast\n");
  dir.write("d.txt", "xfoofoo\nz\n");
  dir.write("n1.txt", "a foo");
  dir.write("n2.txt", "b foo");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"/o", "a.txt", "/", "foo"}, "one foo\nthree foo foo\n"},
      {{"/o~", "a.txt", "/", "foo"}, "two\nfour"},
      {{"/o&", "a.txt", "/", "foo", "=", "X"}, "one X\ntwo\nthree X X\nfour"},
      {{"/o$", "a.txt", "/", "foo", "=", "F\\n"}, "F\nF\nF\n"},
      {{"/o$", "a.txt", "/", "o"}, "ooooooooo"},
      {{"/o$~", "a.txt", "/", "foo"}, "one \ntwo\nthree  \nfour"},
      {{"/o$&", "a.txt", "/", "foo", "=", "<>"}, "one <>\ntwo\nthree <> <>\nfour"},
      {{"/o#", "a.txt", "/", "foo"}, "1:\tone foo\n3:\tthree foo foo\n"},
      {{"/o~#", "a.txt", "/", "foo"}, "2:\ttwo\n4:\tfour"},
      {{"/o^", "a.txt", "b.txt", "c.txt", "/", "foo"}, "a.txt\nc.txt\n"},
      {{"/o%", "a.txt", "b.txt", "c.txt", "/", "foo"},
       "a.txt\none foo\nthree foo foo\nc.txt\nfoo first\n"},
      {{"/o&!", "a.txt", "b.txt", "c.txt", "/", "two"}, "one foo\ntwo\nthree foo foo\nfour"},
      {{"/o~!", "b.txt", "c.txt", "/", "last"}, "foo first\n"},
      {{"/o!", "a.txt", "b.txt", "/", "here"}, "here\n"},
      {{"/o!", "c.txt", "/", "f"}, "foo first\n"},
      // The file's first match is replaced and the next one follows at once:
      // the first replacement's bytes are written too.
      {{"/o!", "d.txt", "/", "foo", "=", "A\\nB"}, "xA\nBA\nB\n"},
      {{"/o&!", "d.txt", "/", "foo", "=", "A\\nB"}, "xA\nBA\nB\nz\n"},
      {{"/o$!", "d.txt", "/", "foo", "=", "A\\nB"}, "A\nBA\nB"},
      // Strings and the bytes between them of files with a match: the bytes
      // before the first match count too.
      {{"/o$&!", "a.txt", "b.txt", "/", "foo", "=", "F"}, "one F\ntwo\nthree F F\nfour"},
      {{"/o$~!", "a.txt", "b.txt", "/", "foo"}, "one \ntwo\nthree  \nfour"},
      {{"/o", "a.txt", "/", "four"}, "four"},  // the last line has no line feed
      {{"/o~", "a.txt", "/", "absent"}, "one foo\ntwo\nthree foo foo\nfour"},
      {{"/o#", "a.txt", "/", "one", "=", "1\\n2\\n3", "four"}, "1:\t1\n2:\t2\n3:\t3 foo\n6:\tfour"},
      // A file's last line without a line feed is ended when another file
      // writes after it; the last file's output stays as its bytes are.
      {{"/o", "n1.txt", "n2.txt", "/", "foo"}, "a foo\nb foo"},
      {{"/o", "n1.txt", "b.txt", "n2.txt", "b.txt", "/", "foo"}, "a foo\nb foo"},
      {{"/o%", "n1.txt", "n2.txt", "/", "foo"}, "n1.txt\na foo\nn2.txt\nb foo"},
      {{"/o#", "n1.txt", "n2.txt", "/", "foo"}, "1:\ta foo\n1:\tb foo"},
      {{"/o&", "a.txt", "n1.txt", "/", "foo", "=", "X"}, "one X\ntwo\nthree X X\nfour\na X"},
      {{"/o~", "a.txt", "n1.txt", "/", "foo"}, "two\nfour"},
      {{"/o&", "n1.txt", "/", "foo"}, "a foo"},
      {{"/o$&", "n1.txt", "n2.txt", "/", "foo", "=", "F"}, "a F\nb F"},
      // Matched strings alone have nothing between them, across files too.
      {{"/o$", "n1.txt", "n2.txt", "/", "foo"}, "foofoo"},
  };
  for (const Case& c : cases) {
    KvResult r = kv(c.args);
    std::string label = c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, "") << label;
  }
  EXPECT_EQ(dir.read("a.txt"), "one foo\ntwo\nthree foo foo\nfour") << "no file is written";
}

// A file larger than the window whose only match lies near its end: /o&!
// writes all of it, the lines before the match read back from the file. The
// same holds after an earlier replacement of another length in a line far
// longer than the window, and on standard input.
TEST_F(GrepE2e, LateMatchWritesTheWholeStream) {
  std::string body;
  for (int i = 0; body.size() < 60000; ++i) body += "line " + std::to_string(i) + "\n";
  const std::string input = body + "the match\nafter\n";
  dir.write("big.txt", input);
  KvResult r = kv({"/o&!", "big.txt", "/", "match"});
  EXPECT_TRUE(r.out == input) << r.out.size() << " bytes of " << input.size();

  const std::string longLine = "x" + std::string(50000, 'y') + "x\n";
  const std::string input2 = longLine + body + "x end";
  dir.write("long.txt", input2);
  std::string expected = "XXXX" + std::string(50000, 'y') + "XXXX\n" + body + "XXXX end";
  for (const std::string* stdinData : {static_cast<const std::string*>(nullptr), &input2}) {
    std::vector<std::string> args = {"/o&!", "long.txt", "/", "x", "=", "XXXX"};
    if (stdinData) args.erase(args.begin() + 1);
    r = kv(args, stdinData);
    EXPECT_TRUE(r.out == expected) << (stdinData ? "stdin" : "file") << ": " << r.out.size();
  }
  // Only the lines with a match, the first one far longer than the window,
  // after a replacement that changed the stream's length before it.
  dir.write("two.txt", "a x\n" + std::string(70000, 'z') + " x\nplain\n");
  r = kv({"/o", "two.txt", "/", "x", "=", "LONGER"});
  EXPECT_TRUE(r.out == "a LONGER\n" + std::string(70000, 'z') + " LONGER\n") << r.out.size();
  r = kv({"/o~", "two.txt", "/", "x", "=", "LONGER"});
  EXPECT_EQ(r.out, "plain\n");
}

// Once what is written has passed them, the blocks that leave the writer's
// window are never read again: replacing through a file many windows long,
// or through standard input, needs no room aside for them (the spool goes to
// TMPDIR, here a directory that does not exist).
TEST_F(GrepE2e, WrittenBlocksNeedNoRoomAside) {
  std::string input;
  std::string onlyMatches;
  std::string edited;
  for (int i = 0; input.size() < 400000; ++i) {
    const std::string n = std::to_string(i);
    input += "line " + n + " has key" + n + " in it\n";
    onlyMatches += "<" + n + ">\n";
    edited += "line " + n + " has <" + n + "> in it\n";
  }
  dir.write("big.txt", input);
  const std::map<std::string, std::string> noRoom = {{"TMPDIR", dir.file("no-such-dir")}};
  const std::string* const inputs[] = {nullptr, &input};
  for (const std::string* stdinData : inputs) {
    const char* from = stdinData ? "standard input" : "file";
    std::vector<std::string> tail = {"/", "key[0-9]+", "=", "<\\2>\\n"};
    std::vector<std::string> args = {"/x+o$", "big.txt"};
    if (stdinData) args.pop_back();
    args.insert(args.end(), tail.begin(), tail.end());
    KvResult r = kv(args, stdinData, noRoom);
    EXPECT_EQ(r.code, 0) << from << ": " << r.err;
    EXPECT_TRUE(r.out == onlyMatches) << from << ": " << r.out.size() << " bytes";
    args[0] = "/x+o&";
    args.back() = "<\\2>";
    r = kv(args, stdinData, noRoom);
    EXPECT_EQ(r.code, 0) << from << ": " << r.err;
    EXPECT_TRUE(r.out == edited) << from << ": " << r.out.size() << " bytes";
  }
}

TEST_F(GrepE2e, StandardInputIsEditedAsAStream) {
  const std::string input = "alpha beta\ngamma\nbeta beta\n";
  KvResult r = kv({"/o&", "/", "beta", "=", "B"}, &input);
  EXPECT_EQ(r.out, "alpha B\ngamma\nB B\n");
  EXPECT_EQ(r.err, "");
  r = kv({"/o#", "/", "gamma"}, &input);
  EXPECT_EQ(r.out, "2:\tgamma\n");
}

// Runs kv with standard input the file at `path`, already read up to
// `offset`, as in "(read header; kv /o / word) < file"; returns standard output.
std::string runWithStdinAt(const std::string& cwd, std::vector<std::string> args,
                           const std::string& path, off_t offset) {
  const std::string outPath = cwd + "/stdout.bin";
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int in = open(path.c_str(), O_RDONLY);
    if (in < 0 || lseek(in, offset, SEEK_SET) != offset) _exit(122);
    dup2(in, 0);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    std::vector<char*> argv;
    std::string bin = KV_BINARY;
    argv.push_back(bin.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(121);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
  return readFileBytes(outPath);
}

// Lines that have left the window are read back from where the stream began
// in the file, not from the file's first byte.
TEST_F(GrepE2e, StandardInputFromAFileBeginsWhereItStands) {
  const std::string header = "HEADER foo\n";
  const std::string longLine = std::string(40000, 'y') + " foo\n";
  std::string body;
  for (int i = 0; body.size() < 30000; ++i) body += "line " + std::to_string(i) + "\n";
  dir.write("in.txt", header + longLine + body + "foo end\n");
  const off_t at = off_t(header.size());
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"/o", "/", "foo"}, longLine + "foo end\n"},
      {{"/o&!", "/", "end"}, longLine + body + "foo end\n"},
      {{"/o#", "/", "foo"},
       "1:\t" + longLine + std::to_string(2 + std::count(body.begin(), body.end(), '\n')) +
           ":\tfoo end\n"},
  };
  for (const Case& c : cases) {
    std::string out = runWithStdinAt(dir.path(), c.args, dir.file("in.txt"), at);
    EXPECT_TRUE(out == c.out) << c.args[0] << ": " << out.size() << " bytes, starting "
                              << out.substr(0, 12);
  }
}

// Runs kv with `out` as its standard output (closed in this process once
// kv has it).
KvResult runWithStandardOutput(const std::string& cwd, std::vector<std::string> args, int out) {
  const std::string errPath = cwd + "/stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(out, 1);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    std::vector<char*> argv;
    std::string bin = KV_BINARY;
    argv.push_back(bin.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(121);
  }
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  KvResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.err = readFileBytes(errPath);
  return r;
}

// Standard output a pipe whose reading end is closed, as in
// "kv /o ... | head -1" once head has gone.
KvResult runIntoClosedPipe(const std::string& cwd, std::vector<std::string> args) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  close(fds[0]);
  return runWithStandardOutput(cwd, std::move(args), fds[1]);
}

TEST_F(GrepE2e, ClosedPipeEndsTheRunQuietly) {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "word " + std::to_string(i) + "\n";
  dir.write("big.txt", text);
  dir.write("big2.txt", text);
  KvResult r = runIntoClosedPipe(dir.path(), {"/o", "big.txt", "big2.txt", "/", "word"});
  EXPECT_EQ(r.code, 1) << "the exit code follows the finds, as in every run";
  EXPECT_EQ(r.err, "");
  r = runIntoClosedPipe(dir.path(), {"/ok", "big.txt", "/", "word"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

// A device that takes nothing: the lost output (grep mode's lines, or the
// statistics report) is named and the run fails, with or without finds
// counted, instead of looking like a run that found nothing (or, with /k,
// like success).
TEST_F(GrepE2e, FullDeviceIsAnError) {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "word " + std::to_string(i) + "\n";
  dir.write("big.txt", text);
  dir.write("small.txt", "one word\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/o", "big.txt", "/", "word"},
        std::vector<std::string>{"/ok", "big.txt", "/", "word"},
        std::vector<std::string>{"/o", "small.txt", "/", "word"},
        std::vector<std::string>{"/nkq", "small.txt", "/", "word"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    KvResult r = runWithStandardOutput(dir.path(), args, open("/dev/full", O_WRONLY));
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.err, "kv: standard output: No space left on device\n");
  }
}

// GNU grep's output for `options` and the find strings on `input` (LC_ALL=C,
// fixed strings), with "N:" line prefixes written as kv writes them, "N:\t".
std::string grepOutput(const TempDir& dir, const std::string& input, const std::string& options,
                       const std::vector<std::string>& finds) {
  dir.write("grep-in", input);
  std::string command = "LC_ALL=C grep -F " + options;
  for (const std::string& f : finds) command += " -e '" + f + "'";
  command += " '" + dir.file("grep-in") + "' > '" + dir.file("grep-out") + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << command;
  std::string out = dir.read("grep-out");
  if (options.find('n') == std::string::npos) return out;
  std::string numbered;
  bool lineStart = true;
  for (char c : out) {
    numbered += c;
    if (lineStart && c == ':') numbered += '\t';
    if (lineStart && !(c >= '0' && c <= '9')) lineStart = false;
    if (c == '\n') lineStart = true;
  }
  return numbered;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Lines of 20 to 70 KB, longer than the writer's window, through a pipe
// and from a named file after an earlier replacement: half of them begin
// within the last 1,500 bytes before a 16 KB boundary of the stream, and
// their first match may come more than a window later. Whatever the line's
// place, it is written whole, as grep writes it.
TEST_F(GrepE2e, LongLinesAsGrepWritesThem) {
  std::mt19937 rng(1414);
  auto filler = [&rng](size_t n) {
    static const char kBytes[] = "abcde x";
    std::string t;
    for (size_t i = 0; i < n; ++i) t += kBytes[rng() % (sizeof kBytes - 1)];
    return t;
  };
  for (int round = 0; round < 6; ++round) {
    std::string input = "q\n";
    for (int line = 0; line < 14; ++line) {
      if (rng() % 2 == 0) {
        // A short line that makes the long one begin 1 to 1,500 bytes before
        // the next 16 KB boundary (the replacement of q adds one byte).
        const size_t boundary = (input.size() + 1 + 2 + 16383) / 16384 * 16384;
        const size_t start = boundary - 1 - rng() % 1500;
        if (start > input.size() + 1) input += filler(start - input.size() - 2) + "\n";
      }
      const size_t length = 20000 + rng() % 50000;
      std::string text = filler(length);
      const int finds = int(rng() % 3);
      for (int k = 0; k < finds; ++k) text.replace(rng() % (length - 3), 3, "foo");
      input += text + "\n";
      if (rng() % 3 == 0) input += "short foo\nplain\n";
    }
    dir.write("long.txt", input);
    const std::string matching = grepOutput(dir, input, "", {"foo"});
    const std::string numbered = grepOutput(dir, input, "-n", {"foo"});
    const std::string rest = grepOutput(dir, input, "-v", {"foo"});
    const std::string restNumbered = grepOutput(dir, input, "-vn", {"foo"});
    const std::string withQ = grepOutput(dir, input, "", {"q", "foo"});
    const std::string withQNumbered = grepOutput(dir, input, "-n", {"q", "foo"});
    auto edited = [](const std::string& t) {
      return replaceAll(replaceAll(t, "foo", "bar"), "q", "QQ");
    };
    struct Case {
      std::vector<std::string> args;
      bool piped;
      std::string want;
    };
    const std::vector<std::string> plain = {"/", "foo"};
    const std::vector<std::string> replacing = {"/", "q", "=", "QQ", "foo", "=", "bar"};
    auto args = [](const char* option, bool named, std::vector<std::string> strings) {
      std::vector<std::string> a = {option};
      if (named) a.push_back("long.txt");
      a.insert(a.end(), strings.begin(), strings.end());
      return a;
    };
    const Case cases[] = {
        {args("/o", false, plain), true, matching},
        {args("/o#", false, plain), true, numbered},
        {args("/o~", false, plain), true, rest},
        {args("/o~#", false, plain), true, restNumbered},
        {args("/o", false, replacing), true, edited(withQ)},
        {args("/o#", false, replacing), true, edited(withQNumbered)},
        {args("/o", true, replacing), false, edited(withQ)},
        {args("/o#", true, replacing), false, edited(withQNumbered)},
        {args("/o~", true, {"/", "q", "=", "QQ"}), false, grepOutput(dir, input, "-v", {"q"})},
    };
    for (const Case& c : cases) {
      KvResult r = kv(c.args, c.piped ? &input : nullptr);
      std::string label = "round " + std::to_string(round) + ": " + c.args[0] +
                          (c.piped ? " piped " : " named ") + c.args.back();
      EXPECT_EQ(r.err, "") << label;
      EXPECT_TRUE(r.out == c.want)
          << label << ": " << r.out.size() << " bytes, grep " << c.want.size();
    }
  }
}

// What each whole-line mode must write, worked out line by line: the lines
// holding `find` (or the others, or all), numbered when asked.
std::string referenceLines(const std::string& input, const std::string& find, bool matching,
                           bool rest, bool numbered) {
  std::string out;
  size_t number = 1;
  for (size_t at = 0; at < input.size(); ++number) {
    const size_t lf = input.find('\n', at);
    const size_t end = lf == std::string::npos ? input.size() : lf + 1;
    const std::string line = input.substr(at, end - at);
    const bool found = line.find(find) != std::string::npos;
    if (found ? matching : rest) out += (numbered ? std::to_string(number) + ":\t" : "") + line;
    at = end;
  }
  return out;
}

// Grep mode passes over the lines it does not write without keeping them:
// matches and lines placed across the search's blocks and their carry-over,
// across the writer's window, lines longer than the window, CR LF line ends
// and a last line without a line feed all come out as the reference says,
// for a named file and for standard input.
TEST_F(GrepE2e, PassedLinesAsTheReferenceWritesThem) {
  std::mt19937 rng(1818);
  const size_t kBoundaries[] = {16384, 32768 - 1500, 32768};
  for (int round = 0; round < 8; ++round) {
    std::string input;
    const size_t size = 150000 + rng() % 100000;
    while (input.size() < size) {
      const unsigned kind = rng() % 10;
      const size_t length = kind < 6   ? rng() % 80
                            : kind < 9 ? 1000 + rng() % 2000
                                       : 17000 + rng() % 40000;
      std::string line;
      for (size_t i = 0; i < length; ++i) line += "abcfo x\t"[rng() % 8];
      if (rng() % 4 == 0 && !line.empty()) line.replace(rng() % line.size(), 0, "foo");
      input += line + (rng() % 3 == 0 ? "\r\n" : "\n");
    }
    // Finds right at block, carry-over and window boundaries (and a byte or
    // two before them), where a line starts and where one ends.
    for (int k = 0; k < 12; ++k) {
      const size_t unit = kBoundaries[rng() % 3];
      const size_t at = (1 + rng() % (input.size() / unit - 1)) * unit - rng() % 3;
      input.replace(at, 3, rng() % 2 ? "foo" : "\nfo");
    }
    if (round % 2 == 1) input.resize(input.size() - 1 - rng() % 20);  // no last line feed
    if (round == 4) input += "foo";
    dir.write("in.txt", input);
    // Every find, with nothing between them ("foo" cannot overlap itself),
    // as replaced, and numbered where a find begins a line.
    std::string strings, replacedStrings, numberedStrings;
    size_t line = 1, counted = 0;
    for (size_t at = input.find("foo"); at != std::string::npos; at = input.find("foo", at + 3)) {
      line += size_t(std::count(input.begin() + counted, input.begin() + at, '\n'));
      counted = at;
      strings += "foo";
      replacedStrings += "[\n]";
      if (at == 0 || input[at - 1] == '\n') numberedStrings += std::to_string(line) + ":\t";
      numberedStrings += "foo";
    }
    const std::string edited = replaceAll(input, "foo", "BAR!");
    const std::vector<std::string> plain = {"/", "foo"};
    const std::vector<std::string> expression = {"/", "f[o]o"};
    const std::vector<std::string> replacing = {"/", "foo", "=", "BAR!"};
    struct Case {
      const char* option;
      std::vector<std::string> strings;
      std::string want;
    };
    const Case cases[] = {
        {"/o", plain, referenceLines(input, "foo", true, false, false)},
        {"/o!", plain, referenceLines(input, "foo", true, false, false)},
        {"/o#", plain, referenceLines(input, "foo", true, false, true)},
        {"/o~", plain, referenceLines(input, "foo", false, true, false)},
        {"/o~#", plain, referenceLines(input, "foo", false, true, true)},
        {"/o&", plain, input},
        {"/o&#", plain, referenceLines(input, "foo", true, true, true)},
        {"/o$", plain, strings},
        {"/o$#", plain, numberedStrings},
        {"/o$", {"/", "foo", "=", "[\\n]"}, replacedStrings},
        {"/xo", expression, referenceLines(input, "foo", true, false, false)},
        {"/xo#", expression, referenceLines(input, "foo", true, false, true)},
        {"/xo$", expression, strings},
        {"/o", replacing, referenceLines(edited, "BAR!", true, false, false)},
        {"/o#", replacing, referenceLines(edited, "BAR!", true, false, true)},
        {"/o~", replacing, referenceLines(edited, "BAR!", false, true, false)},
        // Two strings found at one place, and one found inside another.
        {"/o#", {"/", "foo", "fo"}, referenceLines(input, "fo", true, false, true)},
        {"/o", {"/", "foo", "oo", "o"}, referenceLines(input, "o", true, false, false)},
    };
    for (const Case& c : cases) {
      const std::string& want = c.want;
      for (bool piped : {false, true}) {
        std::vector<std::string> args = {c.option};
        if (!piped) args.push_back("in.txt");
        args.insert(args.end(), c.strings.begin(), c.strings.end());
        KvResult r = kv(args, piped ? &input : nullptr);
        std::string label =
            "round " + std::to_string(round) + ": " + c.option + (piped ? " piped" : " named");
        for (const std::string& a : c.strings) label += " " + a;
        EXPECT_EQ(r.err, "") << label;
        EXPECT_TRUE(r.out == want)
            << label << ": " << r.out.size() << " bytes, want " << want.size();
      }
    }
  }
}

}  // namespace
}  // namespace kvtest
