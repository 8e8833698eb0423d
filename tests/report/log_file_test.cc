// The log file: the header, the record formats, appending to an earlier
// log, writing in whole pieces, records longer than the room behind the
// mark, and a log that cannot be opened.
#include "report/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/globals.h"
#include "support/run_kv.h"
#include "support/run_reset.h"

namespace kvtest {
namespace {

// Each test runs with a temporary directory as the current one, so the relative log names resolve
// inside it and dir_.read finds the result. The directory change affects the whole process, which
// is why TearDown has to undo it.
class LogFileTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    useLog("KALVORIN.LOG");
    file_.path = "SUB/FILE.TXT";
  }
  void TearDown() override {
    // Tests destroy the log themselves before they read it, so this call relies on a repeated
    // destroy being harmless. It still matters when a failed ASSERT ends a test early.
    log_.destroy();
    ASSERT_EQ(chdir(oldCwd_), 0);
    RunTest::TearDown();
  }
  void useLog(const char* name) {
    kv::settings.logEnabled = 1;
    std::strcpy(kv::settings.logFileName, name);
  }
  // The program name args[0] is left out and a blank follows each argument: {"kv", "/l", "A"} ends
  // its line in "/l A ", and an empty argument shows as two blanks in a row.
  std::string header(const std::vector<std::string>& args) {
    std::string h(kv::kLogHeaderSpaces, ' ');
    h += "\rDirectory: " + dir_.path() + "\nArguments: ";
    for (size_t i = 1; i < args.size(); ++i) h += args[i] + " ";
    return h + "\n" + std::string(kv::kLogRuleWidth, '-') + "\n";
  }
  // A find string, or a union of several, with an optional replacement.
  void strings(std::vector<const char*> finds, const char* replace = nullptr) {
    // One entry more than there are finds: the last stays blank, so a step past the final member
    // still lands inside the vector.
    entries_.assign(finds.size() + 1, kv::PatternEntry{});
    for (size_t i = 0; i < finds.size(); ++i) {
      entries_[i].findSource = finds[i];
      entries_[i].unionIndex = uint8_t(i + 1);
      entries_[i].unionSize = uint8_t(finds.size());
    }
    // Only the first member carries the replacement, even for a union.
    entries_[0].replaceSource = replace;
  }

  TempDir dir_;
  char oldCwd_[4096];
  kv::LogFile log_;
  kv::CurrentFile file_;  // the file the records are made in
  std::vector<kv::PatternEntry> entries_;
};

TEST_F(LogFileTest, HeaderAndRecords) {
  std::vector<std::string> args = {"kv", "/l", "", "FILE.TXT", "/", "a", "&", "b"};
  log_.construct(args);
  strings({"foo"}, "bar");
  log_.record(file_, entries_[0], 12, 7, 'y');
  log_.record(file_, entries_[0], 3, 1, 's');
  log_.record(file_, entries_[0], 4, 2, 'n');
  log_.record(file_, entries_[0], 5, 3, 'Q');
  strings({"a", "b", "c"});
  // The whole union is expected from "a" on, whichever member the record is made with.
  log_.record(file_, entries_[2], 1, 9, 'n');  // found at its last member
  log_.record(file_, entries_[0], 2, 1, 'n');
  kv::settings.hexScreen = 1;
  strings({"x"});
  // With hexScreen set, the third argument shows as a hexadecimal address and the column is
  // dropped: 8000 becomes 1f40.
  log_.record(file_, entries_[0], 8000, 5, 'n');
  log_.record(file_, entries_[0], 0, 5, 'n');
  log_.destroy();
  EXPECT_EQ(dir_.read("KALVORIN.LOG"),
            header(args) +
                "\"foo\" found in SUB/FILE.TXT at row 12, col 7 replaced w/ \"bar\"\n"
                "\"foo\" found in SUB/FILE.TXT at row 3, col 1 replaced w/ user substitution\n"
                "\"foo\" found in SUB/FILE.TXT at row 4, col 2\n"
                "\"foo\" found in SUB/FILE.TXT at row 5, col 3\n"
                "\"a\" & \"b\" & \"c\" found in SUB/FILE.TXT at row 1, col 9\n"
                "\"a\" & \"b\" & \"c\" found in SUB/FILE.TXT at row 2, col 1\n"
                "\"x\" found in SUB/FILE.TXT at address 1f40\n"
                "\"x\" found in SUB/FILE.TXT at address 0\n");
}

TEST_F(LogFileTest, RunsAppendAndNothingWithoutTheOption) {
  dir_.write("KALVORIN.LOG", "earlier\n");
  std::vector<std::string> args = {"kv", "/l", "A"};
  log_.construct(args);
  log_.destroy();
  log_.construct(args);
  log_.destroy();
  // With the option off, neither the header nor the record may add a byte, so only the two earlier
  // headers are expected.
  kv::settings.logEnabled = 0;
  log_.construct(args);
  strings({"z"});
  log_.record(file_, entries_[0], 1, 1, 'n');
  log_.destroy();
  EXPECT_EQ(dir_.read("KALVORIN.LOG"), "earlier\n" + header(args) + header(args));
}

// Records reach the file in pieces of exactly 16,384 bytes; records far
// longer than the room behind the mark arrive whole and in order.
TEST_F(LogFileTest, WritesWholePiecesAndLongRecords) {
  std::vector<std::string> args = {"kv", "/l"};
  log_.construct(args);
  std::string expected = header(args);
  // Each record is a little over 4,000 bytes, so 40 of them pass 160,000 bytes and force at least
  // nine flushes.
  std::string longFind(1000, 'f');
  file_.path = std::string(3000, 'p');
  strings({longFind.c_str()});
  struct stat st;
  for (int i = 0; i < 40; ++i) {
    log_.record(file_, entries_[0], uint64_t(i), 1, 'n');
    expected += "\"" + longFind + "\" found in " + file_.path + " at row " + std::to_string(i) +
                ", col 1\n";
    ASSERT_EQ(stat(dir_.file("KALVORIN.LOG").c_str(), &st), 0);
    EXPECT_EQ(st.st_size % kv::kLogFlushSize, 0);
    // The integer division rounds down to whole pieces: of 20,000 bytes made so far, 16,384 are in
    // the file and 3,616 still wait for destroy.
    EXPECT_EQ(uint64_t(st.st_size), expected.size() / kv::kLogFlushSize * kv::kLogFlushSize);
  }
  log_.destroy();
  EXPECT_TRUE(dir_.read("KALVORIN.LOG") == expected);
}

TEST_F(LogFileTest, LogThatCannotBeOpenedLeavesTheRunGoing) {
  // A directory under the log's name makes opening it for writing fail.
  ASSERT_EQ(mkdir(dir_.file("LOGDIR").c_str(), 0700), 0);
  useLog("LOGDIR");
  log_.construct({"kv", "/l(logdir)"});
  strings({"a"});
  log_.record(file_, entries_[0], 1, 1, 'n');
  log_.destroy();
  struct stat st;
  ASSERT_EQ(stat(dir_.file("LOGDIR").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "an entry that is not a file is never replaced";
  // The same object is constructed again after a failed open, this time with a missing parent
  // directory, which must not be created.
  useLog("NO/SUCH/DIR/X.LOG");
  log_.construct({"kv", "/l"});
  log_.record(file_, entries_[0], 1, 1, 'n');
  log_.destroy();
  EXPECT_FALSE(dir_.exists("NO"));
}

}  // namespace
}  // namespace kvtest
