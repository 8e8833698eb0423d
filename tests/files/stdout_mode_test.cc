// The standard-output emitter driven through the real writer the way the
// main loop drives it (hand-over, emitMatch, an accepted replacement, the
// rest of the file), checked against a reference that computes each
// combination's output from the finished output stream. Inputs are random,
// with lines shorter and far longer than the writer's window, from a file
// and from a pipe, so that read-back of bytes that left the window is
// exercised after replacements of other lengths.
#include "files/stdout_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include "files/writer_test_support.h"
#include "report/statistics.h"

namespace kvtest {
namespace {

// One decided match on the input: where it lies, and what replaces it (or
// nothing when it is kept).
struct Match {
  size_t pos;
  size_t len;
  bool replaced;
  std::string replacement;
};

struct Mode {
  const char* name;
  uint8_t matches, nonMatches, wholeLine, numbers, names, onlyIfFound;
};

const Mode kModes[] = {
    {"/o", 1, 0, 1, 0, 0, 0},   {"/o~", 0, 1, 1, 0, 0, 0},   {"/o&", 1, 1, 1, 0, 0, 0},
    {"/o$", 1, 0, 0, 0, 0, 0},  {"/o$~", 0, 1, 0, 0, 0, 0},  {"/o$&", 1, 1, 0, 0, 0, 0},
    {"/o#", 1, 0, 1, 1, 0, 0},  {"/o~#", 0, 1, 1, 1, 0, 0},  {"/o&#", 1, 1, 1, 1, 0, 0},
    {"/o$#", 1, 0, 0, 1, 0, 0}, {"/o%", 1, 0, 1, 0, 1, 0},   {"/o~%", 0, 1, 1, 0, 1, 0},
    {"/o^", 0, 0, 1, 0, 1, 0},  {"/o&!", 1, 1, 1, 0, 0, 1},  {"/o~!", 0, 1, 1, 0, 0, 1},
    {"/o!", 1, 0, 1, 0, 0, 1},  {"/o&!#", 1, 1, 1, 1, 0, 1},
};

// What the mode writes for `input` with `matches` applied, computed from
// the whole output stream: a line is a match line when it holds a byte of a
// match or its replacement, or the place of an empty one.
std::string reference(const Mode& m, const std::string& input, const std::vector<Match>& matches,
                      const std::string& name) {
  std::string stream;
  std::vector<bool> inMatch;  // per stream byte
  std::set<size_t> emptyAt;   // stream offsets of empty matches and deletions
  size_t copied = 0;
  std::vector<std::pair<size_t, size_t>> spans;  // stream ranges of kept matches
  for (const Match& x : matches) {
    if (x.pos > copied) {
      stream += input.substr(copied, x.pos - copied);
      copied = x.pos;
    }
    const size_t at = stream.size() - (copied - x.pos);
    if (x.replaced) {
      stream += x.replacement;
      copied = x.pos + x.len;
      if (x.replacement.empty()) emptyAt.insert(at);
      spans.push_back({at, x.replacement.size()});
    } else {
      if (x.len == 0) emptyAt.insert(at);
      spans.push_back({at, x.len});
    }
  }
  stream += input.substr(copied);
  inMatch.assign(stream.size(), false);
  for (auto [at, n] : spans)
    for (size_t i = at; i < at + n; ++i) inMatch[i] = true;

  std::string out;
  if (!matches.empty() && !m.matches && !m.nonMatches) return name + "\n";
  if (m.onlyIfFound && matches.empty() && m.nonMatches) return "";
  std::vector<bool> write(stream.size(), false);
  if (m.wholeLine) {
    size_t start = 0;
    while (start < stream.size()) {
      size_t end = stream.find('\n', start);
      end = end == std::string::npos ? stream.size() : end + 1;
      bool matchLine = false;
      for (size_t i = start; i < end && !matchLine; ++i) matchLine = inMatch[i];
      // An empty match at the very end belongs to a last line without a
      // line feed.
      const bool last = end == stream.size() && stream.back() != '\n';
      for (size_t e : emptyAt) matchLine = matchLine || (e >= start && (e < end || last));
      const bool keep = matchLine ? m.matches : m.nonMatches;
      for (size_t i = start; i < end; ++i) write[i] = keep;
      start = end;
    }
  } else {
    for (size_t i = 0; i < stream.size(); ++i) write[i] = inMatch[i] ? m.matches : m.nonMatches;
  }
  uint64_t line = 1;
  for (size_t i = 0; i < stream.size(); ++i) {
    if (write[i]) {
      if (m.names && out.empty()) out = name + "\n";
      if (m.numbers && (i == 0 || stream[i - 1] == '\n')) out += std::to_string(line) + ":\t";
      out += stream[i];
    }
    if (stream[i] == '\n') ++line;
  }
  return out;
}

class StdoutModeTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    kv::statsStart();
    sinkPath_ = dir_.file("stdout.bin");
    sink_ = open(sinkPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(sink_, 0);
    kv::setStdoutTarget(stream_, sink_);
  }
  void TearDown() override {
    out_.follower = nullptr;
    if (sink_ >= 0) close(sink_);
    kv::resetStatistics();
    WriterTest::TearDown();
  }

