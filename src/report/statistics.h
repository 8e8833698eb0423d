// The run's statistics: a chain of per-file records (name, finds,
// replacements), the run totals and the start time, and the report printed on
// standard output at the end of a run under /k.
//
// The chain exists in every run, not only under /k: the file set skips names
// that this run's own commits recorded (isRecordedSince), and totalFinds
// decides the exit code. While a file is searched its counts live in its
// pipeline's CurrentFile; endFile adds them to the totals and, for a file
// that is recorded, fills the chain's empty last record (statsTail) and
// appends a new empty one. Files end in file-set order, so the chain lists
// them in that order. Nothing of the chain is freed during a run.
//
// The counters and chain pointers are the run-wide globals declared in
// core/globals.h, the one place several pipelines share. Per-string counts
// (core/string_totals.h) are added up by the search engine; report() only
// prints them.
#pragma once

#include <cstdint>

#include "core/current_file.h"
#include "core/globals.h"

namespace kv {

struct FileRecord {
  char* name;             // separately allocated copy of a path; null until completed
  FileRecord* next;       // null until completed
  uint64_t finds;         // decided matches in the file
  uint64_t replacements;  // accepted replacements in the file
};

constexpr char kMsgRecordsFull[] = "Out of memory - can no longer keep records\n";

// Once, before the first file: the first record, and under /k the start time.
// A failed first allocation is the out-of-memory fatal error.
void statsStart();

// After every decided match in `file`: one find; 'y' and 's' also one
// replacement.
void countDecision(CurrentFile& file, int code);

// After every file, after its commit: its bytes scanned are added to
// bytesScanned; a file with replacements (or, under /k, with finds) is added
// to the totals and recorded under its path, and its altPath (backup or new
// copy) gets a record of its own with no counts. Otherwise nothing is
// recorded. Either way the file's counts start again from 0.
void endFile(CurrentFile& file);

// Completes the empty last record under `name` with the counts it holds and
// appends a new empty one. When memory
// runs out it sets recordsFull and RunState to kRunQuit (the run ends after
// the current file); no record is added after that.
void addRecord(const char* name);

// Whether a completed record from `mark` (inclusive) up to statsTail
// (exclusive) has exactly the name `path` (case-sensitive).
bool isRecordedSince(const FileRecord* mark, const char* path);

// The report on standard output under /k; the records-full message on
// standard error whether or not /k is set. The system's error code when the
// report could not be written whole, else 0.
int report();

// Frees the whole chain and zeroes every statistics global (for tests, and
// for a second run in one process). Never called during a run.
void resetStatistics();

}  // namespace kv
