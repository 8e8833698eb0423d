// The Settings record as bytes: the 619-byte image that is also the
// configuration file, field by field at fixed offsets, integers little-endian.
// Also the defaults step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/settings.h"

namespace kv {

// Writes every field of `s` at its offset into `out` (kSettingsBytes bytes).
void encodeSettings(const Settings& s, uint8_t* out);
// Reads the first `count` bytes over `s`: the fields (or parts of fields)
// beyond `count` keep their values.
void decodeSettings(const uint8_t* bytes, size_t count, Settings& s);

// The defaults step: every option field gets its built-in default; leaves
// logFileName, trackPosition, the dearchiver addresses, the runtime fields and
// optionsArea after its first byte alone.
void applyDefaults(Settings& s);

}  // namespace kv
