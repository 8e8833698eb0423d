// The writer's window: appending, line counting, block flushes and the
// positions they move, read-back of blocks that left the window, and unwrite,
// each checked against a plain string holding the stream.
#include "files/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "files/writer_test_support.h"

namespace kvtest {
namespace {

using kv::BufferPos;
using kv::kHistorySize;
using kv::kWindowBlock;

class OutputFileWindow : public WriterTest {};

struct EnabledCase {
  const char* name;
  uint8_t noPrompt, logEnabled, stdoutMode, wholeWords;
  uint16_t replacements;
  uint8_t unionSize, regexFlags;
  bool enabled;
  uint8_t outLineNumbers = 0;
  // Grep mode that numbers no lines and keeps no ring counts no lines.
  bool rowsCounted = true;
};

TEST_F(OutputFileWindow, StreamIsKeptUnlessNothingReadsIt) {
  const EnabledCase cases[] = {
      {"viewer", 0, 0, 0, 0, 0, 1, 0, true},
      {"automatic count only", 1, 0, 0, 0, 0, 1, 0, false},
      {"automatic with log", 1, 1, 0, 0, 0, 1, 0, true},
      {"automatic to standard output", 1, 0, 1, 0, 0, 1, 0, true, 0, false},
      {"standard output numbering lines", 1, 0, 1, 0, 0, 1, 0, true, 1, true},
      {"standard output with a union", 1, 0, 1, 0, 0, 2, 0, true, 0, true},
      {"automatic with a replacement", 1, 0, 0, 0, 1, 1, 0, true},
      {"automatic whole words", 1, 0, 0, 1, 0, 1, 0, true},
      {"automatic union", 1, 0, 0, 0, 0, 2, 0, true},
      {"automatic expression looking back", 1, 0, 0, 0, 0, 1, kv::kRegexLooksBack, true},
      {"automatic expression at line start", 1, 0, 0, 0, 0, 1, kv::kRegexLineStart, true},
  };
  kv::PatternEntry entries[2]{};
  for (const EnabledCase& c : cases) {
    SCOPED_TRACE(c.name);
    kv::settings.noPrompt = c.noPrompt;
    kv::settings.logEnabled = c.logEnabled;
    kv::settings.stdoutMode = c.stdoutMode;
    kv::settings.wholeWords = c.wholeWords;
    kv::settings.outLineNumbers = c.outLineNumbers;
    kv::replaceStringCount = c.replacements;
    entries[0].unionSize = c.unionSize;
    entries[0].regexFlags = c.regexFlags;
    kv::patternTable.begin = entries;
    kv::patternTable.end = entries + 1;
    out_.construct(kv::platform::kNoHandle);
    append("a\nbc");
    EXPECT_EQ(out_.streamOffset, c.enabled ? 4u : 0u);
    EXPECT_EQ(out_.row, c.enabled && c.rowsCounted ? 2u : 1u);
    // The line at the write position is known wherever the stream is kept.
    if (c.enabled) {
      EXPECT_EQ(out_.offsetOf(out_.lineStart()), 2u);
    }
  }
}

class OutputFileAppend : public WriterTest, public ::testing::WithParamInterface<int> {
 protected:
  // Appends `text` in random pieces and checks, after every piece, the line
  // count and ring, the bytes in the window and bytes read back from blocks
  // that have left it.
  void appendInPieces(const std::string& text, std::mt19937& rng) {
    // A piece can span more than two blocks of 16384 bytes, so one append may flush repeatedly;
    // empty appends occur too.
    std::uniform_int_distribution<size_t> piece(0, 40000);
    std::string model;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t n = std::min(piece(rng), text.size() - pos);
      append(text.substr(pos, n));
      model += text.substr(pos, n);
      pos += n;
      checkLines(model);
      // A fatal assertion inside checkLines returns only from checkLines, so the loop has to stop
      // itself.
      if (HasFatalFailure()) return;
      ASSERT_EQ(stream(), model);
      // A few reads at random places, as the viewer and grep mode make them.
      for (int i = 0; i < 5 && !model.empty(); ++i) {
        size_t off = std::uniform_int_distribution<size_t>(0, model.size() - 1)(rng);
        // The length may run past the end of the stream. readBack returns how many bytes it
        // delivered, and substr shortens the expected text in the same way.
        size_t len = std::uniform_int_distribution<size_t>(1, 20000)(rng);
        std::string got(len, '\0');
        got.resize(out_.readBack(off, reinterpret_cast<uint8_t*>(got.data()), len));
        ASSERT_EQ(got, model.substr(off, len)) << "offset " << off;
      }
      for (BufferPos p = out_.validStart; p < out_.writePos; p = BufferPos(p + 997))
        ASSERT_EQ(out_.byteAt(p), uint8_t(model[out_.offsetOf(p)]));
      // The write position is one past the last byte held, and byteAt answers -1 there.
      ASSERT_EQ(out_.byteAt(out_.writePos), -1);
    }
  }
};

TEST_P(OutputFileAppend, RegularInputIsReadBackWithoutSpool) {
  std::mt19937 rng(GetParam());
  // Odd seeds get dense line feeds and even seeds sparse ones.
  std::string text = randomText(rng, 150000, GetParam() % 2 ? 3 : 60);
  // The file holds the same text that is appended, because blocks that left the window are read
  // again from it.
  openFile("in.txt", text);
  appendInPieces(text, rng);
  // A file that can be read again is never copied aside.
  EXPECT_EQ(out_.spoolHandle, kv::platform::kNoHandle);
}

TEST_P(OutputFileAppend, PipeInputIsReadBackFromSpool) {
  std::mt19937 rng(GetParam() + 100);
  std::string text = randomText(rng, 120000);
  // The pipe input is opened with no content, so bytes that left the window can come back only
  // from the spool.
  openPipe("in.txt", "");
  appendInPieces(text, rng);
  EXPECT_NE(out_.spoolHandle, kv::platform::kNoHandle);
}

INSTANTIATE_TEST_SUITE_P(Seeds, OutputFileAppend, ::testing::Values(1, 2, 3, 4));

// Grep mode writing only the lines that hold a match passes over complete
// lines without keeping them, while the emitter has nothing pending; the line
// count (when lines are numbered), the start of the line at the write
// position, and that line with the line feed before it stay exact, whatever
// the size of the pieces. No other line start is read in this mode.
TEST_P(OutputFileAppend, GrepModeKeepsTheLineAtTheWritePosition) {
  kv::settings.stdoutMode = 1;
  kv::settings.outMatches = 1;
  kv::settings.outWholeLine = 1;
  kv::settings.outNonMatches = 0;
  kv::settings.outLineNumbers = GetParam() % 2;
  std::mt19937 rng(GetParam() + 200);
  std::string text = randomText(rng, 200000, GetParam() < 3 ? 30 : 9000);
  openFile("in.txt", text);
  ASSERT_EQ(out_.dropsPassedLines, 1);
  ASSERT_EQ(out_.keepsLineRing, 0);
  ASSERT_EQ(out_.countsRows, kv::settings.outLineNumbers);
  std::uniform_int_distribution<size_t> piece(0, 40000);
  std::string model;
  for (size_t pos = 0; pos < text.size();) {
    size_t n = std::min(piece(rng), text.size() - pos);
    append(text.substr(pos, n));
    model += text.substr(pos, n);
    pos += n;
    const size_t lines = size_t(std::count(model.begin(), model.end(), '\n'));
    if (out_.countsRows) {
      ASSERT_EQ(out_.row, lines + 1);
    }
    ASSERT_EQ(out_.streamOffset, model.size());
    const size_t start = lines == 0 ? 0 : model.rfind('\n') + 1;
    if (out_.lineStart() != kv::kNoPos) {
      ASSERT_EQ(out_.offsetOf(out_.lineStart()), start);
    } else {
      ASSERT_LE(start, out_.offsetOf(out_.validStart)) << "line start not kept";
    }
    // From the line feed before the current line (or the oldest held byte)
    // to the write position every byte is held.
    const size_t lineStart = model.rfind('\n') == std::string::npos ? 0 : model.rfind('\n');
    const uint64_t oldest = out_.offsetOf(out_.validStart);
    for (uint64_t off = std::max<uint64_t>(lineStart, oldest); off < model.size(); ++off)
      ASSERT_EQ(out_.byteAt(BufferPos(out_.writePos - (model.size() - off))), uint8_t(model[off]))
          << "offset " << off;
  }
}

// The window is a history area from bufStart to dataStart followed by a data area up to textEnd. A
// full data area waits for the next byte, so input of exactly one block is never flushed by its
// own append.
TEST_F(OutputFileWindow, FullDataAreaIsFlushedOnlyWhenMoreBytesArrive) {
  std::mt19937 rng(7);
  std::string block = randomText(rng, kWindowBlock);
  openFile("in.txt", block + "z");
  append(block);
  EXPECT_EQ(out_.blocksFlushed, 0u);
  EXPECT_EQ(out_.writePos, out_.textEnd);
  EXPECT_EQ(out_.validStart, out_.dataStart);
  append("z");
  EXPECT_EQ(out_.blocksFlushed, 1u);
  // The history area was empty before the first flush, so the valid bytes began at dataStart; now
  // they reach down to bufStart.
  EXPECT_EQ(out_.validStart, out_.bufStart);
  EXPECT_EQ(out_.writePos, out_.dataStart + 1);
  // The history area holds the end of the block that left.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out_.at(out_.bufStart)), kHistorySize),
            block.substr(kWindowBlock - kHistorySize));
}

