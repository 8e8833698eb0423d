// The keyboard and clock registries and the headless replacements for them.
#include "platform/keyboard.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "support/headless.h"

namespace kv::platform {
namespace {

using kvtest::charKey;
using kvtest::scanKey;

TEST(KeyboardRegistry, InstallerReplacesAndRestores) {
  Keyboard* host = &keyboard();
  {
    kvtest::ScriptedKeyboard scripted{charKey('y'), scanKey(kScanF1)};
    kvtest::KeyboardInstaller installed(&scripted);
    EXPECT_EQ(&keyboard(), &scripted);
    EXPECT_EQ(keyboard().readKey(), charKey('y'));
    EXPECT_EQ(keyboard().readKey(), scanKey(kScanF1));
    EXPECT_EQ(scripted.misses(), 0u);
    // Asking for more than the script holds gives the empty key and is counted.
    EXPECT_EQ(keyboard().readKey(), Key{});
    EXPECT_EQ(keyboard().readKey(), Key{});
    EXPECT_EQ(scripted.misses(), 2u);
    EXPECT_EQ(scripted.keysRead(), 2u);
    scripted.setPresent(false);
    EXPECT_FALSE(keyboard().present());
  }
  EXPECT_EQ(&keyboard(), host);
}

TEST(KeyboardRegistry, TypeScriptsEachByte) {
  kvtest::ScriptedKeyboard scripted;
  scripted.type("a\r\xff");
  scripted.push(scanKey(kScanPgDn));
  EXPECT_EQ(scripted.keysLeft(), 4u);
  EXPECT_EQ(scripted.readKey(), charKey('a'));
  EXPECT_EQ(scripted.readKey(), charKey(13));
  EXPECT_EQ(scripted.readKey(), charKey(0xff));
  EXPECT_EQ(scripted.readKey(), scanKey(kScanPgDn));
}

TEST(ClockRegistry, InstallerReplacesAndRestores) {
  Clock* host = &clock();
  {
    kvtest::SettableClock fixed(100);
    kvtest::ClockInstaller installed(&fixed);
    EXPECT_EQ(clock().ticks(), 100u);
    fixed.advance(82);
    EXPECT_EQ(clock().ticks(), 182u);
    fixed.set(5);
    EXPECT_EQ(clock().ticks(), 5u);
  }
  EXPECT_EQ(&clock(), host);
}

TEST(HostClock, TicksSinceLocalMidnight) {
  // A zone far from UTC, so that counting from UTC midnight shows.
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "KVT-7", 1);
  ::tzset();
  time_t now = ::time(nullptr);
  uint32_t ticks = clock().ticks();
  tm local{};
  ::localtime_r(&now, &local);
  if (oldTz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  const uint32_t kDay = 1572480;  // 86400 s at 18.2 ticks a second
  uint32_t expected =
      uint32_t((local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 182 / 10);
  EXPECT_LE(ticks, kDay);
  // The two readings are at most a second and a tick apart (also across midnight).
  uint32_t apart = (ticks + kDay - expected) % kDay;
  EXPECT_TRUE(apart <= 20 || apart >= kDay - 20) << ticks << " vs " << expected;
}

TEST(TerminalKeyboard, WithoutATerminalNothingWaits) {
  // A new session has no controlling terminal, so /dev/tty cannot be opened.
  EXPECT_EXIT(
      {
        if (::setsid() < 0) _exit(2);
        Keyboard& host = keyboard();
        bool ok = !host.present() && host.readKey() == Key{};
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kv::platform
