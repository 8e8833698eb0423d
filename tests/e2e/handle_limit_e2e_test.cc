// Automatic replacements over many files under a low limit on open handles
// (the shell's ulimit -n): the worker processes and their links must fit in
// it, as one process searching every file does, instead of running out
// partway ("Cannot open file", "Too many open files") with some files
// already changed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/run_kv.h"

namespace {

using kvtest::TempDir;

using kvtest::shellQuote;

TEST(HandleLimitE2eTest, ManyFilesUnderALowHandleLimitAreAllChanged) {
  struct Case {
    const char* threads;
    const char* handles;
  } cases[] = {{"2", "24"}, {"8", "48"}, {"4", "64"}};
  constexpr int kFiles = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("KV_THREADS=") + c.threads + ", ulimit -n " + c.handles);
    TempDir dir;
    for (int i = 0; i < kFiles; ++i) dir.write("f" + std::to_string(i) + ".txt", "a TODO b\n");
    const std::string line = "ulimit -n " + std::string(c.handles) + " && cd " +
                             shellQuote(dir.path()) +
                             " && PATH=/nonexistent KV_THREADS=" + c.threads + " exec " +
                             shellQuote(KV_BINARY) + " /n+q '*.txt' / TODO = DONE >out 2>err";
    const int status = std::system(("sh -c " + shellQuote(line)).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.read("err"), "");
    EXPECT_EQ(dir.read("out"), "");
    int changed = 0;
    for (int i = 0; i < kFiles; ++i)
      changed += dir.read("f" + std::to_string(i) + ".txt") == "a DONE b\n" ? 1 : 0;
    EXPECT_EQ(changed, kFiles);
  }
}

}  // namespace
