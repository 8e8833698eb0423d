/*
 * Checks how the decisions on a file's matches become the run's statistics, and how those are
 * printed. Decisions are counted in a CurrentFile; endFile then adds its counts to the global
 * totals, links a record into the chain if the file earned one, and clears the counts for the next
 * file. The report draws on that chain, the totals per string and the clock. All of these are
 * shared state, so statsStart has to come before the first file, and tests that loop over cases
 * reset the statistics each time round.
 */
#include "report/statistics.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/string_totals.h"
#include "pattern/pattern_table.h"
#include "support/headless.h"
#include "support/run_reset.h"

namespace kv {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

class StatisticsTest : public kvtest::RunTest {
 protected:
  // One file: its decisions, then its end, as the main loop makes them.
  void runFile(const std::string& path, const std::string& codes, const std::string& second = "") {
    file_.path = path;
    // Assigned even when empty, so that a backup name left in file_ by the previous file is not
    // recorded again.
    file_.altPath = second;
    for (char c : codes) countDecision(file_, c);
    endFile(file_);
  }

  static std::vector<std::string> recordNames() {
    std::vector<std::string> names;
    // statsTail is the empty record behind the last real one, so the walk stops before it; with
    // nothing recorded, head and tail are the same and the list is empty.
    for (const FileRecord* r = statsHead; r != statsTail; r = r->next) names.push_back(r->name);
    return names;
  }

  static std::string captureReport() {
    CaptureStdout();
    report();
    return GetCapturedStdout();
  }

