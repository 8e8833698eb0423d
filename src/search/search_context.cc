#include "search/search_context.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "files/output_file.h"
#include "platform/process.h"
#include "search/literal_matcher.h"
#include "search/regex_matcher.h"

namespace kv {

namespace {

// The viewer placeholder (no find strings at all) makes one empty match at
// the start of each block and is never handed to a matcher.
bool isPlaceholder(const PatternEntry& entry) { return entry.findSource == nullptr; }

bool literalSearch(const SearchContext& context) { return context.matcher == &literalMatch; }

// --- The queue of next matches ---------------------------------------------

// Orders the queue with its earliest match at the front.
constexpr std::greater<uint64_t> laterMatch;

// The queued entry at `place` has a new next match: one that would reach
// past the data counts as none (as settling it would make it), and one in
// this block joins the queue.
void requeue(SearchContext& context, uint32_t place) {
  const PatternEntry& entry = *context.table->searched[place].entry;
  EntryState& es = context.state(entry);
  if (es.nextMatch > context.limit) return;
  if (unsigned(es.nextMatch) + es.matchLength > context.dataEnd) {
    es.nextMatch = context.noMatch();
    return;
  }
  context.queue.push_back((uint64_t(es.nextMatch) << 32) | place);
  std::push_heap(context.queue.begin(), context.queue.end(), laterMatch);
}

void dropFront(std::vector<uint64_t>& queue) {
  std::pop_heap(queue.begin(), queue.end(), laterMatch);
  queue.pop_back();
}

// Whether the queue's item names its entry's next match as it is now.
bool currentMatch(const SearchContext& context, uint64_t item) {
  const PatternEntry& entry = *context.table->searched[uint32_t(item)].entry;
  return context.state(entry).nextMatch == BufferPos(item >> 32);
}

// The entry's next match from `from`, for an entry that must search anew.
BufferPos searchFrom(SearchContext& context, BufferPos from, const SearchedEntry& searched) {
  const PatternEntry& entry = *searched.entry;
  if (isPlaceholder(entry)) return context.noMatch();
  // The set's strings are found through its hits.
  if (searched.inSet) return context.noMatch();
  return context.matcher(context, from, entry);
}

// Searches again after the entry's match at nextMatch was rejected or kept:
// a literal one byte further on, an expression at the same start (it resumes
// there with its next, longer match).
BufferPos searchPast(SearchContext& context, BufferPos at, const SearchedEntry& searched) {
  if (isPlaceholder(*searched.entry)) return context.noMatch();
  return literalSearch(context) ? searchFrom(context, BufferPos(at + 1), searched)
                                : context.matcher(context, at, *searched.entry);
}

// --- Groups of identical expressions -------------------------------------

// The member after `entry` in its group, or null after the last.
const PatternEntry* nextMember(const SearchContext& context, const PatternEntry* entry) {
  const PatternTable& table = *context.table;
  return table.nextSame[size_t(entry - table.begin)];
}

void saveMatcher(const SearchContext& context, const PatternEntry& entry, MatcherSave& to,
                 ItemState* items) {
  const EntryState& s = context.state(entry);
  to = MatcherSave{s.nextMatch, s.matchLength, s.resumeSkip, s.recheck};
  std::copy_n(context.itemStates(entry), entry.regexItemCount, items);
}

void loadMatcher(SearchContext& context, const PatternEntry& entry, const MatcherSave& from,
                 const ItemState* items) {
  EntryState& s = context.state(entry);
  s.nextMatch = from.nextMatch;
  s.matchLength = from.matchLength;
  s.resumeSkip = from.resumeSkip;
  s.recheck = from.recheck;
  std::copy_n(items, entry.regexItemCount, context.itemStates(entry));
}

// True when the two members' matchers would go on alike: the same match, the
// same counts and the same resume.
bool sameMatcher(const SearchContext& context, const PatternEntry& a, const PatternEntry& b) {
  const EntryState& x = context.state(a);
  const EntryState& y = context.state(b);
  if (x.nextMatch != y.nextMatch || x.matchLength != y.matchLength ||
      x.resumeSkip != y.resumeSkip || x.recheck != y.recheck)
    return false;
  const ItemState* p = context.itemStates(a);
  const ItemState* q = context.itemStates(b);
  for (unsigned i = 0; i < a.regexItemCount; ++i) {
    if (p[i].wantCount != q[i].wantCount || p[i].gotCount != q[i].gotCount ||
        p[i].committed != q[i].committed || p[i].unexplored != q[i].unexplored)
      return false;
  }
  return true;
}

GroupWalk& walkFor(SearchContext& context, size_t place) {
  const int32_t k = context.searchedStates[place].walk;
  return k >= 0 ? context.walks[size_t(k)] : context.noWalk;
}

const GroupWalk& walkFor(const SearchContext& context, size_t place) {
  const int32_t k = context.searchedStates[place].walk;
  return k >= 0 ? context.walks[size_t(k)] : context.noWalk;
}

// The group's walk is over; what it kept stays readable until another walk
// takes it.
void endWalk(SearchContext& context, size_t place) {
  SearchedState& st = context.searchedStates[place];
  if (st.walk < 0) return;
  context.walks[size_t(st.walk)].place = -1;
  context.freeWalks.push_back(st.walk);
  st.walk = -1;
}

// Gives every member of the group at `place` its own matcher state, the one
// it has in the group now, and has them searched one by one from here on:
// the members that have left the walk's place are where the first of them
// went, the member walking is where the group is, and the later members are
// where the group was at its first find there.
void splitGroup(SearchContext& context, size_t place) {
  const PatternTable& table = *context.table;
  SearchedState& st = context.searchedStates[place];
  const PatternEntry& leader = *table.searched[place].entry;
  GroupWalk& w = walkFor(context, place);
  if (w.place == int32_t(place)) {
    context.spareItems.resize(leader.regexItemCount);
    saveMatcher(context, leader, context.spare, context.spareItems.data());
    bool before = true;
    for (const PatternEntry* m = &leader; m != nullptr; m = nextMember(context, m)) {
      if (m == st.cursor) {
        before = false;
        loadMatcher(context, *m, context.spare, context.spareItems.data());
      } else if (before) {
        loadMatcher(context, *m, w.done, w.doneItems.data());
      } else {
        loadMatcher(context, *m, w.start, w.startItems.data());
      }
    }
    endWalk(context, place);
  } else {
    context.spareItems.resize(leader.regexItemCount);
    saveMatcher(context, leader, context.spare, context.spareItems.data());
    for (const PatternEntry* m = nextMember(context, &leader); m != nullptr;
         m = nextMember(context, m))
      loadMatcher(context, *m, context.spare, context.spareItems.data());
  }
  st.split = 1;
  st.cursor = &leader;
  st.ahead = kNoPos;
}

// A member of the group at `place` keeps its find at the group's place: the
// walk there begins (the first member) or goes on.
void startWalk(SearchContext& context, size_t place) {
  SearchedState& st = context.searchedStates[place];
  if (st.walk >= 0) return;
  if (context.freeWalks.empty()) {
    context.freeWalks.push_back(int32_t(context.walks.size()));
    context.walks.emplace_back();
  }
  st.walk = context.freeWalks.back();
  context.freeWalks.pop_back();
  GroupWalk& w = context.walks[size_t(st.walk)];
  const PatternEntry& leader = *context.table->searched[place].entry;
  w.place = int32_t(place);
  w.at = context.state(leader).nextMatch;
  w.recorded = false;
  w.replay = 0;
  w.items = leader.regexItemCount;
  w.steps.clear();
  w.stepItems.clear();
  w.startItems.resize(w.items);
  w.doneItems.resize(w.items);
  saveMatcher(context, leader, w.start, w.startItems.data());
}

// The group at `place` searches past its match at `at` (kept or rejected as
// a whole word). In a walk the first member's steps are recorded and a later
// member replays them.
void stepGroup(SearchContext& context, size_t place, BufferPos at) {
  const SearchedEntry& searched = context.table->searched[place];
  const PatternEntry& leader = *searched.entry;
  EntryState& es = context.state(leader);
  GroupWalk& w = walkFor(context, place);
  const bool walking = w.place == int32_t(place);
  if (walking && w.recorded && w.replay < w.steps.size()) {
    loadMatcher(context, leader, w.steps[w.replay], w.stepItems.data() + w.replay * w.items);
    ++w.replay;
    return;
  }
  es.nextMatch = searchPast(context, at, searched);
  if (walking && !w.recorded) {
    w.steps.emplace_back();
    w.stepItems.resize(w.stepItems.size() + w.items);
    saveMatcher(context, leader, w.steps.back(), w.stepItems.data() + w.stepItems.size() - w.items);
  }
}

void settle(SearchContext& context, const SearchedEntry& searched, SearchedState& st, size_t place,
            bool group);

// After the group at `place` moved: when the walking member has left the
// walk's place, the next member takes its turn there from the state the
// group had at its first find, or, after the last member, the walk ends.
// True when a member takes its turn.
bool leftWalkPlace(SearchContext& context, size_t place) {
  GroupWalk& w = walkFor(context, place);
  SearchedState& st = context.searchedStates[place];
  const PatternEntry& leader = *context.table->searched[place].entry;
  if (w.place != int32_t(place) || context.state(leader).nextMatch == w.at) return false;
  const PatternEntry* next = nextMember(context, st.cursor);
  if (!w.recorded) {
    w.recorded = true;
    // The members that have left are brought to their next match that
    // counts now, as the next search for the earliest match would bring
    // each of them, before a later member's decision can change the text.
    if (next != nullptr) settle(context, context.table->searched[place], st, place, false);
    saveMatcher(context, leader, w.done, w.doneItems.data());
  }
  if (next == nullptr) {
    st.cursor = &leader;
    endWalk(context, place);
    return false;
  }
  loadMatcher(context, leader, w.start, w.startItems.data());
  st.cursor = next;
  w.replay = 0;
  return true;
}

// Moves the literal set's scan over its next places: the places there of
// every string of the set become the set's hits.
void advanceSet(SearchContext& context) {
  const long from = context.setFront;
  const long to = std::min<long>(from + kSetChunk, context.limit);
  const std::vector<SearchedEntry>& searched = context.table->searched;
  const LiteralSet& set = literalSet;
  const unsigned count = findSetCandidates(set, context.buffer, from, to, context.setCandidates);
  std::vector<SetHit>& hits = context.setHits;
  hits.clear();
  context.setNext = 0;
  const uint8_t* const buffer = context.buffer;
  const BufferPos dataEnd = context.dataEnd;
  const PatternTable& table = *context.table;
  // Whether hits of members of a group were added after their string's,
  // out of table order among the other strings at that place.
  bool members = false;
  auto take = [&](BufferPos position, uint32_t index) {
    const PatternEntry& entry = *searched[index].entry;
    const unsigned n = entry.findLength;
    if (unsigned(position) + n > dataEnd) return;
    if (!setStringAt(buffer + position, entry.findText, n, set.probe[index], foldTable)) return;
    const uint32_t own = uint32_t(&entry - table.begin);
    hits.push_back({position, index, own});
    // Every member of the string's group has its find here too.
    for (const PatternEntry* m = table.nextSame[own]; m != nullptr; m = nextMember(context, m)) {
      hits.push_back({position, index, uint32_t(m - table.begin)});
      members = true;
    }
  };
  auto byEntry = [](const SetHit& a, const SetHit& b) { return a.entry < b.entry; };
  if (set.filter == LiteralSet::Filter::kSlots) {
    // Each slot lists its strings in table order; members of groups are put
    // in their place among them.
    for (unsigned c = 0; c < count; ++c) {
      const SetCandidate& candidate = context.setCandidates[c];
      const size_t first = hits.size();
      members = false;
      const unsigned key = slotKey(firstBytes(buffer + candidate.position), set);
      const uint32_t* member = set.slotMembers.data() + set.slotStart[key];
      const uint32_t* end = set.slotMembers.data() + set.slotStart[key + 1];
      for (; member < end; ++member) take(candidate.position, *member);
      if (members) std::sort(hits.begin() + long(first), hits.end(), byEntry);
    }
  } else {
    for (unsigned c = 0; c < count; ++c) {
      const SetCandidate& candidate = context.setCandidates[c];
      const size_t first = hits.size();
      for (unsigned buckets = candidate.buckets; buckets != 0; buckets &= buckets - 1) {
        for (uint32_t index : set.bucket[__builtin_ctz(buckets)]) take(candidate.position, index);
      }
      // Strings of several buckets (or members of a group) at one place: in
      // table order.
      if (hits.size() - first > 1) std::sort(hits.begin() + long(first), hits.end(), byEntry);
    }
  }
  context.setFront = BufferPos(to > from ? to : from);
}

// Whether the set's string of the table's entry `entry` (a string's entry
// or a member of its group) was refused as a whole word at `position` before
// a replacement changed the text in front of it.
bool refusedAt(const SearchContext& context, BufferPos position, uint32_t entry) {
  if (position != context.setRefusedAt) return false;
  const std::vector<uint32_t>& refused = context.setRefused;
  return std::find(refused.begin(), refused.end(), entry) != refused.end();
}

// Whether a match with `before` in front of it and `after` behind it (-1:
// not known) touches no byte of the word set.
bool outsideWords(int before, int after) {
  return !(before >= 0 && setHas(settings.wordSet, uint8_t(before))) &&
         !(after >= 0 && setHas(settings.wordSet, uint8_t(after)));
}

// The byte after a match of `length` bytes at `position`, or -1 at the end
// of the data.
int byteAfter(const SearchContext& context, unsigned position, unsigned length) {
  return position + length < context.dataEnd ? context.buffer[position + length] : -1;
}

// Under whole words, the current match (at matchPos, of matchEntry) is
// replaced up to `end`. Searched on its own, a string of the set that
// begins at `end` had its places tested at the search for this match: it
// came to `end` when each of its places from this match on, inside the
// replaced text, was refused, and there it was refused too when the text
// then in front of it touched it. Such a refusal stands, whatever the
// replacement puts in front of it; the strings are noted for the hits at
// `end`. (A place in the next block is searched anew there.)
void refuseAfterReplacement(SearchContext& context, BufferPos end) {
  std::vector<uint32_t>& refusing = context.setRefusing;
  refusing.clear();
  if (end < context.limit) {
    const LiteralSet& set = literalSet;
    const std::vector<SearchedEntry>& searched = context.table->searched;
    const uint8_t* const buffer = context.buffer;
    const BufferPos start = context.matchPos;
    const PatternTable& table = *context.table;
    // Each member of a group of one string on its own: at the match's place
    // some of them may have had their turn and others not.
    auto considerEntry = [&](uint32_t place, const PatternEntry& entry) {
      // The matched string's places after its match were not searched for
      // yet.
      if (&entry == context.matchEntry) return;
      const uint32_t own = uint32_t(&entry - table.begin);
      const unsigned n = entry.findLength;
      if (unsigned(end) + n > context.dataEnd) return;
      if (!setStringAt(buffer + end, entry.findText, n, set.probe[place], foldTable)) return;
      for (unsigned q = start; q < end; ++q) {
        // At the match's place the strings before it in the table have had
        // their turn there.
        if (q == start && &entry < context.matchEntry) continue;
        if (q + n > context.dataEnd) return;
        if (!setStringAt(buffer + q, entry.findText, n, set.probe[place], foldTable)) continue;
        const bool refused =
            q == start ? refusedAt(context, BufferPos(q), own) ||
                             !outsideWords(context.setBeforeMatch, byteAfter(context, q, n))
                       : !outsideWords(buffer[q - 1], byteAfter(context, q, n));
        if (!refused) return;  // the string stopped at that place
      }
      if (!outsideWords(buffer[end - 1], byteAfter(context, end, n))) refusing.push_back(own);
    };
    auto consider = [&](uint32_t place) {
      for (const PatternEntry* m = searched[place].entry; m != nullptr; m = nextMember(context, m))
        considerEntry(place, *m);
    };
    if (set.filter == LiteralSet::Filter::kSlots) {
      const unsigned key = slotKey(firstBytes(buffer + end), set);
      for (uint32_t k = set.slotStart[key]; k < set.slotStart[key + 1]; ++k)
        consider(set.slotMembers[k]);
    } else {
      for (const std::vector<uint32_t>& bucket : set.bucket) {
        for (uint32_t place : bucket) consider(place);
      }
    }
  }
  context.setRefused.swap(refusing);
  context.setRefusedAt = context.setRefused.empty() ? kNoPos : end;
}

// Makes every slot of the dead-end cache, and what each expression's guide
// found, stale at once. Anything written in an earlier generation of any
// file never matches the current one; it is cleared only when the count is
// fresh or about to wrap.
void startGeneration(SearchContext& context) {
  DeadEnds& deadEnds = context.regex.deadEnds;
  // Only expressions read the slots: a literal search leaves the count at 0,
  // so that the slots are cleared when an expression first needs them and
  // a run without one never writes their 768 KB.
  if (!settings.regex && deadEnds.generation == 0) return;
  if (deadEnds.generation == 0 || deadEnds.generation == UINT32_MAX) {
    std::memset(deadEnds.slot, 0, sizeof deadEnds.slot);
    for (EntryState& e : context.entryStates) e.guideMemo = GuideMemo{};
    deadEnds.generation = 0;
    // Its slots are cleared when an entry next takes it over.
    context.regex.places.owner = nullptr;
  }
  ++deadEnds.generation;
}

// Brings one searched entry (or a split group's member, with a state of its
// own) to its next match that counts: past rejected whole words, and none
// when it would reach past the data. An expression group that walks moves
// on through its walk.
void settle(SearchContext& context, const SearchedEntry& searched, SearchedState& st, size_t place,
            bool group) {
  const PatternEntry* entry = searched.entry;
  EntryState& es = context.state(*entry);
  if (st.ahead != kNoPos && settings.wholeWords) {
    // The members that had their find at nextMatch are tested where they wait.
    while (st.ahead <= context.limit && !wholeWordTestAt(context, st.ahead, es.matchLength)) {
      st.ahead = searchPast(context, st.ahead, searched);
    }
  }
  for (;;) {
    while (es.nextMatch <= context.limit) {
      if (settings.wholeWords && !isPlaceholder(*entry) && !wholeWordTest(context, *entry)) {
        if (group) {
          stepGroup(context, place, es.nextMatch);
          leftWalkPlace(context, place);
          continue;
        }
        es.nextMatch = searchPast(context, es.nextMatch, searched);
        if (st.ahead != kNoPos && es.nextMatch >= st.ahead) {
          // The rest of the members reach the place the others wait at.
          es.nextMatch = st.ahead;
          st.ahead = kNoPos;
          st.cursor = entry;
        }
        continue;
      }
      if (unsigned(es.nextMatch) + es.matchLength > context.dataEnd) {
        es.nextMatch = context.noMatch();
      }
      break;
    }
    if (group && leftWalkPlace(context, place)) continue;
    return;
  }
}

// The literal set's next hit becomes the best (*best at *bestPos) when it
// comes before it, ties to the entry first in the table. Each hit ends
// within the data; under whole words the hits that are none are passed
// over here, as each string's own search passes over them. The text before
// a hit is the same whenever it is tested, except where a replacement ended
// at the hit: refuseAfterReplacement keeps the refusals made before it.
// (The members of a group of one string have hits of their own.)
void bestOfSet(SearchContext& context, const PatternEntry** best, BufferPos* bestPos) {
  const std::vector<SetHit>& hits = context.setHits;
  for (; context.setNext < hits.size(); ++context.setNext) {
    const SetHit& hit = hits[context.setNext];
    const PatternEntry* entry = context.table->begin + hit.entry;
    if (settings.wholeWords && (refusedAt(context, hit.position, hit.entry) ||
                                !wholeWordTestAt(context, hit.position, entry->findLength)))
      continue;
    if (hit.position < *bestPos || (hit.position == *bestPos && entry < *best)) {
      *best = entry;
      *bestPos = hit.position;
    }
    return;
  }
}

// The earliest match of all searched entries (ties to the member first in
// the table), after the whole-word test and the data-end rule; entries that
// wait for the literal set read as having none.
void findBest(SearchContext& context, const PatternEntry** bestOut, BufferPos* bestPosOut) {
  const PatternEntry* best = *bestOut;
  BufferPos bestPos = *bestPosOut;
  const std::vector<SearchedEntry>& table = context.table->searched;
  SearchedState* const states = context.searchedStates.data();
  for (const uint32_t i : context.table->settled) {
    const SearchedEntry& searched = table[i];
    SearchedState& st = states[i];
    if (st.split) {
      // Each member on its own, as if it were not in a group.
      for (const PatternEntry* m = searched.entry; m != nullptr; m = nextMember(context, m)) {
        const SearchedEntry one{m, 0, 0};
        SearchedState own{m, kNoPos};
        settle(context, one, own, i, false);
        const BufferPos at = context.state(*m).nextMatch;
        if (at < bestPos || (at == bestPos && m < best)) {
          best = m;
          bestPos = at;
        }
      }
      continue;
    }
    settle(context, searched, st, i, searched.regexGroup);
    const BufferPos at = context.state(*searched.entry).nextMatch;
    // Ties go to the member first in the table.
    if (at < bestPos || (at == bestPos && st.cursor < best)) {
      best = st.cursor;
      bestPos = at;
    }
  }
  // The earliest of the queued entries, which need no settling: each match
  // in the queue ends within the data.
  std::vector<uint64_t>& queue = context.queue;
  while (!queue.empty() && !currentMatch(context, queue.front())) dropFront(queue);
  if (!queue.empty()) {
    const BufferPos at = BufferPos(queue.front() >> 32);
    const PatternEntry* entry = table[uint32_t(queue.front())].entry;
    if (at < bestPos || (at == bestPos && entry < best)) {
      best = entry;
      bestPos = at;
    }
  }
  bestOfSet(context, &best, &bestPos);
  *bestOut = best;
  *bestPosOut = bestPos;
}

// After a replacement: the entry searches again from the end of the replaced
// text when its match began inside it, and an expression that looks back
// tries its pending match again near it.
void searchAfterReplacement(SearchContext& context, const SearchedEntry& searched,
                            SearchedState& st, bool literal) {
  const PatternEntry* entry = searched.entry;
  EntryState& es = context.state(*entry);
  if (es.nextMatch < context.matchPos) {
    // Its match began inside the replaced text (or it is the matched entry).
    es.nextMatch = searchFrom(context, context.matchPos, searched);
  } else if (!literal && (entry->regexFlags & kRegexLooksBack) &&
             unsigned(es.nextMatch) <= unsigned(context.matchPos) + kMaxFindLength) {
    // Its pending match may depend on the text the replacement changed.
    es.recheck = 1;
    es.nextMatch = context.matcher(context, es.nextMatch, *entry);
  }
  if (st.ahead != kNoPos && (st.ahead < context.matchPos || st.ahead == es.nextMatch)) {
    // The members that waited ahead searched again from the same place, or
    // the others arrived where they wait: all of them are at one place.
    st.ahead = kNoPos;
    st.cursor = entry;
  }
}

// The same for a group of identical expressions. The members that walked on
// and the rest are both moved as each of them would be; where they end up
// alike the group goes on in step, else it is split.
void groupAfterReplacement(SearchContext& context, size_t place) {
  const PatternTable& table = *context.table;
  const SearchedEntry& searched = table.searched[place];
  SearchedState& st = context.searchedStates[place];
  const PatternEntry& leader = *searched.entry;
  GroupWalk& w = walkFor(context, place);
  if (w.place == int32_t(place) && w.at >= context.matchPos) splitGroup(context, place);
  if (st.split) {
    for (const PatternEntry* m = &leader; m != nullptr; m = nextMember(context, m)) {
      const SearchedEntry one{m, 0, 0};
      SearchedState own{m, kNoPos};
      searchAfterReplacement(context, one, own, false);
    }
    return;
  }
  const PatternEntry* walker = w.place == int32_t(place) ? st.cursor : &leader;
  endWalk(context, place);
  st.cursor = &leader;
  if (walker == &leader) {
    searchAfterReplacement(context, searched, st, false);
    return;
  }
  // The members before the walker are where the first of them left the
  // walk's place; the last member's own state holds theirs meanwhile.
  const PatternEntry* last = walker;
  while (nextMember(context, last) != nullptr) last = nextMember(context, last);
  loadMatcher(context, *last, w.done, w.doneItems.data());
  SearchedState own{last, kNoPos};
  searchAfterReplacement(context, SearchedEntry{last, 0, 0}, own, false);
  searchAfterReplacement(context, searched, st, false);
  if (sameMatcher(context, leader, *last)) return;
  context.spareItems.resize(leader.regexItemCount);
  saveMatcher(context, leader, context.spare, context.spareItems.data());
  saveMatcher(context, *last, w.done, w.doneItems.data());
  bool before = true;
  for (const PatternEntry* m = &leader; m != nullptr; m = nextMember(context, m)) {
    if (m == walker) before = false;
    if (before) {
      loadMatcher(context, *m, w.done, w.doneItems.data());
    } else {
      loadMatcher(context, *m, context.spare, context.spareItems.data());
    }
  }
  st.split = 1;
}

}  // namespace

void startStates(SearchContext& context) {
  const PatternTable& table = patternTable;
  context.table = &table;
  if (context.tableSerial != table.serial || context.entryBase != table.begin ||
      context.entryStates.size() != table.size()) {
    context.tableSerial = table.serial;
    context.entryBase = table.begin;
    context.entryStates.assign(table.size(), EntryState{});
    context.counts.assign(table.size(), StringCount{});
    context.searchedStates.assign(table.searched.size(), SearchedState{nullptr, kNoPos});
    size_t items = 0;
    for (const PatternEntry& entry : table.entries())
      items = std::max<size_t>(items, size_t(entry.itemBase) + entry.regexItemCount);
    context.allItemStates.assign(items, ItemState{});
  }
  // Every file starts with the members of each group in step, and with no
  // hits of the literal set (a file left at a find leaves some, of a table
  // that may be another one's by now).
  for (SearchedState& st : context.searchedStates) {
    st.split = 0;
    st.walk = -1;
  }
  context.setHits.clear();
  context.setNext = 0;
  context.setRefusedAt = kNoPos;
  context.setRefused.clear();
  context.queue.clear();
  context.freeWalks.clear();
  for (size_t k = 0; k < context.walks.size(); ++k) {
    context.walks[k].place = -1;
    context.freeWalks.push_back(int32_t(k));
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const PatternEntry& entry = table.begin[i];
    EntryState& state = context.entryStates[i];
    state.matchOutPos = kNoPos;
    state.replaceAll = 0;
    state.resumeSkip = 0;
    context.counts[i] = StringCount{};
    // A literal string's matches are all its find text long; an expression
    // sets the length of each match it finds.
    if (!entry.regexItems) state.matchLength = entry.findLength;
  }
}

PlaceTable::~PlaceTable() { std::free(slot); }

namespace {

// What decides an expression's matches, as bytes: its flags and anchors, and
// each compiled item with its counts and its character, set or run. Two
// expressions with the same key find the same matches everywhere (the
// matcher reads nothing else of an entry, and the skip table and the guide
// are made from these).
void expressionKey(const PatternEntry& entry, std::string& key) {
  key.clear();
  key.push_back(char(entry.regexFlags));
  key.push_back(char(entry.regexItemCount));
  for (unsigned i = 0; i < entry.regexItemCount; ++i) {
    const RegexItem& item = entry.regexItems[i];
    key.push_back(char(item.flags));
    key.push_back(char(item.minCount));
    key.push_back(char(item.maxCount));
    if (item.flags & kItemChar) {
      key.push_back(char(item.operand.chars[0]));
      key.push_back(char(item.operand.chars[1]));
    } else if (item.flags & kItemSet) {
      key.append(reinterpret_cast<const char*>(entry.regexSets[item.operand.set]), kSetBytes);
    } else if (item.flags & kItemRun) {
      const unsigned length = item.operand.run[-1];
      key.push_back(char(length));
      key.append(reinterpret_cast<const char*>(item.operand.run), length);
    }
  }
  // The leading literal run is one of the items; its folded text, which the
  // first item's filter searches, is kept as well.
  if (entry.findText) {
    key.push_back(char(entry.findLength & 0xFF));
    key.push_back(char(entry.findLength >> 8));
    key.append(reinterpret_cast<const char*>(entry.findText), entry.findLength);
  }
}

}  // namespace

void prepareSearch(PatternTable& table) {
  static uint64_t tablesPrepared = 0;
  table.serial = ++tablesPrepared;
  table.searched.clear();
  table.searchedIndex.assign(table.size(), 0);
  table.nextSame.assign(table.size(), nullptr);
  // The viewer placeholder is never searched. Literal strings are grouped by
  // their find text, expressions by what they compiled to, also across
  // conjunctions: the union test and the screen read each member's own
  // hand-over place, and its pending match through memberMatch.
  const bool group = !platform::environmentFlag(kSearchEachVariable);
  const bool expressions = settings.regex != 0;
  // For each find string met so far: its place in `searched` and the last
  // entry with it.
  std::unordered_map<std::string, std::pair<uint32_t, const PatternEntry*>> seen;
  std::string key;
  for (PatternEntry& entry : table.entries()) {
    const size_t index = size_t(&entry - table.begin);
    if (group && !isPlaceholder(entry)) {
      if (expressions) {
        expressionKey(entry, key);
      } else {
        key.assign(reinterpret_cast<const char*>(entry.findText), entry.findLength);
      }
      auto [it, fresh] = seen.try_emplace(key, uint32_t(table.searched.size()), &entry);
      if (!fresh) {
        table.searchedIndex[index] = it->second.first;
        table.nextSame[size_t(it->second.second - table.begin)] = &entry;
        it->second.second = &entry;
        continue;
      }
    }
    table.searchedIndex[index] = uint32_t(table.searched.size());
    table.searched.push_back({&entry, 0, 0});
  }
  if (expressions) {
    for (SearchedEntry& searched : table.searched)
      searched.regexGroup = table.nextSame[size_t(searched.entry - table.begin)] != nullptr;
  }
  buildLiteralSet(table);
  // Expressions searched alone that do not look back, without whole words,
  // are kept in order of their next match: for them settling is the
  // data-end rule alone, which holds whenever it is applied.
  table.queued.clear();
  table.settled.clear();
  for (const uint32_t i : literalSet.outside) {
    const SearchedEntry& s = table.searched[i];
    const bool queued = expressions && !settings.wholeWords && !s.regexGroup &&
                        !isPlaceholder(*s.entry) && !readsTextBefore(*s.entry);
    (queued ? table.queued : table.settled).push_back(i);
    table.searched[i].queued = queued ? 1 : 0;
  }
}

void openContext(SearchContext& context, platform::Handle handle, OutputFile& output,
                 int64_t knownSize) {
  stopReadingAhead(context.input);
  context.buffer = context.ownBuffer;
  context.bufferStart = kBufferOrigin;
  context.blockStart = BufferPos(context.bufferStart + kCarryOver);
  context.scanPos = context.blockStart;
  context.copiedTo = context.blockStart;
  context.dataEnd = BufferPos(context.blockStart + kBlockSize);
  context.limit = BufferPos(context.dataEnd - kCarryOver);
  // In the first block this line feed stands before the first byte of the file.
  context.buffer[context.blockStart - 1] = '\n';
  context.blockCount = 0;
  context.bytesRead = 0;
  context.pendingSkip = 0;
  context.inputHandle = handle;
  openInput(context.input, handle, knownSize);
  context.output = &output;
  context.matchPos = kNoPos;
  context.matchLength = 0;
  context.matchEntry = nullptr;
  context.lastBlock = 0;
  context.readFailed = 0;
  startStates(context);
  output.entryStates = context.entryStates;
  context.matcher = settings.regex ? &regexMatch : &literalMatch;
  startGeneration(context);
}

// A thread may read the input ahead only where the search alone reads it
// at its position: without the viewer, which reads ahead of the search.
bool mayReadAhead() {
  static const bool off = platform::environmentFlag(kNoReadAheadVariable);
  return settings.noPrompt && !off;
}

void readBlock(SearchContext& context) {
  context.lastBlock = 0;
  long got = 0;
  bool failed = false;
  if (uint8_t* block = takeAheadBlock(context.input, &got, &failed)) {
    // Read into a buffer of the thread's ring: the carry-over goes in front
    // of it, and the search goes on in that buffer.
    std::memcpy(block + context.bufferStart, context.buffer + context.bufferStart, kCarryOver);
    context.buffer = block;
    handBackBlocks(context.input);
  } else {
    // A pipe may deliver less than a block per read without being at its end.
    uint8_t* into = context.buffer + context.blockStart;
    while (got < kBlockSize) {
      long n = readInput(context.input, into + got, size_t(kBlockSize - got));
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      got += n;
    }
  }
  if (failed) {
    // The rest of the input is unknown: end the file here, and never put a
    // changed copy that lacks it in place of the original.
    context.readFailed = 1;
    context.output->copyFailed = true;
  }
  if (got < kBlockSize) {
    context.dataEnd = BufferPos(context.blockStart + got);
    context.limit = context.dataEnd;
    context.lastBlock = 1;
  }
  ++context.blockCount;
  startGeneration(context);
  context.bytesRead += uint64_t(got);
  if (context.blockCount == kBlocksBeforeAhead && !context.lastBlock && mayReadAhead())
    startReadingAhead(context.input, kSearchBufferBytes, size_t(context.blockStart), kBlockSize);

  context.scanPos = BufferPos(context.scanPos + context.pendingSkip);
  context.pendingSkip = 0;
  context.copiedTo = context.scanPos;

  const PatternTable& table = *context.table;
  if (table.empty()) return;
  const PatternEntry& first = *table.begin;
  if (isPlaceholder(first) && !settings.stdoutMode) {
    context.state(first).nextMatch = context.scanPos;
    if (!context.searchedStates.empty()) {
      context.searchedStates.front().cursor = &first;
      context.searchedStates.front().ahead = kNoPos;
    }
    return;
  }
  context.setFront = context.scanPos;
  context.setNext = 0;
  context.setHits.clear();
  context.setRefusedAt = kNoPos;
  context.setRefused.clear();
  context.queue.clear();
  // No match of an earlier block counts as the same start. An expression
  // whose kept match reached over the old limit goes on where it would have
  // inside one block, so no later match overlaps that match's first part.
  auto searchBlock = [&context](const SearchedEntry& searched) {
    EntryState& es = context.state(*searched.entry);
    BufferPos from = context.scanPos;
    const BufferPos resume = BufferPos(context.bufferStart + es.resumeSkip);
    if (resume > from) from = resume;
    es.resumeSkip = 0;
    es.nextMatch = kNoPos;
    es.nextMatch = searchFrom(context, from, searched);
  };
  for (size_t i = 0; i < table.searched.size(); ++i) {
    const SearchedEntry& searched = table.searched[i];
    SearchedState& st = context.searchedStates[i];
    const PatternEntry* entry = searched.entry;
    if (st.walk >= 0) splitGroup(context, i);
    if (st.split) {
      // The members meet again where the block starts them all at one place
      // (a search from another start than its last match's forgets the rest).
      const uint16_t skip = context.state(*entry).resumeSkip;
      bool together = true;
      for (const PatternEntry* m = nextMember(context, entry); m && together;
           m = nextMember(context, m))
        together = context.state(*m).resumeSkip == skip;
      if (together) st.split = 0;
    }
    if (st.split) {
      for (const PatternEntry* m = entry; m != nullptr; m = nextMember(context, m))
        searchBlock(SearchedEntry{m, 0, 0});
    } else {
      searchBlock(searched);
    }
    st.cursor = entry;
    st.ahead = kNoPos;
    if (searched.queued) requeue(context, uint32_t(i));
  }
}

bool findNext(SearchContext& context) {
  if (context.table->empty()) return false;
  const PatternEntry* best = context.table->begin;
  BufferPos bestPos;
  bestPos = context.noMatch();
  findBest(context, &best, &bestPos);
  // When the set's hits so far are all taken, a string of the set may still
  // come first: the set's scan goes on (after its front, so no earlier entry
  // moves).
  if (literalSet.filter != LiteralSet::Filter::kNone) {
    while (context.setNext == context.setHits.size() && context.setFront < context.limit &&
           bestPos >= context.setFront) {
      advanceSet(context);
      bestOfSet(context, &best, &bestPos);
    }
  }
  if (bestPos > context.limit) return false;
  ++context.count(*best).findCount;
  context.matchPos = bestPos;
  if (settings.wholeWords && literalSet.filter != LiteralSet::Filter::kNone)
    context.setBeforeMatch = previousByte(context, bestPos, 1);
  // A member of a group in step has its match in the state of the group's
  // first member; it is copied to the member's own, where replacements and
  // the screen read the match's parts.
  const PatternTable& table = *context.table;
  const uint32_t place = table.searchedIndex[size_t(best - table.begin)];
  const PatternEntry* holder =
      context.searchedStates[place].split ? best : table.searched[place].entry;
  context.matchLength = context.state(*holder).matchLength;
  if (holder != best && settings.regex) {
    context.state(*best).matchLength = context.matchLength;
    std::copy_n(context.itemStates(*holder), best->regexItemCount, context.itemStates(*best));
  }
  context.matchEntry = best;
  return true;
}

void handOver(SearchContext& context) {
  if (context.copiedTo < context.matchPos) {
    context.output->append(context.at(context.copiedTo), context.at(context.matchPos));
    context.copiedTo = context.matchPos;
  }
  context.state(*context.matchEntry).matchOutPos = context.output->writePos;
}

void advance(SearchContext& context, unsigned consumed, bool replaced) {
  const PatternEntry& matched = *context.matchEntry;
  const PatternTable& table = *context.table;
  const size_t index = size_t(&matched - table.begin);
  // A replaced empty match is a replacement of its string as much as one
  // that took text: the string's count keeps step with the file's.
  if (replaced || consumed > 0) ++context.counts[index].replaceCount;
  if (consumed == 0) {
    context.copiedTo = context.matchPos;
    const uint32_t place = table.searchedIndex[index];
    const SearchedEntry& searched = table.searched[place];
    SearchedState& st = context.searchedStates[place];
    // A replaced empty match changed the text before this place: where the
    // matches or the word test read that text, the later members' turns here
    // may go otherwise than the walks so far, of this entry's group and of
    // every other one that walks here.
    if (replaced) {
      auto readsBefore = [&table](uint32_t group) {
        return settings.wholeWords || readsTextBefore(*table.searched[group].entry);
      };
      if (!st.split && searched.regexGroup && readsBefore(place)) splitGroup(context, place);
      for (const GroupWalk& w : context.walks) {
        if (w.place >= 0 && readsBefore(uint32_t(w.place))) splitGroup(context, size_t(w.place));
      }
    }
    if (st.split) {
      context.state(matched).nextMatch =
          searchPast(context, context.matchPos, SearchedEntry{&matched, 0, 0});
      return;
    }
    if (searched.regexGroup) {
      // The member goes on through its walk at this place; the later
      // members have theirs after it.
      startWalk(context, place);
      stepGroup(context, place, context.matchPos);
      leftWalkPlace(context, place);
      return;
    }
    if (searched.inSet) {
      // The string's next match is its next hit.
      ++context.setNext;
      return;
    }
    // The matched member searches on; the later members with the same find
    // string still have their find at this place to come.
    const PatternEntry& first = *searched.entry;
    if (st.ahead == kNoPos) st.ahead = searchPast(context, context.matchPos, searched);
    st.cursor = table.nextSame[index];
    if (st.cursor == nullptr) {
      context.state(first).nextMatch = st.ahead;
      st.ahead = kNoPos;
      st.cursor = &first;
      if (searched.queued) requeue(context, place);
    }
    return;
  }
  // A replacement never swallows bytes that are not in the buffer.
  unsigned resume = unsigned(context.matchPos) + consumed;
  if (resume > context.dataEnd) resume = context.dataEnd;
  if (settings.wholeWords && literalSet.filter != LiteralSet::Filter::kNone)
    refuseAfterReplacement(context, BufferPos(resume));
  context.matchPos = BufferPos(resume);
  context.copiedTo = context.matchPos;
  if (context.matchPos > context.limit) {
    context.pendingSkip = uint16_t(context.matchPos - context.limit);
  }
  const bool literal = literalSearch(context);
  // No place of the set inside the replaced text is wanted any more.
  if (context.setFront < context.matchPos) context.setFront = context.matchPos;
  const std::vector<SetHit>& hits = context.setHits;
  while (context.setNext < hits.size() && hits[context.setNext].position < context.matchPos)
    ++context.setNext;
  // Of the queued entries those whose next match began inside the replaced
  // text search again (the others' matches stand); their new matches come
  // after it, behind the ones taken here.
  std::vector<uint64_t>& queue = context.queue;
  while (!queue.empty() && BufferPos(queue.front() >> 32) < context.matchPos) {
    const uint64_t item = queue.front();
    dropFront(queue);
    if (!currentMatch(context, item)) continue;
    const uint32_t i = uint32_t(item);
    searchAfterReplacement(context, table.searched[i], context.searchedStates[i], literal);
    requeue(context, i);
  }
  // Every other entry outside the set that began inside the replaced text
  // searches again.
  for (const uint32_t i : table.settled) {
    const SearchedEntry& searched = table.searched[i];
    if (!literal && (searched.regexGroup || context.searchedStates[i].split)) {
      groupAfterReplacement(context, i);
    } else {
      searchAfterReplacement(context, searched, context.searchedStates[i], literal);
    }
  }
}

void closeContext(SearchContext& context) {
  stopReadingAhead(context.input);
  addStringCounts(context.counts);
  std::fill(context.counts.begin(), context.counts.end(), StringCount{});
}

void endBlock(SearchContext& context) {
  const bool anotherBlock = context.limit < context.dataEnd;
  if (anotherBlock || context.output->copyOpen() || settings.stdoutMode) {
    if (context.lastBlock) context.output->atEnd = 1;
    // After a replacement that reached past the limit, copiedTo - pendingSkip
    // is the limit: nothing of this block is left to hand over.
    if (context.copiedTo < context.limit) {
      context.output->append(context.at(context.copiedTo), context.at(context.limit));
    }
    if (anotherBlock) {
      std::memcpy(context.buffer + context.bufferStart, context.buffer + context.limit, kCarryOver);
    }
  }
  context.scanPos = context.bufferStart;
}

MemberMatch memberMatch(const SearchContext& context, const PatternEntry& entry) {
  const PatternTable& table = *context.table;
  const uint32_t place = table.searchedIndex[size_t(&entry - table.begin)];
  const SearchedEntry& searched = table.searched[place];
  const SearchedState& st = context.searchedStates[place];
  if (!searched.regexGroup || st.split) {
    return {context.state(entry).matchLength, context.itemStates(entry)};
  }
  const GroupWalk& w = walkFor(context, place);
  const PatternEntry& leader = *searched.entry;
  if (w.place == int32_t(place) && &entry != st.cursor) {
    // Members come in table order: those before the walking one have left
    // the walk's place, those after it are where the group was there.
    if (&entry < st.cursor) return {w.done.matchLength, w.doneItems.data()};
    return {w.start.matchLength, w.startItems.data()};
  }
  return {context.state(leader).matchLength, context.itemStates(leader)};
}

int previousByte(const SearchContext& context, BufferPos position, unsigned k) {
  const long p = long(position) - long(k);
  if (p >= long(context.copiedTo)) return context.buffer[p];
  // Handed over already, possibly changed by a replacement: read it from the
  // writer, which keeps the text as changed so far.
  const OutputFile& output = *context.output;
  long place = long(output.writePos) - long(k) + (long(position) - long(context.copiedTo));
  if (place < long(output.validStart) || place >= long(output.writePos)) return -1;
  return output.byteAt(BufferPos(place));
}

}  // namespace kv
