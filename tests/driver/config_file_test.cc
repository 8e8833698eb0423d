/*
 * Runs the loading of KALVORIN.CFG and its saving by orderlyExit against real files. The loading
 * tests encode a Settings into file bytes, place them in a scratch current directory or one of two
 * scratch PATH directories, call loadConfiguration, and look at the global settings and
 * savedOptionsText; the saving tests compare the file written. Current directory and PATH belong
 * to the whole process, so the fixture restores them after each test. Cases that end the process
 * run in a death-test child, which reports through its exit code and a file holding its standard
 * error.
 */
#include "driver/config_file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/settings_record.h"
#include "support/run_kv.h"
#include "support/run_reset.h"

namespace kv {
namespace {

using kvtest::TempDir;

std::string image(const Settings& s) {
  std::string out(kSettingsBytes, '\0');
  encodeSettings(s, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

Settings defaults() {
  Settings s;
  // applyDefaults leaves some fields alone; without the clearing they would reach the file image
  // with indeterminate values.
  std::memset(&s, 0, sizeof s);
  applyDefaults(s);
  return s;
}

// A valid configuration file whose tabSize marks where it came from.
std::string markedFile(int tab) {
  Settings s = defaults();
  s.tabSize = int8_t(tab);
  return image(s);
}

// In a death-test child: standard error goes to `path`, so the parent can
// compare its bytes exactly.
void stderrTo(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // abort ends the child by a signal, so the parent's ExitedWithCode check fails and a broken
  // set-up cannot look like a pass.
  if (fd < 0 || dup2(fd, 2) < 0) std::abort();
  close(fd);
}

// Mode bits do not stop root, so the permission tests give up root first. Groups and gid must
// change before setuid, because afterwards the process may no longer change them. Without root to
// begin with, setgroups fails and the child aborts.
void becomeNobody() {
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) std::abort();
}

// Runs each test in its own directory with its own PATH and fresh globals.
class ConfigFileTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    oldCwd_ = buf;
    const char* path = std::getenv("PATH");
    // getenv may return null, which std::string must not be built from.
    oldPath_ = path ? path : "";
    ASSERT_EQ(mkdir(pathA().c_str(), 0777), 0);
    ASSERT_EQ(mkdir(pathB().c_str(), 0777), 0);
    ASSERT_EQ(mkdir(work().c_str(), 0777), 0);
    ASSERT_EQ(chdir(work().c_str()), 0);
    // Replacing PATH, not extending it, keeps a configuration file elsewhere on the machine out of
    // the search; pathA comes first, which the search-order test relies on.
    setenv("PATH", (pathA() + ":" + pathB()).c_str(), 1);
    RunTest::SetUp();
  }
  void TearDown() override {
    // ADD_FAILURE and not ASSERT: an ASSERT would return here and leave PATH and the base class
    // state unrestored.
    if (chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    setenv("PATH", oldPath_.c_str(), 1);
    RunTest::TearDown();
  }
  std::string work() const { return dir_.file("work"); }
  std::string pathA() const { return dir_.file("binA"); }
  std::string pathB() const { return dir_.file("binB"); }
  std::string inWork(const std::string& name) const { return work() + "/" + name; }

  TempDir dir_;
  std::string oldCwd_;
  std::string oldPath_;
};

TEST_F(ConfigFileTest, NoFileAnywhereLeavesTheDefaults) {
  // 0x33 marks fields the defaults leave alone: they must come through loading unchanged, except
  // screenTaken and startDrive, which loading zeroes.
  std::memset(&settings, 0x33, sizeof settings);
  loadConfiguration(settings);
  Settings want;
  std::memset(&want, 0x33, sizeof want);
  applyDefaults(want);
  want.screenTaken = 0;
  want.startDrive = 0;
  EXPECT_EQ(image(settings), image(want));
  EXPECT_EQ(settings.screenTaken, 0);
  EXPECT_EQ(settings.startDrive, 0);
  EXPECT_STREQ(savedOptionsText, "");
}

// Where the files are put, and which one must be read.
struct PlaceCase {
  const char* name;
  std::vector<std::pair<int, std::string>> files;  // 0 work, 1 first PATH dir, 2 second
  int wantTab;                                     // the marker read (8: none, the default)
};

TEST_F(ConfigFileTest, FindsTheFileInTheCurrentDirectoryThenAlongPath) {
  const std::vector<PlaceCase> cases = {
      {"current directory", {{0, "KALVORIN.CFG"}}, 1},
      {"current directory, lower case", {{0, "kalvorin.cfg"}}, 1},
      {"second PATH directory", {{2, "KALVORIN.CFG"}}, 3},
      {"PATH directory, mixed case", {{2, "Kalvorin.Cfg"}}, 3},
      {"current directory wins", {{0, "KALVORIN.CFG"}, {1, "KALVORIN.CFG"}}, 1},
      {"first PATH directory wins", {{1, "KALVORIN.CFG"}, {2, "KALVORIN.CFG"}}, 2},
      {"other names are not read", {{0, "KALVORIN.CF"}, {1, "KALVORIN.CFG.OLD"}}, 8},
  };
  for (const PlaceCase& c : cases) {
    const std::string dirs[3] = {work(), pathA(), pathB()};
    for (auto& [where, name] : c.files) {
      // The tab size is the directory's index plus 1, so the value loaded tells which file was
      // read: 1, 2 or 3, against 8 for none.
      kvtest::writeFileBytes(dirs[where] + "/" + name, markedFile(where + 1));
    }
    resetGlobals();
    loadConfiguration(settings);
    EXPECT_EQ(settings.tabSize, c.wantTab) << c.name;
    // A file left in place could be found before the next case's own.
    for (auto& [where, name] : c.files) unlink((dirs[where] + "/" + name).c_str());
  }
}

TEST_F(ConfigFileTest, SavedOptionsAndSwitchesComeFromTheFile) {
  Settings s = defaults();
  s.caseSensitive = 1;
  s.regex = 1;
  std::strcpy(s.optionsArea, " /c /x ");
  kvtest::writeFileBytes(inWork("KALVORIN.CFG"), image(s));
  loadConfiguration(settings);
  EXPECT_EQ(settings.caseSensitive, 1);
  EXPECT_EQ(settings.regex, 1);
  EXPECT_STREQ(savedOptionsText, " /c /x ");
  // The copy survives the option parser reusing the area.
  std::strcpy(settings.optionsArea + 1, "/q ");
  EXPECT_STREQ(savedOptionsText, " /c /x ");
}

TEST_F(ConfigFileTest, UnterminatedOptionsTextIsCutAtTheAreaEnd) {
  Settings s = defaults();
  // No zero byte anywhere in the area, so savedOptionsText must bring its own terminator and have
  // room for one character more than the field.
  std::memset(s.optionsArea, 'o', kOptionsAreaField);
  kvtest::writeFileBytes(inWork("KALVORIN.CFG"), image(s));
  loadConfiguration(settings);
  EXPECT_EQ(std::string(savedOptionsText), std::string(kOptionsAreaField, 'o'));
}

TEST_F(ConfigFileTest, ScreenStateOfTheWritingRunIsNotUsed) {
  Settings s = defaults();
  // Both are non-zero in the file, so the zeros below show that the file's values were dropped.
  s.screenTaken = 1;
  s.startDrive = 1;
  kvtest::writeFileBytes(inWork("KALVORIN.CFG"), image(s));
  loadConfiguration(settings);
  EXPECT_EQ(settings.screenTaken, 0);
  EXPECT_EQ(settings.startDrive, 0);
}

TEST_F(ConfigFileTest, ShortAndEmptyFilesFillTheRecordFromItsStart) {
  Settings s = defaults();
  s.allFiles = 1;
  s.keepOriginal = 1;
  s.caseSensitive = 1;
  // Different low and high bytes tell the halves apart: 05 from the file over the default FF FF
  // gives 0xFF05.
  s.topMargin = 0x0105;
  std::string full = image(s);
  // 0x1A ends inside topMargin: its low byte comes from the file, its high
  // byte keeps the default (FF).
  struct {
    // 0x009 ends just after allFiles, well before caseSensitive at 0x015, which therefore keeps
    // its default.
    size_t length;
    uint8_t allFiles, caseSensitive;
    int16_t topMargin;
  } cases[] = {
      {0, 0, 0, -1},
      {0x009, 1, 0, -1},
      {0x01A, 1, 1, int16_t(0xFF05)},
      {kSettingsBytes, 1, 1, 0x0105},
      {kSettingsBytes + 10, 1, 1, 0x0105},
  };
  for (auto& c : cases) {
    std::string bytes = full.substr(0, std::min(c.length, full.size()));
    bytes.resize(c.length, '\x77');  // bytes past the record are not read
    kvtest::writeFileBytes(inWork("KALVORIN.CFG"), bytes);
    resetGlobals();
    loadConfiguration(settings);
    // With no version bytes in the file the default version stands, so an empty file is accepted.
    EXPECT_STREQ(settings.version, "1.5.1") << c.length;
    EXPECT_EQ(settings.allFiles, c.allFiles) << c.length;
    EXPECT_EQ(settings.caseSensitive, c.caseSensitive) << c.length;
    EXPECT_EQ(settings.topMargin, c.topMargin) << c.length;
    EXPECT_EQ(settings.tabSize, 8) << c.length;
  }
}

TEST_F(ConfigFileTest, WrongVersionIsFatalAndWritesNothing) {
  Settings good = defaults();
  good.saveDefaults = 1;  // a record that would be saved at exit if it were taken
  std::string older = image(good);
  std::memcpy(older.data(), "1.5.0", 5);
  std::string noTerminator = image(good);
  // Byte 5 is the zero after "1.5.1", so comparing just the five characters would let this file
  // through.
  noTerminator[5] = 'x';
  std::string garbage = image(good);
  std::memcpy(garbage.data(), "\x01\x02\x03\x04\x05\x06", 6);
  // Three bytes without a terminator: laid over the default "1.5.1" they give "1.4.1".
  std::string shortOld("1.4", 3);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"older version", older},
      {"version without its terminator", noTerminator},
      {"right size, garbage first bytes", garbage},
      {"short file with another version", shortOld},
  };
  for (auto& [name, bytes] : cases) {
    kvtest::writeFileBytes(inWork("KALVORIN.CFG"), bytes);
    std::string err = dir_.file("stderr");
    // The statement runs in a child process, so its changes to the globals do not reach the next
    // case. The pattern is empty because standard error goes to the file, whose exact bytes are
    // compared below.
    EXPECT_EXIT(
        {
          stderrTo(err);
          loadConfiguration(settings);
        },
        ::testing::ExitedWithCode(255), "")
        << name;
    EXPECT_EQ(kvtest::readFileBytes(err), std::string("\n") + kMsgBadConfig) << name;
    EXPECT_EQ(kvtest::readFileBytes(inWork("KALVORIN.CFG")), bytes) << name;
  }
  EXPECT_STREQ(kMsgBadConfig,
               "Invalid KALVORIN.CFG file - configuration file must be made with version 1.5.1\n");
}

