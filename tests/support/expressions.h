// Settings for tests of regular expressions: the defaults with /x, the
// given case sensitivity and its fold table, and an empty pattern table.
#pragma once

#include "driver/globals.h"
#include "driver/settings_record.h"
#include "driver/tables.h"
#include "pattern/pattern_table.h"

namespace kvtest {

inline void resetForExpressions(bool caseSensitive, bool maximal = false) {
  kv::resetPatternTable();
  kv::resetGlobals();
  kv::applyDefaults(kv::settings);
  kv::settings.regex = 1;
  kv::settings.maximalMatch = maximal;
  kv::settings.caseSensitive = caseSensitive;
  kv::buildFoldTable(kv::foldTable, caseSensitive);
}

}  // namespace kvtest