  CurrentFile file_;  // the file in progress, reused from file to file as a pipeline does
};

struct FileRun {
  const char* path;
  const char* codes;  // decision codes of the file's matches
  const char* altPath;
};

struct TotalsCase {
  const char* name;
  bool keepStats;
  std::vector<FileRun> files;
  uint64_t totalFinds;
  uint64_t totalReplacements;
  std::vector<std::string> records;
};

// Every code counts as a find, but only 'y' and 's' as replacements: "ynsn" gives 4 and 2. A file
// is recorded if it had a replacement or, with keepStats, at least one find. A file that is not
// recorded adds nothing to the totals either.
TEST_F(StatisticsTest, EndFileRecordsAndTotals) {
  const TotalsCase cases[] = {
      {"finds only, no /k: nothing recorded", false, {{"a", "nnn", ""}}, 0, 0, {}},
      {"finds only, /k: recorded", true, {{"a", "nnn", ""}}, 3, 0, {"a"}},
      {"no finds, /k: nothing recorded", true, {{"a", "", ""}}, 0, 0, {}},
      {"replacements without /k", false, {{"a", "ynsn", ""}}, 4, 2, {"a"}},
      {"quitting keys count as finds", false, {{"a", "y\x1bNQK", ""}}, 5, 1, {"a"}},
      {"all answered: 'a' itself is no replacement", false, {{"a", "ya", ""}}, 2, 1, {"a"}},
      {"backup gets its own record", false, {{"a.txt", "y", "a.BAK"}}, 1, 1, {"a.txt", "a.BAK"}},
      {"an unrecorded file leaves nothing for the next",
       false,
       {{"a", "nn", ""}, {"b", "y", ""}},
       1,
       1,
       {"b"}},
      {"several files in order",
       true,
       {{"a", "y", ""}, {"b", "", ""}, {"c", "n", "c.NEW"}},
       2,
       1,
       {"a", "c", "c.NEW"}},
  };
  for (const TotalsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is set up once for all cases, so the totals and the chain must be cleared here.
    // file_ is not replaced; its counts are zero again only because endFile clears them.
    resetStatistics();
    settings.keepStats = c.keepStats;
    statsStart();
    for (const FileRun& f : c.files) runFile(f.path, f.codes, f.altPath);
    EXPECT_EQ(totalFinds, c.totalFinds);
    EXPECT_EQ(totalReplacements, c.totalReplacements);
    EXPECT_EQ(recordNames(), c.records);
    EXPECT_EQ(recordCount, c.records.size());
    // The next file starts from zero, and the chain's empty end holds none.
    EXPECT_EQ(file_.finds, 0u);
    EXPECT_EQ(file_.replacements, 0u);
    EXPECT_EQ(statsTail->finds, 0u);
    EXPECT_EQ(statsTail->replacements, 0u);
    // Counting a quitting key such as 'Q' does not itself stop the run.
    EXPECT_EQ(RunState, kRunGo);
  }
}

TEST_F(StatisticsTest, BackupRecordHasNoCounts) {
  statsStart();
  runFile("f.txt", "yyn", "f.BAK");
  ASSERT_EQ(recordNames(), (std::vector<std::string>{"f.txt", "f.BAK"}));
  EXPECT_EQ(statsHead->finds, 3u);
  EXPECT_EQ(statsHead->replacements, 2u);
  // All three finds belong to the file itself; counting them for the backup too would double the
  // sums over the chain.
  EXPECT_EQ(statsHead->next->finds, 0u);
  EXPECT_EQ(statsHead->next->replacements, 0u);
}

// A file's counts stay in its own record until it ends: the totals and the
// chain learn of them only then, and two files counted side by side (as two
// pipelines would count them) keep their counts apart and are recorded in
// the order they end.
TEST_F(StatisticsTest, CountsStayInTheFilesRecordUntilItEnds) {
  statsStart();
  CurrentFile first, second;
  first.path = "first";
  second.path = "second";
  first.scanned = 100;
  second.scanned = 20;
  // The decisions are interleaved on purpose: "first" gets y, n (2 finds, 1 replacement) and
  // "second" gets n, s, y (3 and 2).
  countDecision(first, 'y');
  countDecision(second, 'n');
  countDecision(first, 'n');
  countDecision(second, 's');
  countDecision(second, 'y');
  EXPECT_EQ(first.finds, 2u);
  EXPECT_EQ(first.replacements, 1u);
  EXPECT_EQ(second.finds, 3u);
  EXPECT_EQ(second.replacements, 2u);
  EXPECT_EQ(totalFinds, 0u);
  EXPECT_EQ(bytesScanned, 0u);
  EXPECT_EQ(recordCount, 0u);
  endFile(first);
  EXPECT_EQ(totalFinds, 2u);
  EXPECT_EQ(totalReplacements, 1u);
  EXPECT_EQ(bytesScanned, 100u);
  // The byte count is cleared along with the finds, so a reused CurrentFile does not add its old
  // bytes a second time.
  EXPECT_EQ(first.scanned, 0u);
  EXPECT_EQ(second.finds, 3u) << "the other file's counts are its own";
  endFile(second);
  EXPECT_EQ(totalFinds, 5u);
  EXPECT_EQ(totalReplacements, 3u);
  EXPECT_EQ(bytesScanned, 120u);
  ASSERT_EQ(recordNames(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(statsHead->finds, 2u);
  EXPECT_EQ(statsHead->next->finds, 3u);
  EXPECT_EQ(statsHead->next->replacements, 2u);
}

// Every file that ends adds the bytes it was read through, recorded or not.
TEST_F(StatisticsTest, EveryFileAddsItsBytesScanned) {
  for (bool keepStats : {false, true}) {
    SCOPED_TRACE(keepStats ? "/k" : "no /k");
    resetStatistics();
    settings.keepStats = keepStats;
    statsStart();
    file_.scanned = 50;
    runFile("no finds", "");
    file_.scanned = 7;
    runFile("finds only", "nn");
    EXPECT_EQ(bytesScanned, 57u);
    // Only the second file has finds, and without replacements it needs /k to be recorded; the 50
    // + 7 bytes count either way.
    EXPECT_EQ(recordCount, keepStats ? 1u : 0u);
  }
}

TEST_F(StatisticsTest, IsRecordedSinceLooksFromTheMarkToTheChainsEnd) {
  statsStart();
  addRecord("before");
  // The mark is the chain's empty end, and the next addRecord fills that very record. The search
  // therefore has to include the mark itself, or "one" would be missed.
  const FileRecord* mark = statsTail;
  EXPECT_FALSE(isRecordedSince(mark, "x")) << "nothing recorded since the mark";
  addRecord("one");
  addRecord("two");
  EXPECT_TRUE(isRecordedSince(mark, "one"));
  EXPECT_TRUE(isRecordedSince(mark, "two"));
  EXPECT_FALSE(isRecordedSince(mark, "before")) << "records before the mark do not count";
  EXPECT_FALSE(isRecordedSince(mark, "ONE")) << "names compare case-sensitively";
  EXPECT_FALSE(isRecordedSince(mark, "on"));
  EXPECT_TRUE(isRecordedSince(statsHead, "before"));
  EXPECT_FALSE(isRecordedSince(statsTail, "two")) << "the chain's empty end has no name";
}

// One string of the table and the run's counts for it.
struct Row {
  PatternEntry entry;
  StringCount counts;
};

// Sets up the pattern table over the rows' entries (no sentinel is read by
// the report) and the run's totals per string from their counts.
void useEntries(const std::vector<Row>& rows, std::vector<PatternEntry>& entries) {
  entries.clear();
  std::vector<StringCount> counts;
  for (const Row& r : rows) {
    entries.push_back(r.entry);
    counts.push_back(r.counts);
  }
  // The table borrows the caller's buffer. It is set only after the last push_back, which could
  // have moved the buffer, and entries must stay alive and unresized until the report is done.
  patternTable.begin = entries.data();
  patternTable.end = entries.data() + entries.size();
  // Counts are added to what is already there, so earlier totals must go first. They are matched
  // to strings by position, in the order of the entries.
  resetStringTotals();
  addStringCounts(counts);
}

Row entry(const char* find, const char* replace, uint64_t finds, uint64_t replaced,
          uint8_t unionIndex = 1, uint8_t unionSize = 1) {
  // A null replace means a plain search, shown as the find string alone; an empty one means
  // replacing with nothing and is shown as "gone" = "".
  PatternEntry e{};
  e.findSource = find;
  e.replaceSource = replace;
  e.unionIndex = unionIndex;
  e.unionSize = unionSize;
  return {e, {finds, replaced}};
}

// The members of a union share one line with their finds added up: 4 + 2 + 3 = 9. The string part
// takes its numbers from the rows and the file part from the runs below, so the two need not
// agree.
TEST_F(StatisticsTest, ReportLayout) {
  std::string longFind(60, 'x');
  std::vector<PatternEntry> entries;
  const std::vector<Row> rows = {
      entry(nullptr, nullptr, 0, 0),  // the viewer's placeholder: never listed
      entry("foo", "bar", 3, 2),
      entry("a", nullptr, 4, 0, 1, 3),
      entry("bb", nullptr, 2, 0, 2, 3),
      entry("c", nullptr, 3, 0, 3, 3),
      entry(longFind.c_str(), nullptr, 1, 0),
      entry("gone", "", 12345678901ull, 7),
  };
  useEntries(rows, entries);
  settings.keepStats = 1;
  // The clock must be installed before statsStart, which takes the starting time for the elapsed
  // line.
  kvtest::SettableClock clock(1000);
  kvtest::ClockInstaller installClock(&clock);
  statsStart();
  // The backup gets a record with zero counts, yet the expected report has no line for it.
  runFile("dir/one.txt", "yyn", "dir/one.BAK");
  runFile("two.txt", "", "");
  runFile("three", "n", "");
  // Set after the files have ended, because endFile adds to bytesScanned. The value 4 is
  // independent of the three files run here.
  filesSearched = 4;
  bytesScanned = 12345;
  clock.set(1054);  // 54 ticks: 59 twentieths of a second

  std::string expected =
      "\n"
      "String(s)                                                Finds    Replacements\n"
      "\"foo\" = \"bar\"                                               3            2\n"
      "\"a\" & \"bb\" & \"c\"                                            9            0\n"
      "\"" +
      longFind +
      "\"       1            0\n"
      "\"gone\" = \"\"                                          12345678901            7\n"
      "\n"
      "File name                                                Finds    Replacements\n"
      "dir/one.txt                                                 3            2\n"
      "three                                                       1            0\n"
      "Total                                                       4            2\n"
      "\n"
      "Total files searched =                                      4\n"
      "Total bytes scanned  =                                  12345\n"
      "Time elapsed         =                                    3.0 sec\n";
  EXPECT_EQ(captureReport(), expected);
}

TEST_F(StatisticsTest, LongFileNamesPushTheNumbers) {
  settings.keepStats = 1;
  kvtest::SettableClock clock(0);
  kvtest::ClockInstaller installClock(&clock);
  statsStart();
  // At 5 + 60 + 4 = 69 characters the name is wider than its column; it must be printed whole,
  // with the numbers moved right.
  std::string name = "deep/" + std::string(60, 'n') + ".txt";
  runFile(name, "y", "");
  std::string out = captureReport();
  EXPECT_NE(out.find(name + "          1            1\n"), std::string::npos) << out;
}

TEST_F(StatisticsTest, CountersArePrintedInFull) {
  settings.keepStats = 1;
  kvtest::SettableClock clock(0);
  kvtest::ClockInstaller installClock(&clock);
  statsStart();
  bytesScanned = 123456789012345ull;  // wider than its nine columns
  // Does not fit in 32 bits, so a narrower counter or print format would show up here.
  filesSearched = 5000000000ull;
  std::string out = captureReport();
  EXPECT_NE(out.find("Total bytes scanned  =                              123456789012345\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Total files searched =                               5000000000\n"),
            std::string::npos)
      << out;
}

struct ElapsedCase {
  uint32_t start;
  uint32_t now;
  const char* shown;
};

TEST_F(StatisticsTest, ElapsedTimeInTenths) {
  // 86,400 seconds at 18.2 ticks each. A clock reading below the start is taken as one midnight
  // passed, so from kDay - 18 to 18 is 18 + 18 = 36 ticks. Ticks become whole twentieths first: 54
  // ticks are 59.3, cut to 59, or 2.95 seconds, shown as 3.0.
  constexpr uint32_t kDay = 1572480;  // ticks from midnight to midnight
  const ElapsedCase cases[] = {
      {500, 500, "     0.0 sec"},      {0, 54, "     3.0 sec"},  // 59 twentieths round up
      {0, 53, "     2.9 sec"},                                   // 58 twentieths
      {100, 101, "     0.1 sec"},                                // 1 twentieth rounds up to a tenth
      {7, 7 + 65520, "  3600.0 sec"},                            // one hour
      {kDay - 18, 18, "     2.0 sec"},                           // across midnight: 36 ticks
      {kDay - 1, 0, "     0.1 sec"},                             // across midnight: one tick
  };
  settings.keepStats = 1;
  for (const ElapsedCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " -> " + std::to_string(c.now));
    resetStatistics();
    kvtest::SettableClock clock(c.start);
    // Declared after the clock, so it is destroyed first in each round and never outlives the
    // clock it points to.
    kvtest::ClockInstaller installClock(&clock);
    statsStart();
    clock.set(c.now);
    std::string out = captureReport();
    std::string line = "Time elapsed         =" + std::string(31, ' ') + c.shown + "\n";
    // The elapsed line is the last of the report, so only the tail is compared. Without this check
    // a shorter output would make the subtraction below wrap and substr throw.
    ASSERT_GE(out.size(), line.size());
    EXPECT_EQ(out.substr(out.size() - line.size()), line) << out;
  }
}

TEST_F(StatisticsTest, NoReportWithoutKeepStats) {
  std::vector<PatternEntry> entries;
  useEntries({entry("foo", "bar", 1, 1)}, entries);
  statsStart();
  runFile("a", "y", "");
  // Captured separately from stdout, to show that a report that is turned off is silent on both
  // streams.
  CaptureStderr();
  EXPECT_EQ(captureReport(), "");
  EXPECT_EQ(GetCapturedStderr(), "");
  // The 'y' is what makes this file count without /k; with finds alone the total would stay 0.
  EXPECT_EQ(totalFinds, 1u) << "the file is still counted for the exit code";
}

#if defined(__SANITIZE_ADDRESS__)
#define KV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// __has_feature needs its own nested #if, since a compiler that lacks it could not parse the call
// even behind a defined() test in the same condition.
#define KV_ADDRESS_SANITIZER 1
#endif
#endif

// In a child whose address space is capped just above what it uses, records
// are added until memory runs out. The child exits 0 only when the run was
// told to quit, no record was added after that, and the report (without /k)
// printed the message.
TEST_F(StatisticsTest, RecordsFullEndsTheRunAndSaysSo) {
#ifdef KV_ADDRESS_SANITIZER
  GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#else
  // The "fast" style forks and runs the block directly in the child, so the address-space limit
  // and the changed globals stay out of the test process.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The exit code tells which step failed: 3 the size could not be read, 4 the limit was refused,
  // 5 records never ran full or the run was not told to quit, 6 a later record was still accepted.
  // The pattern is anchored at both ends, so stderr must hold the message and nothing else.
  EXPECT_EXIT(
      {
        statsStart();
        std::string name(1 << 20, 'n');
        unsigned long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          // The first number in statm is the total mapped size in pages. A failed read is turned
          // into 0, which ends the child with code 3 instead of setting a meaningless limit.
          if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        if (pages == 0) std::_Exit(3);
        rlimit old{};
        getrlimit(RLIMIT_AS, &old);
        rlimit cap = old;
        cap.rlim_cur = pages * 4096 + (64u << 20);
        if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(4);
        int added = 0;
        while (!recordsFull && added < 100000) {
          // Names of 1 MiB against 64 MiB of headroom use the memory up quickly; the bound of
          // 100,000 ends the loop should it never run out.
          addRecord(name.c_str());
          ++added;
        }
        setrlimit(RLIMIT_AS, &old);
        if (!recordsFull || RunState != kRunQuit) std::_Exit(5);
        uint64_t kept = recordCount;
        RunState = kRunGo;
        addRecord("later");
        if (recordCount != kept || RunState != kRunQuit) std::_Exit(6);
        settings.keepStats = 0;
        report();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^Out of memory - can no longer keep records\n$");
#endif
}

}  // namespace
}  // namespace kv
