// The files this run has written: every changed copy that was put in place
// (or saved as a new copy), by device and inode. A file reached again later
// in the run under another name (a link to it, or the link's target named
// too) is that copy, and is not searched and changed a second time.
#pragma once

#include <vector>

#include "platform/directory.h"

namespace kv {

void noteWrittenFile(const platform::FileIdentity& file);
bool wasWrittenThisRun(const platform::FileIdentity& file);
// Those noted so far (device and inode), for a worker process to hand them
// to the process that walks the file set.
std::vector<platform::FileIdentity> writtenFiles();
// Forgets them all (for the tests).
void resetWrittenFiles();

}  // namespace kv
