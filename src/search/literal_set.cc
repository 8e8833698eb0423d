#include "search/literal_set.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/globals.h"
#include "search/search_context.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KV_SET_X86 1
#endif

namespace kv {

LiteralSet literalSet;

namespace {

// The text bytes that fold to the (folded) find byte c: c, and its capital
// when the search is not case-sensitive.
int forms(uint8_t c, uint8_t out[2]) {
  out[0] = c;
  if (c >= 'a' && c <= 'z' && foldTable[c - 32] == c) {
    out[1] = uint8_t(c - 32);
    return 2;
  }
  return 1;
}

void addNibbles(LiteralSet& set, const uint8_t* s, int bucket) {
  for (unsigned k = 0; k < set.prefix; ++k) {
    uint8_t f[2];
    for (int i = forms(s[set.offset[k]], f) - 1; i >= 0; --i) {
      set.low[k][f[i] & 15] |= uint8_t(1 << bucket);
      set.high[k][f[i] >> 4] |= uint8_t(1 << bucket);
    }
  }
}

inline unsigned clipTo(long room, unsigned mask, int width) {
  return room < width ? mask & ((1u << room) - 1) : mask;
}

// The plain filter, for every machine: the slots of the first bytes, or the
// nibble tables looked up byte by byte.
unsigned plainSlotCandidates(const LiteralSet& set, const uint8_t* text, long from, long to,
                             SetCandidate* out) {
  unsigned count = 0;
  // The set's fields in locals: the candidates' stores might otherwise be
  // taken to change them.
  const uint64_t* used = set.used.data();
  const uint64_t fold = set.slotFold, mask = set.slotMask;
  // Without a branch per place: every place is written, and kept only when
  // its slot is used.
  for (long i = from; i < to; ++i) {
    const unsigned key = slotHash((firstBytes(text + i) | fold) & mask);
    out[count] = {BufferPos(i), 0};
    count += unsigned(used[key >> 6] >> (key & 63)) & 1;
  }
  return count;
}

unsigned plainCandidates(const LiteralSet& set, const uint8_t* text, long from, long to,
                         SetCandidate* out) {
  if (set.filter == LiteralSet::Filter::kSlots)
    return plainSlotCandidates(set, text, from, to, out);
  unsigned count = 0;
  for (long i = from; i < to; ++i) {
    unsigned b = 0xFF;
    for (unsigned k = 0; k < set.prefix && b != 0; ++k) {
      uint8_t c = text[i + set.offset[k]];
      b &= set.low[k][c & 15] & set.high[k][c >> 4];
    }
    if (b != 0) out[count++] = {BufferPos(i), uint8_t(b)};
  }
  return count;
}

#ifdef KV_SET_X86

// Each set bit of `mask` (one bit a place, for a step of 16, 32 or 64) is a
// candidate at `at` + its place, with the bucket bits in that byte of `bits`.
template <typename Mask>
inline unsigned emit(const uint8_t* bits, Mask mask, long at, SetCandidate* out, unsigned count) {
  while (mask != 0) {
    unsigned j = unsigned(std::countr_zero(mask));
    out[count++] = {BufferPos(at + long(j)), bits[j]};
    mask &= mask - 1;
  }
  return count;
}

template <unsigned kPrefix>
__attribute__((target("ssse3"))) unsigned ssse3Candidates(const LiteralSet& set,
                                                          const uint8_t* text, long from, long to,
                                                          SetCandidate* out) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i low[3], high[3];
  for (unsigned k = 0; k < kPrefix; ++k) {
    low[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(set.low[k]));
    high[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(set.high[k]));
  }
  // Held in registers: the stores of candidates might otherwise be taken
  // to change them.
  long offset[3];
  for (unsigned k = 0; k < kPrefix; ++k) offset[k] = set.offset[k];
  unsigned count = 0;
  alignas(16) uint8_t bits[16];
  for (long i = from; i < to; i += 16) {
    __m128i acc = _mm_set1_epi8(char(0xFF));
    for (unsigned k = 0; k < kPrefix; ++k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + offset[k]));
      __m128i lo = _mm_shuffle_epi8(low[k], _mm_and_si128(v, nibble));
      __m128i hi = _mm_shuffle_epi8(high[k], _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
      acc = _mm_and_si128(acc, _mm_and_si128(lo, hi));
    }
    unsigned mask = ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128()))) & 0xFFFF;
    if (mask == 0) continue;
    mask = clipTo(to - i, mask, 16);
    _mm_store_si128(reinterpret_cast<__m128i*>(bits), acc);
    count = emit(bits, mask, i, out, count);
  }
  return count;
}

