// What the matchers need of the compiled table before the first file: every
// entry's skip table (from its final, folded find text or its first item) and
// an expression's guide, and which entries are searched (prepareSearch). The
// pattern compiler knows no matcher; the spine calls prepareMatchers once,
// right after compilePatterns.
#pragma once

#include "pattern/pattern_table.h"

namespace kv {

void prepareMatchers(PatternTable& table);

}  // namespace kv
