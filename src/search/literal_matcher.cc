#include "search/literal_matcher.h"

#include <algorithm>
#include <cstring>

#include "core/globals.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KV_SCAN_X86 1
#endif

namespace kv {

namespace {

// How common a byte is in ordinary text and source code, roughly (higher is
// more common). Only the order matters: the candidate scan looks for the two
// rarest bytes of the find string, so that few places need confirming.
// clang-format off
constexpr uint8_t kAsciiCommonness[128] = {
    // 0x00 - 0x1F: control bytes; tab and line feed are common
     20,  10,  10,  10,  10,  10,  10,  10,  10, 200, 230,  10,  10, 150,  10,  10,
     10,  10,  10,  10,  10,  10,  10,  10,  10,  10,  10,  10,  10,  10,  10,  10,
    // 0x20 - 0x3F: space, punctuation, digits
    255, 100, 170, 150,  90,  90, 120, 140, 185, 185, 175, 130, 190, 175, 185, 170,
    175, 170, 160, 150, 145, 145, 145, 140, 145, 140, 150, 180, 140, 180, 140,  90,
    // 0x40 - 0x5F: capitals
     80, 160, 135, 160, 155, 165, 140, 125, 125, 160,  95, 105, 145, 140, 150, 145,
    145,  80, 155, 165, 165, 140, 110, 110, 120, 110,  95, 130, 120, 130,  70, 200,
    // 0x60 - 0x7F: small letters
     70, 235, 190, 215, 215, 250, 200, 195, 215, 235, 130, 160, 215, 205, 235, 235,
    200, 125, 230, 235, 245, 210, 170, 180, 165, 185, 120, 150, 110, 150,  80,  10,
};
// clang-format on

}  // namespace

// Bytes 0x80 - 0xFE are rare in most files; 0xFF pads binary files.
unsigned byteCommonness(uint8_t c) { return c < 128 ? kAsciiCommonness[c] : c == 0xFF ? 60 : 40; }

namespace {

Anchor anchorAt(const uint8_t* s, unsigned offset) {
  uint8_t c = s[offset];
  Anchor a{uint8_t(offset), c, c};
  uint8_t other = uint8_t(c ^ 0x20);
  bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  if (letter && foldTable[other] == c && foldTable[c] == c) a.second = other;
  return a;
}

unsigned commonness(const Anchor& a) {
  unsigned score = byteCommonness(a.first);
  if (a.second != a.first) score += byteCommonness(a.second);
  return score;
}

}  // namespace

Needle makeNeedle(const uint8_t* s, unsigned n) {
  Needle nd{s, n, anchorAt(s, 0), anchorAt(s, 0)};
  unsigned best = commonness(nd.rare);
  for (unsigned i = 1; i < n; ++i) {
    Anchor a = anchorAt(s, i);
    unsigned score = commonness(a);
    if (score < best) {
      best = score;
      nd.rare = a;
    }
  }
  if (n == 1) {
    nd.second = nd.rare;
    return nd;
  }
  // The second anchor: the rarest other place, preferring a different byte,
  // which filters better than a repeat of the first.
  bool found = false;
  bool foundDifferent = false;
  unsigned secondBest = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (i == nd.rare.offset) continue;
    Anchor a = anchorAt(s, i);
    bool different = a.first != nd.rare.first;
    unsigned score = commonness(a);
    if (!found || (different && !foundDifferent) ||
        (different == foundDifferent && score < secondBest)) {
      found = true;
      foundDifferent = different;
      secondBest = score;
      nd.second = a;
    }
  }
  return nd;
}

