// The run's finds and replacements per find string, by the string's place in
// the pattern table: what the /k report prints in its table of strings. A
// search context counts one file's finds and replacements in its own
// StringCount list and adds it here when the file ends; worker processes
// send a file's counts to the first process, which adds them the same way.
// Adding takes a lock, so that contexts on several threads can share the
// totals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv {

struct StringCount {
  uint64_t findCount = 0;
  uint64_t replaceCount = 0;
};

// The totals of the string at `index`; zero for a string nothing was added to.
StringCount stringTotal(size_t index);

// Adds one file's counts (by string) to the totals, which grow as needed.
void addStringCounts(std::span<const StringCount> file);

// Adds to the totals of one string (the first process, for a worker's report).
void addStringCount(size_t index, uint64_t finds, uint64_t replacements);

// Forgets every total (for tests and for a second compilation in one process).
void resetStringTotals();

}  // namespace kv
