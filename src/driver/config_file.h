// The configuration file KALVORIN.CFG: found in the current directory, then
// along PATH, read over the defaults and checked for its version; written to
// the current directory by the orderly-exit step when /d was given.
#pragma once

#include "core/settings.h"

namespace kv {

constexpr char kMsgBadConfig[] =
    "Invalid KALVORIN.CFG file - configuration file must be made with version 1.5.1\n";
// A record of the right version holding what no option could have set.
constexpr char kMsgConfigOutOfRange[] = "Invalid KALVORIN.CFG file - a setting is out of range\n";
constexpr char kMsgSettingsSaved[] = "Settings saved as default\n";
// After "kv: " and the file's path: a configuration file someone else could
// have written is passed over.
constexpr char kMsgConfigNotTrusted[] =
    ": not used: owned by another user or writable by group or others\n";
// The permission bits /d gives a new configuration file (less the umask).
constexpr unsigned kConfigFileMode = 0644;

// Start-up: defaults, screenTaken cleared, the file read (if found and
// trusted: owned by the user or root, writable by nobody else), its
// version checked and the fields the program indexes or prints by checked to
// be usable: a tab size of 1 to the tab table's size, terminated texts.
void loadConfiguration(Settings& s);
// The same without the fatal end: the message of the check that failed, or
// null when the record is complete (savedOptionsText then holds the saved
// options). After a failure the record is not to be used.
const char* readConfiguration(Settings& s);

// The last action of every exit: saves `settings` when saveDefaults is set.
// Runs at most once per process.
void orderlyExit();

}  // namespace kv
