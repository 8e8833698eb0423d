// The set-up script on a machine without dpkg and apt-get: it installs
// nothing, names every command or library that is missing and fails, and is
// silent when all of them are there. The building needs and the test needs
// are checked apart, so ./kv asks only for what building kv takes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_kv.h"

namespace kvtest {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class SetupE2e : public ::testing::Test {
 protected:
  // A directory of commands that succeed whatever they are asked, standing
  // for installed tools; PATH holds only it, so dpkg-query and apt-get are
  // not found.
  void provide(const std::vector<std::string>& commands) {
    mkdir(dir.file("bin").c_str(), 0755);
    for (const std::string& name : commands) {
      dir.write("bin/" + name, "#!/bin/sh\nexit 0\n");
      chmod(dir.file("bin/" + name).c_str(), 0755);
    }
  }

  int ensureDeps(const std::string& args) {
    mkdir(dir.file("bin").c_str(), 0755);
    std::string command = "PATH=" + quoted(dir.file("bin")) + " /bin/bash " +
                          quoted(KV_SOURCE_DIR "/scripts/ensure-deps") + " " + args +
                          " </dev/null >" + quoted(dir.file("out")) + " 2>" +
                          quoted(dir.file("err"));
    int status = std::system(command.c_str());
    out = dir.read("out");
    err = dir.read("err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool namesMissing(const std::string& what) {
    return err.find("kv:   " + what + "\n") != std::string::npos;
  }

  TempDir dir;
  std::string out, err;
};

const std::vector<std::string> kBuildNeeds = {
    "a C++20 compiler (g++)", "cmake", "ninja", "pkg-config",
    "the ncursesw development files (pkg-config ncursesw)"};
const std::vector<std::string> kToolNeeds = {
    "tmux",         "clang++ (for the fuzz targets)", "setpriv (util-linux)", "zip", "unzip",
    "gzip",
    "clang-format",  // for the format check
    "strace"         // to make flushes fail on purpose
};

TEST_F(SetupE2e, WithoutAptNamesEveryMissingBuildNeedAndFails) {
  EXPECT_EQ(ensureDeps(""), 1);
  EXPECT_NE(err.find("no dpkg/apt-get"), std::string::npos) << err;
  for (const std::string& need : kBuildNeeds)
    EXPECT_TRUE(namesMissing(need)) << need << "\n" << err;
  // Building kv does not need the test tools.
  for (const std::string& need : kToolNeeds) EXPECT_FALSE(namesMissing(need)) << need;
  EXPECT_EQ(out, "");
}

TEST_F(SetupE2e, WithoutAptTheTestCommandAlsoNamesTheTestTools) {
  provide({"g++", "cmake", "ninja", "pkg-config"});
  EXPECT_EQ(ensureDeps("--tests"), 1);
  for (const std::string& need : kBuildNeeds) EXPECT_FALSE(namesMissing(need)) << need;
  for (const std::string& need : kToolNeeds) EXPECT_TRUE(namesMissing(need)) << need << "\n" << err;
}

TEST_F(SetupE2e, WithoutAptAndNothingMissingIsSilent) {
  provide({"g++", "cmake", "ninja", "pkg-config"});
  EXPECT_EQ(ensureDeps(""), 0);
  EXPECT_EQ(err, "");
  provide({"tmux", "clang++", "setpriv", "zip", "unzip", "gzip", "clang-format", "strace"});
  // GoogleTest is found by its header, which this machine has when the test
  // binary could be built; a pkg-config that answers yes covers the rest.
  EXPECT_EQ(ensureDeps("--tests"), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
}

TEST_F(SetupE2e, RefusesAnUnknownArgument) {
  EXPECT_EQ(ensureDeps("--bogus"), 2);
  EXPECT_NE(err.find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace kvtest
