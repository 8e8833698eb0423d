// Command-line errors through the real binary: the message on standard
// error after a line end, exit code 255, nothing on standard output and no
// file left behind (but the configuration file when /d came first).
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/run_kv.h"

namespace {

using kvtest::KvResult;
using kvtest::KvRun;
using kvtest::TempDir;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
  }
  return names;
}

KvResult runIn(const TempDir& dir, const std::vector<std::string>& args) {
  KvRun run;
  run.args = args;
  run.cwd = dir.path();
  run.env["PATH"] = "/usr/bin:/bin";
  return kvtest::runKv(run);
}

struct ErrorRun {
  std::vector<std::string> args;
  std::string err;
};

TEST(OptionsE2eTest, CommandLineErrorsEndTheRun) {
  const ErrorRun runs[] = {
      {{"/qe", "a.txt", "/", "x"}, "\nUnrecognized flag\n"},
      {{"/s:8", "a.txt"}, "\nUnrecognized flag\n"},
      {{"/t25", "a.txt"}, "\nTab size cannot be greater than 24\n"},
      {{"/t0", "a.txt"}, "\nTab size must be at least 1\n"},
      {{"/u:1501", "a.txt"},
       "\n# of bytes between strings in conjunctions must be less than 1500\n"},
      {{"/z(.zip)", "a.txt"}, "\nInvalid dearchiver arguments\n"},
      {{"/z(.zip", "unzip", "a.txt"}, "\nInvalid dearchiver arguments\n"},
      {{"/b(.text)", "a.txt"}, "\nInvalid backup extension\n"},
      {{"/l(" + std::string(80, 'l') + ")", "a.txt"}, "\nFile name too long for option\n"},
      {{"/w[a-z", "a.txt"}, "\nRegular expression set missing ]\n"},
      {{"/p[\\z]", "a.txt"}, "\nInvalid escape character\n"},
      // No terminal to hold the batch-file dialogue on.
      {{"/g", "a.txt", "/", "x"}, "\nkv: no terminal to read the batch file name from\n"},
  };
  for (const ErrorRun& r : runs) {
    TempDir dir;
    dir.write("a.txt", "x marks the spot\n");
    KvResult result = runIn(dir, r.args);
    EXPECT_EQ(result.err, r.err) << r.args[0];
    EXPECT_EQ(result.out, "") << r.args[0];
    EXPECT_EQ(result.code, 255) << r.args[0];
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"a.txt"}) << r.args[0];
    EXPECT_EQ(dir.read("a.txt"), "x marks the spot\n") << r.args[0];
  }
}

// An error after /d still saves what was parsed before it: /c was read
// again over the defaults, the bad letter stopped the run.
TEST(OptionsE2eTest, ErrorAfterSaveAsDefaultsSavesWhatWasParsed) {
  const std::vector<std::string> argSets[] = {{"/cd", "/e"}, {"/cd-e"}};
  for (const auto& args : argSets) {
    TempDir dir;
    KvResult result = runIn(dir, args);
    EXPECT_EQ(result.err, "\nUnrecognized flag\nSettings saved as default\n") << args[0];
    EXPECT_EQ(result.code, 255) << args[0];
    std::string cfg = dir.read("KALVORIN.CFG");
    ASSERT_EQ(cfg.size(), 619u) << args[0];
    EXPECT_EQ(cfg.substr(0, 6), std::string("1.5.1\0", 6));
    EXPECT_EQ(cfg[0x015], 1) << "caseSensitive";
    EXPECT_EQ(cfg[0x016], 0) << "saveDefaults is never stored";
  }
}

}  // namespace
