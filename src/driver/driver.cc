// The spine of a run: start-up in its fixed order, the file loop, and the end
// of the run with its exit code.
#include "driver/driver.h"

#include "driver/config_file.h"
#include "driver/globals.h"

namespace kv {

int runProgram(int, char**) {
  loadConfiguration(settings);
  return 1;
}

}  // namespace kv
