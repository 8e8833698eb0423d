// Several files searched at once, in the runs that ask nothing of the user
// (grep mode, automatic replacement, counts): worker processes, each a copy
// of the program with its own copy of every piece of state, run the normal
// per-file steps on files that this process finds and opens in file-set
// order, one walk as always. Everything the user sees keeps the order of a
// run that searches one file at a time: each file's standard output,
// standard error and log records are put out, its statistics counted and
// its changed copy committed only when all files before it are done. A fatal
// error, a break or a full disk in a file thus leaves every file after it
// untouched, as it would searching one file at a time. A file that finds no
// room for its changed copy while later files' copies are being made is
// searched again once those are dropped, and the rest of the run goes one
// file at a time: the disk fills at the file where it fills searching one
// file at a time.
//
// A worker goes on searching while the changed copies of its files wait for
// their turn (a bounded number of them, flushed to disk together before
// they are put in place); a turn covers every file after the first that
// the same worker holds and has searched. The directories whose entries the
// commits renamed are flushed to disk by this process, once each, when all
// of their files are done.
//
// Standard input, archives (/z), and every run that draws the screen or asks
// the user, are searched in this process, one file at a time.
#pragma once

#include <cstdint>

#include "core/current_file.h"
#include "files/changed_copy.h"
#include "files/file_set.h"
#include "files/stdout_mode.h"
#include "platform/files.h"
#include "report/log_file.h"

namespace kv {

// The spine's steps for one file.
struct FilePipeline {
  // Everything up to the commit: the file searched, its output ended, its
  // input closed; an abort discards the changed copy. `knownSize` is the
  // size of the regular file when it was opened, where that is known.
  void (*searchFile)(platform::Handle input, int64_t knownSize);
  bool (*copyOpen)();
  void (*discardCopy)();
  // The file's end before its turn: the changed copy written to its end and
  // handed to `into` to wait (false when there is none).
  bool (*finishCopy)(ChangedCopy* into);
  // searchFile, the commit and the file's statistics, in this process.
  void (*wholeFile)(platform::Handle input, int64_t knownSize);
  LogFile* log;
  // The pipeline's file in progress, which the steps above read and count
  // in: the file set fills it for each file taken, a worker for each file
  // it is handed.
  CurrentFile* file;
  // The pipeline's standard output: a worker's own, the first process's
  // for the bytes the workers pass on.
  StdoutStream* stdoutStream;
};

// How many files are searched at once: KV_THREADS, else the processors this
// process may run on.
int fileWorkerCount();

// Whether this run's files may be searched in worker processes: it decides
// every match without asking, draws nothing and reads no archives.
bool filesInWorkers();

// The file loop with `workers` worker processes.
void workerFileLoop(FileSet& set, const FilePipeline& pipeline, int workers);

}  // namespace kv
