/*
 * Puts the run-wide state of the kv components back by calling their resets, setting the
 * temporary-name counter to 1 and removing the fatal hook.
 */
#include "support/run_reset.h"

#include "core/fatal.h"
#include "core/globals.h"
#include "core/messages.h"
#include "driver/screen_restore.h"
#include "files/commit_names.h"
#include "files/written_files.h"
#include "pattern/pattern_table.h"
#include "report/statistics.h"

namespace kvtest {

void resetRun() {
  kv::resetGlobals();
  kv::resetPatternTable();
  kv::resetStatistics();
  kv::tempNameCounter = 1;
  kv::resetWrittenFiles();
  kv::resetOwnOutputs();
  kv::resetScreenRestore();
  kv::resetHeldMessages();
  kv::setFatalHook(nullptr);
}

}  // namespace kvtest
