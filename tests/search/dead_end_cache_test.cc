#include "search/dead_end_cache.h"

#include <gtest/gtest.h>

#include <vector>

namespace kv {
namespace {

// Every place an attempt marks lies within the items' reach of its start.
// Marks of one entry that close together must all stay in the cache side by
// side, for entries at every address: a slot shared by two of them evicts
// one, and adjacent overlapping items then explore from every count again.
TEST(DeadEndCacheTest, NearbyPlacesOfOneEntryNeverShareASlot) {
  std::vector<PatternEntry> entries(1024);
  for (int n : {1, 2, 3, 5, 8, 255}) {
    const unsigned window = unsigned(kDeadEndSlots / n);
    for (size_t e = 0; e < entries.size(); ++e) {
      PatternEntry& entry = entries[e];
      entry.regexItemCount = uint8_t(n);
      std::vector<int> owner(kDeadEndSlots, -1);
      const unsigned from = 40000 + unsigned(e) * 7;
      for (unsigned position = from; position < from + window; ++position) {
        for (int item = 0; item < n; ++item) {
          const size_t slot = deadEndSlot(entry, item, position);
          ASSERT_LT(slot, size_t(kDeadEndSlots));
          ASSERT_EQ(owner[slot], -1)
              << "items " << n << " entry " << e << " position " << position << " item " << item;
          owner[slot] = item;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kv
