// Positions inside the SearchContext buffer and the OutputFile window: 16-bit
// offsets into that buffer, with one named "none" value.
#pragma once

#include <cstdint>

namespace kv {

using BufferPos = uint16_t;
constexpr BufferPos kNoPos = 0;

}  // namespace kv