// The right version, but a tab size the tab table cannot serve or a text
// without its terminator: refused before anything reads past a field.
TEST_F(ConfigFileTest, FieldsNoOptionCanSetAreFatal) {
  const struct {
    const char* name;
    void (*spoil)(Settings&);
  } cases[] = {
      {"tab size 0", [](Settings& s) { s.tabSize = 0; }},
      {"tab size 25", [](Settings& s) { s.tabSize = 25; }},
      {"negative tab size", [](Settings& s) { s.tabSize = -8; }},
      {"backupExt", [](Settings& s) { std::memset(s.backupExt, 'B', sizeof s.backupExt); }},
      {"newExt", [](Settings& s) { std::memset(s.newExt, 'N', sizeof s.newExt); }},
      {"logFileName", [](Settings& s) { std::memset(s.logFileName, 'L', sizeof s.logFileName); }},
      {"listFileName",
       [](Settings& s) { std::memset(s.listFileName, 'F', sizeof s.listFileName); }},
      {"stringFileName",
       [](Settings& s) { std::memset(s.stringFileName, 'S', sizeof s.stringFileName); }},
  };
  for (const auto& c : cases) {
    Settings bad = defaults();
    bad.saveDefaults = 1;  // must not lead to the file being rewritten
    c.spoil(bad);
    std::string bytes = image(bad);
    kvtest::writeFileBytes(inWork("KALVORIN.CFG"), bytes);
    std::string err = dir_.file("stderr");
    EXPECT_EXIT(
        {
          stderrTo(err);
          loadConfiguration(settings);
        },
        ::testing::ExitedWithCode(255), "")
        << c.name;
    EXPECT_EQ(kvtest::readFileBytes(err),
              "\nInvalid KALVORIN.CFG file - a setting is out of range\n")
        << c.name;
    EXPECT_EQ(kvtest::readFileBytes(inWork("KALVORIN.CFG")), bytes) << c.name;
  }
  // The limits themselves load.
  for (int tab : {1, 24}) {
    kvtest::writeFileBytes(inWork("KALVORIN.CFG"), markedFile(tab));
    resetGlobals();
    loadConfiguration(settings);
    EXPECT_EQ(settings.tabSize, tab);
  }
}