namespace {

inline bool confirm(const uint8_t* p, const Needle& nd) {
  for (unsigned k = 0; k < nd.length; ++k) {
    if (foldTable[p[k]] != nd.text[k]) return false;
  }
  return true;
}

inline bool anchorHolds(const uint8_t* p, const Anchor& a) {
  uint8_t c = p[a.offset];
  return c == a.first || c == a.second;
}

// The first start in [from, last] where the whole find string occurs, or -1.
// The plain loop: used off x86 and for short ranges.
long scanPlain(const uint8_t* text, long from, long last, const Needle& nd) {
  for (long i = from; i <= last; ++i) {
    const uint8_t* p = text + i;
    if (anchorHolds(p, nd.rare) && anchorHolds(p, nd.second) && confirm(p, nd)) return i;
  }
  return -1;
}

#ifdef KV_SCAN_X86

// Confirms the candidates of one mask (bit b: start i + b), nearest first.
inline long confirmMask(const uint8_t* text, long i, uint64_t mask, const Needle& nd) {
  while (mask != 0) {
    long at = i + __builtin_ctzll(mask);
    if (confirm(text + at, nd)) return at;
    mask &= mask - 1;
  }
  return -1;
}

// Keeps only the bits of starts at or before `last`, for a chunk at `i`.
inline uint64_t clipMask(uint64_t mask, long i, long last, int width) {
  long room = last - i + 1;
  if (room < width) mask &= (uint64_t(1) << room) - 1;
  return mask;
}

// Loads may reach up to 31 + length - 1 bytes past `last`, that is past
// dataEnd by less than kScanSlack; those bytes are never reported.
long scanSse2(const uint8_t* text, long from, long last, const Needle& nd) {
  const __m128i r1 = _mm_set1_epi8(char(nd.rare.first));
  const __m128i r2 = _mm_set1_epi8(char(nd.rare.second));
  const __m128i s1 = _mm_set1_epi8(char(nd.second.first));
  const __m128i s2 = _mm_set1_epi8(char(nd.second.second));
  const uint8_t* rareBase = text + nd.rare.offset;
  const uint8_t* secondBase = text + nd.second.offset;
  for (long i = from; i <= last; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rareBase + i));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(secondBase + i));
    __m128i m = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(x, r1), _mm_cmpeq_epi8(x, r2)),
                              _mm_or_si128(_mm_cmpeq_epi8(y, s1), _mm_cmpeq_epi8(y, s2)));
    uint64_t mask = unsigned(_mm_movemask_epi8(m));
    if (mask == 0) continue;
    long at = confirmMask(text, i, clipMask(mask, i, last, 16), nd);
    if (at >= 0) return at;
  }
  return -1;
}

__attribute__((target("avx2"))) inline __m256i matchAnchor(const uint8_t* p, __m256i a, __m256i b) {
  __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_or_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(x, b));
}

// One anchor's test over 32 bytes: against both case forms, or against the
// one byte when the anchor has no other form.
template <bool kPairs>
__attribute__((target("avx2"))) inline __m256i anchorMask(const uint8_t* p, __m256i a, __m256i b) {
  if constexpr (kPairs) {
    return matchAnchor(p, a, b);
  } else {
    return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), a);
  }
}

template <bool kPairs>
__attribute__((target("avx2"))) long scanAvx2With(const uint8_t* text, long from, long last,
                                                  const Needle& nd) {
  const __m256i r1 = _mm256_set1_epi8(char(nd.rare.first));
  const __m256i r2 = _mm256_set1_epi8(char(nd.rare.second));
  const __m256i s1 = _mm256_set1_epi8(char(nd.second.first));
  const __m256i s2 = _mm256_set1_epi8(char(nd.second.second));
  const uint8_t* rareBase = text + nd.rare.offset;
  const uint8_t* secondBase = text + nd.second.offset;
  long i = from;
  // Two chunks per pass while both lie wholly within the range.
  for (; i + 63 <= last; i += 64) {
    __m256i m0 = _mm256_and_si256(anchorMask<kPairs>(rareBase + i, r1, r2),
                                  anchorMask<kPairs>(secondBase + i, s1, s2));
    __m256i m1 = _mm256_and_si256(anchorMask<kPairs>(rareBase + i + 32, r1, r2),
                                  anchorMask<kPairs>(secondBase + i + 32, s1, s2));
    if (_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1))) continue;
    uint64_t mask = uint64_t(uint32_t(_mm256_movemask_epi8(m0))) |
                    (uint64_t(uint32_t(_mm256_movemask_epi8(m1))) << 32);
    long at = confirmMask(text, i, mask, nd);
    if (at >= 0) return at;
  }
  for (; i <= last; i += 32) {
    __m256i m = _mm256_and_si256(anchorMask<kPairs>(rareBase + i, r1, r2),
                                 anchorMask<kPairs>(secondBase + i, s1, s2));
    uint64_t mask = uint32_t(_mm256_movemask_epi8(m));
    if (mask == 0) continue;
    long at = confirmMask(text, i, clipMask(mask, i, last, 32), nd);
    if (at >= 0) return at;
  }
  return -1;
}

long scanAvx2(const uint8_t* text, long from, long last, const Needle& nd) {
  const bool pairs = nd.rare.first != nd.rare.second || nd.second.first != nd.second.second;
  return pairs ? scanAvx2With<true>(text, from, last, nd)
               : scanAvx2With<false>(text, from, last, nd);
}