TEST_F(OutputFileWindow, FlushMovesHeldPositionsAndMarksLostOnes) {
  openFile("in.txt", "");
  append(std::string(kWindowBlock, 'x'));
  const BufferPos keep = BufferPos(out_.textEnd - kHistorySize);
  const BufferPos lost = BufferPos(out_.bufStart - 1);
  struct Case {
    BufferPos before, after;
  } cases[] = {
      {0, 0},                                               // no match in this file
      {lost, lost},                                         // already lost
      {BufferPos(out_.dataStart + 5), lost},                // leaves the window
      {keep, lost},                                         // its byte stays, but counts as lost
      {BufferPos(keep + 1), BufferPos(out_.bufStart + 1)},  // first one kept
      {out_.textEnd, out_.dataStart},                       // at the write position
  };
  kv::EntryState entries[std::size(cases)]{};
  for (size_t i = 0; i < std::size(cases); ++i) entries[i].matchOutPos = cases[i].before;
  out_.entryStates = entries;
  append("y");
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(entries[i].matchOutPos, cases[i].after) << "case " << i;
}

// A follower that records what the writer tells it and answers its
// questions with set values.
struct RecordingFollower final : kv::StreamFollower {
  const kv::OutputFile* output = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> grew;  // stream and write offsets at each call
  std::vector<uint64_t> lineStarts;                 // offsets of line starts leaving the window
  uint64_t from = 0;                                // rereadFrom's answer
  bool keepAll = false;                             // keptHead's answer: all or none
  mutable std::vector<std::pair<uint64_t, std::string>> asked;  // keptHead's arguments

