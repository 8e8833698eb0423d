/*
 * Remembers files as (device, inode) pairs in two process-wide sets, one for written copies and
 * one for the run's own outputs. The query for written files consults both, while listing and
 * resetting handle each set apart.
 */
#include "files/written_files.h"

#include <cstdint>
#include <set>
#include <utility>

namespace kv {

namespace {

// Built on the first call, so a file can be noted at any point of start-up. Nothing locks the set.
std::set<std::pair<uint64_t, uint64_t>>& written() {
  static std::set<std::pair<uint64_t, uint64_t>> files;
  return files;
}

std::set<std::pair<uint64_t, uint64_t>>& ownOutputs() {
  static std::set<std::pair<uint64_t, uint64_t>> files;
  return files;
}

}  // namespace

void noteWrittenFile(const platform::FileIdentity& file) {
  written().insert({file.device, file.inode});
}

bool wasWrittenThisRun(const platform::FileIdentity& file) {
  return written().count({file.device, file.inode}) != 0 || isOwnOutput(file);
}

// The result comes in set order, by device and then inode, with a file noted twice listed once.
std::vector<platform::FileIdentity> writtenFiles() {
  std::vector<platform::FileIdentity> files;
  for (const auto& [device, inode] : written()) {
    platform::FileIdentity f;
    f.device = device;
    f.inode = inode;
    files.push_back(f);
  }
  return files;
}

void resetWrittenFiles() { written().clear(); }

void noteOwnOutput(const platform::FileIdentity& file) {
  ownOutputs().insert({file.device, file.inode});
}

bool isOwnOutput(const platform::FileIdentity& file) {
  return ownOutputs().count({file.device, file.inode}) != 0;
}

void resetOwnOutputs() { ownOutputs().clear(); }

}  // namespace kv
