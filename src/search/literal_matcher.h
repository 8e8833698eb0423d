// The literal matcher: finds a PatternEntry's find string in the search
// context's buffer, case-insensitively through foldTable unless the search is
// case-sensitive, and the whole-word test that findNext applies under /w.
//
// Every entry has a 256-byte skip table (the shift per text byte aligned with
// the last byte of the find string, 0 for a possible last byte). The
// expression matcher uses the same search, over that table, as the filter
// that finds where an expression's first item can begin. For an entry with a
// find text, literalMatch finds its candidates with a vectorised scan for
// two of its rarest bytes and confirms them through foldTable; the result is
// the same first occurrence the shift search gives.
#pragma once

#include "pattern/pattern_table.h"
#include "search/search_context.h"

namespace kv {

// Fills entry.skipTable from findText and findLength (case-insensitive
// unless settings.caseSensitive). For an expression whose first item is a
// single character or a set, the table instead marks every byte the item
// accepts with 0 (everything else 1), and findLength becomes 1 with no
// findText.
void buildSkipTable(PatternEntry& entry);

// The start of the first occurrence of the entry's find string at or after
// `start` that begins before context.limit and ends at or before
// context.dataEnd; a position after limit when there is none. Never changes
// the entry.
BufferPos literalMatch(SearchContext& context, BufferPos start, const PatternEntry& entry);

// Whether the entry's match at its nextMatch (matchLength bytes) touches no
// byte of settings.wordSet: the byte before it comes from the text as changed
// so far (previousByte), the byte after it from the buffer.
bool wholeWordTest(const SearchContext& context, const PatternEntry& entry);
// The same test for a match of `length` bytes at `position`.
bool wholeWordTestAt(const SearchContext& context, BufferPos position, unsigned length);

// The candidate scans behind literalMatch, named so that each one this
// machine can run can be checked against the others.
enum class LiteralScan { kPlain, kSse2, kAvx2 };
bool scanAvailable(LiteralScan kind);
// The first start in [from, last] where the n bytes of `find` (folded) occur
// in `text` compared through foldTable, or -1. Loads may reach past
// last + n by up to kScanSlack bytes.
long scanLiteral(LiteralScan kind, const uint8_t* text, long from, long last, const uint8_t* find,
                 unsigned n);
// Has literalMatch, findNeedle and findEitherByte use `kind` (one
// scanAvailable allows) instead of the fastest scan, so that whole searches can be run through
// each one; useFastestLiteralScan goes back.
void useLiteralScan(LiteralScan kind);
void useFastestLiteralScan();

using Anchor = ScanAnchor;

// A find string prepared for the scan: its two rarest places.
struct Needle {
  const uint8_t* text;  // the find string (already folded)
  unsigned length;
  Anchor rare;    // the rarest byte
  Anchor second;  // the next rarest at another place (the same place when length is 1)
};

Needle makeNeedle(const uint8_t* find, unsigned n);

// The same search as scanLiteral with the fastest scan this machine has.
long findNeedle(const uint8_t* text, long from, long last, const Needle& needle);

// The first position in [from, last] holding byte a or byte b, compared as
// they are (no folding), or -1. Loads may reach past last by up to
// kScanSlack bytes.
long findEitherByte(const uint8_t* text, long from, long last, uint8_t a, uint8_t b);

// How common a byte is in ordinary text and source code (higher is more
// common; only the order means anything).
unsigned byteCommonness(uint8_t c);

// How common the rarest place of the n bytes of `find` (folded) is, on the
// same scale: what the scan tests first, so lower means fewer candidates.
unsigned literalCommonness(const uint8_t* find, unsigned n);

}  // namespace kv
