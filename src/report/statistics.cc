#include "report/statistics.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fatal.h"
#include "core/string_totals.h"
#include "pattern/pattern_table.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace kv {

FileRecord* statsHead = nullptr;
FileRecord* statsTail = nullptr;
uint64_t totalFinds = 0;
uint64_t totalReplacements = 0;
uint64_t filesSearched = 0;
uint64_t bytesScanned = 0;
uint32_t startTicks = 0;
uint64_t recordCount = 0;
uint8_t recordsFull = 0;

namespace {

// The string table's text field: counts follow in an 8- and a 13-wide column.
constexpr size_t kStringField = 53;
// One day of clock ticks times ten: 86,400 s at 18.2 ticks per second.
constexpr int64_t kDayTicksTimesTen = 86400 * 182;

// Records come from malloc so that running out of memory is a null pointer,
// which the records-full path handles, never an exception.
FileRecord* newRecord() {
  auto* r = static_cast<FileRecord*>(std::malloc(sizeof(FileRecord)));
  if (r) *r = FileRecord{nullptr, nullptr, 0, 0};
  return r;
}

char* copyName(const char* name) {
  size_t n = std::strlen(name) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, name, n);
  return copy;
}

// printf-style formatting appended to `out`; texts longer than their field
// widen the line rather than being cut.
[[gnu::format(printf, 2, 3)]] void appendf(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    size_t old = out.size();
    out.resize(old + size_t(n) + 1);
    std::vsnprintf(out.data() + old, size_t(n) + 1, format, again);
    out.resize(old + size_t(n));
  }
  va_end(again);
}

void appendStringTable(std::string& out) {
  appendf(out, "\n%-56s %-8s %s\n", "String(s)", "Finds", "Replacements");
  const PatternEntry* e = patternTable.begin;
  while (e && e < patternTable.end) {
    StringCount count = stringTotal(size_t(e - patternTable.begin));
    int step = e->unionSize > 0 ? e->unionSize : 1;
    if (e->findSource) {
      appendf(out, "\"%s\"", e->findSource);
      size_t width = std::strlen(e->findSource) + 2;
      if (e->replaceSource) {
        appendf(out, " = \"%s\"", e->replaceSource);
        width += std::strlen(e->replaceSource) + 5;
      } else if (e->unionSize > 1) {
        for (int i = 1; i < e->unionSize && e + i < patternTable.end; ++i) {
          const PatternEntry& member = e[i];
          // A union's finds are those of all its members.
          count.findCount += stringTotal(size_t(&member - patternTable.begin)).findCount;
          appendf(out, " & \"%s\"", member.findSource ? member.findSource : "");
          width += (member.findSource ? std::strlen(member.findSource) : 0) + 5;
        }
      }
      if (width < kStringField) out.append(kStringField - width, ' ');
      appendf(out, "%8" PRIu64 "%13" PRIu64 "\n", count.findCount, count.replaceCount);
    }
    e += step;
  }
}

void appendFileTable(std::string& out) {
  appendf(out, "\n%-56s %-8s %s\n", "File name", "Finds", "Replacements");
  const FileRecord* r = statsHead;
  for (uint64_t i = 0; i < recordCount && r; ++i, r = r->next) {
    if (r->finds != 0 && r->name)
      appendf(out, "%-50s   %8" PRIu64 "%13" PRIu64 "\n", r->name, r->finds, r->replacements);
  }
  appendf(out, "%-50s   %8" PRIu64 "%13" PRIu64 "\n", "Total", totalFinds, totalReplacements);
  appendf(out, "\n%-50s   %8" PRIu64 "\n", "Total files searched = ", filesSearched);
  appendf(out, "%-49s   %9" PRIu64 "\n", "Total bytes scanned  = ", bytesScanned);
}

// Elapsed time in twentieths of a second from two readings of the tick clock
// (18.2 per second since midnight), rounded half up to tenths. A present
// reading below the start one means the clock passed midnight.
void appendElapsed(std::string& out) {
  int64_t start = int64_t(startTicks) * 10;
  int64_t now = int64_t(platform::clock().ticks()) * 10;
  if (now < start) now += kDayTicksTimesTen;
  int64_t twentieths = (now - start) * 20 / 182;
  int64_t tenths = (twentieths + 1) / 2;
  appendf(out, "%-50s   %6u.%u sec\n", "Time elapsed         = ", unsigned(uint16_t(tenths / 10)),
          unsigned(tenths % 10));
}

}  // namespace

void statsStart() {
  FileRecord* first = newRecord();
  if (!first) fatal(kMsgOutOfMemory);
  statsHead = statsTail = first;
  if (settings.keepStats) startTicks = platform::clock().ticks();
}

void countDecision(CurrentFile& file, int code) {
  ++file.finds;
  if (code == 'y' || code == 's') ++file.replacements;
}

void endFile(CurrentFile& file) {
  const uint64_t finds = file.finds;
  const uint64_t replacements = file.replacements;
  bytesScanned += file.scanned;
  file.finds = 0;
  file.replacements = 0;
  file.scanned = 0;
  if (replacements == 0 && (finds == 0 || !settings.keepStats)) return;
  totalFinds += finds;
  totalReplacements += replacements;
  statsTail->finds = finds;
  statsTail->replacements = replacements;
  addRecord(file.path.c_str());
  if (!file.altPath.empty()) addRecord(file.altPath.c_str());
}

void addRecord(const char* name) {
  if (recordsFull) {
    RunState = kRunQuit;
    return;
  }
  FileRecord* r = statsTail;
  r->name = copyName(name);
  if (r->name) ++recordCount;
  FileRecord* next = r->name ? newRecord() : nullptr;
  if (!r->name || !next) {
    recordsFull = 1;
    RunState = kRunQuit;
    return;
  }
  r->next = next;
  statsTail = next;
}

bool isRecordedSince(const FileRecord* mark, const char* path) {
  for (const FileRecord* r = mark; r && r != statsTail; r = r->next) {
    if (r->name && std::strcmp(r->name, path) == 0) return true;
  }
  return false;
}

int report() {
  int failure = 0;
  if (settings.keepStats) {
    std::string out;
    appendStringTable(out);
    appendFileTable(out);
    appendElapsed(out);
    if (platform::writeFile(platform::kStdout, out.data(), out.size()) != long(out.size())) {
      failure = platform::lastErrorCode();
      if (failure == 0) failure = -1;  // no room, and no code for it
    }
  }
  if (recordsFull) platform::writeText(platform::kStderr, kMsgRecordsFull);
  return failure;
}

void resetStatistics() {
  for (FileRecord* r = statsHead; r;) {
    FileRecord* next = r->next;
    std::free(r->name);
    std::free(r);
    r = next;
  }
  statsHead = statsTail = nullptr;
  totalFinds = totalReplacements = 0;
  filesSearched = bytesScanned = 0;
  startTicks = 0;
  recordCount = 0;
  recordsFull = 0;
}

}  // namespace kv
