// The configuration file through the real binary: where it is found, the
// version check, an unreadable file, and saving with /d.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "core/settings.h"
#include "core/settings_record.h"
#include "driver/help_pages.h"
#include "support/run_kv.h"

namespace {

using kvtest::KvResult;
using kvtest::KvRun;
using kvtest::TempDir;

constexpr char kBadVersion[] =
    "\nInvalid KALVORIN.CFG file - configuration file must be made with version 1.5.1\n";

std::string configFile(const char* savedOptions, const char* version = "1.5.1") {
  kv::Settings s;
  std::memset(&s, 0, sizeof s);
  kv::applyDefaults(s);
  std::memset(s.version, 0, sizeof s.version);
  std::memcpy(s.version, version, std::strlen(version));
  std::strcpy(s.optionsArea, savedOptions);
  std::string out(kv::kSettingsBytes, '\0');
  kv::encodeSettings(s, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// kv with no arguments and no terminal: help page 1 and the menu after it,
// then the reason it cannot wait for a key.
std::string helpWithoutTerminal() {
  return std::string(kv::helpPage(1)) + kv::kHelpMenu + "\n" + kv::kMsgNoHelpTerminal;
}

KvRun inDir(const TempDir& d, const std::string& cwd, const std::string& path) {
  KvRun run;
  run.cwd = d.file(cwd);
  run.env["PATH"] = path;
  return run;
}

class ConfigE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"work", "binA", "binB"})
      ASSERT_EQ(mkdir(d_.file(sub).c_str(), 0777), 0);
    path_ = d_.file("binA") + ":" + d_.file("binB");
  }
  TempDir d_;
  std::string path_;
};

TEST_F(ConfigE2eTest, WrongVersionEndsTheRunBeforeAnyOption) {
  std::string bad = configFile("", "1.5.0");
  bad[0x016] = 1;  // saveDefaults: must not lead to the file being rewritten
  d_.write("work/KALVORIN.CFG", bad);
  // Even a bad option is not looked at: the file is refused first.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"/!", "X.TXT"}}) {
    KvRun run = inDir(d_, "work", path_);
    run.args = args;
    KvResult r = runKv(run);
    EXPECT_EQ(r.err, kBadVersion);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(d_.read("work/KALVORIN.CFG"), bad);
  }
}

TEST_F(ConfigE2eTest, FileIsFoundAlongPathAndTheCurrentDirectoryWins) {
  // A refused file shows which one was read.
  d_.write("binB/kalvorin.cfg", configFile("", "0.0.0"));
  KvRun run = inDir(d_, "work", path_);
  KvResult r = runKv(run);
  EXPECT_EQ(r.err, kBadVersion);
  EXPECT_EQ(r.code, 255);

  d_.write("binA/KALVORIN.CFG", configFile(""));
  r = runKv(run);
  EXPECT_EQ(r.err, helpWithoutTerminal());
  EXPECT_EQ(r.code, 255);

  d_.write("work/Kalvorin.CFG", configFile("", "1.5.2"));
  r = runKv(run);
  EXPECT_EQ(r.err, kBadVersion);
}

TEST_F(ConfigE2eTest, EmptyFileLeavesTheDefaults) {
  d_.write("work/KALVORIN.CFG", "");
  KvResult r = runKv(inDir(d_, "work", path_));
  EXPECT_EQ(r.err, helpWithoutTerminal());
  EXPECT_EQ(r.code, 255);
}

TEST_F(ConfigE2eTest, UnreadableFileIsReportedAndTheRunGoesOn) {
  d_.write("work/KALVORIN.CFG", configFile("", "9.9.9"));
  ASSERT_EQ(chmod(d_.file("work/KALVORIN.CFG").c_str(), 0), 0);
  KvRun run = inDir(d_, "work", path_);
  run.asNobody = true;
  KvResult r = runKv(run);
  const std::string lead = "kv: cannot open configuration file ";
  ASSERT_EQ(r.err.rfind(lead, 0), 0u) << r.err;
  size_t end = r.err.find('\n');
  ASSERT_NE(end, std::string::npos);
  std::string named = r.err.substr(lead.size(), end - lead.size());
  EXPECT_EQ(named.substr(named.size() - 12), "KALVORIN.CFG") << named;
  EXPECT_EQ(r.err.substr(end + 1), helpWithoutTerminal());
  EXPECT_EQ(r.code, 255);
}

// The same grep-mode command with and without /d: the saved run says so at
// the very end and keeps its output and exit code.
TEST_F(ConfigE2eTest, SlashDSavesTheSettingsAsTheLastStep) {
  d_.write("work/X.TXT", "a foo\nb\n");
  KvRun plain = inDir(d_, "work", path_);
  plain.args = {"/co", "X.TXT", "foo"};
  KvResult without = runKv(plain);
  ASSERT_FALSE(d_.exists("work/KALVORIN.CFG"));

  KvRun saving = plain;
  saving.args = {"/d", "/co", "X.TXT", "foo"};
  KvResult with = runKv(saving);
  EXPECT_EQ(with.code, without.code);
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.err, without.err + "Settings saved as default\n");
  std::string file = d_.read("work/KALVORIN.CFG");
  ASSERT_EQ(file.size(), size_t(kv::kSettingsBytes));
  EXPECT_EQ(file.substr(0, 8), std::string("1.5.1\0\0\0", 8));
  EXPECT_EQ(file[0x015], 1);  // caseSensitive
  EXPECT_EQ(file[0x016], 0);  // saveDefaults
  EXPECT_EQ(file[0x017], 0);  // makeBatch
  EXPECT_EQ(file[0x01C], 1);  // stdoutMode
  EXPECT_EQ(file.substr(0x1EB, 5), " /co ");
  EXPECT_EQ(file[0x253], 0);  // screenTaken
}

TEST_F(ConfigE2eTest, SettingsThatCannotBeSavedAreReported) {
  d_.write("work/X.TXT", "a foo\nb\n");
  ASSERT_EQ(chmod(d_.file("work").c_str(), 0555), 0);
  KvRun plain = inDir(d_, "work", path_);
  plain.asNobody = true;
  plain.args = {"/co", "X.TXT", "foo"};
  KvResult without = runKv(plain);
  KvRun saving = plain;
  saving.args = {"/d", "/co", "X.TXT", "foo"};
  KvResult with = runKv(saving);
  EXPECT_EQ(with.code, without.code);
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.err, without.err + "kv: cannot create KALVORIN.CFG\n");
  EXPECT_FALSE(d_.exists("work/KALVORIN.CFG"));
}

}  // namespace