template <unsigned kPrefix>
__attribute__((target("avx2"))) unsigned avx2Candidates(const LiteralSet& set, const uint8_t* text,
                                                        long from, long to, SetCandidate* out) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i low[3], high[3];
  for (unsigned k = 0; k < kPrefix; ++k) {
    low[k] =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(set.low[k])));
    high[k] =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(set.high[k])));
  }
  // Held in registers: the stores of candidates might otherwise be taken
  // to change them.
  long offset[3];
  for (unsigned k = 0; k < kPrefix; ++k) offset[k] = set.offset[k];
  unsigned count = 0;
  alignas(32) uint8_t bits[32];
  for (long i = from; i < to; i += 32) {
    __m256i acc = _mm256_set1_epi8(char(0xFF));
    for (unsigned k = 0; k < kPrefix; ++k) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + offset[k]));
      __m256i lo = _mm256_shuffle_epi8(low[k], _mm256_and_si256(v, nibble));
      __m256i hi = _mm256_shuffle_epi8(high[k], _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
      acc = _mm256_and_si256(acc, _mm256_and_si256(lo, hi));
    }
    if (_mm256_testz_si256(acc, acc)) continue;
    unsigned mask = ~unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(acc, _mm256_setzero_si256())));
    mask = clipTo(to - i, mask, 32);
    _mm256_store_si256(reinterpret_cast<__m256i*>(bits), acc);
    count = emit(bits, mask, i, out, count);
  }
  return count;
}

// 64 places a step; the last places, short of a full step, go to the AVX2
// scan, so that no load reaches further past `to` than that scan's.
template <unsigned kPrefix>
__attribute__((target("avx512f,avx512bw"))) unsigned avx512Candidates(const LiteralSet& set,
                                                                      const uint8_t* text,
                                                                      long from, long to,
                                                                      SetCandidate* out) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  __m512i low[3], high[3];
  for (unsigned k = 0; k < kPrefix; ++k) {
    // The zero-masked broadcast: the plain one starts from an undefined
    // register, which some compilers warn of.
    low[k] = _mm512_maskz_broadcast_i32x4(
        0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(set.low[k])));
    high[k] = _mm512_maskz_broadcast_i32x4(
        0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(set.high[k])));
  }
  // Held in registers: the stores of candidates might otherwise be taken
  // to change them.
  long offset[3];
  for (unsigned k = 0; k < kPrefix; ++k) offset[k] = set.offset[k];
  unsigned count = 0;
  alignas(64) uint8_t bits[64];
  long i = from;
  for (; i + 64 <= to; i += 64) {
    __m512i acc = _mm512_set1_epi8(char(0xFF));
    for (unsigned k = 0; k < kPrefix; ++k) {
      __m512i v = _mm512_loadu_si512(text + i + offset[k]);
      __m512i lo = _mm512_shuffle_epi8(low[k], _mm512_and_si512(v, nibble));
      __m512i hi = _mm512_shuffle_epi8(high[k], _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
      acc = _mm512_and_si512(acc, _mm512_and_si512(lo, hi));
    }
    const uint64_t mask = _mm512_test_epi8_mask(acc, acc);
    if (mask == 0) continue;
    _mm512_store_si512(bits, acc);
    count = emit(bits, mask, i, out, count);
  }
  if (i < to) count += avx2Candidates<kPrefix>(set, text, i, to, out + count);
  return count;
}

// 64 places a step with whole-byte tables: one two-table byte permute per
// test instead of two shuffles of the halves; a byte from 0x80 up fails
// every test (asciiOnly), so the permute zeroes it. The last places go to
// the AVX2 scan.
template <unsigned kPrefix>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) unsigned vbmiCandidates(
    const LiteralSet& set, const uint8_t* text, long from, long to, SetCandidate* out) {
  __m512i first[3], second[3];
  long offset[3];
  for (unsigned k = 0; k < kPrefix; ++k) {
    first[k] = _mm512_load_si512(set.ascii[k]);
    second[k] = _mm512_load_si512(set.ascii[k] + 64);
    offset[k] = set.offset[k];
  }
  unsigned count = 0;
  alignas(64) uint8_t bits[64];
  long i = from;
  for (; i + 64 <= to; i += 64) {
    __m512i acc = _mm512_set1_epi8(char(0xFF));
    for (unsigned k = 0; k < kPrefix; ++k) {
      __m512i v = _mm512_loadu_si512(text + i + offset[k]);
      const __mmask64 low = ~_mm512_movepi8_mask(v);
      acc = _mm512_and_si512(acc, _mm512_maskz_permutex2var_epi8(low, first[k], v, second[k]));
    }
    const uint64_t mask = _mm512_test_epi8_mask(acc, acc);
    if (mask == 0) continue;
    _mm512_store_si512(bits, acc);
    count = emit(bits, mask, i, out, count);
  }
  if (i < to) count += avx2Candidates<kPrefix>(set, text, i, to, out + count);
  return count;
}

