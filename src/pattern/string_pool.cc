#include "pattern/string_pool.h"

#include <cstring>
#include <new>

#include "core/fatal.h"

namespace kv {

StringPool stringPool;

void PoolRegion::need(size_t bytes) const {
  if (bytes > room()) fatal(kMsgOutOfMemory);
}

void StringPool::create(size_t bytes, bool withItems) {
  release();
  bytes &= ~size_t(7);
  if (bytes < kMinPoolBytes) fatal(kMsgOutOfMemory);
  block_.reset(new (std::nothrow) uint8_t[bytes]);
  if (!block_) fatal(kMsgOutOfMemory);

  uint8_t* base = block_.get();
  // Eighths on 8-byte boundaries keep every region aligned for its records.
  size_t eighth = (bytes / 8) & ~size_t(7);
  size_t entryEighths = withItems ? 4 : 5;
  uint8_t* stringStart = base + entryEighths * eighth;
  uint8_t* stringEnd = stringStart + 3 * eighth;
  // The last region takes what the rounding to eighths leaves over.
  entries = {base, base, stringStart};
  if (withItems) {
    strings = {stringStart, stringStart, stringEnd};
    items = {stringEnd, stringEnd, base + bytes};
  } else {
    strings = {stringStart, stringStart, base + bytes};
    items = {};
  }
  // The string region opens with a zero byte: an empty text to point at.
  *strings.free++ = 0;
}

void StringPool::release() {
  block_.reset();
  separate_.clear();
  entries = strings = items = {};
}

uint8_t* StringPool::allocateSeparate(size_t bytes) {
  uint8_t* block = new (std::nothrow) uint8_t[bytes]();
  if (!block) fatal(kMsgOutOfMemory);
  separate_.emplace_back(block);
  return block;
}

uint8_t* StringPool::storeString(const uint8_t* text, size_t length) {
  strings.need(length + 1);
  uint8_t* copy = strings.free;
  if (length) std::memcpy(copy, text, length);
  copy[length] = 0;
  strings.free += length + 1;
  return copy;
}

}  // namespace kv
