/*
 * Keeps one process-wide list of counts per string, guarded by a single mutex that each public
 * routine takes for its whole body. The list grows to the highest index added, and stringTotal()
 * returns a copy, so a later resize cannot invalidate what a caller holds.
 */
#include "core/string_totals.h"

#include <mutex>

namespace kv {

namespace {

std::mutex totalsLock;
std::vector<StringCount> totals;

// The caller must already hold totalsLock; locking it again here would deadlock.
void addLocked(size_t index, uint64_t finds, uint64_t replacements) {
  // New entries start at zero.
  if (index >= totals.size()) totals.resize(index + 1);
  totals[index].findCount += finds;
  totals[index].replaceCount += replacements;
}

}  // namespace

StringCount stringTotal(size_t index) {
  std::lock_guard<std::mutex> hold(totalsLock);
  return index < totals.size() ? totals[index] : StringCount{};
}

void addStringCounts(std::span<const StringCount> file) {
  std::lock_guard<std::mutex> hold(totalsLock);
  if (file.size() > totals.size()) totals.resize(file.size());
  for (size_t i = 0; i < file.size(); ++i) {
    totals[i].findCount += file[i].findCount;
    totals[i].replaceCount += file[i].replaceCount;
  }
}

void addStringCount(size_t index, uint64_t finds, uint64_t replacements) {
  std::lock_guard<std::mutex> hold(totalsLock);
  addLocked(index, finds, replacements);
}

void resetStringTotals() {
  std::lock_guard<std::mutex> hold(totalsLock);
  totals.clear();
}

}  // namespace kv
