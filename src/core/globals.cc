/*
 * Defines the run-wide variables that other components share through extern declarations, and one
 * routine that zeroes them all again, which is also their state at program start.
 */
#include "core/globals.h"

#include <cstring>

namespace kv {

volatile std::sig_atomic_t RunState = kRunGo;
Settings settings;
uint8_t foldTable[256];
uint8_t tabWidths[kTabTableSize];
char savedOptionsText[kOptionsAreaField + 1];
bool orderlyExitDone = false;

void resetGlobals() {
  RunState = kRunGo;
  std::memset(&settings, 0, sizeof settings);
  std::memset(foldTable, 0, sizeof foldTable);
  std::memset(tabWidths, 0, sizeof tabWidths);
  std::memset(savedOptionsText, 0, sizeof savedOptionsText);
  orderlyExitDone = false;
}

}  // namespace kv
