// What one file's search changes, kept apart from the compiled pattern
// table (pattern_table.h), which is read-only once the matchers are
// prepared. A search context owns one EntryState per entry of the table (by
// the entry's place in it) and one ItemState per compiled item of an
// expression (from the entry's itemBase on), allocated once for the run and
// reused file after file. Two contexts searching at the same time share the
// table and nothing of this.
#pragma once

#include <cstdint>

#include "core/buffer_pos.h"

namespace kv {

// What the guide of an expression last found in the search buffer: the
// first occurrence of its guiding item at or after `from` is at `at` (past
// the data when there is none), and the bytes from `clear` up to `at` are
// all ones the items before that item can take. The first item entered at
// leapFrom takes bytes up to leapTo (leapStops: a byte it does not take
// stops it there). It counts only for the buffer generation it was found in.
struct GuideMemo {
  uint32_t generation;
  BufferPos from;
  BufferPos at;
  BufferPos clear;
  BufferPos leapFrom;
  BufferPos leapTo;
  uint8_t leapStops;
};

// The matcher's state of one compiled item in the last match of its
// expression: the repetitions it asks for and those it took (the numbered
// parts a replacement inserts), whether the count is settled (committed),
// and whether no match was reached through it since it was entered
// (unexplored).
struct ItemState {
  uint8_t wantCount;
  uint8_t gotCount;
  uint8_t committed;
  uint8_t unexplored;
};

// One entry's state in the file being searched.
struct EntryState {
  BufferPos nextMatch;    // next match in the context's buffer; past its limit: none
  uint16_t matchLength;   // length of the current match
  BufferPos matchOutPos;  // where the writer stood at this entry's latest hand-over
  // How far beyond the block's limit the entry's next search begins when the
  // next block starts: a kept maximal match sent it past its first part, and
  // that part reached over the limit. 0 otherwise.
  uint16_t resumeSkip;
  uint8_t unionSeen;    // set by the union test: in the current region
  uint8_t replaceAll;   // All was answered for this string in the current file
  uint8_t recheck;      // an expression's pending match is to be tried again after a replacement
  GuideMemo guideMemo;  // what the expression's guide last found
};

}  // namespace kv