  void setMode(const Mode& m) {
    kv::settings.stdoutMode = 1;
    kv::settings.noPrompt = 1;
    kv::settings.outMatches = m.matches;
    kv::settings.outNonMatches = m.nonMatches;
    kv::settings.outWholeLine = m.wholeLine;
    kv::settings.outLineNumbers = m.numbers;
    kv::settings.outFileNames = m.names;
    kv::settings.outOnlyIfFound = m.onlyIfFound;
  }

  // The emitter starts on the file just opened and follows its stream, as
  // the pipeline wires them.
  void follow() {
    emitter_.start(out_, stream_);
    out_.follower = &emitter_;
  }

  // Runs one file through the writer and the emitter as the main loop does
  // and returns what reached standard output.
  std::string run(const std::string& input, const std::vector<Match>& matches, bool pipe) {
    if (pipe)
      openPipe("in.txt", input);
    else
      openFile("in.txt", input);
    follow();
    size_t copied = 0;
    for (const Match& x : matches) {
      if (x.pos > copied) {
        append(input.substr(copied, x.pos - copied));
        copied = x.pos;
      }
      kv::emitMatch(emitter_, uint32_t(x.replaced ? x.replacement.size() : x.len));
      if (x.replaced) {
        out_.prepareReplacement();
        append(x.replacement);
        copied = x.pos + x.len;
      }
      kv::countDecision(file_, x.replaced ? 'y' : 'n');
    }
    out_.atEnd = 1;
    append(input.substr(copied));
    kv::endFile(file_);
    kv::flushStdout(stream_);
    std::string got = readFileBytes(sinkPath_);
    EXPECT_EQ(ftruncate(sink_, 0), 0);
    EXPECT_EQ(lseek(sink_, 0, SEEK_SET), 0);
    return got;
  }

  // Random non-overlapping matches on `input` (kept ones may be empty),
  // replaced by texts of other lengths that may hold line feeds.
  std::vector<Match> randomMatches(std::mt19937& rng, const std::string& input, int count) {
    std::vector<size_t> at;
    std::uniform_int_distribution<size_t> pos(0, input.size());
    for (int i = 0; i < count; ++i) at.push_back(pos(rng));
    std::sort(at.begin(), at.end());
    std::vector<Match> result;
    size_t free = 0;
    const char* texts[] = {"", "R", "LONGER-TEXT", "a\nb", "\n", "x\n\n"};
    for (size_t p : at) {
      if (p < free) continue;
      Match x{p, std::min<size_t>(input.size() - p, rng() % 6), rng() % 3 != 0, ""};
      if (x.replaced) x.replacement = texts[rng() % 6];
      result.push_back(x);
      free = p + x.len;
    }
    return result;
  }

