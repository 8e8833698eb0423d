// Settings for tests of regular expressions: the defaults with /x, the
// given case sensitivity and its fold table, over a fresh run (an empty
// pattern table).
#pragma once

#include "core/globals.h"
#include "core/settings_record.h"
#include "core/tables.h"
#include "support/run_reset.h"

namespace kvtest {

inline void resetForExpressions(bool caseSensitive, bool maximal = false) {
  resetRun();
  kv::applyDefaults(kv::settings);
  kv::settings.regex = 1;
  kv::settings.maximalMatch = maximal;
  kv::settings.caseSensitive = caseSensitive;
  kv::buildFoldTable(kv::foldTable, caseSensitive);
}

}  // namespace kvtest
