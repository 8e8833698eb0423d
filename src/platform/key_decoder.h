// Turns the bytes a terminal sends into keys. A pure function, so it is
// tested without a terminal: it answers complete (a key and how many bytes it
// used), partial (a prefix of a longer sequence; wait for more) or no match.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/keyboard.h"

namespace kv::platform {

enum class DecodeResult { kComplete, kPartial, kNoMatch };

DecodeResult decodeKey(const uint8_t* bytes, size_t count, Key* key, size_t* used);

}  // namespace kv::platform
