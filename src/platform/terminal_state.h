// The keyboard's hold on the terminal, shared inside the platform layer with
// the signal handlers: while a key is awaited the terminal is in raw mode, and
// a crash or stop must put the user's settings back before anything else.
// Both functions are async-signal-safe.
#pragma once

namespace kv::platform {

// Opens the controlling terminal for reading and writing (never standard
// input or output): the descriptor, or -1 when there is no terminal.
int openTerminalDevice();

// Puts back the terminal settings saved before raw mode, if raw mode is on.
// Remembers that it was on, so that resumeKeyboardTerminal() can retake it.
void restoreKeyboardTerminal();
// After a stop: raw mode again if a key was being awaited when it was left.
void resumeKeyboardTerminal();

}  // namespace kv::platform