// The first position in [from, last] holding a or b; loads reach up to 63
// bytes past last, inside the scan slack.
long eitherSse2(const uint8_t* text, long from, long last, uint8_t a, uint8_t b) {
  const __m128i va = _mm_set1_epi8(char(a));
  const __m128i vb = _mm_set1_epi8(char(b));
  for (long i = from; i <= last; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    unsigned mask =
        unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb))));
    if (mask == 0) continue;
    long at = i + __builtin_ctz(mask);
    return at <= last ? at : -1;
  }
  return -1;
}

__attribute__((target("avx2"))) long eitherAvx2(const uint8_t* text, long from, long last,
                                                uint8_t a, uint8_t b) {
  const __m256i va = _mm256_set1_epi8(char(a));
  const __m256i vb = _mm256_set1_epi8(char(b));
  long i = from;
  for (; i + 63 <= last; i += 64) {
    __m256i m0 = matchAnchor(text + i, va, vb);
    __m256i m1 = matchAnchor(text + i + 32, va, vb);
    __m256i any = _mm256_or_si256(m0, m1);
    if (_mm256_testz_si256(any, any)) continue;
    uint64_t mask = uint64_t(uint32_t(_mm256_movemask_epi8(m0))) |
                    (uint64_t(uint32_t(_mm256_movemask_epi8(m1))) << 32);
    return i + __builtin_ctzll(mask);
  }
  for (; i <= last; i += 32) {
    unsigned mask = uint32_t(_mm256_movemask_epi8(matchAnchor(text + i, va, vb)));
    if (mask == 0) continue;
    long at = i + __builtin_ctz(mask);
    return at <= last ? at : -1;
  }
  return -1;
}

#endif  // KV_SCAN_X86

// The scan useLiteralScan chose, or -1: the fastest.
int chosenScan = -1;

long scanText(const uint8_t* text, long from, long last, const Needle& nd) {
  if (last - from < 16) return scanPlain(text, from, last, nd);
#ifdef KV_SCAN_X86
  if (chosenScan == int(LiteralScan::kSse2)) return scanSse2(text, from, last, nd);
  if (chosenScan == int(LiteralScan::kPlain)) return scanPlain(text, from, last, nd);
  return __builtin_cpu_supports("avx2") ? scanAvx2(text, from, last, nd)
                                        : scanSse2(text, from, last, nd);
#else
  return scanPlain(text, from, last, nd);
#endif
}

// The shift search over the skip table, for an entry without a find text
// (the first-item filter of an expression: findLength 1, the bytes the item
// accepts have shift 0). `a` runs over text positions under the last byte of
// the find string, up to `lastA`; four shifts are applied between tests for
// a candidate, and never one that reads past lastA.
long shiftSearch(const uint8_t* text, long a, long lastA, const PatternEntry& entry) {
  const uint8_t* t = entry.skipTable;
  const unsigned n = entry.findLength;
  const uint8_t* s = entry.findText;
  const long stride = 3 * long(n);
  for (;;) {
    unsigned shift = 1;
    while (a + stride <= lastA) {
      shift = t[text[a]];
      a += shift;
      shift = t[text[a]];
      a += shift;
      shift = t[text[a]];
      a += shift;
      shift = t[text[a]];
      a += shift;
      if (shift == 0) break;
    }
    if (shift != 0) {
      while (a <= lastA && (shift = t[text[a]]) != 0) a += shift;
      if (a > lastA) return -1;
    }
    // text[a] may be the last byte; the bytes before it are compared folded.
    unsigned k = 1;
    while (k < n && foldTable[text[a - k]] == s[n - 1 - k]) ++k;
    if (k >= n) return a - long(n) + 1;
    ++a;
  }
}

}  // namespace

bool scanAvailable(LiteralScan kind) {
#ifdef KV_SCAN_X86
  if (kind == LiteralScan::kAvx2) return __builtin_cpu_supports("avx2");
  return true;
#else
  return kind == LiteralScan::kPlain;
#endif
}

void useLiteralScan(LiteralScan kind) { chosenScan = int(kind); }
void useFastestLiteralScan() { chosenScan = -1; }

long findNeedle(const uint8_t* text, long from, long last, const Needle& needle) {
  if (from > last) return -1;
  return scanText(text, from, last, needle);
}

