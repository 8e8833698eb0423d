// Unions through the real binary: the region options in grep mode, the
// statistics line of a union with its summed finds, and automatic runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_kv.h"

namespace kvtest {
namespace {

class UnionE2e : public ::testing::Test {
 protected:
  KvResult kv(std::vector<std::string> args) {
    KvRun run;
    run.args = std::move(args);
    run.cwd = dir.path();
    run.env["PATH"] = "/nonexistent";
    return runKv(run);
  }
  TempDir dir;
};

TEST_F(UnionE2e, RegionsInGrepMode) {
  dir.write("ab.txt", "x b y a\na only\nend a\nb next\n");
  dir.write("bytes.txt", "a1234b\n------\na12345b\n");
  dir.write("abc.txt", "a b\nb c\na\nc a\nc\nb\n");
  dir.write("far.txt", "a first\n" + std::string(40000, '.') + "\nend b\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      // /o$ shows where the union was found: at the member that completed it.
      {{"/o$", "ab.txt", "/", "a", "&", "b"}, "a"},
      {{"/o", "ab.txt", "/", "a", "&", "b"}, "x b y a\n"},
      {{"/ou2", "ab.txt", "/", "a", "&", "b"}, "x b y a\na only\nb next\n"},
      {{"/o#u2", "ab.txt", "/", "only", "&", "next"}, ""},
      {{"/ou:5", "bytes.txt", "/", "a", "&", "b"}, "a1234b\n"},
      {{"/ou1::2", "abc.txt", "/", "a", "&", "b", "&", "c"}, "a b\nb c\nc a\n"},
      {{"/ou::2", "abc.txt", "/", "a", "&", "b", "&", "c"}, "a b\nb c\na\nc a\nc\nb\n"},
      {{"/ou0", "far.txt", "/", "a", "&", "b"}, "end b\n"},
      {{"/o", "far.txt", "/", "a", "&", "b"}, ""},
      {{"/o~", "ab.txt", "/", "a", "&", "b"}, "a only\nend a\nb next\n"},
  };
  for (const Case& c : cases) {
    KvResult r = kv(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

// The report lists a union as one line with the finds of all its members;
// a failed test is no find at all.
TEST_F(UnionE2e, StatisticsCountOnlyConfirmedUnions) {
  dir.write("u.txt", "a b a\nb\na\n");
  KvResult r = kv({"/nkq", "u.txt", "/", "a", "&", "b", "zz"});
  EXPECT_EQ(r.code, 0);
  const std::string unionLine = "\"a\" & \"b\"";
  const size_t at = r.out.find(unionLine);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_EQ(line, unionLine + std::string(53 - unionLine.size(), ' ') + "       2            0");
  EXPECT_NE(r.out.find("\"zz\"" + std::string(49, ' ') + "       0            0\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\n\"b\""), std::string::npos) << "members have no line of their own";
  EXPECT_NE(r.out.find("u.txt" + std::string(45, ' ') + "          2            0\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kvtest
