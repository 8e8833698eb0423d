// Taking over the user's screen and giving it back. takeOverScreen records the
// drive that is current at start and, unless grep mode leaves the screen alone,
// notes that the user's screen is to be saved when the screen is set up.
// restoreScreen puts the recorded drive back and, once the screen has been taken
// (settings.screenTaken), asks the video layer to give the terminal back. It is
// safe to call more than once and from the fatal-error routine.
#pragma once

#include "core/settings.h"

namespace kv {

void takeOverScreen(Settings& s);

// Restores the drive and, if the screen was taken, the user's screen.
void restoreScreen();

// True once takeOverScreen has run outside grep mode: the screen set-up is to
// save the user's screen and take the terminal.
bool screenToBeSaved();

// Forgets the registered restorer and the note to save the screen (for tests).
void resetScreenRestore();

// The video layer registers the routine that gives the terminal back (leaves
// the alternate screen, puts the cursor back). It must be safe to run twice.
// nullptr removes it.
using ScreenRestorer = void (*)();
void setScreenRestorer(ScreenRestorer restorer);

}  // namespace kv