  void streamGrew() override {
    grew.emplace_back(output->streamOffset, output->offsetOf(output->writePos));
  }
  void lineStartLeaves(uint64_t offset) override { lineStarts.push_back(offset); }
  uint64_t rereadFrom() const override { return from; }
  size_t keptHead(uint64_t at, const uint8_t* bytes, size_t count) const override {
    asked.emplace_back(at, std::string(reinterpret_cast<const char*>(bytes), count));
    return keepAll ? count : 0;
  }
};

TEST_F(OutputFileWindow, LineStartOffsetIsTakenBeforeTheLineLeaves) {
  openFile("in.txt", "");
  RecordingFollower follower;
  follower.output = &out_;
  out_.follower = &follower;
  append(std::string(16000, 'a') + "\n" + std::string(kWindowBlock - 16001, 'b'));
  EXPECT_TRUE(follower.lineStarts.empty());
  append("c");
  EXPECT_EQ(follower.lineStarts, std::vector<uint64_t>{16001u});
  out_.follower = nullptr;
}

TEST_F(OutputFileWindow, EmitterSeesEveryCopiedPieceInStandardOutputMode) {
  kv::settings.stdoutMode = 1;
  openFile("in.txt", "");
  RecordingFollower follower;
  follower.output = &out_;
  out_.follower = &follower;
  append(std::string(20000, 'q'));
  // One call when the data area is full, one after the flush for the rest;
  // the stream offset already counts the whole append.
  std::vector<std::pair<uint64_t, uint64_t>> expected{{20000, 16384}, {20000, 20000}};
  EXPECT_EQ(follower.grew, expected);
  kv::settings.stdoutMode = 0;
  follower.grew.clear();
  append("more");
  EXPECT_TRUE(follower.grew.empty());
  out_.follower = nullptr;
}