  kv::StdoutEmitter emitter_;
  kv::StdoutStream stream_;
  std::string sinkPath_;
  int sink_ = -1;
};

TEST_F(StdoutModeTest, EveryCombinationOnSmallFiles) {
  struct Case {
    const char* input;
    std::vector<Match> matches;
  } cases[] = {
      {"one foo\ntwo\nthree foo foo\nfour",
       {{4, 3, false, ""}, {18, 3, false, ""}, {22, 3, false, ""}}},
      {"no match here\nnone\n", {}},
      {"foo\nbar", {{0, 3, true, "A\nB\n"}}},
      {"xfoo\n\nfoo", {{1, 3, true, ""}, {6, 3, true, "zz"}}},
      {"ab\ncd\n", {{3, 0, false, ""}}},                     // an empty match at a line start
      {"aaa\nb\n", {{0, 2, false, ""}, {1, 2, false, ""}}},  // overlapping kept matches
  };
  for (const Case& c : cases) {
    for (const Mode& m : kModes) {
      setMode(m);
      std::string expected = reference(m, c.input, c.matches, dir_.file("in.txt"));
      EXPECT_EQ(run(c.input, c.matches, false), expected) << m.name << " on " << c.input;
    }
  }
}

TEST_F(StdoutModeTest, RandomFilesWithLongLinesFromFileAndPipe) {
  std::mt19937 rng(5);
  for (int round = 0; round < 24; ++round) {
    // Short lines, then lines several windows long.
    const int lineEvery = round % 3 == 0 ? 30 : round % 3 == 1 ? 5000 : 60000;
    std::string input = randomText(rng, 20000 + rng() % 90000, lineEvery);
    std::vector<Match> matches = randomMatches(rng, input, int(rng() % 12));
    if (round % 4 == 1 && !matches.empty()) matches.erase(matches.begin(), matches.end() - 1);
    for (const Mode& m : kModes) {
      setMode(m);
      const bool pipe = (round + m.numbers) % 2 == 1;
      std::string expected = reference(m, input, matches, dir_.file("in.txt"));
      std::string got = run(input, matches, pipe);
      ASSERT_EQ(got.size(), expected.size()) << m.name << " round " << round << " pipe " << pipe;
      ASSERT_TRUE(got == expected) << m.name << " round " << round << " pipe " << pipe;
    }
  }
}

// The lines before a late first match under ! are read back, also from a
// pipe; and after a replacement of another length the bytes of a following
// line longer than the window come from the stream, not from the input at
// the same offsets.
TEST_F(StdoutModeTest, ReadBackGivesTheStreamsBytes) {
  std::string head = "first foo line\n";
  std::string longLine = std::string(70000, 'q') + "foo\n";
  std::string input = head + std::string(40000, 'w') + "\n" + longLine + "end\n";
  const size_t second = input.find("foo", head.size());
  std::vector<Match> matches = {{6, 3, true, "FOOFOOFOO"}, {second, 3, true, "F"}};
  for (bool pipe : {false, true}) {
    for (const Mode& m : {kModes[0], kModes[1], kModes[13]}) {
      setMode(m);
      std::string expected = reference(m, input, matches, dir_.file("in.txt"));
      ASSERT_TRUE(run(input, matches, pipe) == expected) << m.name << " pipe " << pipe;
    }
  }
  std::vector<Match> late = {{input.size() - 3, 2, true, "E\nN"}};
  setMode(kModes[13]);  // /o&!
  for (bool pipe : {false, true}) {
    std::string expected = reference(kModes[13], input, late, dir_.file("in.txt"));
    ASSERT_TRUE(run(input, late, pipe) == expected) << "late match, pipe " << pipe;
  }
}

// What the emitter tells the writer it will still read: nothing before the
// byte in front of the bytes it has dealt with (everything while /o! may
// still go back to the start), and of bytes arriving at the write position
// a pending match with the rest of its line.
class StdoutEmitterTest : public RunTest {};

TEST_F(StdoutEmitterTest, WhatTheWriterIsAskedToKeep) {
  struct Case {
    const char* name;
    uint64_t emitted;
    uint16_t pendingMatch;
    uint8_t inMatchLine, matchEmitted, onlyIfFound;
    uint64_t at;        // where the bytes arrive
    const char* bytes;  // what arrives
    uint64_t rereadFrom;
    size_t keptHead;
  };
  const Case cases[] = {
      {"nothing dealt with", 0, 0, 0, 0, 0, 0, "ab\ncd", 0, 0},
      {"between matches", 10, 0, 0, 1, 0, 10, "ab\ncd", 9, 0},
      {"/o! before the first match", 10, 0, 0, 0, 1, 10, "ab\ncd", 0, 0},
      {"/o! after it", 10, 0, 0, 1, 1, 10, "ab\ncd", 9, 0},
      {"a match arriving", 4, 3, 2, 1, 0, 4, "abcde\nfg", 3, 6},
      {"a match holding a line feed", 4, 3, 2, 1, 0, 4, "ab\ncd\nfg", 3, 6},
      {"a match longer than the bytes", 4, 9, 2, 1, 0, 4, "abc\nde", 3, 6},
      {"a match line without its end", 4, 0, 2, 1, 0, 4, "abcde", 3, 5},
      {"the rest of a match line", 4, 0, 2, 1, 0, 4, "ab\ncd", 3, 3},
      {"behind the write position", 2, 1, 2, 1, 0, 4, "ab\ncd", 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv::settings.outOnlyIfFound = c.onlyIfFound;
    kv::StdoutEmitter e;
    e.emitted = c.emitted;
    e.pendingMatch = c.pendingMatch;
    e.inMatchLine = c.inMatchLine;
    e.matchEmitted = c.matchEmitted;
    const std::string bytes = c.bytes;
    EXPECT_EQ(e.rereadFrom(), c.rereadFrom);
    EXPECT_EQ(e.keptHead(c.at, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              c.keptHead);
  }
}

// Writing into a pipe that nobody reads ends the run quietly.
TEST_F(StdoutModeTest, ClosedPipeStopsTheRun) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  kv::setStdoutTarget(stream_, fds[1]);
  setMode(kModes[2]);
  std::string input(3 * kv::kStdoutBufferSize, 'a');
  openFile("in.txt", input);
  follow();
  out_.atEnd = 1;
  append(input);
  kv::flushStdout(stream_);
  EXPECT_TRUE(kv::stdoutFailed(stream_));
  EXPECT_EQ(kv::RunState, kv::kRunQuit);
  close(fds[1]);
  std::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace kvtest
