// The run-wide state: the settings record, RunState, the run totals and the
// tables built at start-up. What belongs to the file in progress is kept in
// its pipeline's CurrentFile (core/current_file.h), never here.
#pragma once

#include <csignal>
#include <cstdint>

#include "core/settings.h"

namespace kv {

// RunState values. Written by the break handler, so it is a sig_atomic_t
// that every loop test reads anew.
enum : int {
  kRunGo = 0,
  kRunNextFile = 1,
  kRunQuit = 2,
  kRunQuitKeepScreen = 3,
  kRunAbort = 4,
};

extern volatile std::sig_atomic_t RunState;
extern Settings settings;

// Run totals and the statistics' record chain (see report/statistics.h).
// Counters are 64-bit and printed in full.
struct FileRecord;
extern FileRecord* statsHead;  // first record of the chain
extern FileRecord* statsTail;  // the chain's last record, empty: the next one recorded fills it
extern uint64_t totalFinds;    // over the files that got a record; decides the exit code
extern uint64_t totalReplacements;
extern uint64_t filesSearched;  // inputs returned by the file set, standard input included
extern uint64_t bytesScanned;   // bytes read from the inputs, added as each file ends
extern uint32_t startTicks;     // clock ticks at the start of the run (read only under /k)
extern uint64_t recordCount;    // records completed with a name
extern uint8_t recordsFull;     // set once memory for records ran out; never cleared

// Tables built once at start-up from the settings (see tables.h).
constexpr int kTabTableSize = 24;
extern uint8_t foldTable[256];  // byte -> folded byte (A-Z to a-z unless case-sensitive)
extern uint8_t
    tabWidths[kTabTableSize];  // width of a tab at 1-based column c: tabWidths[c % tabSize]

// The options text saved with the defaults, as the configuration file held it
// (optionsArea from its first byte), copied right after loading so that help
// page 2 can show it after the option parser has reused the area.
extern char savedOptionsText[kOptionsAreaField + 1];
// Set once the orderly-exit step has run; it runs at most once per process.
extern bool orderlyExitDone;

// Restores every global defined with this header to its state at program
// start. The totals and the record chain belong to the statistics
// (resetStatistics).
void resetGlobals();

}  // namespace kv
