// Messages on standard error during a run (a missing file name, a file that
// was not changed), and the write errors the writer reports on standard
// output (which is the terminal too, most often). While the program has taken the user's screen, a
// message written there would land on the program's own screen and vanish with it, so it is held
// until the screen has been given back and then written in the order the messages came.
#pragma once

#include <string>

namespace kv {

// Writes `text` to standard error, or holds it while the screen is taken
// (settings.screenTaken) and not yet given back.
void sayOnStandardError(const std::string& text);

// The same for standard output: held while the screen is taken, written
// when it is given back (before the statistics report).
void sayOnStandardOutput(const std::string& text);

// The screen has been given back: the held messages are written now, and
// later ones go out at once.
void screenGivenBack();

// Forgets what was held and that the screen was given back (for tests).
void resetHeldMessages();

}  // namespace kv
