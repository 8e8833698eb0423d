// Standard-output mode (/o): kv as a filter. Selected parts of each file's
// output stream (its bytes with the accepted replacements applied) go to
// standard output: the lines holding a match, the other lines, both, only
// the matched strings or their replacements, or only the names of files with
// a match, with or without line numbers and file-name lines. No file is
// written and the screen is never touched.
//
// The emitter is driven from two places: the writer calls emitPending (its
// pendingEmitter) after every chunk it appends, and the main loop calls
// emitMatch once per decided match, while the stream ends at the match start
// and before an accepted replacement is appended. Its per-file state lives in
// the OutputFile (emitted, pendingMatch, inMatchLine, outLineNo,
// lineStartOffset, namePending); the settings out* fields choose what is
// written.
//
// Bytes that have already left the writer's window (a line longer than the
// window, the lines before a late first match under /o!) are read back
// through OutputFile::readBack, which gives the stream's true bytes also
// after replacements and on standard input; they pass through transferBuffer,
// so memory does not grow with a line or a file.
//
// Output is buffered. A failed write (a closed pipe) ends the run quietly:
// nothing more is written, RunState becomes kRunQuit and the exit code
// follows the run's finds as always.
#pragma once

#include <cstdint>

#include "files/output_file.h"
#include "platform/files.h"

namespace kv {

constexpr int kStdoutBufferSize = 65536;

// For a decided match. `length` is the replacement's length when the match
// is replaced, else the match's length.
void emitMatch(OutputFile& output, uint32_t length);

// After bytes have been appended to the stream (the writer's pendingEmitter).
void emitPending(OutputFile& output);

// Writes the n stream bytes from output.emitted on, with the file-name line
// and line numbers; emitted itself is not moved.
void emitRange(OutputFile& output, uint64_t n);

// Writes what the output buffer holds: at the end of the run (and at exit,
// also after a fatal error).
void flushStdout();

// A worker's file starts its output as the run's first file does: nothing
// buffered, no line end owed to an earlier file.
void startFileOutput();

// Bytes of a file's output that a worker process wrote, put out as the
// emitter would have put them (after the previous file's output).
void passToStdout(const void* bytes, size_t n);

// After each file: on a terminal the file's output is shown at once; into a
// pipe or a file it stays buffered.
void endFileOutput();

// True once a write to standard output has failed in this run.
bool stdoutFailed();
// The system's error code of that failure (0 when none is known).
int stdoutFailure();

// Where the emitter writes (standard output unless a test says otherwise);
// also forgets an earlier failure and anything buffered.
void setStdoutTarget(platform::Handle handle);

}  // namespace kv
