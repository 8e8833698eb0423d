#include "screen/arrow_repeat.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/globals.h"
#include "core/settings_record.h"
#include "platform/keyboard.h"
#include "support/run_reset.h"

namespace kv {
namespace {

using platform::kScanDown;
using platform::kScanLeft;
using platform::kScanRight;
using platform::kScanUp;

class ArrowRepeatTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    applyDefaults(settings);
  }

  // Steps of `presses` presses of Down, one tick apart, on a page of `page` rows.
  std::vector<int> hold(ArrowRepeat& r, int presses, uint32_t& now, int page = 23) {
    std::vector<int> steps;
    for (int i = 0; i < presses; ++i) steps.push_back(r.extendedKey(kScanDown, now++, page));
    return steps;
  }
  static std::vector<int> expected(std::initializer_list<std::pair<int, int>> runs) {
    std::vector<int> v;
    for (auto [count, step] : runs) v.insert(v.end(), count, step);
    return v;
  }
};

TEST_F(ArrowRepeatTest, HoldingDownGrowsTheStepEveryTenPressesUpToSix) {
  ArrowRepeat r;
  uint32_t now = 100;
  EXPECT_EQ(hold(r, 70, now), expected({{10, 1}, {10, 2}, {10, 3}, {10, 4}, {10, 5}, {20, 6}}));
}

TEST_F(ArrowRepeatTest, APauseOfMoreThanThreeTicksStartsAgain) {
  ArrowRepeat r;
  uint32_t now = 0;
  hold(r, 15, now);
  EXPECT_EQ(r.step, 2);
  now += 2;  // a gap of exactly 3 ticks from the last press still counts as held
  EXPECT_EQ(r.extendedKey(kScanDown, now, 23), 2);
  now += 4;  // a gap of 4 does not
  EXPECT_EQ(r.extendedKey(kScanDown, now, 23), 1);
}

TEST_F(ArrowRepeatTest, OtherKeysStartAgain) {
  struct Case {
    const char* name;
    void (*interrupt)(ArrowRepeat&, uint32_t);
  };
  const Case cases[] = {
      {"character key", [](ArrowRepeat& r, uint32_t) { r.characterKey(); }},
      {"Left", [](ArrowRepeat& r, uint32_t t) { r.extendedKey(kScanLeft, t, 23); }},
      {"Right", [](ArrowRepeat& r, uint32_t t) { r.extendedKey(kScanRight, t, 23); }},
      {"Up", [](ArrowRepeat& r, uint32_t t) { r.extendedKey(kScanUp, t, 23); }},
  };
  for (const Case& c : cases) {
    ArrowRepeat r;
    uint32_t now = 0;
    hold(r, 12, now);
    ASSERT_EQ(r.step, 2) << c.name;
    c.interrupt(r, now++);
    EXPECT_EQ(r.extendedKey(kScanDown, now++, 23), 1) << c.name;
  }
}

TEST_F(ArrowRepeatTest, LeftAndRightDoNotBecomeThePreviousKey) {
  ArrowRepeat r;
  uint32_t now = 0;
  hold(r, 9, now);
  r.extendedKey(kScanRight, now++, 23);
  // Down still follows Down as the previous extended key, so the count of
  // repeats starts over from this press instead of from a fresh key.
  EXPECT_TRUE(r.hasPrevious);
  EXPECT_EQ(r.previousScan, kScanDown);
}

TEST_F(ArrowRepeatTest, LimitsOfTheStep) {
  struct Case {
    int16_t maxRows;
    int16_t keys;
    int page;
    std::vector<int> steps;  // for 12 presses
  };
  const Case cases[] = {
      {1, 10, 23, expected({{12, 1}})},  // /s keeps one row
      {20, 3, 23, expected({{3, 1}, {3, 2}, {3, 3}, {3, 4}})},
      {20, 2, 3, expected({{2, 1}, {2, 2}, {8, 3}})},  // never more than the page
      {6, 0, 23, {1, 2, 3, 4, 5, 6, 6, 6, 6, 6, 6, 6}},
  };
  for (const Case& c : cases) {
    settings.scrollMaxRows = c.maxRows;
    settings.scrollKeys = c.keys;
    ArrowRepeat r;
    uint32_t now = 0;
    EXPECT_EQ(hold(r, 12, now, c.page), c.steps) << c.maxRows << ":" << c.keys;
  }
}

TEST_F(ArrowRepeatTest, TheClockPassingMidnightStartsAgain) {
  ArrowRepeat r;
  uint32_t now = 1573039;
  hold(r, 12, now);
  ASSERT_EQ(r.step, 2);
  EXPECT_EQ(r.extendedKey(kScanDown, 0, 23), 1);
}

}  // namespace
}  // namespace kv
