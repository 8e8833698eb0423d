// Slow, obviously right searches to check the search engine against, and a
// small pattern-table fixture for the search tests.
//
// referenceFind is the plain definition of a literal match: the first start
// at which every byte of the text, folded, equals the find string.
// referenceShiftSearch is the table-driven shift search one step at a time,
// with no unrolling and no vector scan. referenceRun models a whole file
// searched (and optionally changed) in one piece, with no blocks, no
// carry-over and no writer window, so it can be compared with the block loop
// over a real file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/settings.h"
#include "pattern/pattern_table.h"
#include "search/literal_matcher.h"
#include "search/search_context.h"

namespace kvtest {

inline uint8_t refFold(uint8_t c, bool caseSensitive) {
  return (!caseSensitive && c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c;
}

inline std::string refFolded(const std::string& s, bool caseSensitive) {
  std::string out = s;
  for (char& c : out) c = char(refFold(uint8_t(c), caseSensitive));
  return out;
}

// First i >= from with i <= lastStart and text[i .. i + find.size()) folded
// equal to `find` (already folded), or -1.
inline long referenceFind(const uint8_t* text, long from, long lastStart, const std::string& find,
                          bool caseSensitive) {
  for (long i = from; i <= lastStart; ++i) {
    size_t k = 0;
    while (k < find.size() && refFold(text[i + k], caseSensitive) == uint8_t(find[k])) ++k;
    if (k == find.size()) return i;
  }
  return -1;
}

// The shift search over a skip table as the table defines it: align the last
// byte of the string, shift by the table until a zero entry, compare the
// bytes before it through the fold, and on a mismatch move one byte on.
// Starts must be <= lastStart and the string must end by dataEnd.
inline long referenceShiftSearch(const uint8_t* text, long start, long lastStart,
                                 const uint8_t* table, const uint8_t* find, long n,
                                 const uint8_t* fold) {
  if (n == 0) return start <= lastStart ? start : -1;
  long a = start + n - 1;
  while (a - n + 1 <= lastStart) {
    if (table[text[a]] != 0) {
      a += table[text[a]];
      continue;
    }
    long k = 1;
    while (k < n && fold[text[a - k]] == find[n - 1 - k]) ++k;
    if (k == n) return a - n + 1;
    ++a;
  }
  return -1;
}

// A find string for the fixture: its bytes as given (folded by the fixture
// unless case-sensitive), and a replacement when hasReplacement is set.
struct RefEntry {
  RefEntry(std::string f) : find(std::move(f)) {}
  RefEntry(std::string f, bool replaced, std::string r)
      : find(std::move(f)), hasReplacement(replaced), replacement(std::move(r)) {}
  std::string find;
  bool hasReplacement = false;
  std::string replacement;
};
using RefRows = std::vector<RefEntry>;

// Owns pattern entries built from RefEntry rows and installs them as the
// run's patternTable (with the sentinel after them), the way the pattern
// compiler leaves them: find text folded, union
// place 1 of 1, skip table built. With `placeholder` the table instead holds
// the viewer placeholder alone.
class EntryTable {
 public:
  explicit EntryTable(const std::vector<RefEntry>& rows, bool placeholder = false) {
    const bool cs = kv::settings.caseSensitive != 0;
    size_t count = placeholder ? 1 : rows.size();
    texts_.reserve(count);
    sources_.reserve(count);
    skips_.assign(count, std::vector<uint8_t>(kv::kSkipTableSize));
    entries_.assign(count + 1, kv::PatternEntry{});
    for (size_t i = 0; i < count; ++i) {
      kv::PatternEntry& e = entries_[i];
      texts_.push_back(placeholder ? std::string() : refFolded(rows[i].find, cs));
      sources_.push_back(placeholder ? std::string() : rows[i].find);
      e.findSource = placeholder ? nullptr : sources_.back().c_str();
      e.findText = reinterpret_cast<const uint8_t*>(texts_.back().c_str());
      e.findLength = uint16_t(texts_.back().size());
      e.replaceSource = (!placeholder && rows[i].hasReplacement) ? "" : nullptr;
      e.unionIndex = 1;
      e.unionSize = 1;
      e.skipTable = skips_[i].data();
      if (!placeholder) kv::buildSkipTable(e);
    }
    kv::patternTable.begin = entries_.data();
    kv::patternTable.end = entries_.data() + count;
    kv::prepareSearch(kv::patternTable);
  }
  ~EntryTable() { kv::patternTable = {}; }
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  kv::PatternEntry& operator[](size_t i) { return entries_[i]; }
  size_t indexOf(const kv::PatternEntry* e) const { return size_t(e - entries_.data()); }

 private:
  std::vector<std::string> texts_;
  std::vector<std::string> sources_;
  std::vector<std::vector<uint8_t>> skips_;
  std::vector<kv::PatternEntry> entries_;
};

struct RefMatch {
  uint64_t offset;  // input offset of the match start
  size_t entry;     // index in the table
  bool operator==(const RefMatch& o) const { return offset == o.offset && entry == o.entry; }
};

struct RefResult {
  std::vector<RefMatch> matches;  // every reported match, in order
  std::string output;             // the input with every accepted replacement made
};

struct RefOptions {
  bool caseSensitive = false;
  bool wholeWords = false;
  const uint8_t* wordSet = nullptr;  // 32 bytes, used with wholeWords
};

// The whole file in one piece: each entry keeps its next occurrence; the
// earliest one (ties to the first entry) is reported; a match that stays lets
// only its own entry search again one byte on; a replacement resumes every
// entry whose next occurrence began inside the replaced text after it (an
// empty match consumes nothing, so it is treated as kept). Under
// whole words the byte before a match is the changed text's (the input byte
// when it has not been handed over yet) and the byte after it the input's.
inline RefResult referenceRun(const std::string& input, const std::vector<RefEntry>& rows,
                              const RefOptions& opt) {
  const auto* text = reinterpret_cast<const uint8_t*>(input.data());
  const long size = long(input.size());
  std::vector<std::string> finds;
  for (const RefEntry& r : rows) finds.push_back(refFolded(r.find, opt.caseSensitive));
  // A match begins before the end of the file: an empty string is found at
  // every byte but not after the last one.
  auto findFrom = [&](size_t e, long from) {
    long lastStart = finds[e].empty() ? size - 1 : size - long(finds[e].size());
    return referenceFind(text, from, lastStart, finds[e], opt.caseSensitive);
  };
  std::vector<long> next(rows.size());
  for (size_t e = 0; e < rows.size(); ++e) next[e] = findFrom(e, 0);

  RefResult result;
  long copiedTo = 0;
  auto inWordSet = [&](int c) { return c >= 0 && kv::setHas(opt.wordSet, uint8_t(c)); };
  auto wordOk = [&](size_t e) {
    long p = next[e];
    int before =
        p > copiedTo ? text[p - 1] : (result.output.empty() ? -1 : uint8_t(result.output.back()));
    long end = p + long(finds[e].size());
    int after = end < size ? text[end] : -1;
    return !inWordSet(before) && !inWordSet(after);
  };
  for (;;) {
    long best = -1;
    size_t bestEntry = 0;
    for (size_t e = 0; e < rows.size(); ++e) {
      while (opt.wholeWords && next[e] >= 0 && !wordOk(e)) next[e] = findFrom(e, next[e] + 1);
      if (next[e] >= 0 && (best < 0 || next[e] < best)) {
        best = next[e];
        bestEntry = e;
      }
    }
    if (best < 0) break;
    result.output.append(input, size_t(copiedTo), size_t(best - copiedTo));
    copiedTo = best;
    result.matches.push_back({uint64_t(best), bestEntry});
    if (rows[bestEntry].hasReplacement) {
      result.output += rows[bestEntry].replacement;
      copiedTo = best + long(finds[bestEntry].size());
      // Replacing an empty match consumes nothing: only its own entry moves
      // on, as after a kept match.
      if (finds[bestEntry].empty()) next[bestEntry] = findFrom(bestEntry, best + 1);
      for (size_t e = 0; e < rows.size(); ++e) {
        if (next[e] >= 0 && next[e] < copiedTo) next[e] = findFrom(e, copiedTo);
      }
    } else {
      next[bestEntry] = findFrom(bestEntry, best + 1);
    }
  }
  result.output.append(input, size_t(copiedTo), std::string::npos);
  return result;
}

}  // namespace kvtest
