// Running an outside program and waiting for it. The program is looked up
// along PATH (a name holding a '/' is used as it stands), gets the argument
// list it is given, inherits standard input and standard error, and writes
// its standard output into a given handle. The caller's own standard output
// is never redirected, so what the program itself prints there goes where
// it always went. The POSIX implementation is process_posix.cc.
#pragma once

#include <string>

#include "platform/files.h"

namespace kv::platform {

enum class ProgramResult {
  kSucceeded,    // ran and ended with exit status 0
  kNotRunnable,  // could not be started (not found, not executable)
  kKilled,       // ended by a signal
  kFailed,       // ended with a non-zero exit status
  kInterrupted,  // a break came before or while it ran: it was ended
};

// Runs argv[0] with the argument vector `argv` (ended by a null entry), its
// standard output going to `output`, and waits until it ends. A break (the
// break flag, set by any break signal) ends the wait: the program gets
// SIGTERM, SIGKILL when it has not ended a few seconds later, and is reaped
// before kInterrupted is returned. After a break nothing is started.
ProgramResult runAndWait(const char* const* argv, Handle output);

// The directory for the program's temporary files: TMPDIR when it is set
// and not empty, else /tmp.
std::string temporaryDirectory();

// True when the environment variable `name` is set to anything but "" or "0".
bool environmentFlag(const char* name);

}  // namespace kv::platform
