/*
 * Checks how a run ends through `fatal` and `exitQuietly`: what reaches standard error, in what
 * order, and with which exit code. Since these calls end the process, nearly every test makes them
 * in a death-test child, which sends its standard error to a file in the fixture's directory; the
 * parent then compares that file byte for byte. Settings, hooks, keys and clean-ups set up inside
 * the child's block die with it, so the cases of a loop don't affect one another. The hook test is
 * the exception: its hook throws, so `fatal` is left by the exception and the test stays in its
 * own process.
 */
#include "core/fatal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/settings_record.h"
#include "driver/config_file.h"
#include "driver/help_pages.h"
#include "driver/screen_restore.h"
#include "platform/files.h"
#include "support/headless.h"
#include "support/run_kv.h"
#include "support/run_reset.h"

namespace kv {
namespace {

using kvtest::charKey;
using kvtest::Key;
using kvtest::scanKey;

// In a death-test child: standard error goes to `path`, so the parent can
// compare its bytes exactly.
void stderrTo(const std::string& path) {
  // Truncating matters because several tests start more than one child on the same path: without
  // it, a shorter later output would keep the tail of an earlier one.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // An abort ends the child by a signal, which ExitedWithCode(255) does not accept, so a failed
  // redirection shows up as a failed test.
  if (fd < 0 || dup2(fd, 2) < 0) std::abort();
  close(fd);
}

class FatalTest : public kvtest::RunTest {
 protected:
  std::string errFile() const { return dir_.file("stderr"); }
  std::string err() const { return kvtest::readFileBytes(errFile()); }

