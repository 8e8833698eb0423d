#include "search/regex_matcher.h"

#include <algorithm>

#include "core/globals.h"
#include "search/dead_end_cache.h"
#include "search/literal_matcher.h"
#include "search/regex_guide.h"

namespace kv {

namespace {

constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCarriageReturn = 13;

unsigned runLength(const RegexItem& item) { return item.operand.run[-1]; }

// A possessive item asks for one repetition more than it may take, to see
// whether the text after it is another one.
uint8_t initialWant(const RegexItem& item, bool maximal) {
  if (item.flags & kItemPossessive) return uint8_t(item.maxCount + 1);
  return maximal ? item.maxCount : item.minCount;
}

void resetItem(const RegexItem& item, ItemState& state, bool maximal) {
  state.wantCount = initialWant(item, maximal);
  state.gotCount = 0;
  state.committed = 0;
  state.unexplored = 0;
}

// The first item whose place may be marked: after the last item that tests
// its leading context, and never the first item (its place is the start,
// tried once).
int firstMarkable(const RegexItem* items, int n) {
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (items[i].flags & kItemLeading) first = i + 1;
  }
  return first;
}

enum class Repetition {
  kTaken,   // one more repetition matches here
  kAbsent,  // the text here is not one
  kBeyond,  // the bytes up to dataEnd agree, but it would need bytes past it
};

[[gnu::always_inline]] inline Repetition repetitionAt(const SearchContext& context,
                                                      const PatternEntry& entry,
                                                      const RegexItem& item, unsigned at) {
  const uint8_t* text = context.buffer;
  const unsigned end = context.dataEnd;
  if (item.flags & kItemRun) {
    const uint8_t* run = item.operand.run;
    const unsigned m = runLength(item);
    const unsigned available = end - at;
    const unsigned k = m < available ? m : available;
    for (unsigned i = 0; i < k; ++i) {
      if (foldTable[text[at + i]] != run[i]) return Repetition::kAbsent;
    }
    return k < m ? Repetition::kBeyond : Repetition::kTaken;
  }
  if (at >= end) return Repetition::kBeyond;
  const uint8_t c = text[at];
  if (item.flags & kItemChar) {
    return c == item.operand.chars[0] || c == item.operand.chars[1] ? Repetition::kTaken
                                                                    : Repetition::kAbsent;
  }
  return setHas(entry.regexSets[item.operand.set], c) ? Repetition::kTaken : Repetition::kAbsent;
}

// Whether the text just before `at`, as changed so far, is one repetition
// of the item. A byte that is not known is no repetition.
bool repetitionBefore(const SearchContext& context, const PatternEntry& entry,
                      const RegexItem& item, BufferPos at) {
  if (item.flags & kItemRun) {
    const uint8_t* run = item.operand.run;
    const unsigned m = runLength(item);
    for (unsigned i = 0; i < m; ++i) {
      int c = previousByte(context, at, m - i);
      if (c < 0 || foldTable[c] != run[i]) return false;
    }
    return true;
  }
  int c = previousByte(context, at, 1);
  if (c < 0) return false;
  if (item.flags & kItemChar) return c == item.operand.chars[0] || c == item.operand.chars[1];
  return setHas(entry.regexSets[item.operand.set], uint8_t(c));
}

// Whether one of the items up to `last` that begin at the start (all items
// before them empty) tests its leading context and finds the text before the
// start, as changed so far, one repetition of it.
bool leadingFailsAtStart(const SearchContext& context, const PatternEntry& entry,
                         const ItemState* states, int last, BufferPos start) {
  for (int j = 0; j <= last; ++j) {
    const RegexItem& item = entry.regexItems[j];
    if ((item.flags & kItemLeading) && repetitionBefore(context, entry, item, start)) return true;
    if (partLength(item, states[j]) != 0) break;  // the items after it begin further on
  }
  return false;
}

bool atLineStart(const SearchContext& context, BufferPos at) {
  int c = previousByte(context, at, 1);
  return c == kLineFeed || c == -1;
}

// The position after the next line feed at or after `from`, or limit.
unsigned nextLineStart(const SearchContext& context, unsigned from) {
  for (unsigned i = from; i < context.limit; ++i) {
    if (context.buffer[i] == kLineFeed) return i + 1;
  }
  return context.limit;
}

// The end of the data counts as a line end only at the end of the file; in
// a full block the bytes after it are not known yet.
bool atLineEnd(const SearchContext& context, unsigned at) {
  if (at >= context.dataEnd) return context.lastBlock != 0;
  const uint8_t c = context.buffer[at];
  if (c == kLineFeed) return true;
  return c == kCarriageReturn && at + 1 < context.dataEnd && context.buffer[at + 1] == kLineFeed;
}

// Whether what item k gives at a place is worth keeping in the cache: a
// last item of a few repetitions is worked out again quicker than its slot
// is looked up.
bool worthKeeping(const PatternEntry& entry, int k) {
  return k + 1 < entry.regexItemCount || entry.regexItems[k].maxCount > 4;
}

// Whether the item fails wherever it is entered at `at`, whatever its
// counts and the items around it: it needs a repetition, and the text there
// is not one.
[[gnu::always_inline]] inline bool cannotBegin(const SearchContext& context,
                                               const PatternEntry& entry, const RegexItem& item,
                                               unsigned at) {
  return item.minCount != 0 && repetitionAt(context, entry, item, at) == Repetition::kAbsent;
}

// Minimal mode: the furthest end of a match that the items from `k` on can
// reach when item k begins afresh at `at`, or 0 when none can complete there.
// It is the largest of the ends the items after it reach from every count
// the item can take, so it depends, like a dead end, only on the bytes from
// `at` on; items from firstMarkable on test no leading context. Every place
// is worked out once per block and kept in the cache, so overlapping items
// (".*.*x") cost their counts once per place instead of once per combination
// of the counts before them.
//
// The recursion goes one item deeper per level, so it is never deeper than
// the expression has items. A break ends it at once: nothing then reaches
// anywhere, and nothing of it is kept.
unsigned furthestEnd(SearchContext& context, const PatternEntry& entry, int k, unsigned at) {
  if (k == entry.regexItemCount) {
    return !(entry.regexFlags & kRegexLineEnd) || atLineEnd(context, at) ? at : 0;
  }
  if (RunState == kRunAbort) return 0;
  if (cannotBegin(context, entry, entry.regexItems[k], at)) return 0;
  const bool cached = worthKeeping(entry, k);
  if (cached) {
    unsigned reach;
    if (knownPlace(context, entry, k, at, &reach)) return reach;
  }
  const RegexItem& item = entry.regexItems[k];
  const bool possessive = item.flags & kItemPossessive;
  const unsigned cap = possessive ? item.maxCount + 1u : item.maxCount;
  const unsigned step = repetitionLength(item);
  unsigned best = 0;
  unsigned got = 0;
  unsigned pos = at;
  bool undecided = false;  // the repetitions run into the end of a full block
  if (!possessive && item.minCount == 0) best = furthestEnd(context, entry, k + 1, at);
  while (got < cap) {
    Repetition r = repetitionAt(context, entry, item, pos);
    if (r != Repetition::kTaken) {
      undecided = r == Repetition::kBeyond && !context.lastBlock;
      break;
    }
    pos += step;
    ++got;
    if (!possessive && got >= item.minCount) {
      const unsigned end = furthestEnd(context, entry, k + 1, pos);
      if (end > best) best = end;
    }
  }
  // A possessive item takes every repetition on offer, and fails when that
  // is more than it may take or cannot be decided in this block.
  if (possessive) {
    best = !undecided && got >= item.minCount && got <= item.maxCount
               ? furthestEnd(context, entry, k + 1, pos)
               : 0;
  }
  if (cached && RunState != kRunAbort) notePlace(context, entry, k, at, best);
  return best;
}

// Minimal mode for an expression of two items, a first item of single bytes
// that leads to a guiding item taken exactly once (see RegexGuide::pair):
// the matches at one start end, from the shortest, at the guiding item's
// occurrences that the first item reaches through its own bytes within its
// counts. This gives them as the backtracking does, with the same item
// state, without going through it: the next longer match at a start is the
// first item taking its next byte and the bytes up to the next occurrence.
// Returns false, leaving everything as it was, where the general matcher
// must decide.
bool pairMatch(SearchContext& context, unsigned start, const PatternEntry& entry, EntryState& state,
               ItemState* states, BufferPos& result) {
  const RegexItem& first = entry.regexItems[0];
  const RegexItem& guide = entry.regexItems[1];
  ItemState& firstState = states[0];
  ItemState& guideState = states[1];
  const unsigned m = repetitionLength(guide);
  unsigned s = start;
  if (s == state.nextMatch && firstState.committed && guideState.committed) {
    // The match last returned here ended where the first item's part ends.
    const unsigned at = s + firstState.gotCount;
    if (firstState.gotCount < first.maxCount && at < context.dataEnd &&
        repetitionAt(context, entry, first, at) == Repetition::kTaken) {
      const unsigned end =
          unsigned(std::min<long>(long(s) + first.maxCount, lastGuidePlace(context, entry) + 1));
      bool stops = false;
      const unsigned to = end > at + 1 ? guideLeap(context, entry, at + 1, end, stops) : at + 1;
      if (!stops && to <= end && repetitionAt(context, entry, guide, to) == Repetition::kTaken) {
        firstState.gotCount = firstState.wantCount = uint8_t(to - s);
        state.matchLength = uint16_t(to - s + m);
        result = BufferPos(s);
        return true;
      }
    }
    // No longer match here: the start is exhausted.
    resetItem(first, firstState, false);
    resetItem(guide, guideState, false);
    ++s;
  } else if (s == state.nextMatch) {
    return false;
  }
  BufferPos occurrence = 0;
  s = guidedStart(context, BufferPos(s), entry, &occurrence);
  if (s >= context.limit) {
    result = BufferPos(context.dataEnd + 1);
    return true;
  }
  const unsigned count = occurrence - s;
  if (s <= state.nextMatch && count + m <= state.matchLength) return false;
  firstState.gotCount = firstState.wantCount = uint8_t(count);
  firstState.committed = 1;
  firstState.unexplored = 0;
  guideState.gotCount = guideState.wantCount = 1;
  guideState.committed = 1;
  guideState.unexplored = 0;
  state.matchLength = uint16_t(count + m);
  result = BufferPos(s);
  return true;
}

// What one call of regexMatch works with: the entry's items and the mode,
// fixed for the call, and where the attempt stands, which its steps move on.
struct MatchCall {
  SearchContext& context;
  const PatternEntry& entry;
  EntryState& state;  // the entry's state in this file
  const RegexItem* const items;
  ItemState* const states;  // the items' states in this file
  const int n;
  const bool maximal;
  const bool lineStart;
  const bool lineEnd;
  const int markable;  // the first item whose place may be marked (firstMarkable)
  // In maximal mode a possessive first item of single bytes takes the whole
  // run of them from a start; see exhaustStart.
  const bool skipsRun;
  // The guide checks the bytes the first item takes (see guideLeap).
  const bool leapsFirst;

