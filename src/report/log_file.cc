#include "report/log_file.h"

#include <cstring>
#include <new>

#include "core/fatal.h"
#include "core/globals.h"
#include "platform/directory.h"
#include "platform/private_files.h"

namespace kv {

void LogFile::construct(const std::vector<std::string>& args) {
  if (!settings.logEnabled) return;
  logBuffer = new (std::nothrow) uint8_t[kLogBufferSize];
  if (!logBuffer) fatal(kMsgOutOfMemory);
  logPos = logBuffer;
  logFlushMark = logBuffer + kLogFlushSize;

  // Records are appended to what earlier runs wrote. A link at the name is
  // refused: appending through one planted there would write wherever it
  // points.
  platform::AppendOpen opened;
  logHandle = platform::openForAppend(settings.logFileName, &opened);
  if (opened == platform::AppendOpen::kLink) {
    std::string text = std::string("kv: ") + settings.logFileName + kMsgLogIsLink;
    platform::writeText(platform::kStderr, text.c_str());
  }

  const std::string directory = platform::currentDirectory();
  for (int i = 0; i < kLogHeaderSpaces; ++i) put(" ", 1);
  put("\rDirectory: ");
  put(directory.data(), directory.size());
  put("\nArguments: ");
  for (size_t i = 1; i < args.size(); ++i) {
    put(args[i].data(), args[i].size());
    put(" ", 1);
  }
  put("\n");
  for (int i = 0; i < kLogRuleWidth; ++i) put("-", 1);
  put("\n");
  if (logPos >= logFlushMark) flushPiece();
}

void LogFile::record(const CurrentFile& file, const PatternEntry& entry, uint64_t position,
                     uint64_t column, int code) {
  if (!logBuffer) return;
  const PatternEntry* member = &entry - (entry.unionIndex - 1);
  putQuoted(member->findSource);
  for (int i = 1; i < entry.unionSize; ++i) {
    put(" & ");
    putQuoted(member[i].findSource);
  }
  put(" found in ");
  put(file.path.data(), file.path.size());
  if (settings.hexScreen) {
    put(" at address ");
    putNumber(position, 16);
  } else {
    put(" at row ");
    putNumber(position, 10);
    put(", col ");
    putNumber(column, 10);
  }
  if (code == 'y') {
    put(" replaced w/ ");
    putQuoted(entry.replaceSource);
  } else if (code == 's') {
    put(" replaced w/ user substitution");
  }
  put("\n");
  if (logPos >= logFlushMark) flushPiece();
}

void LogFile::destroy() {
  if (!logBuffer) return;
  if (logHandle != platform::kNoHandle) {
    (void)platform::writeFile(logHandle, logBuffer, size_t(logPos - logBuffer));
    platform::closeFile(logHandle);
  }
  logHandle = platform::kNoHandle;
  delete[] logBuffer;
  logBuffer = logPos = logFlushMark = nullptr;
}

void LogFile::appendRecords(const uint8_t* bytes, size_t n) {
  if (!logBuffer) return;
  put(reinterpret_cast<const char*>(bytes), n);
  // After every record the buffer holds less than a piece; so it does after
  // the same bytes here.
  while (logPos >= logFlushMark) flushPiece();
}

void LogFile::writeAll() {
  if (!logBuffer) return;
  const size_t n = size_t(logPos - logBuffer);
  if (logHandle != platform::kNoHandle && n > 0) (void)platform::writeFile(logHandle, logBuffer, n);
  logPos = logBuffer;
}

void LogFile::put(const char* text, size_t n) {
  // A record may be longer than the room behind the mark (long strings and
  // paths): whenever the buffer is full, a piece is written before going on,
  // so the buffer is never overrun and every piece is kLogFlushSize bytes.
  while (n > 0) {
    // With 50 bytes of room and a 120-byte path, 50 are copied, flushPiece keeps the buffer's last
    // 200 bytes, and the other 70 follow them.
    size_t room = size_t(logBuffer + kLogBufferSize - logPos);
    if (room == 0) {
      flushPiece();
      continue;
    }
    size_t k = n < room ? n : room;
    std::memcpy(logPos, text, k);
    logPos += k;
    text += k;
    n -= k;
  }
}

void LogFile::put(const char* text) { put(text, std::strlen(text)); }

void LogFile::putNumber(uint64_t value, unsigned base) {
  char digits[24];
  // Digits come out lowest first, so they are stored backwards; the largest 64-bit value needs 20.
  // Testing at the loop's end makes zero print as "0".
  char* p = digits + sizeof digits;
  do {
    *--p = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  put(p, size_t(digits + sizeof digits - p));
}

void LogFile::putQuoted(const char* text) {
  put("\"", 1);
  if (text) put(text);
  put("\"", 1);
}

void LogFile::flushPiece() {
  if (logHandle != platform::kNoHandle)
    (void)platform::writeFile(logHandle, logBuffer, kLogFlushSize);

  // logPos must have reached the mark, or this difference would wrap.
  const size_t rest = size_t(logPos - logFlushMark);
  std::memmove(logBuffer, logFlushMark, rest);
  logPos = logBuffer + rest;
}

}  // namespace kv
