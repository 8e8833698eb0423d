#include "files/written_files.h"

#include <cstdint>
#include <set>
#include <utility>

namespace kv {

namespace {

std::set<std::pair<uint64_t, uint64_t>>& written() {
  static std::set<std::pair<uint64_t, uint64_t>> files;
  return files;
}

}  // namespace

void noteWrittenFile(const platform::FileIdentity& file) {
  written().insert({file.device, file.inode});
}

bool wasWrittenThisRun(const platform::FileIdentity& file) {
  return written().count({file.device, file.inode}) != 0;
}

void resetWrittenFiles() { written().clear(); }

}  // namespace kv
