// Runs started with standard input, output or error closed (`<&-`, `>&-`,
// `2>&-`, as a script or a service may start a program). The numbers stay
// the streams': no file the run opens (the log, a directory, a worker's
// link) takes one of them, so nothing meant for a stream lands in a file,
// and a stream that is closed behaves as one that takes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/run_kv.h"

namespace {

using kvtest::TempDir;

using kvtest::shellQuote;

// Runs kv in `dir` through the shell: `args` and `redirect` are shell words.
int runInShell(const TempDir& dir, const std::string& env, const std::string& args,
               const std::string& redirect) {
  const std::string line = "cd " + shellQuote(dir.path()) + " && PATH=/nonexistent " + env +
                           " exec " + shellQuote(KV_BINARY) + " " + args + " " + redirect;
  const int status = std::system(("sh -c " + shellQuote(line)).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string logOf(const TempDir& dir, const std::string& arguments, const std::string& records) {
  return std::string(49, ' ') + "\rDirectory: " + dir.path() + "\nArguments: " + arguments + "\n" +
         std::string(79, '-') + "\n" + records;
}

TEST(ClosedStreamsE2eTest, NothingMeantForAClosedStreamLandsInTheLog) {
  struct Case {
    const char* name;
    const char* args;
    const char* redirect;
    int code;
    const char* err;
  } cases[] = {
      // The statistics report cannot be written: the run says so and fails.
      {"standard output", "/n+qkl a.txt / foo = bar", ">&- 2>err", 255,
       "kv: standard output: Bad file descriptor\n"},
      // The note about the read-only file has nowhere to go.
      {"standard error", "/n+ql r.txt a.txt / foo = bar", ">out 2>&-", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("a.txt", "a foo\n");
    dir.write("r.txt", "r foo\n");
    ASSERT_EQ(chmod(dir.file("r.txt").c_str(), 0444), 0);
    EXPECT_EQ(runInShell(dir, "", c.args, c.redirect), c.code);
    if (c.err) {
      EXPECT_EQ(dir.read("err"), c.err);
    }
    EXPECT_EQ(dir.read("a.txt"), "a bar\n");
    EXPECT_EQ(dir.read("r.txt"), "r foo\n");
    const std::string records =
        std::string(c.name) == "standard output"
            ? "\"foo\" found in a.txt at row 1, col 3 replaced w/ \"bar\"\n"
            : "\"foo\" found in r.txt at row 1, col 3\n"
              "\"foo\" found in a.txt at row 1, col 3 replaced w/ \"bar\"\n";
    EXPECT_EQ(dir.read("KALVORIN.LOG"), logOf(dir, std::string(c.args) + " ", records));
  }
}

TEST(ClosedStreamsE2eTest, GrepModeWithAClosedStreamWritesWhatItWrites) {
  struct Case {
    const char* name;
    const char* env;
    const char* args;
    const char* redirect;
  } cases[] = {
      // Worker processes, and a missing name whose note has nowhere to go.
      {"standard error, workers", "KV_THREADS=4", "/o nosuch A.TXT B.TXT / foo", ">out 2>&-"},
      {"standard error, one process", "KV_THREADS=1", "/o nosuch A.TXT B.TXT / foo", ">out 2>&-"},
      // Standard input closed: nothing to read there, as from /dev/null.
      {"standard input", "", "/o A.TXT B.TXT / foo", "<&- >out 2>err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("A.TXT", "a foo\n");
    dir.write("B.TXT", "b foo\n");
    dir.write("err", "");
    EXPECT_EQ(runInShell(dir, c.env, c.args, c.redirect), 1);
    EXPECT_EQ(dir.read("out"), "a foo\nb foo\n");
    EXPECT_EQ(dir.read("err"), "");
  }
}

}  // namespace
