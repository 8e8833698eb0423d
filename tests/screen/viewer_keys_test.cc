/*
 * Checks how a key press is turned into a viewer action. A table pairs keys, each a character and
 * a scan code, with the expected action, and one loop passes every key to viewerAction, with no
 * screen or keyboard set up.
 */
#include "screen/viewer_keys.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

using platform::Key;

TEST(ViewerKeysTest, EveryKeyOfTheViewerHasItsAction) {
  struct Case {
    Key key;
    ViewerAction action;
  };
  // Rows with scan code 0 require the character alone to decide: {'f', 0} must give kLineUp. With
  // character 0 the scan code decides, so {0, 0x30} must not act like 'b'.
  const Case cases[] = {
      {{' ', 0x39}, ViewerAction::kPageDown},
      {{0, platform::kScanPgDn}, ViewerAction::kPageDown},
      {{'b', 0x30}, ViewerAction::kPageUp},
      {{'B', 0x30}, ViewerAction::kPageUp},  // letters count in either case
      {{0, platform::kScanPgUp}, ViewerAction::kPageUp},
      {{'f', 0}, ViewerAction::kLineUp},
      {{'V', 0}, ViewerAction::kLineDown},
      {{0, platform::kScanUp}, ViewerAction::kArrowUp},
      {{0, platform::kScanDown}, ViewerAction::kArrowDown},
      {{'k', 0}, ViewerAction::kHighlightUp},
      {{'m', 0}, ViewerAction::kHighlightDown},
      {{platform::kKeyTab, 0x0F}, ViewerAction::kToggleHex},
      {{'h', 0}, ViewerAction::kHome},
      {{'l', 0}, ViewerAction::kToggleHighlight},
      {{'?', 0}, ViewerAction::kKeyHelp},
      {{'D', 0}, ViewerAction::kDone},
      {{'n', 0}, ViewerAction::kNo},
      {{'Y', 0}, ViewerAction::kYes},
      {{'a', 0}, ViewerAction::kAll},
      {{'s', 0}, ViewerAction::kSubstitute},
      {{platform::kKeyEsc, 0x01}, ViewerAction::kAbort},
      // Keys that do nothing: other characters and extended keys, and an
      // extended key whose scan code is a character key's.
      {{'x', 0}, ViewerAction::kNothing},
      {{'q', 0}, ViewerAction::kNothing},
      {{0, platform::kScanHome}, ViewerAction::kNothing},
      {{0, platform::kScanLeft}, ViewerAction::kNothing},
      {{0, 0x30}, ViewerAction::kNothing},
  };
  for (const Case& c : cases) {
    // A mismatch does not stop the loop, so the message identifies the row; the casts print
    // control characters such as Tab as numbers.
    EXPECT_EQ(viewerAction(c.key), c.action)
        << "ch " << int(c.key.ch) << " scan " << int(c.key.scan);
  }
}

}  // namespace
}  // namespace kv
