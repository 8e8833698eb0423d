// The file in progress in one pipeline: the name it is shown under, its
// second name once the commit has given it one, its size, whether it may be
// changed and where, and what its search has counted so far.
//
// Each pipeline owns one record. The file set fills it for every file it
// hands to that pipeline (nextFile), the writer's commit sets altPath, the
// statistics count the file's decisions in it and, when the file ends
// (endFile), add them and the bytes scanned to the run's totals and start it
// from zero again. Every other component reads it through the reference it
// was given: the record belongs to one file's pipeline, so two pipelines
// never share one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/string_totals.h"
#include "platform/file_commit.h"

namespace kv {

struct CurrentFile {
  // The path as printed (screen, log, statistics, grep mode's name lines,
  // notes on standard error): the path as it resolved, "Standard Input", or
  // for a dearchived file the archive's own path.
  std::string path;
  // The second name the commit gave the file (its backup, or the new copy
  // under /b+); empty until then.
  std::string altPath;
  uint64_t size = 0;          // bytes of the input (the viewer's percentage, the text window)
  uint8_t fileProtected = 0;  // 1: no replacement is offered or made in this file
  // Where the file is changed: the directory it was listed in and its entry
  // name there (or, for a link, the file the link led to when it was
  // opened). Set for every listed file, cleared for any other input; the
  // changed-file writer uses it as it is.
  platform::CommitTarget target;
  uint64_t finds = 0;         // decided matches in the file so far
  uint64_t replacements = 0;  // accepted replacements in the file so far
  uint64_t scanned = 0;       // bytes read from the input, once its search is done
  // No other file is searched meanwhile, so a big file may be read ahead on
  // a second thread.
  bool searchedAlone = true;
  // Under /k, the file's finds and replacements per string (by the string's
  // place in the table), once its search is done: what it added to the
  // run's per-string totals.
  std::vector<StringCount> stringCounts;
};

}  // namespace kv
