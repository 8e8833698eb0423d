// What the expression matcher knows about the places of the current block
// (the cache types DeadEnds and PlaceTable live in the search context's
// RegexState).
//
// Dead ends: an item entered at a place with its full range of counts, whose
// every count was tried without any match reached through it, marks that
// place: the items from it on can never complete there. Whether they can
// depends only on the bytes from that place on (the buffer as read, fixed
// for the block), unless one of them tests its leading context, which reads
// the text as changed so far; such items and those before them are never
// marked. Without this, adjacent items that can take the same bytes (".*.*x")
// explore the same places again from every count of the earlier items and
// from every start. In minimal mode the same slots also keep, for places
// worked out in full, the furthest match end reachable from them
// (furthestEnd in regex_matcher.cc).
//
// The look-ups and notes run for every place the matcher tries, so they are
// inline here; choosePlaces runs once per call of the matcher.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pattern/pattern_table.h"
#include "search/search_context.h"

namespace kv {

// The dead-end cache slot of `item` of `entry` at buffer `position`. Places
// of one entry closer than kDeadEndSlots / regexItemCount bytes never share
// a slot, whatever the entry's address: the marks one start leaves are all
// still there for the next start, so adjacent overlapping items (".*.*.*x")
// cost the same on every run instead of re-exploring evicted places.
inline size_t deadEndSlot(const PatternEntry& entry, int item, unsigned position) {
  // The entry's offset is its address mixed, so that two expressions
  // searched in turn do not use the same slots for the same places.
  uint64_t offset = reinterpret_cast<uintptr_t>(&entry);
  offset ^= offset >> 33;
  offset *= 0xFF51AFD7ED558CCDull;
  offset ^= offset >> 33;
  const unsigned n = entry.regexItemCount ? entry.regexItemCount : 1;
  return size_t((offset + uint64_t(position) * n + unsigned(item)) & (kDeadEndSlots - 1));
}

// Whether the places of the entry's items in one block may outnumber what
// the dead-end cache keeps side by side (its items times the bytes a match
// of them can span): such an expression goes through the context's table of
// places (PlaceTable) instead.
bool needsPlaceTable(const PatternEntry& entry);

// Lets the entry's places go through the table in this call when it needs
// it: the table is allocated on first need, and its slots of another entry
// or of an earlier block are cleared first.
void choosePlaces(SearchContext& context, const PatternEntry& entry);

// What is known about `item` entered at `position`: true with the furthest
// match end from there in *reach (0 when none can complete there).
inline bool knownPlace(const SearchContext& context, const PatternEntry& entry, int item,
                       unsigned position, unsigned* reach) {
  const PlaceTable& t = context.regex.places;
  if (t.active == &entry) {
    const uint16_t v = t.slot[size_t(item) * kPlaceColumns + position];
    *reach = v - 1u;
    return v != 0;
  }
  const DeadEnd& d = context.regex.deadEnds.slot[deadEndSlot(entry, item, position)];
  if (d.entry != &entry || d.generation != context.regex.deadEnds.generation ||
      d.position != position || d.item != item)
    return false;
  *reach = d.reach;
  return true;
}

inline bool isDeadEnd(const SearchContext& context, const PatternEntry& entry, int item,
                      unsigned position) {
  unsigned reach;
  return knownPlace(context, entry, item, position, &reach) && reach == 0;
}

inline void notePlace(SearchContext& context, const PatternEntry& entry, int item,
                      unsigned position, unsigned reach) {
  PlaceTable& t = context.regex.places;
  if (t.active == &entry) {
    t.slot[size_t(item) * kPlaceColumns + position] = uint16_t(reach + 1);
    t.low = std::min(t.low, position);
    t.high = std::max(t.high, position + 1);
    return;
  }
  DeadEnd& d = context.regex.deadEnds.slot[deadEndSlot(entry, item, position)];
  d = {&entry, context.regex.deadEnds.generation, BufferPos(position), uint8_t(item),
       BufferPos(reach)};
}

inline void markDeadEnd(SearchContext& context, const PatternEntry& entry, int item,
                        unsigned position) {
  notePlace(context, entry, item, position, 0);
}

}  // namespace kv