  kvtest::TempDir dir_;
};

TEST_F(FatalTest, MessageFollowsALineEndAndTheExitCodeIs255) {
  const std::vector<std::string> messages = {
      "Cannot open file\n", "Invalid escape character\n",
      "Disk_write_error",  // the one message without a line end
  };
  for (const std::string& m : messages) {
    // The empty pattern accepts whatever the child prints. The output is in the file by then, so
    // the real check is the comparison after the child has ended.
    EXPECT_EXIT(
        {
          stderrTo(errFile());
          fatal(m.c_str());
        },
        ::testing::ExitedWithCode(255), "")
        << m;
    // The line end comes before the message and none is added after it: "Disk_write_error" must
    // give exactly "\nDisk_write_error".
    EXPECT_EQ(err(), "\n" + m);
  }
}

TEST_F(FatalTest, ExitQuietlyPrintsNothing) {
  EXPECT_EXIT(
      {
        stderrTo(errFile());
        exitQuietly();
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(err(), "");
}

TEST_F(FatalTest, SettingsAreSavedAfterTheMessageUnderSaveDefaults) {
  // The configuration file is written to the current directory, so the child moves into the
  // temporary one first. The parent's own directory stays as it was.
  EXPECT_EXIT(
      {
        stderrTo(errFile());
        if (chdir(dir_.path().c_str()) != 0) std::abort();
        applyDefaults(settings);
        settings.saveDefaults = 1;
        settings.caseSensitive = 1;
        std::strcpy(settings.optionsArea + 1, " /c ");
        fatal("Unrecognized flag\n");
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(err(), "\nUnrecognized flag\nSettings saved as default\n");
  std::string file = dir_.read("KALVORIN.CFG");
  ASSERT_EQ(file.size(), size_t(kSettingsBytes));
  EXPECT_EQ(file[0x015], 1);
  EXPECT_EQ(file[0x016], 0);
  // The length 5 is given explicitly because the terminating zero is part of the comparison; built
  // from the pointer alone, the string would stop after the 4 characters of " /c ".
  EXPECT_EQ(file.substr(0x1EB, 5), std::string(" /c \0", 5));
}

void restoredMarker() { platform::writeText(platform::kStderr, "[screen given back]"); }

TEST_F(FatalTest, TakenScreenIsGivenBackBeforeTheMessage) {
  // The restorer is installed in both rounds, so the round with 0 shows that the flag, not the
  // presence of a restorer, decides whether it is called.
  for (int taken : {0, 1}) {
    EXPECT_EXIT(
        {
          stderrTo(errFile());
          setScreenRestorer(restoredMarker);
          settings.screenTaken = uint8_t(taken);
          fatal("Cannot run dearchiver\n");
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(err(), std::string(taken ? "[screen given back]" : "") + "\nCannot run dearchiver\n");
  }
}

// Packs both arguments into the exception's text, so one string comparison checks the page and the
// message, a null message included.
void throwingHook(int page, const char* message) {
  throw std::runtime_error(std::to_string(page) + ":" + (message ? message : "(none)"));
}

TEST_F(FatalTest, HookRunsBeforeAnythingElse) {
  setFatalHook(throwingHook);
  // With this set, a `fatal` that got past the hook would go on to report the saved settings; the
  // empty capture below shows that it did not.
  settings.saveDefaults = 1;
  testing::internal::CaptureStderr();
  try {
    fatal("Cannot open file\n");
    ADD_FAILURE() << "fatal returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "0:Cannot open file\n");
  }
  try {
    fatal(1, nullptr);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "1:(none)");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(orderlyExitDone);
}

// The help loop: the keys pressed and the pages they must show, in order.
struct HelpCase {
  const char* name;
  std::vector<Key> keys;
  std::vector<int> pages;
};

std::string shown(const std::vector<int>& pages, const std::string& saved) {
  std::string out;
  for (int p : pages) {
    out += helpPage(p);
    // The saved options stand between page 2 and its menu, and again each time that page is shown.
    if (p == 2) out += "\n\ndefault options: " + saved;
    out += kHelpMenu;
  }
  return out + "\n";  // leaving ends the menu's line
}

TEST_F(FatalTest, HelpShowsThePagesTheKeysAskFor) {
  // Page 1 comes from the call itself and the last key leaves, so each case has as many pages as
  // keys: 8, 3, 2, 1, ESC gives 1, 8, 3, 2, 1. The characters '/' and '9' lie just outside the
  // range '0' to '8'.
  const std::vector<HelpCase> cases = {
      {"9 leaves", {charKey('9')}, {1}},
      {"0 leaves", {charKey('0')}, {1}},
      {"ESC leaves", {charKey(27)}, {1}},
      {"a letter leaves", {charKey('q')}, {1}},
      {"an arrow key leaves", {charKey('2'), scanKey(platform::kScanUp)}, {1, 2}},
      {"a break leaves", {Key{0, 0}}, {1}},
      {"pages in any order",
       {charKey('8'), charKey('3'), charKey('2'), charKey('1'), charKey(27)},
       {1, 8, 3, 2, 1}},
      {"a page again",
       {charKey('4'), charKey('4'), charKey('5'), charKey('6'), charKey('7'), charKey('/')},
       {1, 4, 4, 5, 6, 7}},
  };
  for (const HelpCase& c : cases) {
    // The two option texts differ on purpose: page 2 must show `savedOptionsText`, not what
    // `settings.optionsArea` holds by now.
    EXPECT_EXIT(
        {
          stderrTo(errFile());
          std::strcpy(savedOptionsText, " /c /x ");
          std::strcpy(settings.optionsArea, "changed by the parser");
          kvtest::ScriptedKeyboard keys;
          for (Key k : c.keys) keys.push(k);
          kvtest::KeyboardInstaller install(&keys);
          fatal(1, nullptr);
        },
        ::testing::ExitedWithCode(255), "")
        << c.name;
    EXPECT_EQ(err(), shown(c.pages, " /c /x ")) << c.name;
  }
}

TEST_F(FatalTest, HelpPageTwoWithNoSavedOptionsEndsInTheEmptyList) {
  EXPECT_EXIT(
      {
        stderrTo(errFile());
        kvtest::ScriptedKeyboard keys;
        keys.type("29");
        kvtest::KeyboardInstaller install(&keys);
        fatal(1, nullptr);
      },
      ::testing::ExitedWithCode(255), "");
  std::string out = err();
  std::string tail = std::string(
                         "/z expand Zip files before scanning*    (* See Adv. options for "
                         "more info)\n\ndefault options: ") +
                     kHelpMenu + "\n";
  // Must stop the test here: with a shorter output the unsigned subtraction below would wrap and
  // `substr` would throw.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST_F(FatalTest, HelpWithoutATerminalShowsThePageAndSaysWhy) {
  // A key is queued although the keyboard is reported absent. If it were read, page 3 would appear
  // in the output.
  for (int page : {1, 2}) {
    EXPECT_EXIT(
        {
          stderrTo(errFile());
          std::strcpy(savedOptionsText, "/q ");
          kvtest::ScriptedKeyboard keys;
          keys.push(charKey('3'));
          keys.setPresent(false);
          kvtest::KeyboardInstaller install(&keys);
          fatal(page, nullptr);
        },
        ::testing::ExitedWithCode(255), "");
    std::string want = helpPage(page);
    if (page == 2) want += "\n\ndefault options: /q ";
    want += kHelpMenu;  // the menu follows every page
    want += "\nkv: no terminal to read a key from\n";
    EXPECT_EQ(err(), want) << page;
  }
}

TEST_F(FatalTest, MessageThenHelpPage) {
  EXPECT_EXIT(
      {
        stderrTo(errFile());
        kvtest::ScriptedKeyboard keys;
        keys.push(charKey(27));
        kvtest::KeyboardInstaller install(&keys);
        fatal(3, "Unrecognized flag\n");
      },
      ::testing::ExitedWithCode(255), "");
  // Leaving ends the menu's line.
  EXPECT_EQ(err(), std::string("\nUnrecognized flag\n") + helpPage(3) + kHelpMenu + "\n");
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Cleanups registered by the components that own temporary files run on
// every fatal exit, after the message, newest first, once each.
void cleanupA() { platform::writeText(platform::kStderr, "[a]"); }
void cleanupB() { platform::writeText(platform::kStderr, "[b]"); }

// `cleanupA` is registered before and after `cleanupB`, yet "[b][a]" is expected: the repeat
// neither adds a second run nor makes it the newest. The second child, which ends through
// `exitQuietly`, runs its clean-up without any message.
TEST_F(FatalTest, CleanupsRunOnceOnEveryFatalExit) {
  EXPECT_EXIT(
      {
        stderrTo(errFile());
        addFatalCleanup(cleanupA);
        addFatalCleanup(cleanupB);
        addFatalCleanup(cleanupA);
        fatal("Cannot open file\n");
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(err(), "\nCannot open file\n[b][a]");
  EXPECT_EXIT(
      {
        stderrTo(errFile());
        addFatalCleanup(cleanupA);
        exitQuietly();
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(err(), "[a]");
}

// The steps the spine registers run in their fixed order around the message:
// the screen first, then the message, the help pages, the clean-ups and the
// orderly exit last. A step that is not registered is passed over.
void restoreStep() { platform::writeText(platform::kStderr, "[restore]"); }
void helpStep(int page) {
  platform::writeText(platform::kStderr, ("[help " + std::to_string(page) + "]").c_str());
}
void exitStep() { platform::writeText(platform::kStderr, "[exit]"); }

TEST_F(FatalTest, RegisteredStepsRunInTheirOrder) {
  struct Case {
    bool registered;
    int page;
    const char* expected;
  };
  // The third case asks for page 3 with no steps set: no help marker appears, but the message and
  // the clean-up still do. In the first two, `exitStep` returns and the exit code must still be
  // 255.
  const Case cases[] = {
      {true, 0, "[restore]\nBad\n[a][exit]"},
      {true, 3, "[restore]\nBad\n[help 3][a][exit]"},
      {false, 3, "\nBad\n[a]"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          stderrTo(errFile());
          FatalSteps steps;
          if (c.registered) {
            steps.restoreScreen = restoreStep;
            steps.showHelp = helpStep;
            steps.orderlyExit = exitStep;
          }
          setFatalSteps(steps);
          addFatalCleanup(cleanupA);
          fatal(c.page, "Bad\n");
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(err(), c.expected) << c.page << (c.registered ? " registered" : " none");
  }
}

}  // namespace
}  // namespace kv
