// Decodes arbitrary bytes as a configuration file over a defaulted record and
// checks that encoding the result gives back exactly the bytes read, with the
// bytes the input did not reach left as the defaults had them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "core/settings_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::Settings s;
  std::memset(&s, 0, sizeof s);
  kv::applyDefaults(s);
  uint8_t before[kv::kSettingsBytes];
  kv::encodeSettings(s, before);

  kv::decodeSettings(data, size, s);
  uint8_t after[kv::kSettingsBytes];
  kv::encodeSettings(s, after);

  size_t read = size < size_t(kv::kSettingsBytes) ? size : size_t(kv::kSettingsBytes);
  if (std::memcmp(after, data, read) != 0) std::abort();
  if (std::memcmp(after + read, before + read, kv::kSettingsBytes - read) != 0) std::abort();

  // Decoding the encoded record again changes nothing.
  kv::Settings again;
  std::memset(&again, 0, sizeof again);
  kv::decodeSettings(after, sizeof after, again);
  uint8_t twice[kv::kSettingsBytes];
  kv::encodeSettings(again, twice);
  if (std::memcmp(after, twice, sizeof after) != 0) std::abort();
  return 0;
}