// Runs `scan` with the set's prefix (how many bytes of each place its
// filter tests) as a constant, for the scan instantiated for it.
template <typename Scan>
unsigned byPrefix(const LiteralSet& set, Scan scan) {
  switch (set.prefix) {
    case 1:
      return scan(std::integral_constant<unsigned, 1>{});
    case 2:
      return scan(std::integral_constant<unsigned, 2>{});
    default:
      return scan(std::integral_constant<unsigned, 3>{});
  }
}

unsigned vbmiDispatch(const LiteralSet& set, const uint8_t* text, long from, long to,
                      SetCandidate* out) {
  return byPrefix(set, [&](auto prefix) {
    return vbmiCandidates<decltype(prefix)::value>(set, text, from, to, out);
  });
}

unsigned avx512Dispatch(const LiteralSet& set, const uint8_t* text, long from, long to,
                        SetCandidate* out) {
  return byPrefix(set, [&](auto prefix) {
    return avx512Candidates<decltype(prefix)::value>(set, text, from, to, out);
  });
}

unsigned ssse3Dispatch(const LiteralSet& set, const uint8_t* text, long from, long to,
                       SetCandidate* out) {
  return byPrefix(set, [&](auto prefix) {
    return ssse3Candidates<decltype(prefix)::value>(set, text, from, to, out);
  });
}

unsigned avx2Dispatch(const LiteralSet& set, const uint8_t* text, long from, long to,
                      SetCandidate* out) {
  return byPrefix(set, [&](auto prefix) {
    return avx2Candidates<decltype(prefix)::value>(set, text, from, to, out);
  });
}

// The slot scan 64 places a step, eight at a time: a byte permute gives
// each 64-bit lane the first eight bytes of one place, as firstBytes reads
// them on this machine; the lanes are hashed as slotHash does, and the words
// of `used` that hold their bits are gathered. The last places go to the
// plain scan.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) unsigned avx512SlotCandidates(
    const LiteralSet& set, const uint8_t* text, long from, long to, SetCandidate* out) {
  static_assert(kSlotKeyBits == 16, "the lanes shift their hash down to 16 bits");
  const __m512i multiplier = _mm512_set1_epi64(int64_t(0x9E3779B97F4A7C15u));
  const __m512i fold = _mm512_set1_epi64(int64_t(set.slotFold));
  const __m512i mask = _mm512_set1_epi64(int64_t(set.slotMask));
  const __m512i low6 = _mm512_set1_epi64(63);
  // Lane j of step g takes bytes 8g + j .. 8g + j + 7 of the 128 loaded.
  alignas(64) uint8_t lanes[64];
  for (int j = 0; j < 8; ++j) {
    for (int b = 0; b < 8; ++b) lanes[j * 8 + b] = uint8_t(j + b);
  }
  const __m512i first = _mm512_load_si512(lanes);
  const __m512i eight = _mm512_set1_epi8(8);
  const long long* used = reinterpret_cast<const long long*>(set.used.data());
  unsigned count = 0;
  long i = from;
  // The second load reaches 127 bytes past i, within the scan slack.
  for (; i + 64 <= to; i += 64) {
    const __m512i a = _mm512_loadu_si512(text + i);
    const __m512i b = _mm512_loadu_si512(text + i + 64);
    __m512i index = first;
    uint64_t hits = 0;
    for (int g = 0; g < 8; ++g) {
      __m512i w = _mm512_permutex2var_epi8(a, index, b);
      w = _mm512_and_si512(_mm512_or_si512(w, fold), mask);
      // The zero-masked forms: the plain ones start from an undefined
      // register, which some compilers warn of.
      const __m512i key =
          _mm512_maskz_srli_epi64(0xFF, _mm512_mullo_epi64(w, multiplier), 64 - kSlotKeyBits);
      const __m512i word = _mm512_mask_i64gather_epi64(
          _mm512_setzero_si512(), 0xFF, _mm512_maskz_srli_epi64(0xFF, key, 6), used, 8);
      const __m512i bit = _mm512_maskz_srlv_epi64(0xFF, word, _mm512_and_si512(key, low6));
      hits |= uint64_t(_mm512_test_epi64_mask(bit, _mm512_set1_epi64(1))) << (8 * g);
      index = _mm512_add_epi8(index, eight);
    }
    while (hits != 0) {
      out[count++] = {BufferPos(i + __builtin_ctzll(hits)), 0};
      hits &= hits - 1;
    }
  }
  if (i < to) count += plainSlotCandidates(set, text, i, to, out + count);
  return count;
}

