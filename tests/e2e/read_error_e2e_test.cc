// Inputs whose reads fail, through the real binary: standard input that is a
// directory, and a file that opens but cannot be read (/proc/self/mem at
// offset 0 answers every read with an input/output error). The file ends
// where the read failed, and the run says so, naming it, instead of passing
// over the rest of the input as if it had been searched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/run_kv.h"

namespace {

using kvtest::KvResult;
using kvtest::KvRun;
using kvtest::TempDir;

TEST(ReadErrorE2eTest, AFailedReadIsReportedNamingTheInput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool stdinIsDirectory;
    const char* err;
  } cases[] = {
      {"standard input, grep mode",
       {"/o", "foo"},
       true,
       "kv: Standard Input: read error, not read to its end, left as it is\n"},
      {"named file, grep mode",
       {"/o", "C:/proc/self/mem", "/", "foo"},
       false,
       "kv: /proc/self/mem: read error, not read to its end, left as it is\n"},
      {"named file, automatic replacement",
       {"/n+q", "C:/proc/self/mem", "/", "foo", "=", "bar"},
       false,
       "kv: /proc/self/mem: read error, not read to its end, left as it is\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir.file("input").c_str(), 0777), 0);
    KvRun run;
    run.args = c.args;
    run.cwd = dir.path();
    run.env["PATH"] = dir.file("bin");  // no configuration file along it
    if (c.stdinIsDirectory) run.stdinPath = dir.file("input");
    KvResult r = kvtest::runKv(run);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Several files in worker processes: the one that cannot be read is named
// in its place among the others' output, and the others are searched.
TEST(ReadErrorE2eTest, AFailedReadInAWorkerRunIsReportedInItsPlace) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0777), 0);
  dir.write("A.TXT", "a foo\n");
  dir.write("B.TXT", "b foo\n");
  KvRun run;
  run.args = {"/o%", "A.TXT", "C:/proc/self/mem", "B.TXT", "/", "foo"};
  run.cwd = dir.path();
  run.env["PATH"] = dir.file("bin");
  run.env["KV_THREADS"] = "3";
  KvResult r = kvtest::runKv(run);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "A.TXT\na foo\nB.TXT\nb foo\n");
  EXPECT_EQ(r.err, "kv: /proc/self/mem: read error, not read to its end, left as it is\n");
}

}  // namespace
