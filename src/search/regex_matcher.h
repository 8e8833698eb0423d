// The regular-expression matcher: the search context's matcher under /x. It
// matches the compiled items of one PatternEntry against the block buffer by
// backtracking over the items' repetition counts, and it is resumable: the
// state of the last match stays in the items' states in the context
// (wantCount, gotCount, committed), so a second call at the same start
// continues from there.
//
// In minimal mode (the default) every item first takes its fewest
// repetitions, and the matches at one start come one per call from the
// shortest to the longest; only a longer one counts as a new match there. In
// maximal mode (settings.maximalMatch) every item takes as many repetitions
// as it can and is never asked to give one back, and a resumed search moves
// on past the first part of the last match. After a match, each item's
// repetitions are the numbered parts that replacements insert.
//
// The first item's filter is literalMatch over the entry's skip table, so
// attempts start only where the first item can begin (everywhere when it may
// be absent). The text before a position comes from previousByte, so after a
// replacement the changed text counts. Nothing is allocated while matching.
#pragma once

#include <cstddef>

#include "pattern/pattern_table.h"
#include "pattern/regex_items.h"    // partLength, repetitionLength
#include "search/dead_end_cache.h"  // deadEndSlot, needsPlaceTable
#include "search/search_context.h"

namespace kv {

// Returns the start of the entry's next match from `start` and sets the
// matchLength of its state in the context; context.dataEnd + 1 when there is
// none before context.limit. A start equal to the state's nextMatch resumes
// after the match last returned there (or, with the state's recheck set,
// tries that match again against the text as changed so far); any other
// start searches afresh. The caller stores the result in the state's
// nextMatch.
BufferPos regexMatch(SearchContext& context, BufferPos start, const PatternEntry& entry);

}  // namespace kv
