// The string pool: one block taken once when the patterns are compiled and
// cut into regions. The entry region holds the PatternTable's entries (and
// its sentinel), the string region the source texts, processed find strings
// and compiled replacements, and, with regular expressions, the item region
// holds the compiled items. Without regular expressions entries take the first
// five eighths and strings the last three; with them entries take four eighths,
// strings three and items the last one. The string region begins with one
// zero byte.
//
// Nothing is ever freed from a region: each has a free position that only
// moves forward. Every writer checks the room before it writes; a region that
// would overflow ends the run with the out-of-memory message. Skip tables and
// set blocks are allocated separately, owned by the pool and freed with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kv {

// Large enough for thousands of strings of 255 bytes, with their replacements
// and their compiled items; the memory is only touched as far as it is used.
constexpr size_t kPoolBytes = size_t(16) << 20;
// A pool smaller than this cannot hold a useful table.
constexpr size_t kMinPoolBytes = 500;

struct PoolRegion {
  uint8_t* start = nullptr;
  uint8_t* free = nullptr;
  uint8_t* end = nullptr;

  size_t room() const { return size_t(end - free); }
  // Fatal unless `bytes` more fit before the end of the region.
  void need(size_t bytes) const;
};

class StringPool {
 public:
  // Takes the block (replacing any earlier one) and cuts it into regions;
  // `withItems` gives the item region its eighth. Fewer than kMinPoolBytes, or
  // a failed allocation, is fatal.
  void create(size_t bytes, bool withItems);
  // Frees the block and every separate allocation.
  void release();
  bool created() const { return block_ != nullptr; }

  // A zeroed separate block of `bytes` (a skip table, a set block), owned by
  // the pool. A failed allocation is fatal.
  uint8_t* allocateSeparate(size_t bytes);

  // Copies `length` bytes to the string region's free position, appends a zero
  // byte and moves the free position past it. Returns where the copy begins.
  uint8_t* storeString(const uint8_t* text, size_t length);

  PoolRegion entries;
  PoolRegion strings;
  PoolRegion items;  // empty without regular expressions

 private:
  std::unique_ptr<uint8_t[]> block_;
  std::vector<std::unique_ptr<uint8_t[]>> separate_;
};

extern StringPool stringPool;

}  // namespace kv