TEST_F(ConfigFileTest, UnreadableFileIsReportedAndTheDefaultsStand) {
  Settings s = defaults();
  // 4 in the file and 8 by default: the child hands its tab size back as the exit code, so 8
  // proves that the file was not used.
  s.tabSize = 4;
  kvtest::writeFileBytes(inWork("KALVORIN.CFG"), image(s));
  ASSERT_EQ(chmod(inWork("KALVORIN.CFG").c_str(), 0), 0);
  std::string err = dir_.file("stderr");
  EXPECT_EXIT(
      {
        stderrTo(err);
        becomeNobody();
        loadConfiguration(settings);
        std::exit(settings.tabSize);
      },
      ::testing::ExitedWithCode(8), "");
  std::string text = kvtest::readFileBytes(err);
  EXPECT_EQ(text.rfind("kv: cannot open configuration file ", 0), 0u) << text;
  EXPECT_NE(text.find("KALVORIN.CFG\n"), std::string::npos) << text;
}

TEST_F(ConfigFileTest, OrderlyExitSavesTheRecordWithTheOptionsMovedDown) {
  settings = defaults();
  settings.saveDefaults = 1;
  settings.makeBatch = 1;
  settings.caseSensitive = 1;
  settings.hexScreen = 1;
  settings.optionsArea[0] = 'Z';  // left from the file that was loaded
  // In memory the options text starts at byte 1; saving moves bytes 1 to 99 down to 0 to 98.
  std::strcpy(settings.optionsArea + 1, " /c /x ");
  settings.optionsArea[99] = 'E';
  // A prepared dearchiver text: the addresses are written as the record holds them.
  settings.dearcTextAddr = kDearcTextAddress;
  // 0x0C8C + 5 = 0x0C91, stored as 91 0C in the file checked below.
  settings.dearcArgAddr[0] = kDearcTextAddress + 5;
  Settings want = settings;
  want.saveDefaults = 0;
  want.makeBatch = 0;
  std::memset(want.optionsArea, 0, kOptionsAreaField);
  std::strcpy(want.optionsArea, " /c /x ");
  want.optionsArea[98] = 'E';
  want.optionsArea[99] = 'E';  // the last byte is not part of the move

  testing::internal::CaptureStderr();
  orderlyExit();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Settings saved as default\n");
  std::string file = kvtest::readFileBytes(inWork("KALVORIN.CFG"));
  EXPECT_EQ(file, image(want));
  EXPECT_EQ(file.substr(0x1EB, 8), std::string(" /c /x \0", 8));
  EXPECT_EQ(file[0x016], 0);
  EXPECT_EQ(file[0x017], 0);
  EXPECT_EQ(file[0x018], 1);
  EXPECT_EQ(file.substr(0x084, 2), "\x8C\x0C");
  // The explicit length keeps the two zero bytes, the untouched second slot, which a plain C
  // string would lose.
  EXPECT_EQ(file.substr(0x0EA, 4), std::string("\x91\x0C\0\0", 4));
}

