// Files that the run itself writes while it reads others: standard output
// redirected to a file that the file arguments name too, and the log. Read
// as input, each would grow by what its own search writes, and the run would
// never end; they are passed over, as the copies this run put in place are.
// The shell's file-size limit keeps a run that does not stop from filling
// the disk: it ends with an error instead.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/run_kv.h"

namespace {

using kvtest::TempDir;

using kvtest::shellQuote;

// Runs kv in `dir` through the shell with `args` (shell words) and
// `redirect`, files limited to 4 MiB, and returns its exit code.
int runInShell(const TempDir& dir, const std::string& threads, const std::string& args,
               const std::string& redirect) {
  const std::string line = "ulimit -f 8192; cd " + shellQuote(dir.path()) +
                           " && PATH=/nonexistent KV_THREADS=" + threads + " exec " +
                           shellQuote(KV_BINARY) + " " + args + " " + redirect;
  const int status = std::system(("sh -c " + shellQuote(line)).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string repeated(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

TEST(OwnOutputE2eTest, RedirectedStandardOutputIsNotSearched) {
  const std::string text = repeated("TODO fix this\n", 5000);  // several blocks
  struct Case {
    const char* redirect;
    std::string before;  // out.txt before the run
    std::string after;   // and after it
  } cases[] = {
      {">> out.txt 2>err", "old TODO\n", "old TODO\n" + text},
      {"> out.txt 2>err", "old TODO\n", text},
  };
  for (const char* threads : {"1", "4"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.redirect) + ", KV_THREADS=" + threads);
      TempDir dir;
      dir.write("a.txt", text);
      dir.write("out.txt", c.before);
      EXPECT_EQ(runInShell(dir, threads, "/o '*.txt' / TODO", c.redirect), 1);
      EXPECT_EQ(dir.read("err"), "");
      EXPECT_EQ(dir.read("out.txt"), c.after);
    }
  }
}

TEST(OwnOutputE2eTest, TheLogIsNotSearched) {
  const std::string earlier = repeated("\"foo\" found in a.txt at row 1, col 1\n", 3000);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("KV_THREADS=") + threads);
    TempDir dir;
    dir.write("a.txt", "foo\n");
    dir.write("b.txt", "no match\n");
    dir.write("KALVORIN.LOG", earlier);
    EXPECT_EQ(runInShell(dir, threads, "/nlq '*.*' / foo", "> out 2>err"), 1);
    EXPECT_EQ(dir.read("err"), "");
    EXPECT_EQ(dir.read("out"), "");
    EXPECT_EQ(dir.read("KALVORIN.LOG"),
              earlier + std::string(49, ' ') + "\rDirectory: " + dir.path() +
                  "\nArguments: /nlq *.* / foo \n" + std::string(79, '-') +
                  "\n\"foo\" found in a.txt at row 1, col 1\n");
  }
}

}  // namespace
