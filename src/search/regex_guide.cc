#include "search/regex_guide.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pattern/string_pool.h"
#include "search/literal_matcher.h"
#include "search/regex_matcher.h"

namespace kv {

namespace {

// The members of a set when it has one or two, else false.
bool smallSet(const uint8_t* set, uint8_t* bytes) {
  int found = 0;
  for (int c = 0; c < 256; ++c) {
    if (!setHas(set, uint8_t(c))) continue;
    if (found == 2) return false;
    bytes[found++] = uint8_t(c);
  }
  if (found == 0) return false;
  if (found == 1) bytes[1] = bytes[0];
  return true;
}

// Adds to `out` every byte one repetition of the item can take. A literal
// run's bytes are taken in both cases of a letter, which covers any folding.
void addTakenBytes(const PatternEntry& entry, const RegexItem& item, uint8_t* out) {
  if (item.flags & kItemSet) {
    const uint8_t* set = entry.regexSets[item.operand.set];
    for (int i = 0; i < kSetBytes; ++i) out[i] |= set[i];
  } else if (item.flags & kItemChar) {
    setAdd(out, item.operand.chars[0]);
    setAdd(out, item.operand.chars[1]);
  } else {
    const uint8_t* run = item.operand.run;
    for (unsigned i = 0; i < run[-1]; ++i) {
      const uint8_t c = run[i];
      setAdd(out, c);
      const uint8_t lower = uint8_t(c | 0x20);
      if (lower >= 'a' && lower <= 'z') setAdd(out, uint8_t(c ^ 0x20));
    }
  }
}

// How well the item guides (lower is better), or false when it cannot.
bool guideScore(const PatternEntry& entry, const RegexItem& item, unsigned& score, uint8_t* bytes) {
  if (item.minCount == 0) return false;
  if (item.flags & kItemRun) {
    const unsigned m = item.operand.run[-1];
    if (m == 0) return false;
    score = literalCommonness(item.operand.run, m);
    return true;
  }
  if (item.flags & kItemChar) {
    bytes[0] = item.operand.chars[0];
    bytes[1] = item.operand.chars[1];
  } else if (!smallSet(entry.regexSets[item.operand.set], bytes)) {
    return false;
  }
  score = byteCommonness(bytes[0]) + (bytes[1] != bytes[0] ? byteCommonness(bytes[1]) : 0);
  return true;
}

}  // namespace

void prepareRegexGuide(PatternEntry& entry) {
  entry.regexGuide = nullptr;
  const int n = entry.regexItemCount;
  int best = -1;
  unsigned bestScore = 0;
  uint8_t bestBytes[2] = {0, 0};
  for (int i = 0; i < n; ++i) {
    unsigned score;
    uint8_t bytes[2];
    if (!guideScore(entry, entry.regexItems[i], score, bytes)) continue;
    if (best < 0 || score < bestScore) {
      best = i;
      bestScore = score;
      bestBytes[0] = bytes[0];
      bestBytes[1] = bytes[1];
    }
  }
  if (best < 0) return;
  // A later item guides only when it is clearly rarer than the first one:
  // otherwise the first item's own places are as few, and checking the
  // window to a later item costs more than it saves.
  unsigned firstScore;
  uint8_t firstBytes[2];
  if (best != 0 && guideScore(entry, entry.regexItems[0], firstScore, firstBytes) &&
      bestScore * 4 > firstScore * 3) {
    best = 0;
    bestBytes[0] = firstBytes[0];
    bestBytes[1] = firstBytes[1];
  }
  const RegexItem& guide = entry.regexItems[best];
  if (best == 0 && (guide.flags & kItemRun)) return;

  auto* g = new (stringPool.allocateSeparate(sizeof(RegexGuide))) RegexGuide{};
  g->item = uint8_t(best);
  std::memset(g->before, 0, kSetBytes);
  for (int i = 0; i < best; ++i) {
    const RegexItem& item = entry.regexItems[i];
    const unsigned step = repetitionLength(item);
    g->minBefore += item.minCount * step;
    g->maxBefore += item.maxCount * step;
    addTakenBytes(entry, item, g->before);
  }
  // Behind a single first item of single bytes that must be there, every
  // start left has one of its bytes (the filter for the first item would
  // find the same start), and the bytes up to the guiding item are all its
  // repetitions. A guiding first item finds its own places.
  const RegexItem& first = entry.regexItems[0];
  g->leadsFirst = best == 1 && !(first.flags & kItemRun) && first.minCount >= 1;
  g->coversFirst = best == 0 || g->leadsFirst;
  const uint8_t contextBits = kItemPossessive | kItemLeading;
  g->pair = g->leadsFirst && n == 2 && !(first.flags & contextBits) &&
            !(guide.flags & contextBits) && guide.minCount == 1 && guide.maxCount == 1 &&
            !(entry.regexFlags & (kRegexLineStart | kRegexLineEnd));
  g->anyBefore = true;
  for (int i = 0; i < kSetBytes; ++i) g->anyBefore = g->anyBefore && g->before[i] == 0xFF;
  if (guide.flags & kItemRun) {
    g->literal = true;
    g->runLength = guide.operand.run[-1];
    g->run = makeNeedle(guide.operand.run, g->runLength);
  } else {
    g->runLength = 1;
    g->bytes[0] = bestBytes[0];
    g->bytes[1] = bestBytes[1];
  }
  entry.regexGuide = g;
}

namespace {

// What the memo holds counts for the current buffer generation only.
GuideMemo& currentMemo(SearchContext& context, const PatternEntry& entry) {
  GuideMemo& memo = context.state(entry).guideMemo;
  if (memo.generation != context.regex.deadEnds.generation) {
    memo = GuideMemo{};
    memo.generation = context.regex.deadEnds.generation;
  }
  return memo;
}

// The first place in [from, last] where the guiding item's first repetition
// is, or -1.
long scanFor(const SearchContext& context, const RegexGuide& g, long from, long last) {
  if (from > last) return -1;
  return g.literal ? findNeedle(context.buffer, from, last, g.run)
                   : findEitherByte(context.buffer, from, last, g.bytes[0], g.bytes[1]);
}

// The first occurrence of the guiding item at or after `from` (not after
// lastAt, the last place its first repetition fits), or a place after
// lastAt when there is none; through the memo, which it keeps up to date.
long occurrenceFrom(const SearchContext& context, const RegexGuide& g, GuideMemo& memo, long from,
                    long lastAt) {
  // The occurrence found from an earlier place is the first one from here
  // too while it does not lie before here.
  if (memo.at != 0 && from >= long(memo.from) && from <= long(memo.at)) return memo.at;
  long q = scanFor(context, g, from, lastAt);
  if (q < 0) q = long(context.dataEnd) + 1;  // none up to the end, so none from later places
  memo.from = BufferPos(from);
  memo.at = BufferPos(q);
  memo.clear = BufferPos(q);
  return q;
}

}  // namespace

BufferPos guidedStart(SearchContext& context, BufferPos start, const PatternEntry& entry,
                      BufferPos* occurrence) {
  const RegexGuide& g = *entry.regexGuide;
  GuideMemo& memo = currentMemo(context, entry);
  const BufferPos none = BufferPos(context.dataEnd + 1);
  const uint8_t* text = context.buffer;
  // The guiding item's first repetition must end at or before dataEnd.
  const long lastAt = lastGuidePlace(context, entry);
  long s = start;
  for (;;) {
    if (s >= long(context.limit)) return none;
    const long q = occurrenceFrom(context, g, memo, s + long(g.minBefore), lastAt);
    if (q > lastAt) return none;
    // Starts further back would need the items before it to take more
    // than they can.
    if (q - long(g.maxBefore) > s) s = q - long(g.maxBefore);
    // The bytes between the start and the occurrence are the parts of the
    // items before it: a byte none of them takes rules out every start at
    // or before it. The bytes from memo.clear on are known to pass.
    if (!g.anyBefore && s < long(memo.clear)) {
      long i = long(memo.clear) - 1;
      while (i >= s && setHas(g.before, text[i])) --i;
      if (i >= s) s = i + 1;
      memo.clear = BufferPos(s);
    }
    // Some start is left for this occurrence; otherwise the next one lies
    // beyond it, since s + minBefore is now past it.
    if (q - s >= long(g.minBefore)) {
      if (s >= long(context.limit)) return none;
      if (occurrence) *occurrence = BufferPos(q);
      return BufferPos(s);
    }
  }
}

unsigned guideLeap(SearchContext& context, const PatternEntry& entry, unsigned from, unsigned end,
                   bool& stopsAtByte) {
  const RegexGuide& g = *entry.regexGuide;
  GuideMemo& memo = currentMemo(context, entry);
  const uint8_t* text = context.buffer;
  const long lastAt = lastGuidePlace(context, entry);
  if (memo.at != 0 && from >= memo.from && from <= memo.at) {
    // The next occurrence is known; so are the bytes before it from
    // memo.clear on.
    const unsigned stop = memo.at < end ? memo.at : end;
    unsigned reached = from;
    if (from >= memo.clear && memo.at <= lastAt) {
      reached = stop;
    } else {
      while (reached < stop && setHas(g.before, text[reached])) ++reached;
    }
    stopsAtByte = reached < stop;
    return reached;
  }
  // Past the occurrence the guide stands at, every start that matched there
  // asks again from the same place: the answer is kept, worked out as far
  // as any count allows (254 repetitions) and cut to `end`.
  if (memo.leapFrom != from) {
    const unsigned far = unsigned(std::min<long>(long(from) + 254, lastAt + 1));
    // The next occurrence first: the bytes are then checked only up to it.
    // One at the byte that stops the run counts too: there the next item
    // begins before the byte is asked for.
    const long q = scanFor(context, g, from, std::min<long>(far, lastAt));
    const unsigned stop = q >= 0 ? unsigned(q) : far;
    unsigned reached = from;
    while (reached < stop && setHas(g.before, text[reached])) ++reached;
    memo.leapFrom = BufferPos(from);
    memo.leapTo = BufferPos(reached);
    memo.leapStops = reached < stop;
  }
  if (memo.leapTo > end) {
    stopsAtByte = false;
    return end;
  }
  stopsAtByte = memo.leapStops;
  return memo.leapTo;
}

}  // namespace kv