TEST_F(ConfigFileTest, OrderlyExitRunsOnce) {
  settings = defaults();
  settings.saveDefaults = 1;
  testing::internal::CaptureStderr();
  orderlyExit();
  ASSERT_TRUE(dir_.exists("work/KALVORIN.CFG"));
  // With the file gone, a second save would be visible; saveDefaults is set again so that it
  // cannot be the reason for nothing being written.
  unlink(inWork("KALVORIN.CFG").c_str());
  settings.saveDefaults = 1;
  orderlyExit();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Settings saved as default\n");
  EXPECT_FALSE(dir_.exists("work/KALVORIN.CFG"));
}

TEST_F(ConfigFileTest, OrderlyExitWithoutSaveDefaultsWritesNothing) {
  settings = defaults();
  testing::internal::CaptureStderr();
  orderlyExit();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(dir_.exists("work/KALVORIN.CFG"));
}

TEST_F(ConfigFileTest, SavingOverwritesAnExistingFileWhateverItsCase) {
  // These 12 bytes must give way to the full 619 under the same lower-case name, with no second
  // file beside it.
  kvtest::writeFileBytes(inWork("kalvorin.cfg"), "old contents");
  settings = defaults();
  settings.saveDefaults = 1;
  testing::internal::CaptureStderr();
  orderlyExit();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(kvtest::readFileBytes(inWork("kalvorin.cfg")).size(), size_t(kSettingsBytes));
  EXPECT_FALSE(dir_.exists("work/KALVORIN.CFG"));
}