bool slotScanAvailable() {
  return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vbmi");
}

// The whole-byte scan where the set allows it, else the nibble scan.
unsigned avx512BestDispatch(const LiteralSet& set, const uint8_t* text, long from, long to,
                            SetCandidate* out) {
  return set.asciiOnly ? vbmiDispatch(set, text, from, to, out)
                       : avx512Dispatch(set, text, from, to, out);
}

#endif  // KV_SET_X86

// The fastest scan this machine has, chosen once.
using CandidateScan = unsigned (*)(const LiteralSet&, const uint8_t*, long, long, SetCandidate*);

CandidateScan bestNibbleScan() {
#ifdef KV_SET_X86
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
    return &avx512BestDispatch;
  if (__builtin_cpu_supports("avx512bw")) return &avx512Dispatch;
  if (__builtin_cpu_supports("avx2")) return &avx2Dispatch;
  if (__builtin_cpu_supports("ssse3")) return &ssse3Dispatch;
#endif
  return &plainCandidates;
}

// The scan useSetScan chose, or -1: the fastest.
int chosenScan = -1;

}  // namespace

static_assert(kMaxSetOffset + 32 <= unsigned(kScanSlack),
              "the widest load at the furthest offset stays within the scan slack");

SetProbe makeSetProbe(const uint8_t* s, unsigned n) {
  uint8_t head[8] = {}, fold[8] = {}, mask[8] = {};
  for (unsigned k = 0; k < n && k < 8; ++k) {
    uint8_t f[2];
    head[k] = s[k];
    mask[k] = 0xFF;
    if (forms(s[k], f) == 2) fold[k] = 0x20;
  }
  SetProbe probe;
  std::memcpy(&probe.head, head, 8);
  std::memcpy(&probe.fold, fold, 8);
  std::memcpy(&probe.mask, mask, 8);
  return probe;
}

void buildLiteralSet(PatternTable& table) {
  literalSet = LiteralSet{};
  for (SearchedEntry& s : table.searched) s.inSet = 0;
  for (uint32_t i = 0; i < table.searched.size(); ++i) literalSet.outside.push_back(i);
  if (settings.regex) return;
  std::vector<uint32_t> members;
  for (uint32_t i = 0; i < table.searched.size(); ++i) {
    const SearchedEntry& s = table.searched[i];
    if (s.entry->findSource == nullptr || s.entry->findLength < 2) continue;
    members.push_back(i);
  }
  if (members.size() < kMinSetStrings) return;

  LiteralSet& set = literalSet;
  unsigned shortest = 255;
  for (uint32_t i : members)
    shortest = std::min<unsigned>(shortest, table.searched[i].entry->findLength);
  auto textOf = [&](uint32_t i) {
    const PatternEntry& e = *table.searched[i].entry;
    return std::string_view(reinterpret_cast<const char*>(e.findText), e.findLength);
  };
  if (members.size() <= kNibbleStrings) {
    set.filter = LiteralSet::Filter::kNibbles;
    set.prefix = std::min(3u, shortest);
    set.bucketBit.assign(table.searched.size(), 0);
    const unsigned reach = std::min(shortest, kMaxSetOffset + 1);
    if (set.prefix == 3) {
      set.offset[1] = uint8_t(reach / 2);
      set.offset[2] = uint8_t(reach - 1);
    }
    // Strings whose tested bytes agree share a bucket, so each bucket's
    // tables admit few byte values.
    auto testedOf = [&](uint32_t i) {
      std::string tested;
      for (unsigned k = 0; k < set.prefix; ++k)
        tested.push_back(char(table.searched[i].entry->findText[set.offset[k]]));
      return tested;
    };
    std::vector<uint32_t> order = members;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const std::string x = testedOf(a), y = testedOf(b);
      return x != y ? x < y : textOf(a) < textOf(b);
    });
    for (size_t k = 0; k < order.size(); ++k) {
      int bucket = int(k * kSetBuckets / order.size());
      set.bucket[bucket].push_back(order[k]);
      set.bucketBit[order[k]] = uint8_t(1u << bucket);
      addNibbles(set, table.searched[order[k]].entry->findText, bucket);
    }
    set.asciiOnly = true;
    for (unsigned k = 0; k < set.prefix; ++k) {
      for (int c = 0; c < 128; ++c) set.ascii[k][c] = set.low[k][c & 15] & set.high[k][c >> 4];
      for (int h = 8; h < 16; ++h) set.asciiOnly = set.asciiOnly && set.high[k][h] == 0;
    }
  } else {
    set.filter = LiteralSet::Filter::kSlots;
    set.prefix = std::min(8u, shortest);
    uint8_t mask[8] = {}, fold[8] = {}, forms2[2];
    const bool folds = forms('a', forms2) == 2;
    for (unsigned k = 0; k < set.prefix; ++k) {
      mask[k] = 0xFF;
      fold[k] = folds ? 0x20 : 0;
    }
    set.slotMask = firstBytes(mask);
    set.slotFold = firstBytes(fold);
    // Each slot's strings, in table order (members is in table order).
    std::vector<std::pair<unsigned, uint32_t>> keys;
    for (uint32_t i : members) {
      uint8_t first[8] = {};
      std::memcpy(first, table.searched[i].entry->findText, set.prefix);
      keys.emplace_back(slotKey(firstBytes(first), set), i);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    set.used.assign(kSlotKeys / 64, 0);
    set.slotStart.assign(kSlotKeys + 1, 0);
    size_t next = 0;
    for (unsigned key = 0; key < kSlotKeys; ++key) {
      set.slotStart[key] = uint32_t(set.slotMembers.size());
      for (; next < keys.size() && keys[next].first == key; ++next) {
        set.used[key >> 6] |= uint64_t(1) << (key & 63);
        set.slotMembers.push_back(keys[next].second);
      }
    }
    set.slotStart[kSlotKeys] = uint32_t(set.slotMembers.size());
  }
  // Each bucket's strings in table order.
  for (auto& b : set.bucket) std::sort(b.begin(), b.end());
  set.probe.assign(table.searched.size(), SetProbe{});
  for (uint32_t i : members) {
    const PatternEntry& e = *table.searched[i].entry;
    set.probe[i] = makeSetProbe(e.findText, e.findLength);
  }
  for (uint32_t i : members) table.searched[i].inSet = 1;
  set.outside.clear();
  for (uint32_t i = 0; i < table.searched.size(); ++i) {
    if (!table.searched[i].inSet) set.outside.push_back(i);
  }
}

