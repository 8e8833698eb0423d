// Pure helpers on the compiled items of a regular expression (RegexItem, in
// pattern_table.h): what one repetition of an item takes, and what the item
// took in the last match (its ItemState, match_state.h). The matcher, its guide and the replacement
// templates' numbered parts all measure items this way. Inline, since the
// matcher calls them for every repetition it tries.
#pragma once

#include <cstddef>

#include "pattern/match_state.h"
#include "pattern/pattern_table.h"

namespace kv {

// The bytes one repetition of `item` takes: the run length for a literal
// run (kept in the byte before the run), 1 for a character or a set.
inline unsigned repetitionLength(const RegexItem& item) {
  return (item.flags & kItemRun) ? item.operand.run[-1] : 1;
}

// Bytes that `item` took in the last match, whose state is `state`: its
// repetitions times the run length for a literal run, its repetitions for a
// character or a set. The parts of a match lie one after another from its
// start.
inline size_t partLength(const RegexItem& item, const ItemState& state) {
  return size_t(state.gotCount) * repetitionLength(item);
}

}  // namespace kv
