// The files this run has written: every changed copy that was put in place
// (or saved as a new copy), by device and inode. A file reached again later
// in the run under another name (a link to it, or the link's target named
// too) is that copy, and is not searched and changed a second time.
#pragma once

#include <vector>

#include "platform/directory.h"

namespace kv {

void noteWrittenFile(const platform::FileIdentity& file);
// True for a file noted above, and for the run's own outputs below.
bool wasWrittenThisRun(const platform::FileIdentity& file);
// Those noted so far (device and inode), for a worker process to hand them
// to the process that walks the file set.
std::vector<platform::FileIdentity> writtenFiles();
// Forgets them all (for the tests).
void resetWrittenFiles();

// The files the run writes besides its copies: standard output (when it is a
// file) and the log, which grow while files are read (read as input, either
// would take in what its own search wrote, without end), and the batch file,
// written before the search with the find strings in it. Noted at start-up,
// they are never searched, in this process or in a worker, and stay when
// the written files are forgotten.
void noteOwnOutput(const platform::FileIdentity& file);
bool isOwnOutput(const platform::FileIdentity& file);
// Forgets them (for the tests).
void resetOwnOutputs();

}  // namespace kv
