// The log file (/l): one line for every decided match, naming the string (all
// members of a union), the file, where the match lies and, when it was
// replaced, with what. Every run appends a header with the current directory
// and the arguments as the option parser left them.
//
// Records are collected in a fixed buffer and written to the file in pieces
// of kLogFlushSize bytes, so that logging costs no disk access per match; the
// rest is written by destroy. A log that can neither be opened nor created
// leaves the run going without a log. Write errors are not reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/current_file.h"
#include "pattern/pattern_table.h"
#include "platform/files.h"

namespace kv {

constexpr int kLogFlushSize = 16384;  // bytes written to the file at a time
constexpr int kLogRoom = 200;         // room behind the flush mark for the record crossing it
constexpr int kLogBufferSize = kLogFlushSize + kLogRoom;
constexpr int kLogHeaderSpaces = 49;
constexpr int kLogRuleWidth = 79;
// After "kv: " and the log's name: a symbolic link found there is not
// followed, and the run goes on without a log.
constexpr char kMsgLogIsLink[] = ": is a symbolic link, not written to; no log is kept\n";

struct LogFile {
  uint8_t* logBuffer = nullptr;  // kLogBufferSize bytes while the log is enabled
  uint8_t* logPos = nullptr;     // where the next byte goes
  uint8_t* logFlushMark = nullptr;
  platform::Handle logHandle = platform::kNoHandle;

  // At start-up, after the options and strings: nothing unless
  // settings.logEnabled. Opens settings.logFileName for appending (creating
  // it when it does not exist) and puts the header into the buffer. `args`
  // is the whole argument vector; args[0], the program, is not logged.
  void construct(const std::vector<std::string>& args);

  // After every decided match in `file`. `position` is the writer's row, or
  // its stream offset while settings.hexScreen is set; `column` the match's
  // column; `code` the decision ('y' and 's' were replaced).
  void record(const CurrentFile& file, const PatternEntry& entry, uint64_t position,
              uint64_t column, int code);

  // At the end of the run: writes what the buffer holds and closes the file.
  void destroy();

  // Records made elsewhere (by a worker process), added as if they had been
  // made here one after the other: the pieces written to the file are the
  // same.
  void appendRecords(const uint8_t* bytes, size_t n);
  // Writes everything the buffer holds (a worker's records, to the first
  // process) and empties it.
  void writeAll();

 private:
  void put(const char* text, size_t n);
  void put(const char* text);
  void putNumber(uint64_t value, unsigned base);
  void putQuoted(const char* text);
  // Writes the first kLogFlushSize bytes and moves the rest to the front.
  void flushPiece();
};

}  // namespace kv
