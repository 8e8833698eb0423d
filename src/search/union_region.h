// Unions and their regions. Find strings joined by "&" form a union that is
// found only where enough of its members lie within one region of the text
// before the current match: the current line and the lines before it (/uL), a
// number of bytes (/u:B), or the whole file so far (/u0). The search engine
// reports every member's matches one by one; the main loop asks unionTest,
// right after handOver, whether the union is complete at this match.
//
// The region is measured in the changed-file writer: its ring of line starts
// and its window. Every member's state in the search context remembers
// where its latest match was handed over (matchOutPos); the writer moves
// those positions with its window and
// marks the ones that have left it with bufStart - 1, which counts only for
// the whole-file region.
#pragma once

#include "files/output_file.h"
#include "pattern/pattern_table.h"
#include "search/search_context.h"

namespace kv {

// The first position of the region that ends at the writer's write position,
// from settings.unionLines and settings.unionBytes.
BufferPos unionRegionStart(const OutputFile& writer);

// For a match of `entry`, a member of a union (unionSize of 2 or more), just
// handed over to `writer`: sets every member's unionSeen (in its state in
// `context`) to whether its latest match lies in the region and tells
// whether at least settings.unionMinStrings members (every member when that
// is 0 or less) do. When the union is not confirmed the find that findNext
// counted for `entry` in this file is taken back.
bool unionTest(SearchContext& context, const OutputFile& writer, const PatternEntry& entry);

}  // namespace kv
