// The format check on a small copy of the repository's layout: it names
// exactly the C++ files under src/ and tests/ that clang-format would
// change with the repository's .clang-format and fails, is silent when none
// would change, and with --fix formats the ones that differ.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/run_kv.h"

namespace kvtest {
namespace {

class FormatCheckE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"scripts", "src", "src/core", "tests", "tests/e2e"})
      mkdir(dir.file(sub).c_str(), 0755);
    dir.write("scripts/check-format", readFileBytes(KV_SOURCE_DIR "/scripts/check-format"));
    chmod(dir.file("scripts/check-format").c_str(), 0755);
    dir.write(".clang-format", readFileBytes(KV_SOURCE_DIR "/.clang-format"));
  }

  // Runs the check of the copy with `args` (after the environment settings
  // in `env`); its exit code.
  int check(const std::string& args, const std::string& env = "") {
    const std::string command = env + " /bin/bash " + dir.file("scripts/check-format") + " " +
                                args + " >" + dir.file("out") + " 2>" + dir.file("err") +
                                " </dev/null";
    const int status = std::system(command.c_str());
    out = dir.read("out");
    err = dir.read("err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir;
  std::string out, err;
};

constexpr char kFormatted[] = "int f(int a) { return a + 1; }\n";
constexpr char kUnformatted[] = "int f( int a ) {return a+1;}\n";

TEST_F(FormatCheckE2e, NamesTheFilesThatDifferAndFails) {
  struct File {
    const char* name;
    const char* text;
    bool named;
  } files[] = {
      {"src/core/a.cc", kFormatted, false},        {"src/core/b.h", kUnformatted, true},
      {"tests/e2e/c_test.cc", kUnformatted, true}, {"tests/d.h", kFormatted, false},
      {"tests/seed.txt", kUnformatted, false},  // not C++: never checked
      {"other.cc", kUnformatted, false},        // outside src/ and tests/
  };
  for (const File& f : files) dir.write(f.name, f.text);
  EXPECT_EQ(check(""), 1);
  EXPECT_EQ(out, "");
  for (const File& f : files)
    EXPECT_EQ(err.find("  " + std::string(f.name) + "\n") != std::string::npos, f.named)
        << f.name << "\n"
        << err;
  // Checking changes nothing.
  EXPECT_EQ(dir.read("src/core/b.h"), kUnformatted);

  EXPECT_EQ(check("--fix"), 0);
  EXPECT_EQ(dir.read("src/core/b.h"), kFormatted);
  EXPECT_EQ(dir.read("tests/e2e/c_test.cc"), kFormatted);
  EXPECT_EQ(dir.read("tests/seed.txt"), kUnformatted);
  EXPECT_EQ(dir.read("other.cc"), kUnformatted);
  EXPECT_EQ(check(""), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
}

TEST_F(FormatCheckE2e, RefusesAnUnknownArgumentAndAMissingFormatter) {
  EXPECT_EQ(check("--bogus"), 2);
  EXPECT_NE(err.find("usage:"), std::string::npos) << err;
  EXPECT_EQ(check("", "CLANG_FORMAT=/nonexistent/clang-format"), 2);
  EXPECT_NE(err.find("is not installed"), std::string::npos) << err;
}

}  // namespace
}  // namespace kvtest