unsigned findSetCandidates(const LiteralSet& set, const uint8_t* text, long from, long to,
                           SetCandidate* out) {
  if (from >= to) return 0;
  if (chosenScan >= 0) return findSetCandidatesWith(SetScan(chosenScan), set, text, from, to, out);
  if (set.filter == LiteralSet::Filter::kSlots) {
#ifdef KV_SET_X86
    static const bool vector = slotScanAvailable();
    if (vector) return avx512SlotCandidates(set, text, from, to, out);
#endif
    return plainSlotCandidates(set, text, from, to, out);
  }
  static const CandidateScan scan = bestNibbleScan();
  return scan(set, text, from, to, out);
}

bool setScanAvailable(SetScan kind) {
#ifdef KV_SET_X86
  if (kind == SetScan::kAvx512Vbmi) return slotScanAvailable();
  if (kind == SetScan::kAvx512) return __builtin_cpu_supports("avx512bw");
  if (kind == SetScan::kAvx2) return __builtin_cpu_supports("avx2");
  if (kind == SetScan::kSsse3) return __builtin_cpu_supports("ssse3");
  return true;
#else
  return kind == SetScan::kPlain;
#endif
}

void useSetScan(SetScan kind) { chosenScan = int(kind); }
void useFastestSetScan() { chosenScan = -1; }

unsigned findSetCandidatesWith(SetScan kind, const LiteralSet& set, const uint8_t* text, long from,
                               long to, SetCandidate* out) {
  if (from >= to) return 0;
  if (set.filter == LiteralSet::Filter::kNibbles) {
    switch (kind) {
#ifdef KV_SET_X86
      case SetScan::kAvx512Vbmi:
        return avx512BestDispatch(set, text, from, to, out);
      case SetScan::kAvx512:
        return avx512Dispatch(set, text, from, to, out);
      case SetScan::kAvx2:
        return avx2Dispatch(set, text, from, to, out);
      case SetScan::kSsse3:
        return ssse3Dispatch(set, text, from, to, out);
#endif
      default:
        break;
    }
  }
#ifdef KV_SET_X86
  if (kind == SetScan::kAvx512Vbmi) return avx512SlotCandidates(set, text, from, to, out);
#endif
  return plainCandidates(set, text, from, to, out);
}

}  // namespace kv
