// The accelerated arrow keys. Holding Up or Down makes the keyboard repeat
// the key; each run of settings.scrollKeys repeats (consecutive presses of
// the same extended key, no more than kRepeatTicks apart on the tick clock)
// makes one press scroll one row more, up to settings.scrollMaxRows and
// never a whole page. A pause, another key, or Left and Right start again
// at one row.
#pragma once

#include <cstdint>

namespace kv {

constexpr uint32_t kRepeatTicks = 3;  // longest gap between two presses of one held key

struct ArrowRepeat {
  int step = 1;     // rows the next Up or Down moves
  int repeats = 0;  // consecutive presses since the step last changed
  bool hasPrevious = false;
  uint8_t previousScan = 0;
  uint32_t previousTicks = 0;

  // A key with a character code: the step goes back to 1 (the previous
  // extended key is kept).
  void characterKey() {
    step = 1;
    repeats = 0;
  }

  // An extended key with scan code `scan` pressed at tick `now`, on a page of
  // `pageRows` rows. Returns the step for this press.
  int extendedKey(uint8_t scan, uint32_t now, int pageRows);
};

}  // namespace kv
