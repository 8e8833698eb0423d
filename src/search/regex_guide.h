// The guide of an expression: an item that every match contains, found with
// a vectorised scan, which rules out most starts before the matcher tries
// them. Every match from start S lays its parts one after another, so the
// guiding item's first repetition lies at S plus what the items before it
// took: between minBefore and maxBefore bytes on, with every byte in between
// one that those items can take. A start with no occurrence of the item in
// that window, or with a byte in between that none of them takes, cannot
// match, whatever the mode, the counts or the context tests; only such
// starts are passed over, so the matches found are exactly the same.
//
// The guiding item must be present (minCount at least 1) and begin with one
// or two known bytes: a single character, a set of one or two bytes, or a
// literal run (compared through foldTable, as the matcher compares it). Of
// those the rarest in ordinary text guides; an expression whose first item
// is the rarest literal run needs no guide, since the first-item filter
// already finds that run.
#pragma once

#include "core/settings.h"
#include "pattern/pattern_table.h"
#include "search/literal_matcher.h"
#include "search/search_context.h"

namespace kv {

struct RegexGuide {
  uint8_t item;        // the guiding item
  unsigned minBefore;  // the fewest bytes the items before it take together
  unsigned maxBefore;  // the most bytes they take together
  bool anyBefore;      // they can take every byte value (no byte test between)
  bool coversFirst;    // a start it leaves begins a repetition of the first item
  bool leadsFirst;     // the first item alone, of single bytes, comes before it
  // The expression is that first item (neither possessive nor testing its
  // leading context) and the guiding item taken exactly once (neither
  // possessive nor testing its context), without "^" or "$".
  bool pair;
  ByteSet before;      // the bytes they can take
  bool literal;        // a literal run, found through `run`
  Needle run;          // the run's bytes (folded), prepared for the scan
  unsigned runLength;  // the bytes one repetition takes (1 for bytes)
  uint8_t bytes[2];    // a character or a small set: the bytes it matches
};

// Sets entry.regexGuide for a compiled expression, or leaves it null when
// no item can guide or the first-item filter already does the same. The
// prepared scan reads foldTable, which must be built for the run already.
void prepareRegexGuide(PatternEntry& entry);

// The first start at or after `start` that the guide does not rule out;
// context.dataEnd + 1 when every start before context.limit is ruled out.
// What it finds is kept in the guideMemo of the entry's state in the
// context for later calls over the same buffer generation
// (context.regex.deadEnds.generation, which every block read renews), so one
// occurrence is searched for and checked once.
// `occurrence`, when given, receives the guiding item's place that the
// start was left for.
BufferPos guidedStart(SearchContext& context, BufferPos start, const PatternEntry& entry,
                      BufferPos* occurrence = nullptr);

// For a guide that the first item leads to (leadsFirst), which is then the
// only item before the guiding one: how far the first item, entered at
// `from`, takes bytes one at a time before the next item can begin (an
// occurrence of the guiding item's first repetition), a byte is not one it
// takes, or `end` (at most one past the last place where the guiding item
// fits) is reached. Returns that place; stopsAtByte tells a byte the item
// does not take there. Uses and keeps the entry's guideMemo.
unsigned guideLeap(SearchContext& context, const PatternEntry& entry, unsigned from, unsigned end,
                   bool& stopsAtByte);

// For a guide that the first item leads to: a place up to which, from `at`,
// every byte is known to be one the first item takes (what guidedStart
// found for the current start); `at` itself when nothing is known.
inline unsigned guideClearTo(const SearchContext& context, const PatternEntry& entry, unsigned at) {
  const GuideMemo& memo = context.state(entry).guideMemo;
  const long lastAt = long(context.dataEnd) - long(entry.regexGuide->runLength);
  if (memo.generation != context.regex.deadEnds.generation || at < memo.clear || at >= memo.at ||
      long(memo.at) > lastAt)
    return at;
  return memo.at;
}

// The last place where the guiding item's first repetition fits before
// dataEnd.
inline long lastGuidePlace(const SearchContext& context, const PatternEntry& entry) {
  return long(context.dataEnd) - long(entry.regexGuide->runLength);
}

}  // namespace kv