TEST_F(ConfigFileTest, SavedFileLoadsBackIntoTheSameSettings) {
  settings = defaults();
  settings.saveDefaults = 1;
  settings.wholeWords = 1;
  settings.videoMode = 0x40;
  // Byte 0 stays zero here; saving moves the text down to it, so the load finds it at the start of
  // the area.
  std::strcpy(settings.optionsArea + 1, "/d /w /v ");
  testing::internal::CaptureStderr();
  orderlyExit();
  testing::internal::GetCapturedStderr();
  resetGlobals();
  loadConfiguration(settings);
  EXPECT_EQ(settings.wholeWords, 1);
  EXPECT_EQ(settings.videoMode, 0x40);
  // The flag is written as 0, so a run that loads these settings does not save them again by
  // itself.
  EXPECT_EQ(settings.saveDefaults, 0);
  EXPECT_STREQ(savedOptionsText, "/d /w /v ");
}

TEST_F(ConfigFileTest, FileThatCannotBeCreatedIsReportedAndTheExitCodeStands) {
  // Read and search are allowed but not write, so a user other than root cannot create the file.
  ASSERT_EQ(chmod(work().c_str(), 0555), 0);
  std::string err = dir_.file("stderr");
  // Exit code 7 shows that orderlyExit returns after a failed save and leaves the caller's code
  // alone.
  EXPECT_EXIT(
      {
        stderrTo(err);
        becomeNobody();
        settings = defaults();
        settings.saveDefaults = 1;
        orderlyExit();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(kvtest::readFileBytes(err), "kv: cannot create KALVORIN.CFG\n");
  EXPECT_FALSE(dir_.exists("work/KALVORIN.CFG"));
}

}  // namespace
}  // namespace kv