long findEitherByte(const uint8_t* text, long from, long last, uint8_t a, uint8_t b) {
  if (from > last) return -1;
  if (a == b) {
    const void* hit = std::memchr(text + from, a, size_t(last - from + 1));
    return hit ? static_cast<const uint8_t*>(hit) - text : -1;
  }
  if (last - from >= 16) {
#ifdef KV_SCAN_X86
    if (chosenScan == int(LiteralScan::kSse2)) return eitherSse2(text, from, last, a, b);
    if (chosenScan == int(LiteralScan::kAvx2)) return eitherAvx2(text, from, last, a, b);
    if (chosenScan < 0) {
      return __builtin_cpu_supports("avx2") ? eitherAvx2(text, from, last, a, b)
                                            : eitherSse2(text, from, last, a, b);
    }
#endif
  }
  for (long i = from; i <= last; ++i) {
    if (text[i] == a || text[i] == b) return i;
  }
  return -1;
}

unsigned literalCommonness(const uint8_t* find, unsigned n) {
  return n == 0 ? 0 : commonness(makeNeedle(find, n).rare);
}

long scanLiteral(LiteralScan kind, const uint8_t* text, long from, long last, const uint8_t* find,
                 unsigned n) {
  Needle nd = makeNeedle(find, n);
  switch (kind) {
#ifdef KV_SCAN_X86
    case LiteralScan::kSse2:
      return scanSse2(text, from, last, nd);
    case LiteralScan::kAvx2:
      return scanAvx2(text, from, last, nd);
#endif
    default:
      return scanPlain(text, from, last, nd);
  }
}

void buildSkipTable(PatternEntry& entry) {
  uint8_t* t = entry.skipTable;
  const RegexItem* first = entry.regexItemCount > 0 ? entry.regexItems : nullptr;
  if (settings.regex && first != nullptr && !(first->flags & kItemRun)) {
    // A single character or a set: its accepted bytes are possible "last
    // bytes" of a one-byte string.
    std::memset(t, 1, kSkipTableSize);
    entry.findLength = 1;
    entry.findText = nullptr;
    if (first->flags & kItemChar) {
      t[first->operand.chars[0]] = 0;
      t[first->operand.chars[1]] = 0;
    } else {
      const uint8_t* set = entry.regexSets[first->operand.set];
      for (int b = 0; b < 256; ++b) {
        if (setHas(set, uint8_t(b))) t[b] = 0;
      }
    }
    return;
  }
  const unsigned n = entry.findLength;
  if (n > 0) {
    const Needle needle = makeNeedle(entry.findText, n);
    entry.rareAnchor = needle.rare;
    entry.secondAnchor = needle.second;
  }
  std::memset(t, int(std::min<unsigned>(n, kMaxFindLength)), kSkipTableSize);
  for (unsigned i = 0; i < n; ++i) {
    uint8_t c = entry.findText[i];
    uint8_t shift = uint8_t(n - 1 - i);
    t[c] = shift;
    if (!settings.caseSensitive && c >= 'a' && c <= 'z') t[c - 32] = shift;
  }
}

BufferPos literalMatch(SearchContext& context, BufferPos start, const PatternEntry& entry) {
  const BufferPos none = context.noMatch();
  const long n = entry.findLength;
  // Starts that can be reported: before limit, and leaving room for the
  // whole string before dataEnd.
  const long lastStart = std::min<long>(long(context.limit) - 1, long(context.dataEnd) - n);
  if (long(start) > lastStart) return none;
  if (n == 0) return start;
  const uint8_t* text = context.buffer;
  long found;
  if (entry.findText == nullptr) {
    found = shiftSearch(text, long(start) + n - 1, lastStart + n - 1, entry);
  } else {
    const Needle needle{entry.findText, unsigned(n), entry.rareAnchor, entry.secondAnchor};
    found = scanText(text, start, lastStart, needle);
  }
  return found < 0 ? none : BufferPos(found);
}

bool wholeWordTest(const SearchContext& context, const PatternEntry& entry) {
  const EntryState& state = context.state(entry);
  return wholeWordTestAt(context, state.nextMatch, state.matchLength);
}

bool wholeWordTestAt(const SearchContext& context, BufferPos p, unsigned length) {
  const unsigned e = unsigned(p) + length;
  int before = previousByte(context, p, 1);
  if (before >= 0 && setHas(settings.wordSet, uint8_t(before))) return false;
  if (e < context.dataEnd && setHas(settings.wordSet, context.buffer[e])) return false;
  return true;
}

}  // namespace kv
