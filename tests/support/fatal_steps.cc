// Every test process runs with the fatal-error steps that the spine registers
// at start-up, so that a fatal exit in a test gives the screen back, shows
// help pages and saves the settings as it does in the program.
#include "driver/fatal_steps.h"

namespace {

struct RegisterAtStart {
  RegisterAtStart() { kv::registerFatalSteps(); }
} registerAtStart;

}  // namespace