// In grep mode that passes over complete lines, the writer copies of the
// passed lines only what the follower says it will read, and keeps for
// reading back only the bytes from the follower's first one on.
TEST_F(OutputFileWindow, TheFollowerDecidesWhatGrepModeKeeps) {
  kv::settings.stdoutMode = 1;
  kv::settings.outMatches = 1;
  kv::settings.outWholeLine = 1;
  const std::string text = "one\ntwo\nthr";
  for (bool keepAll : {false, true}) {
    SCOPED_TRACE(keepAll ? "all kept" : "none kept");
    openFile("in.txt", "");
    ASSERT_EQ(out_.dropsPassedLines, 1);
    std::fill(std::begin(out_.text), std::end(out_.text), uint8_t('#'));
    RecordingFollower follower;
    follower.output = &out_;
    follower.keepAll = keepAll;
    out_.follower = &follower;
    append("ab");
    append(text);
    std::vector<std::pair<uint64_t, std::string>> asked{{0, "ab"}, {2, text}};
    EXPECT_EQ(follower.asked, asked);
    std::string held;
    for (BufferPos p = out_.validStart; p < out_.writePos; p = BufferPos(p + 1))
      held += char(out_.byteAt(p));
    // The line at the write position, with the line feed before it, is
    // always there.
    EXPECT_EQ(held, keepAll ? "ab" + text : "ab" + std::string(7, '#') + "\nthr");
    out_.follower = nullptr;
    out_.releaseHandles();
  }

  // From a pipe, the bytes that leave the window are spooled from the
  // follower's first byte on, and nothing before it can be read back.
  std::mt19937 rng(3);
  const std::string model = randomText(rng, 40000, 50);
  for (uint64_t from : {uint64_t(0), uint64_t(5000)}) {
    SCOPED_TRACE(from);
    openPipe("in.txt", "");
    RecordingFollower follower;
    follower.output = &out_;
    follower.keepAll = true;
    follower.from = from;
    out_.follower = &follower;
    append(model.substr(0, 20000));
    append(model.substr(20000));
    ASSERT_EQ(out_.blocksFlushed, 2u);
    std::string got(model.size() - from, '\0');
    got.resize(out_.readBack(from, reinterpret_cast<uint8_t*>(got.data()), got.size()));
    EXPECT_TRUE(got == model.substr(from)) << "read back " << got.size();
    if (from > 0) {
      uint8_t byte;
      EXPECT_EQ(out_.readBack(from - 1, &byte, 1), 0u);
    }
    out_.follower = nullptr;
    out_.releaseHandles();
  }
}

TEST_F(OutputFileWindow, StandardOutputReplacementIsReadBackAsChanged) {
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "file");
    kv::settings.stdoutMode = 1;
    std::mt19937 rng(11);
    std::string text = randomText(rng, 60000);
    if (pipe) {
      openPipe("in.txt", text);
    } else {
      openFile("in.txt", text);
    }
    append(text.substr(0, 30000));
    // Called before the first changed byte, since from here on stream offsets and input offsets
    // differ. Five input bytes give way to two, so later text lies 3 bytes earlier in the stream
    // than in the input.
    out_.prepareReplacement();
    append("XY");
    append(text.substr(30005));
    std::string expected = text.substr(0, 30000) + "XY" + text.substr(30005);
    EXPECT_EQ(stream(), expected);
    out_.commit();
    // In this mode the changes go only to the output, so commit leaves the input file as it was.
    EXPECT_EQ(dir_.read("in.txt"), text);
    EXPECT_TRUE(tempFiles().empty());
    // Run by hand so that the second round starts with a fresh fixture; the framework's own
    // TearDown then matches this last SetUp.
    TearDown();
    SetUp();
  }
}

