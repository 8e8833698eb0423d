// The literal find strings that are searched together: one pass over the
// block finds the places where any of them may begin, and only those places
// are compared with the strings that may begin there.
//
// For up to kNibbleStrings strings the filter tests the first `prefix` bytes
// of every place against per-bucket tables of the low and the high half of
// each byte (a byte shuffle does 16 or 32 places at once); the strings are
// spread over kSetBuckets buckets. Beyond that the first two to four bytes of
// a place are looked up in a table of slots (the two bytes themselves, or a
// hash of more), each slot listing the strings whose first bytes lead to it. Both
// case forms of a letter pass when the search is not case-sensitive. A
// candidate only says which strings may begin there; they are then compared
// through foldTable.
//
// The set only finds places; which entry is reported where (the order of
// finds, ties, replacements) stays with the search context.
#pragma once

#include <cstdint>
#include <vector>

#include "pattern/pattern_table.h"

namespace kv {

constexpr int kSetBuckets = 8;
// Fewer strings than this are searched one by one, which is faster.
constexpr size_t kMinSetStrings = 4;
// Up to this many strings the nibble filter is used; beyond it the slots of
// the first bytes filter better.
constexpr size_t kNibbleStrings = 24;
// Places the set looks at per step: the search of a string that begins
// again before the set's front covers at most this many.
constexpr int kSetChunk = 1024;
constexpr unsigned kSlotKeyBits = 18;
constexpr unsigned kSlotKeys = 1u << kSlotKeyBits;

struct LiteralSet {
  enum class Filter : uint8_t { kNone, kNibbles, kSlots };
  Filter filter = Filter::kNone;
  unsigned prefix = 0;  // bytes of each place the filter tests
  // kNibbles: bucket bits per low and high half of the byte at place k, and
  // the strings of each bucket.
  alignas(16) uint8_t low[3][16] = {};
  alignas(16) uint8_t high[3][16] = {};
  std::vector<uint32_t> bucket[kSetBuckets];
  // kSlots: a place's key (slotKey: its first two bytes, or a hash of more) names a
  // slot; `used` has the bit of every slot that lists strings, and slot k
  // lists slotMembers[slotStart[k] .. slotStart[k + 1]).
  std::vector<uint64_t> used;
  std::vector<uint32_t> slotStart;
  std::vector<uint32_t> slotMembers;
  // Strings are named by their place in patternTable.searched.
};

// One place where strings of the set may begin, and for kNibbles the bits
// of their buckets (kSlots: the key of the place names their slot).
struct SetCandidate {
  BufferPos position;
  uint8_t buckets;
};

// The slot key of the place at p under a set whose prefix is `prefix`.
inline unsigned slotKey(const uint8_t* p, unsigned prefix) {
  if (prefix < 3) return unsigned(p[0]) | unsigned(p[1]) << 8;
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  if (prefix > 3) v |= uint32_t(p[3]) << 24;
  return (v * 2654435761u) >> (32 - kSlotKeyBits);
}

// The set of the run's table: built by prepareSearch.
extern LiteralSet literalSet;

// Builds literalSet from the searched entries that may join it (their
// SearchedEntry::inSet is set): literal strings of at least two bytes that
// no other entry shares, without whole words, when there are enough of them.
// Otherwise the set is empty and nothing is marked.
void buildLiteralSet(PatternTable& table);

// The candidates among the places [from, to) of `text`, nearest first, into
// `out` (room for to - from); returns their number. Loads may reach past
// to + 2 by up to kScanSlack bytes.
unsigned findSetCandidates(const LiteralSet& set, const uint8_t* text, long from, long to,
                           SetCandidate* out);

// The candidate scans, named so that each one this machine can run can be
// checked against the others.
enum class SetScan { kPlain, kSsse3, kAvx2 };
bool setScanAvailable(SetScan kind);
unsigned findSetCandidatesWith(SetScan kind, const LiteralSet& set, const uint8_t* text, long from,
                               long to, SetCandidate* out);

}  // namespace kv
