// A read position in a byte text that may hold zero bytes: the compilers walk
// texts through it; peek() past the end answers 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

struct TextCursor {
  const uint8_t* pos;
  const uint8_t* end;

  bool atEnd() const { return pos >= end; }
  uint8_t peek(size_t ahead = 0) const { return pos + ahead < end ? pos[ahead] : 0; }
  size_t left() const { return atEnd() ? 0 : size_t(end - pos); }
};

}  // namespace kv
