// Standard-output mode (/o): kv as a filter. Selected parts of each file's
// output stream (its bytes with the accepted replacements applied) go to
// standard output: the lines holding a match, the other lines, both, only
// the matched strings or their replacements, or only the names of files with
// a match, with or without line numbers and file-name lines. No file is
// written and the screen is never touched.
//
// The emitter is driven from two places: the writer tells its follower
// (streamGrew) after every chunk it appends, and the main loop calls
// emitMatch once per decided match, while the stream ends at the match start
// and before an accepted replacement is appended. Its per-file state is a
// StdoutEmitter, which the file's pipeline holds beside the writer and
// starts again for every file; what it writes goes to the pipeline's
// StdoutStream, the buffer in front of standard output. Nothing here is
// global: two pipelines, each with its emitter and stream, share only the
// settings (the out* fields choose what is written) and RunState.
//
// Bytes that have already left the writer's window (a line longer than the
// window, the lines before a late first match under /o!) are read back
// through OutputFile::readBack, which gives the stream's true bytes also
// after replacements and on standard input; they pass through the writer's transferBuffer,
// so memory does not grow with a line or a file.
//
// Output is buffered. A failed write (a closed pipe) ends the run quietly:
// nothing more is written, RunState becomes kRunQuit and the exit code
// follows the run's finds as always.
#pragma once

#include <cstdint>

#include "files/output_file.h"
#include "files/stream_follower.h"
#include "platform/files.h"

namespace kv {

constexpr int kStdoutBufferSize = 65536;

struct StdoutEmitter;

// One pipeline's buffered standard output, owned by the pipeline beside its
// emitter. Its owner flushes it at the end of the run, and on the way out
// of a fatal error too, so that such a run keeps the lines it wrote before.
struct StdoutStream {
  uint8_t buffer[kStdoutBufferSize];
  size_t used = 0;
  platform::Handle handle = platform::kStdout;
  bool failed = false;
  int failure = 0;  // the system's error code of the failed write
  bool interactive = platform::isCharDevice(platform::kStdout);
  uint8_t lastByte = '\n';  // the last byte written, a line feed before any
  bool lineToEnd = false;   // a line feed goes before the next byte written
  // The emitter whose carried text (the text of a match line before its
  // match) goes out before anything else is written here. Nothing touches
  // those bytes of the window in between: the window moves only after the
  // emitter has run.
  StdoutEmitter* carriedBy = nullptr;

  // Writes what the buffer holds (nothing after a failed write).
  void flush();
  // Buffers n bytes, after the line end owed to the previous file.
  void put(const void* bytes, size_t n);

 private:
  void write(const void* bytes, size_t n);
  void putBytes(const void* bytes, size_t n);
};

// The emitter's state for one file, all of it stream offsets and flags about
// the stream of `output`. The writer reaches it only as its StreamFollower.
struct StdoutEmitter final : StreamFollower {
  OutputFile* output = nullptr;    // the writer whose stream is followed
  StdoutStream* stream = nullptr;  // where the selected bytes are written
  uint64_t emitted = 0;            // the stream bytes before it have been dealt with
  uint16_t pendingMatch = 0;       // bytes of the current match (or replacement) still to come
  uint8_t inMatchLine = 0;         // the bytes at `emitted` lie in a line holding a match
  uint64_t outLineNo = 1;          // the number of the line at `emitted`, for /o#
  // Where the line holding the write position begins: refreshed by the
  // emitter, and by the writer just before that line start leaves the window.
  uint64_t lineStartOffset = 0;
  uint8_t namePending = 0;  // the file-name line is still to be written
  // Set by the first decided match in this file. A replacement is appended
  // before the statistics count its match, and its bytes must not be taken
  // for text before the file's first match.
  uint8_t matchEmitted = 0;
  // The text of a match line before its match, held by emitMatch for the
  // next call, which writes it with the match and the rest of the line
  // (stream offset and length; none when carriedBytes is 0).
  uint64_t carriedFrom = 0;
  uint64_t carriedBytes = 0;

  // Follows the stream of `output` for a new file, writing into `stream`:
  // nothing dealt with, the file-name line owed when names are written.
  void start(OutputFile& output, StdoutStream& stream);

  // The writer's questions (see files/stream_follower.h).
  void streamGrew() override;
  void lineStartLeaves(uint64_t offset) override;
  uint64_t rereadFrom() const override;
  size_t keptHead(uint64_t at, const uint8_t* bytes, size_t count) const override;
};

// For a decided match. `length` is the replacement's length when the match
// is replaced, else the match's length.
void emitMatch(StdoutEmitter& emitter, uint32_t length);

// After bytes have been appended to the stream.
void emitPending(StdoutEmitter& emitter);

// Writes what the stream holds, the text an emitter carries first: at the
// end of the run, after a worker's file, and on the way out of a fatal error.
void flushStdout(StdoutStream& stream);

// A worker's file starts its output as the run's first file does: nothing
// buffered, no line end owed to an earlier file.
void startFileOutput(StdoutStream& stream);

// Bytes of a file's output that a worker process wrote, put out as the
// emitter would have put them (after the previous file's output).
void passToStdout(StdoutStream& stream, const void* bytes, size_t n);

// After each file: on a terminal the file's output is shown at once; into a
// pipe or a file it stays buffered.
void endFileOutput(StdoutStream& stream);

// True once a write to the stream has failed in this run.
bool stdoutFailed(const StdoutStream& stream);
// The system's error code of that failure (0 when none is known).
int stdoutFailure(const StdoutStream& stream);

// Where the stream writes (standard output unless a test says otherwise);
// also forgets an earlier failure, anything buffered and carried text.
void setStdoutTarget(StdoutStream& stream, platform::Handle handle);

}  // namespace kv