  unsigned s;  // the start being tried
  unsigned p;  // the start the item state belongs to
  // Whether a match was reached from start s, or s may have one reported
  // already (a resumed or re-checked start).
  bool matchedHere = true;
  // Where the pass over the items goes on: item k at position at; with
  // continuing, item k keeps its repetitions and tries one more.
  int k = 0;
  unsigned at = 0;
  bool continuing = false;
  // In minimal mode a match at a start already reported from counts only
  // when it ends beyond needEnd; 0 when any match counts.
  unsigned needEnd = 0;

  void resetItems() {
    for (int i = 0; i < n; ++i) resetItem(items[i], states[i], maximal);
  }
};

// The first start of the call. A maximal match is never asked to shrink:
// the next one begins past its first part. A re-check stays at its start, to
// try the same match again. Any other start than the one the item state
// belongs to searches afresh.
unsigned firstStart(MatchCall& c, unsigned start) {
  EntryState& state = c.state;
  unsigned s = start;
  if (c.maximal && start == state.nextMatch && !state.recheck) {
    unsigned step = 1;
    for (int i = 0; i < c.n; ++i) {
      if (size_t part = partLength(c.items[i], c.states[i])) {
        step = unsigned(part);
        break;
      }
    }
    s += step;
    // Past the limit the search goes on in the next block, from the same place.
    state.resumeSkip = s > c.context.limit ? uint16_t(s - c.context.limit) : 0;
  }
  if (s != state.nextMatch) {
    c.resetItems();
    state.recheck = 0;
  } else if (c.lineStart && !state.recheck && !atLineStart(c.context, BufferPos(s))) {
    // A resume at a start whose line-start anchor no longer holds: the empty
    // match last returned there was replaced, and the byte before the start
    // is now the replacement's last one. A longer match there needs the
    // anchor as much as the first did, so the start is done.
    c.resetItems();
    s = nextLineStart(c.context, s);
  }
  return s;
}

// A re-check: the text before the match may have changed, so the same
// counts are tried again from the first item. False when the line-start
// anchor no longer holds there: the search moves on to the next line start.
bool recheckStart(MatchCall& c) {
  for (int i = 0; i < c.n; ++i) {
    c.states[i].gotCount = 0;
    c.states[i].committed = 0;
    c.states[i].unexplored = 0;
  }
  c.state.recheck = 0;
  c.state.matchLength = 0;
  c.matchedHere = true;
  if (c.lineStart && !atLineStart(c.context, BufferPos(c.s))) {
    c.resetItems();
    c.s = nextLineStart(c.context, c.s);
    return false;
  }
  return true;
}

// The start is exhausted: the search moves to the next start. No match from
// the old start, whose first item took the run of repetitions up to
// firstEnd: every later start up to firstEnd - minCount gives it the rest of
// that run, a counted number ending at the same place, and the items after
// it fail there the same way. The next start that can differ is past those.
void exhaustStart(MatchCall& c, bool firstDecided, unsigned firstEnd) {
  ++c.s;
  if (c.skipsRun && !c.matchedHere && firstDecided) {
    const unsigned next = firstEnd - c.items[0].minCount + 1u;
    if (next > c.s) c.s = next;
  }
}

// Backtracking: the last item that can take one more repetition does, and
// the pass over the items goes on from it; every item after it starts again,
// and one that has tried all its counts without reaching a match leaves a
// dead end at its place. False when no item can: the start is exhausted and
// the search has moved on.
bool backtrack(MatchCall& c) {
  const RegexItem* const items = c.items;
  ItemState* const states = c.states;
  const int n = c.n;
  unsigned place = c.s;
  for (int j = 0; j < n; ++j) place += unsigned(partLength(items[j], states[j]));
  // The end of the first item's repetitions, when it took a counted number
  // of them and the byte after them is known not to be one.
  const bool firstDecided = n > 0 && states[0].committed;
  const unsigned firstEnd = n > 0 ? c.s + unsigned(partLength(items[0], states[0])) : c.s;
  int i = n - 1;
  for (; i >= 0; --i) {
    const RegexItem& item = items[i];
    ItemState& state = states[i];
    place -= unsigned(partLength(item, state));
    if (state.committed && !(item.flags & kItemPossessive) && state.wantCount < item.maxCount) {
      ++state.wantCount;
      state.committed = 0;
      break;
    }
    if (state.unexplored && i >= c.markable && worthKeeping(c.entry, i)) {
      markDeadEnd(c.context, c.entry, i, place);
    }
    resetItem(item, state, c.maximal);
  }
  if (i < 0) {
    exhaustStart(c, firstDecided, firstEnd);
    return false;
  }
  c.k = i;
  c.continuing = true;
  for (int j = 0; j <= i; ++j) c.at += unsigned(partLength(items[j], states[j]));
  return true;
}

// The next candidate start at or after s. The guide and the first item's
// filter each pass over starts that cannot match; they take turns until
// neither moves the start. False when there is none before the limit.
bool nextCandidate(MatchCall& c) {
  SearchContext& context = c.context;
  const PatternEntry& entry = c.entry;
  for (;;) {
    if (entry.regexGuide) {
      c.s = guidedStart(context, BufferPos(c.s), entry);
      if (c.s >= context.limit) return false;
    }
    if (c.n == 0 || c.items[0].minCount == 0 || (entry.regexGuide && entry.regexGuide->coversFirst))
      break;
    const unsigned first = literalMatch(context, BufferPos(c.s), entry);
    if (first >= context.limit) return false;
    const bool moved = first != c.s;
    c.s = first;
    if (!moved || !entry.regexGuide) break;
  }
  c.at = c.s;
  c.p = c.s;
  c.matchedHere = false;
  return true;
}

// The tests where item k begins at c.at, before it takes any repetition.
// False when it fails there: it needs a repetition and there is none, its
// place is known to lead to no (long enough) match, or its leading context
// is one of its repetitions.
[[gnu::always_inline]] inline bool enterItem(MatchCall& c, const RegexItem& item,
                                             ItemState& state) {
  SearchContext& context = c.context;
  const PatternEntry& entry = c.entry;
  const int k = c.k;
  // An item that needs a repetition where there is none fails at once,
  // before any look-up.
  if (cannotBegin(context, entry, item, c.at)) return false;
  if (k >= c.markable) {
    if (c.needEnd) {
      // Only a longer match counts here: a place from which none reaches
      // far enough is passed over as a whole. An item that passes leads to
      // a longer match through one of its counts, so it is never left
      // behind as a dead end.
      if (furthestEnd(context, entry, k, c.at) < c.needEnd) return false;
    } else if (worthKeeping(entry, k) && isDeadEnd(context, entry, k, c.at)) {
      return false;
    }
  }
  if ((item.flags & kItemLeading) && repetitionBefore(context, entry, item, BufferPos(c.at)))
    return false;
  // Only an item that starts with its whole range of counts explores
  // everything from here; a re-check starts some with the counts of the
  // match it tries again.
  if (state.wantCount == initialWant(item, c.maximal)) state.unexplored = 1;
  return true;
}

// Item k takes the repetitions it wants from c.at. False when the answer
// lies past the end of a full block: the text goes on in the next one. At
// the end of the file there is simply no further repetition.
[[gnu::always_inline]] inline bool takeRepetitions(MatchCall& c, const RegexItem& item,
                                                   ItemState& state) {
  SearchContext& context = c.context;
  const unsigned step = repetitionLength(item);
  if (c.k == 0 && c.leapsFirst && state.gotCount < state.wantCount) {
    // The bytes the guide has checked are repetitions of the first item.
    const unsigned known = guideClearTo(context, c.entry, c.at) - c.at;
    const unsigned wanted = unsigned(state.wantCount - state.gotCount);
    const unsigned take = known < wanted ? known : wanted;
    c.at += take;
    state.gotCount = uint8_t(state.gotCount + take);
  }
  while (state.gotCount < state.wantCount) {
    Repetition r = repetitionAt(context, c.entry, item, c.at);
    if (r == Repetition::kTaken) {
      c.at += step;
      ++state.gotCount;
      continue;
    }
    if (r == Repetition::kBeyond && !context.lastBlock) return false;
    break;
  }
  return true;
}

// Minimal mode: while the items after item k cannot reach far enough from
// c.at (or, for any match, while the next item cannot begin there), item k
// takes one more repetition at once: the backtracking would ask it for
// exactly that after they failed. False when it runs out of repetitions.
[[gnu::always_inline]] inline bool growItem(MatchCall& c, const RegexItem& item, ItemState& state) {
  SearchContext& context = c.context;
  const PatternEntry& entry = c.entry;
  const int k = c.k;
  const int n = c.n;
  const bool reach = c.needEnd && k + 1 >= c.markable;
  if (c.maximal || (item.flags & kItemPossessive) || !(reach || k + 1 < n)) return true;
  const unsigned step = repetitionLength(item);
  bool restarted = false;
  // The items after it begin afresh, as the backtracking leaves them (a
  // re-check may have started them with other counts).
  auto restartLater = [&] {
    if (restarted) return;
    for (int j = k + 1; j < n; ++j) resetItem(c.items[j], c.states[j], c.maximal);
    restarted = true;
  };
  // Before the guiding item's next place the next item cannot begin (see
  // guidedStart: the first item alone comes before it), so the first item
  // takes the bytes up to there in one pass.
  const bool leap = k == 0 && c.leapsFirst;
  while (state.wantCount < item.maxCount) {
    if (leap) {
      // The bytes it would take one by one: up to the next place where the
      // next item can begin (an occurrence of the guiding item, or a place
      // where it would run into the data end), the first byte that is not
      // one, or its last repetition.
      const long lastPlace = lastGuidePlace(context, entry);
      const unsigned room = unsigned(item.maxCount - state.wantCount);
      const unsigned hardEnd = unsigned(std::min<long>(long(c.at) + room, lastPlace + 1));
      bool stopsAtByte = false;
      const unsigned to =
          hardEnd > c.at ? guideLeap(context, entry, c.at, hardEnd, stopsAtByte) : c.at;
      if (to > c.at || stopsAtByte) {
        restartLater();
        state.wantCount = uint8_t(state.wantCount + (to - c.at));
        state.gotCount = uint8_t(state.gotCount + (to - c.at));
        c.at = to;
        if (stopsAtByte) {
          // The next repetition it is asked for is not there.
          ++state.wantCount;
          return false;
        }
        continue;
      }
    }
    const bool nextBegins = k + 1 == n || !cannotBegin(context, entry, c.items[k + 1], c.at);
    if (nextBegins && (!reach || furthestEnd(context, entry, k + 1, c.at) >= c.needEnd)) break;
    restartLater();
    ++state.wantCount;
    if (repetitionAt(context, entry, item, c.at) != Repetition::kTaken) return false;
    c.at += step;
    ++state.gotCount;
  }
  return true;
}

// The pass over the items from item k at c.at, each taking its wanted
// count. True when every item took a counted number of repetitions; c.at is
// then the end of the match.
bool passItems(MatchCall& c) {
  for (; c.k < c.n; ++c.k) {
    const RegexItem& item = c.items[c.k];
    ItemState& state = c.states[c.k];
    // The leading context is tested where the item begins; an item that
    // goes on taking repetitions passed that test already.
    if (!c.continuing && !enterItem(c, item, state)) return false;
    c.continuing = false;
    if (!takeRepetitions(c, item, state)) return false;
    const unsigned got = state.gotCount;
    const bool counted = got >= item.minCount && got <= item.maxCount;
    if (!counted || !(got == state.wantCount || (item.flags & kItemPossessive) || c.maximal))
      return false;
    if (!growItem(c, item, state)) return false;
    state.committed = 1;
  }
  return true;
}

}  // namespace

