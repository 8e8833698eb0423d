// The log file through the real binary: appended headers, union records,
// rows after replacements that add line feeds, hex addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_kv.h"

namespace kvtest {
namespace {

class LogE2e : public ::testing::Test {
 protected:
  KvResult kv(std::vector<std::string> args) {
    KvRun run;
    run.args = std::move(args);
    run.cwd = dir.path();
    run.env["PATH"] = "/nonexistent";
    return runKv(run);
  }
  std::string header(const std::string& arguments) {
    return std::string(49, ' ') + "\rDirectory: " + dir.path() + "\nArguments: " + arguments +
           "\n" + std::string(79, '-') + "\n";
  }
  TempDir dir;
};

TEST_F(LogE2e, TwoRunsAppendTheirHeadersAndRecords) {
  dir.write("t.txt", "one foo\nfoo two\n");
  KvResult r = kv({"/n+lq", "t.txt", "/", "foo", "=", "A\\nB\\n"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(dir.read("t.txt"), "one A\nB\n\nA\nB\n two\n");
  dir.write("u.txt", "b x a\nb\n");
  r = kv({"/ol", "u.txt", "/", "a", "&", "b"});
  EXPECT_EQ(r.out, "b x a\n");
  r = kv({"/ohl(other.log)", "t.txt", "/", "two"});
  EXPECT_EQ(dir.read("KALVORIN.LOG"),
            header("/n+lq t.txt / foo = A\\nB\\n ") +
                // The replacement's two line feeds put the row two lower.
                "\"foo\" found in t.txt at row 3, col 5 replaced w/ \"A\\nB\\n\"\n"
                "\"foo\" found in t.txt at row 6, col 1 replaced w/ \"A\\nB\\n\"\n" +
                header("/ol u.txt / a & b ") + "\"a\" & \"b\" found in u.txt at row 1, col 5\n");
  // 14 bytes before "two" in the changed file: an address in lower-case hex.
  EXPECT_EQ(dir.read("other.log"),
            header("/ohl(other.log) t.txt / two ") + "\"two\" found in t.txt at address e\n");
}

// Columns past 65,535: a line of tabs that the window holds whole, and a
// line too long for the window whose count goes on from match to match. The
// log names each column in full.
TEST_F(LogE2e, WideColumnsAreLoggedInFull) {
  std::string longLine;
  for (int i = 0; i < 1000; ++i) longLine += "foo" + std::string(97, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string lastRecord;
  } cases[] = {
      // 9,000 tabs of 8 columns each.
      {"tabs", std::string(9000, '\t') + "foo\n", "\"foo\" found in t.txt at row 1, col 72001\n"},
      // The 1,000th match of a 100,000-byte line, one every 100 columns.
      {"long line", longLine + "\n", "\"foo\" found in t.txt at row 1, col 99901\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("t.txt", c.text);
    dir.write("KALVORIN.LOG", "");
    KvResult r = kv({"/nlq", "t.txt", "/", "foo"});
    ASSERT_EQ(r.code, 1) << r.err;
    const std::string log = dir.read("KALVORIN.LOG");
    ASSERT_GE(log.size(), c.lastRecord.size());
    EXPECT_EQ(log.substr(log.size() - c.lastRecord.size()), c.lastRecord);
  }
}

}  // namespace
}  // namespace kvtest
