// The viewer's keys: one table from a key to what it does while a match is
// shown (askUser). Character keys count in either case; the extended keys
// count by their scan codes. A key the table does not hold does nothing.
#pragma once

#include "platform/keyboard.h"

namespace kv {

enum class ViewerAction {
  kNothing,
  kPageDown,         // SPACE, PgDn
  kPageUp,           // b, PgUp
  kLineUp,           // f: one row, never accelerated
  kLineDown,         // v
  kArrowUp,          // Up: one row, accelerated while held
  kArrowDown,        // Down
  kHighlightUp,      // k
  kHighlightDown,    // m
  kToggleHex,        // TAB
  kHome,             // h: back to the page around the match
  kToggleHighlight,  // l
  kKeyHelp,          // ?
  kDone,             // d: the Done menu
  kNo,               // n
  kYes,              // y
  kAll,              // a
  kSubstitute,       // s
  kAbort,            // ESC
};

ViewerAction viewerAction(platform::Key key);

}  // namespace kv
