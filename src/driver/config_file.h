// The configuration file KALVORIN.CFG: found in the current directory, then
// along PATH, read over the defaults and checked for its version; written to
// the current directory by the orderly-exit step when /d was given.
#pragma once

#include "driver/settings.h"

namespace kv {

constexpr char kMsgBadConfig[] =
    "Invalid KALVORIN.CFG file - configuration file must be made with version 1.5.1\n";
constexpr char kMsgSettingsSaved[] = "Settings saved as default\n";

// Start-up: defaults, screenTaken cleared, the file read (if found) and its version checked.
void loadConfiguration(Settings& s);

// The last action of every exit: saves `settings` when saveDefaults is set.
// Runs at most once per process.
void orderlyExit();

}  // namespace kv
