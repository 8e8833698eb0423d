/*
 * Decides whether an expression needs the directly indexed table of places, and readies it before
 * matching; marks survive while entry and block generation stay the same.
 */
#include "search/dead_end_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pattern/regex_items.h"

namespace kv {

bool needsPlaceTable(const PatternEntry& entry) {
  const unsigned n = entry.regexItemCount;
  uint64_t span = 0;
  for (unsigned i = 0; i < n; ++i) {
    const RegexItem& item = entry.regexItems[i];
    const unsigned most = item.maxCount + ((item.flags & kItemPossessive) ? 1u : 0u);
    span += uint64_t(most) * repetitionLength(item);
  }
  // A match of span bytes touches span + 1 positions, its end included.
  span = std::min<uint64_t>(span, kSearchBufferSize) + 1;
  return n * span > uint64_t(kDeadEndSlots);
}

void choosePlaces(SearchContext& context, const PatternEntry& entry) {
  PlaceTable& t = context.regex.places;
  // Stays null if the allocation fails, so look-ups and notes use the hashed slots.
  t.active = nullptr;
  if (!needsPlaceTable(entry)) return;
  if (!t.slot) {
    t.slot = static_cast<uint16_t*>(std::calloc(size_t(kPlaceRows) * kPlaceColumns, 2));
    if (!t.slot) return;
    t.rows = 0;
    t.low = t.high = 0;
  }
  if (t.owner != &entry || t.generation != context.regex.deadEnds.generation) {
    // Clears just the columns notePlace touched, in the previous owner's rows, so it must run
    // before rows is replaced.
    if (t.high > t.low) {
      for (int r = 0; r < t.rows; ++r) {
        std::memset(t.slot + size_t(r) * kPlaceColumns + t.low, 0, (t.high - t.low) * 2u);
      }
    }
    t.owner = &entry;
    t.generation = context.regex.deadEnds.generation;
    t.rows = entry.regexItemCount;
    // Empty range: a first note at position 5 makes it [5, 6).
    t.low = kPlaceColumns;
    t.high = 0;
  }
  t.active = &entry;
}

}  // namespace kv