// Random appends and unwrites with the changed copy open, against a string
// model; the committed file must equal the model.
class OutputFileUnwrite : public WriterTest,
                          public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(OutputFileUnwrite, CopyEqualsModel) {
  auto [seed, pipe] = GetParam();
  std::mt19937 rng(seed);
  // The prefix can be empty or span more than three blocks, so the changed copy is started both
  // with nothing flushed and with blocks already gone from the window.
  std::string prefix = randomText(rng, std::uniform_int_distribution<size_t>(0, 60000)(rng), 30);
  if (pipe) {
    openPipe("t.txt", prefix);
  } else {
    openFile("t.txt", prefix);
  }
  std::string model;
  for (size_t pos = 0; pos < prefix.size();) {
    size_t n =
        std::min<size_t>(std::uniform_int_distribution<size_t>(1, 9000)(rng), prefix.size() - pos);
    append(prefix.substr(pos, n));
    pos += n;
  }
  model = prefix;
  out_.startChangedCopy();
  ASSERT_TRUE(out_.copyOpen());
  for (int op = 0; op < 300; ++op) {
    if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
      // unwrite can take back only bytes still in the window, so the amount is limited to what
      // lies between validStart and writePos.
      uint32_t held = out_.writePos - out_.validStart;
      uint32_t n = std::uniform_int_distribution<uint32_t>(0, std::min<uint32_t>(held, 400))(rng);
      out_.unwrite(n);
      model.resize(model.size() - n);
    } else {
      // About one append in ten is longer than a block and forces a flush, after which an unwrite
      // can reach back into a block already written.
      size_t n = std::uniform_int_distribution<int>(0, 9)(rng) == 0
                     ? 20000
                     : std::uniform_int_distribution<size_t>(0, 700)(rng);
      std::string s = randomText(rng, n, 5);
      append(s);
      model += s;
    }
    checkLines(model);
    if (HasFatalFailure()) return;
    // An unwrite has to lower the stream offset and the write position together, or later
    // read-back would use wrong offsets.
    ASSERT_EQ(out_.offsetOf(out_.writePos), out_.streamOffset);
    if (op % 25 == 0) {
      ASSERT_EQ(stream(), model) << "after op " << op;
    }
  }
  out_.commit();
  EXPECT_EQ(dir_.read("t.txt"), model);
  EXPECT_TRUE(tempFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, OutputFileUnwrite,
                         ::testing::Combine(::testing::Values(1, 2, 3, 4, 5), ::testing::Bool()));

TEST_F(OutputFileWindow, UnwriteIntoWrittenBlockRewritesIt) {
  // The b is the last byte of the first block: 16381 letters and two line feeds come before it.
  // The second append therefore starts with a line feed and makes the block leave.
  std::string text = std::string(kWindowBlock - 3, 'a') + "\n\nb\nccc";
  openFile("t.txt", text);
  out_.startChangedCopy();
  append(text.substr(0, kWindowBlock));
  append(text.substr(kWindowBlock));  // the block is written; "ccc" waits
  ASSERT_EQ(out_.blocksFlushed, 1u);
  ASSERT_EQ(out_.row, 4u);
  // Take back "b\nccc" and the second line feed: two lines go, and the last
  // block is back in the window.
  out_.unwrite(6);
  // Of 16388 bytes 16382 remain, which is less than one block, so the written block counts as
  // unflushed again and the commit must write it with its new end.
  EXPECT_EQ(out_.blocksFlushed, 0u);
  EXPECT_EQ(out_.row, 2u);
  // The line start equals the write position, because the last byte kept is a line feed and the
  // new line is still empty.
  EXPECT_EQ(out_.offsetOf(out_.lineStart()), uint64_t(kWindowBlock - 2));
  append("Z");
  out_.commit();
  EXPECT_EQ(dir_.read("t.txt"), std::string(kWindowBlock - 3, 'a') + "\nZ");
}

TEST_F(OutputFileWindow, ReplacementLineFeedsCountAndUnwriteTakesThemBack) {
  openFile("t.txt", "one two");
  out_.startChangedCopy();
  append("one ");
  // The stream is now 9 bytes with line feeds at offsets 5 and 7, so the third line starts at 8.
  // Taking back 3 bytes leaves the one at 5 and a line start of 6; taking back 2 more removes that
  // as well.
  append("A\nB\nC");
  EXPECT_EQ(out_.row, 3u);
  EXPECT_EQ(out_.offsetOf(out_.lineStart()), 8u);
  out_.unwrite(3);
  EXPECT_EQ(out_.row, 2u);
  EXPECT_EQ(out_.offsetOf(out_.lineStart()), 6u);
  out_.unwrite(2);
  EXPECT_EQ(out_.row, 1u);
  EXPECT_EQ(out_.lineStart(), out_.dataStart);
}

TEST_F(OutputFileWindow, UnreadableInputMakesTheCopyFail) {
  std::mt19937 rng(5);
  std::string text = randomText(rng, 40000);
  openFile("t.txt", text);
  append(text);
  ASSERT_EQ(out_.blocksFlushed, 2u);
  // Another process empties the file before the first replacement.
  ASSERT_EQ(truncate(file_.path.c_str(), 0), 0);
  ::testing::internal::CaptureStdout();
  out_.startChangedCopy();
  append("X");
  out_.commit();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "disk write error");
  EXPECT_EQ(dir_.read("t.txt"), "");
  EXPECT_TRUE(tempFiles().empty());
}

}  // namespace
}  // namespace kvtest
