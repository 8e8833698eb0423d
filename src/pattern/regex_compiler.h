// The regular-expression compiler: turns one expression of kv's dialect into
// the compiled items of its PatternEntry. The dialect is a flat sequence of
// items (single characters, literal runs, sets), each with an occurrence
// count, optional context marks written with "~", and the anchors "^" first
// and "$" last; a quoted substring is one literal run that a count repeats
// as a whole. There are no groups and no alternatives.
//
// Items go to the pool's item region, literal runs to its string region (the
// byte before a run holds its length, a zero byte follows it) and the sets to
// one block allocated for the expression. The compiler also marks as
// possessive every item that the next item cannot continue, so the matcher
// never backtracks into it. Every error is fatal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pattern/pattern_table.h"

namespace kv {

constexpr char kMsgRegexMissingQuote[] =
    "String in regular expression is missing closing quotation mark\n";
constexpr char kMsgRegexBraces[] = "Syntax error in min/max occurences of regular expression\n";
constexpr char kMsgRegexCounts[] = "Minimum # of occurences cannot be greater than maximum\n";
constexpr char kMsgRegexTooManyItems[] = "Regular expressions cannot have more than 255 items\n";

// regexItemCount is 8-bit, and every set belongs to one item, so this also
// bounds the sets of an expression.
constexpr int kMaxRegexItems = 255;
// The largest count of an item; a possessive item asks for one more.
constexpr int kMaxRegexCount = 254;

// Compiles the expression `text` (`length` bytes as typed) into `entry`,
// prepared by initEntry: sets regexItems, regexItemCount, regexFlags,
// regexSets, findText and findLength (the first item's run when it is a
// literal run that must occur, else null and 0). Reads settings.caseSensitive
// and settings.wordSet.
void compileRegex(PatternEntry& entry, const uint8_t* text, size_t length);

}  // namespace kv
