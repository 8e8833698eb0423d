#include "search/literal_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/tables.h"
#include "search/search_context.h"
#include "support/reference_search.h"

namespace kv {
namespace {

using kvtest::EntryTable;
using kvtest::RefEntry;

constexpr SetScan kScans[] = {SetScan::kPlain, SetScan::kSsse3, SetScan::kAvx2, SetScan::kAvx512,
                              SetScan::kAvx512Vbmi};

// Whether the candidate at `c` names searched entry `index` as one that may
// begin there.
bool names(const LiteralSet& set, const uint8_t* text, const SetCandidate& c, uint32_t index) {
  if (set.filter == LiteralSet::Filter::kSlots) {
    unsigned key = slotKey(firstBytes(text + c.position), set);
    return std::find(set.slotMembers.begin() + set.slotStart[key],
                     set.slotMembers.begin() + set.slotStart[key + 1],
                     index) != set.slotMembers.begin() + set.slotStart[key + 1];
  }
  for (int b = 0; b < kSetBuckets; ++b) {
    if ((c.buckets >> b) & 1) {
      const std::vector<uint32_t>& bucket = set.bucket[b];
      if (std::find(bucket.begin(), bucket.end(), index) != bucket.end()) return true;
    }
  }
  return false;
}

// Every scan this machine can run finds the same candidates, nearest first,
// and misses no place where a string of the set begins (in either case form
// when the search is not case-sensitive). Strings of `minLength` bytes and
// up to `spread` more; the nibble filter tests bytes spread over the
// shortest string, so longer strings move the bytes it tests.
void checkEveryScan(uint32_t seed, size_t minLength, size_t spread, int iterations,
                    const std::string& alphabet, const std::string& textAlphabet) {
  std::mt19937 rng(seed);
  for (int iter = 0; iter < iterations; ++iter) {
    resetGlobals();
    settings.caseSensitive = iter % 2;
    buildFoldTable(foldTable, settings.caseSensitive != 0);
    const size_t count = iter % 3 == 0 ? kNibbleStrings + 1 + rng() % 100 : 4 + rng() % 20;
    std::vector<RefEntry> rows;
    std::set<std::string> seen;
    while (rows.size() < count) {
      std::string f;
      for (size_t n = minLength + rng() % (spread + 1); n > 0; --n)
        f += alphabet[rng() % alphabet.size()];
      if (seen.insert(kvtest::refFolded(f, settings.caseSensitive != 0)).second)
        rows.push_back({f});
    }
    EntryTable table(rows);
    const LiteralSet& set = literalSet;
    ASSERT_NE(set.filter, LiteralSet::Filter::kNone);

    std::vector<uint8_t> text(3000 + kScanSlack);
    for (uint8_t& b : text) b = uint8_t(textAlphabet[rng() % textAlphabet.size()]);
    for (int k = 0; k < 40; ++k) {
      const std::string& f = rows[rng() % rows.size()].find;
      size_t at = rng() % (3000 - f.size());
      std::copy(f.begin(), f.end(), text.begin() + long(at));
    }
    const long from = long(rng() % 50);
    const long to = 2900 + long(rng() % 40);
    std::vector<SetCandidate> plain(size_t(to - from));
    unsigned n = findSetCandidatesWith(SetScan::kPlain, set, text.data(), from, to, plain.data());
    plain.resize(n);
    for (SetScan kind : kScans) {
      if (!setScanAvailable(kind)) continue;
      std::vector<SetCandidate> got(size_t(to - from));
      got.resize(findSetCandidatesWith(kind, set, text.data(), from, to, got.data()));
      ASSERT_EQ(got.size(), plain.size()) << int(kind);
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].position, plain[i].position) << int(kind);
        ASSERT_EQ(got[i].buckets, plain[i].buckets) << int(kind);
      }
    }
    std::vector<SetCandidate> best(size_t(to - from));
    best.resize(findSetCandidates(set, text.data(), from, to, best.data()));
    ASSERT_EQ(best.size(), plain.size());

    for (long i = from; i < to; ++i) {
      for (uint32_t s = 0; s < patternTable.searched.size(); ++s) {
        const PatternEntry& e = *patternTable.searched[s].entry;
        std::string folded = kvtest::refFolded(
            std::string(reinterpret_cast<const char*>(text.data() + i), e.findLength),
            settings.caseSensitive != 0);
        if (folded.compare(0, e.findLength, reinterpret_cast<const char*>(e.findText),
                           e.findLength) != 0)
          continue;
        auto c = std::find_if(plain.begin(), plain.end(),
                              [&](const SetCandidate& x) { return x.position == i; });
        ASSERT_NE(c, plain.end()) << "no candidate at " << i << " for " << rows[s].find;
        ASSERT_TRUE(names(set, text.data(), *c, s)) << i << " " << rows[s].find;
      }
    }
    // Candidates never lie outside the range.
    for (const SetCandidate& c : plain) {
      ASSERT_GE(long(c.position), from);
      ASSERT_LT(long(c.position), to);
    }
  }
  resetGlobals();
}

TEST(LiteralSetTest, EveryScanFindsEveryPlaceAStringBegins) {
  struct Lengths {
    uint32_t seed;
    size_t minLength, spread;
    int iterations;
    const char* alphabet;
    const char* textAlphabet;  // the bytes around the strings
  };
  // Strings with bytes from 0x80 up keep the scans from the whole-byte
  // tables; such bytes in the text around strings without them must fail
  // every test of those tables.
  const char* const letters = "abcxyzABCXYZ.0";
  const char* const high = "abAB.\x80\xc1\xe1\xff";
  const char* const lettersAndHigh = "abcxyzABCXYZ.0\x80\xc1\xe1\xe2\xff";
  for (const Lengths& c :
       {Lengths{3301, 2, 4, 80, letters, letters}, Lengths{3302, 3, 3, 30, letters, letters},
        Lengths{3303, 4, 12, 30, letters, letters}, Lengths{3304, 7, 40, 20, letters, letters},
        Lengths{3305, 20, 60, 12, letters, letters}, Lengths{3306, 2, 6, 30, high, high},
        Lengths{3307, 6, 20, 20, high, high}, Lengths{3308, 3, 8, 30, letters, lettersAndHigh}}) {
    SCOPED_TRACE(c.seed);
    checkEveryScan(c.seed, c.minLength, c.spread, c.iterations, c.alphabet, c.textAlphabet);
  }
}

}  // namespace
}  // namespace kv
