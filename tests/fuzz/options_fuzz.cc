// Splits the input at zero bytes into an argument vector and runs the option
// grammar on it over defaulted settings. Fatal errors come back through the
// fatal hook as an exception; whatever the arguments, the parser must stay
// inside them and leave every limited field within its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/settings_record.h"
#include "driver/options.h"

namespace {

struct FatalCalled {};

void throwOnFatal(int, const char*) { throw FatalCalled{}; }

void check(bool ok) {
  if (!ok) std::abort();
}

bool terminatedWithin(const char* field, size_t size) {
  return std::memchr(field, 0, size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::setFatalHook(throwOnFatal);
  std::vector<std::string> args{"kv"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += char(data[i]);
    }
  }
  args.push_back(current);
  const size_t count = args.size();

  kv::resetGlobals();
  kv::applyDefaults(kv::settings);
  int first = 0;
  try {
    first = kv::parseOptions(args);
  } catch (const FatalCalled&) {
    return 0;
  }
  const kv::Settings& s = kv::settings;
  check(args.size() == count);
  check(first >= 1 && size_t(first) <= count);
  check(s.tabSize >= 1 && s.tabSize <= 24);
  check(s.unionLines <= 32 && s.unionBytes <= 1500);
  check(s.memoryReserve >= 0 && s.memoryReserve <= 4000);
  check(s.unionMinStrings == -1 || s.unionMinStrings >= 1);
  check(terminatedWithin(s.logFileName, kv::kNameField));
  check(terminatedWithin(s.listFileName, kv::kNameField));
  check(terminatedWithin(s.stringFileName, kv::kNameField));
  check(terminatedWithin(s.backupExt, kv::kExtField) && s.backupExt[0] == '.');
  check(terminatedWithin(s.newExt, kv::kExtField) && s.newExt[0] == '.');
  if (s.dearcTextAddr != 0) {
    check(s.dearcArgCount >= 1 && s.dearcArgCount <= 8);
    check(s.dearcArgAddr[s.dearcArgCount] == 0);
    for (int i = 0; i < s.dearcArgCount; ++i) {
      size_t at = size_t(s.dearcArgAddr[i] - kv::kDearcTextAddress);
      check(at > 0 && at < size_t(kv::kDearcTextField));
      check(terminatedWithin(s.dearcText + at, size_t(kv::kDearcTextField) - at));
    }
  }
  // Parsing stops at the first argument that is no option, or at the separator.
  if (size_t(first) < count) {
    const std::string& stop = args[size_t(first)];
    check(stop.empty() || stop[0] != '/' || stop == "/" || first > 1);
  }
  return 0;
}
