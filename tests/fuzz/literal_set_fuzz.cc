// Builds the literal set of arbitrary strings and runs every candidate scan
// this machine has over arbitrary text. The input is: one byte of settings
// bits (bit 0: case-sensitive), then strings, each a length byte (1 to 255,
// taken modulo 48, plus one) and its bytes, up to a zero length byte; the
// rest is the text. Every scan must give the plain scan's candidates, every
// place where a string of the set begins must be a candidate that names the
// string, and the quick compare of a named string must agree with a plain
// compare through the fold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/tables.h"
#include "search/literal_set.h"
#include "search/search_context.h"
#include "support/reference_search.h"

namespace {

constexpr size_t kMaxText = 4096;
constexpr size_t kMaxStrings = 300;

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether the candidate at `c` names searched entry `index`.
bool names(const kv::LiteralSet& set, const uint8_t* text, const kv::SetCandidate& c,
           uint32_t index) {
  if (set.filter == kv::LiteralSet::Filter::kSlots) {
    const unsigned key = kv::slotKey(kv::firstBytes(text + c.position), set);
    const auto from = set.slotMembers.begin() + set.slotStart[key];
    const auto to = set.slotMembers.begin() + set.slotStart[key + 1];
    return std::find(from, to, index) != to;
  }
  for (int b = 0; b < kv::kSetBuckets; ++b) {
    if (((c.buckets >> b) & 1) == 0) continue;
    const std::vector<uint32_t>& bucket = set.bucket[b];
    if (std::find(bucket.begin(), bucket.end(), index) != bucket.end()) return true;
  }
  return false;
}

constexpr kv::SetScan kScans[] = {kv::SetScan::kPlain, kv::SetScan::kSsse3, kv::SetScan::kAvx2,
                                  kv::SetScan::kAvx512, kv::SetScan::kAvx512Vbmi};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kv::resetGlobals();
  kv::settings.caseSensitive = data[0] & 1;
  const bool cs = kv::settings.caseSensitive != 0;
  kv::buildFoldTable(kv::foldTable, cs);
  std::vector<kvtest::RefEntry> rows;
  size_t i = 1;
  while (i < size && data[i] != 0 && rows.size() < kMaxStrings) {
    const size_t length = std::min<size_t>(data[i] % 48 + 1, size - i - 1);
    ++i;
    if (length == 0) break;
    rows.push_back(kvtest::RefEntry{std::string(reinterpret_cast<const char*>(data + i), length)});
    i += length;
  }
  if (i < size && data[i] == 0) ++i;
  if (rows.empty()) return 0;
  const size_t n = std::min(size - i, kMaxText);
  // The text, then the slack the scans may load from, of a byte that is
  // no string's.
  std::vector<uint8_t> text(n + kv::kScanSlack, 0xA5);
  std::memcpy(text.data(), data + i, n);

  kvtest::EntryTable table(rows);
  const kv::LiteralSet& set = kv::literalSet;
  if (set.filter == kv::LiteralSet::Filter::kNone || n == 0) return 0;
  std::vector<kv::SetCandidate> plain(n), got(n);
  const unsigned count =
      kv::findSetCandidatesWith(kv::SetScan::kPlain, set, text.data(), 0, long(n), plain.data());
  check(count <= n);
  for (kv::SetScan kind : kScans) {
    if (!kv::setScanAvailable(kind)) continue;
    const unsigned c = kv::findSetCandidatesWith(kind, set, text.data(), 0, long(n), got.data());
    check(c == count);
    for (unsigned k = 0; k < c; ++k) {
      check(got[k].position == plain[k].position);
      check(got[k].buckets == plain[k].buckets);
    }
  }
  for (unsigned k = 0; k + 1 < count; ++k) check(plain[k].position < plain[k + 1].position);

  const auto& searched = kv::patternTable.searched;
  unsigned next = 0;  // the first candidate at or after place p
  for (long p = 0; p < long(n); ++p) {
    while (next < count && long(plain[next].position) < p) ++next;
    const bool candidate = next < count && long(plain[next].position) == p;
    for (uint32_t s = 0; s < searched.size(); ++s) {
      if (!searched[s].inSet) continue;
      const kv::PatternEntry& e = *searched[s].entry;
      const std::string find(reinterpret_cast<const char*>(e.findText), e.findLength);
      const bool fits = p + long(e.findLength) <= long(n);
      const bool there = fits && kvtest::referenceFind(text.data(), p, p, find, cs) == p;
      if (there) check(candidate && names(set, text.data(), plain[next], s));
      if (candidate && fits && names(set, text.data(), plain[next], s)) {
        check(kv::setStringAt(text.data() + p, e.findText, e.findLength, set.probe[s],
                              kv::foldTable) == there);
      }
    }
  }
  return 0;
}
