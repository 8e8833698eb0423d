#include "screen/arrow_repeat.h"

#include "core/globals.h"
#include "platform/keyboard.h"

namespace kv {

int ArrowRepeat::extendedKey(uint8_t scan, uint32_t now, int pageRows) {
  if (scan == platform::kScanLeft || scan == platform::kScanRight) {
    // Left and Right only break a run; they never start one.
    characterKey();
    return step;
  }
  // Unsigned difference: a clock that passed midnight (or went back) gives a
  // huge gap, which starts again like a pause.
  if (hasPrevious && scan == previousScan && now - previousTicks <= kRepeatTicks) {
    ++repeats;
    if (repeats >= settings.scrollKeys) {
      if (step < settings.scrollMaxRows && step < pageRows) ++step;
      repeats = 0;
    }
  } else {
    characterKey();
  }
  hasPrevious = true;
  previousScan = scan;
  previousTicks = now;
  return step;
}

}  // namespace kv
