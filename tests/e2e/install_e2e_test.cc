// Installing: `cmake --install` of the build under test into a fresh prefix
// puts the program in bin/ and the manual page in share/man/man1/, and the
// installed program runs. The manual page's lint script passes the page and
// catches a page with a fault in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/run_kv.h"

namespace kvtest {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ShellResult {
  std::string out;
  std::string err;
  int code = -1;
};

// Runs a shell command with its standard output and error caught in files of
// `dir` and its standard input from /dev/null.
ShellResult shell(const TempDir& dir, const std::string& command) {
  std::string full = "(" + command + ") <" + "/dev/null >" + quoted(dir.file(".out")) + " 2>" +
                     quoted(dir.file(".err"));
  int status = std::system(full.c_str());
  ShellResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = dir.read(".out");
  r.err = dir.read(".err");
  return r;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

bool haveCommand(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(InstallE2e, InstallsTheProgramAndItsManualPageUnderAnyPrefix) {
  TempDir dir;
  const std::string prefix = dir.file("prefix with space");
  ShellResult install = shell(dir, quoted(KV_CMAKE_COMMAND) + " --install " + quoted(KV_BUILD_DIR) +
                                       " --prefix " + quoted(prefix));
  ASSERT_EQ(install.code, 0) << install.out << install.err;

  const std::string program = prefix + "/bin/kv";
  const std::string page = prefix + "/share/man/man1/kv.1";
  ASSERT_TRUE(isExecutableFile(program)) << install.out;
  EXPECT_EQ(readFileBytes(page), readFileBytes(KV_SOURCE_DIR "/doc/kv.1"));

  // The installed file is the program: it runs a search from its new place.
  dir.write("notes.txt", "one apple\ntwo pears\n");
  KvRun run;
  run.args = {"/o", "notes.txt", "/", "pear"};
  run.cwd = dir.path();
  run.env["PATH"] = "/nonexistent";  // no configuration file along it
  ShellResult found = shell(dir, "cd " + quoted(dir.path()) + " && PATH=/nonexistent " +
                                     quoted(program) + " /o notes.txt / pear");
  EXPECT_EQ(found.out, "two pears\n");
  EXPECT_EQ(found.err, "");
  EXPECT_EQ(found.out, runKv(run).out);  // the same as the binary under test
}

TEST(InstallE2e, ManualPageLintPassesThePageAndCatchesAFault) {
  if (!haveCommand("groff") && !haveCommand("mandoc") && !haveCommand("man"))
    GTEST_SKIP() << "no man renderer on this machine";
  TempDir dir;
  const std::string lint = quoted(KV_SOURCE_DIR "/scripts/lint-manpage");

  // Also with a locale that no machine has: the renderers' complaints about
  // it are no fault of the page.
  ShellResult good =
      shell(dir, "LC_ALL=xx_YY.UTF-8 " + lint + " " + quoted(KV_SOURCE_DIR "/doc/kv.1"));
  EXPECT_EQ(good.code, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("is clean"), std::string::npos) << good.out;

  // An undefined macro and a font escape that is never closed.
  dir.write("bad.1",
            ".TH BAD 1\n.SH NAME\nbad \\- a page with faults\n.SH DESCRIPTION\n"
            ".ZZ not a macro\n\\fBbold without end\n");
  ShellResult bad = shell(dir, lint + " " + quoted(dir.file("bad.1")));
  EXPECT_EQ(bad.code, 1) << bad.out << bad.err;
  EXPECT_NE(bad.err.find("bad.1"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace kvtest
