// The keyboard registry: the terminal's keyboard unless a test installed
// another one.
#include "platform/keyboard.h"

namespace kv::platform {

Keyboard& terminalKeyboard();  // keyboard_posix.cc

namespace {
Keyboard* current = nullptr;
}  // namespace

Keyboard& keyboard() { return current ? *current : terminalKeyboard(); }

void setKeyboard(Keyboard* replacement) { current = replacement; }

}  // namespace kv::platform
