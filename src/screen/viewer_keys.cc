/*
 * Turns a key press into a viewer action by searching one table from the top; the first fitting
 * row wins, and a key without a row gives kNothing.
 */
#include "screen/viewer_keys.h"

#include <cstdint>

namespace kv {

namespace {

struct KeyBinding {
  uint8_t ch;    // the character, in lower case; 0 for an extended key
  uint8_t scan;  // an extended key's scan code
  ViewerAction action;
};

constexpr KeyBinding kViewerKeys[] = {
    {' ', 0, ViewerAction::kPageDown},
    {0, platform::kScanPgDn, ViewerAction::kPageDown},
    {'b', 0, ViewerAction::kPageUp},
    {0, platform::kScanPgUp, ViewerAction::kPageUp},
    {'f', 0, ViewerAction::kLineUp},
    {'v', 0, ViewerAction::kLineDown},
    {0, platform::kScanUp, ViewerAction::kArrowUp},
    {0, platform::kScanDown, ViewerAction::kArrowDown},
    {'k', 0, ViewerAction::kHighlightUp},
    {'m', 0, ViewerAction::kHighlightDown},
    {platform::kKeyTab, 0, ViewerAction::kToggleHex},
    {'h', 0, ViewerAction::kHome},
    {'l', 0, ViewerAction::kToggleHighlight},
    {'?', 0, ViewerAction::kKeyHelp},
    {'d', 0, ViewerAction::kDone},
    {'n', 0, ViewerAction::kNo},
    {'y', 0, ViewerAction::kYes},
    {'a', 0, ViewerAction::kAll},
    {'s', 0, ViewerAction::kSubstitute},
    {platform::kKeyEsc, 0, ViewerAction::kAbort},
};

// Folds ASCII capitals only: 'B' (66) becomes 'b' (98). Table rows are not folded, so a row
// holding a capital would never match.
uint8_t lowerCase(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }

}  // namespace

ViewerAction viewerAction(platform::Key key) {
  const uint8_t ch = lowerCase(key.ch);
  for (const KeyBinding& b : kViewerKeys) {
    // A key with a character is matched by that alone, whatever its scan code; without one,
    // character rows are skipped, so their 0 scan never counts.
    if (ch != 0 ? b.ch == ch : b.ch == 0 && b.scan == key.scan) return b.action;
  }
  return ViewerAction::kNothing;
}

}  // namespace kv