BufferPos regexMatch(SearchContext& context, BufferPos start, const PatternEntry& entry) {
  const RegexItem* const items = entry.regexItems;
  ItemState* const states = context.itemStates(entry);
  const int n = entry.regexItemCount;
  const bool maximal = settings.maximalMatch != 0;
  const bool lineStart = entry.regexFlags & kRegexLineStart;
  const BufferPos none = BufferPos(context.dataEnd + 1);
  const bool looksBack = entry.regexFlags & kRegexLooksBack;
  EntryState& state = context.state(entry);
  MatchCall c{context,
              entry,
              state,
              items,
              states,
              n,
              maximal,
              lineStart,
              (entry.regexFlags & kRegexLineEnd) != 0,
              firstMarkable(items, n),
              maximal && !lineStart && n > 0 && (items[0].flags & kItemPossessive) &&
                  !(items[0].flags & (kItemLeading | kItemRun)),
              entry.regexGuide && entry.regexGuide->leadsFirst,
              0,
              state.nextMatch};
  choosePlaces(context, entry);
  c.s = firstStart(c, start);

  if (!maximal && entry.regexGuide && entry.regexGuide->pair && !state.recheck) {
    if (RunState == kRunAbort) return none;
    BufferPos found;
    if (pairMatch(context, c.s, entry, state, states, found)) return found;
  }

  for (;;) {
    if (c.s >= context.limit) return none;
    // A break ends the search at once: the attempts of one block can take
    // long for expressions of many overlapping items, and the run must end
    // when the user asks, not when the block is done.
    if (RunState == kRunAbort) return none;
    c.k = 0;
    c.at = c.s;
    c.continuing = false;
    if (c.s == c.p) {
      if (state.recheck) {
        if (!recheckStart(c)) continue;
      } else if (!backtrack(c)) {
        if (c.s >= context.limit) return none;
      } else if (looksBack && leadingFailsAtStart(context, entry, states, c.k, BufferPos(c.s))) {
        // The text before the start may have changed since these items
        // tested their leading context there (an empty match there was
        // replaced): those that begin at the start test it again, as on any
        // pass, and these counts fail when it no longer holds.
        continue;
      }
    }
    if (c.s != c.p) {
      if (!nextCandidate(c)) return none;
      if (lineStart && !atLineStart(context, BufferPos(c.s))) {
        c.s = nextLineStart(context, c.s);
        continue;
      }
    }
    c.needEnd = !maximal && c.s <= state.nextMatch ? c.s + state.matchLength + 1u : 0;
    if (!passItems(c)) continue;
    if (c.lineEnd && !atLineEnd(context, c.at)) continue;
    // A match was reached through every item: none of their places is a
    // dead end, whether this match counts as a new one or not.
    for (int i = 0; i < n; ++i) states[i].unexplored = 0;
    c.matchedHere = true;
    if (c.at - c.s > state.matchLength || c.s > state.nextMatch) {
      state.matchLength = uint16_t(c.at - c.s);
      return BufferPos(c.s);
    }
  }
}

}  // namespace kv
