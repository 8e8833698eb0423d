// The literal find strings that are searched together: one pass over the
// block finds the places where any of them may begin, and only those places
// are compared with the strings that may begin there.
//
// For up to kNibbleStrings strings the filter tests `prefix` bytes of every
// place against per-bucket tables of the low and the high half of each byte
// (a byte shuffle does 16, 32 or 64 places at once); the strings are spread
// over kSetBuckets buckets. The bytes tested lie at offsets spread over the
// shortest string (its first, middle and last byte, within kMaxSetOffset):
// neighbouring bytes of words and names go together far more often than
// distant ones (`size_t` and `sizeof` share their first three), so spread
// bytes let fewer places through. Beyond that a hash of the first two to
// eight bytes of a place (as many as the shortest string has, so that few
// places pass that merely begin like a string) is looked up in a table of
// slots, each slot listing the strings whose first bytes lead to it. Both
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
// The furthest byte of a place the nibble filter tests: its loads then stay
// within the scan slack behind `to`.
constexpr unsigned kMaxSetOffset = 24;
// Slot keys of 16 bits: the bit set of used slots (8 KB) stays in the
// first-level cache beside the text.
constexpr unsigned kSlotKeyBits = 16;
constexpr unsigned kSlotKeys = 1u << kSlotKeyBits;

// A quick test of a string at a candidate place: the place's first eight
// bytes w (read as one word, as head, fold and mask are laid out) agree
// with the string's first min(8, length) bytes through foldTable exactly
// when ((w | fold) & mask) == head. A letter of the string that either case
// form matches has its 0x20 bit in `fold`: foldTable folds A to Z alone, so
// for such a letter c the bytes that fold to it are c and c - 0x20, and for
// every other byte only the byte itself.
struct SetProbe {
  uint64_t head = 0;
  uint64_t fold = 0;
  uint64_t mask = 0;
};

// The probe of the folded string s of n bytes (n >= 1).
SetProbe makeSetProbe(const uint8_t* s, unsigned n);

// Whether the n-byte folded string s, with its probe, begins at p (all n
// bytes readable, and eight bytes readable from p).
inline bool setStringAt(const uint8_t* p, const uint8_t* s, unsigned n, const SetProbe& probe,
                        const uint8_t* fold) {
  uint64_t w;
  __builtin_memcpy(&w, p, sizeof w);
  if (((w | probe.fold) & probe.mask) != probe.head) return false;
  for (unsigned k = 8; k < n; ++k) {
    if (fold[p[k]] != s[k]) return false;
  }
  return true;
}

struct LiteralSet {
  enum class Filter : uint8_t { kNone, kNibbles, kSlots };
  Filter filter = Filter::kNone;
  unsigned prefix = 0;  // bytes of each place the filter tests
  // kNibbles: test k looks at the byte `offset[k]` after the place; bucket
  // bits per low and high half of that byte, and the strings of each bucket.
  uint8_t offset[3] = {0, 1, 2};
  alignas(16) uint8_t low[3][16] = {};
  alignas(16) uint8_t high[3][16] = {};
  // The same tests as whole-byte tables for the bytes below 0x80 (the two
  // halves' bits combined), and whether every byte from 0x80 up fails them
  // (no tested byte of any string is that high).
  alignas(64) uint8_t ascii[3][128] = {};
  bool asciiOnly = false;
  std::vector<uint32_t> bucket[kSetBuckets];
  // kSlots: a place's key (slotKey: a hash of its first bytes) names a
  // slot; `used` has the bit of every slot that lists strings, and slot k
  // lists slotMembers[slotStart[k] .. slotStart[k + 1]). The key is taken
  // of the first `prefix` bytes (slotMask) with slotFold ORed in: 0x20 in
  // each byte when the search is not case-sensitive, so that both case
  // forms of a letter give one key and each string has one slot (bytes
  // that differ in that bit alone share a key too; the compare tells them
  // apart). Mask and fold are laid out as the bytes they cover (firstBytes).
  uint64_t slotMask = 0;
  uint64_t slotFold = 0;
  std::vector<uint64_t> used;
  std::vector<uint32_t> slotStart;
  std::vector<uint32_t> slotMembers;
  // Strings are named by their place in patternTable.searched.
  // By that place, for the strings of the set: their first eight bytes as
  // they must be read (SetProbe).
  std::vector<SetProbe> probe;
  // kNibbles, by the same place: the bit of the string's bucket.
  std::vector<uint8_t> bucketBit;
  // The places in the searched list of every entry outside the set, in
  // order.
  std::vector<uint32_t> outside;
};

// One place where strings of the set may begin, and for kNibbles the bits
// of their buckets (kSlots: the key of the place names their slot).
struct SetCandidate {
  BufferPos position;
  uint8_t buckets;
};

// The eight bytes at p as one word, in the machine's order.
inline uint64_t firstBytes(const uint8_t* p) {
  uint64_t w;
  __builtin_memcpy(&w, p, sizeof w);
  return w;
}

// The key of a place's first bytes, masked and folded (a multiplicative
// hash).
inline unsigned slotHash(uint64_t v) {
  return unsigned((v * 0x9E3779B97F4A7C15u) >> (64 - kSlotKeyBits));
}

// The slot key of a place whose first eight bytes are `first` (firstBytes).
inline unsigned slotKey(uint64_t first, const LiteralSet& set) {
  return slotHash((first | set.slotFold) & set.slotMask);
}

// The set of the run's table: built by prepareSearch.
extern LiteralSet literalSet;

// Builds literalSet from the searched entries that may join it (their
// SearchedEntry::inSet is set): literal strings of at least two bytes, when
// there are enough of them (whole words too: the search context tests the
// places the set gives). A string given by several entries joins once, for
// the whole group.
// Otherwise the set is empty and nothing is marked.
void buildLiteralSet(PatternTable& table);

// The candidates among the places [from, to) of `text`, nearest first, into
// `out` (room for to - from); returns their number. Loads stay below
// to + kScanSlack.
unsigned findSetCandidates(const LiteralSet& set, const uint8_t* text, long from, long to,
                           SetCandidate* out);

// The candidate scans, named so that each one this machine can run can be
// checked against the others. The slots have the plain scan and, under
// kAvx512Vbmi (which also needs AVX-512 DQ), a vector one.
enum class SetScan { kPlain, kSsse3, kAvx2, kAvx512, kAvx512Vbmi };
bool setScanAvailable(SetScan kind);
unsigned findSetCandidatesWith(SetScan kind, const LiteralSet& set, const uint8_t* text, long from,
                               long to, SetCandidate* out);
// Has findSetCandidates use `kind` (one setScanAvailable allows) instead of
// the fastest scan, so that whole searches can be run through each one;
// useFastestSetScan goes back.
void useSetScan(SetScan kind);
void useFastestSetScan();

}  // namespace kv
