#include "pattern/pattern_table.h"

#include <cstring>
#include <new>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/string_totals.h"
#include "pattern/auto_question.h"
#include "pattern/escapes.h"
#include "pattern/regex_compiler.h"
#include "pattern/string_file.h"
#include "pattern/string_pool.h"

namespace kv {

PatternTable patternTable;
uint16_t replaceStringCount = 0;

namespace {

// The list of strings usually holds what a command line can carry; more are
// taken while the pool has room.
constexpr size_t kStringSlots = 200;

const char* asText(const uint8_t* bytes) { return reinterpret_cast<const char*>(bytes); }

bool roomForEntries(size_t count) {
  const PoolRegion& region = stringPool.entries;
  auto* at = reinterpret_cast<uint8_t*>(patternTable.end);
  return size_t(region.end - at) >= count * sizeof(PatternEntry);
}

// A literal find string: its escapes resolved into the string region.
void compileLiteral(PatternEntry& entry, const StringSlot& source) {
  PoolRegion& strings = stringPool.strings;
  // Escapes only ever shorten a text, so its own length plus the zero byte is
  // all the room the processed bytes need.
  strings.need(source.length + 1);
  uint8_t* text = strings.free;
  size_t length = processEscapes(text, source.text, source.length);
  if (length > kMaxFindLength) fatal(kMsgFindTooLong);
  strings.free += length + 1;
  entry.findText = text;
  entry.findLength = uint16_t(length);
}

void compileFind(PatternEntry& entry, const StringSlot& source) {
  if (settings.regex) {
    compileRegex(entry, source.text, source.length);
  } else {
    compileLiteral(entry, source);
  }
}

// Without /c the search folds A to Z, so the find bytes are kept lower-case.
void lowerFindText(PatternEntry& entry) {
  if (!entry.findText || settings.caseSensitive) return;
  // findText always points into the pool's string region, which is ours to change.
  auto* text = const_cast<uint8_t*>(entry.findText);
  for (size_t i = 0; i < entry.findLength; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = uint8_t(text[i] + ('a' - 'A'));
  }
}

// The walk over the strings: "=" binds the one string after it as the
// replacement, "&" joins the next string to the current union. Both are
// operators only as whole strings.
void compileList(const std::vector<StringSlot>& list) {
  size_t count = list.size();
  uint32_t itemStates = 0;  // items of the entries so far
  size_t j = 0;
  int place = 1;  // position within the current union
  while (j < count) {
    PatternEntry& entry = initEntry(asText(list[j].text));
    compileFind(entry, list[j]);
    ++j;
    entry.unionIndex = uint8_t(place);

    if (j < count && list[j].is('=')) {
      ++j;
      if (place > 1) fatal(kMsgConjunctionReplace);
      if (j == count) {
        // A final "=": an empty replacement, so that the matches are deleted.
        uint8_t* empty = stringPool.storeString(nullptr, 0);
        entry.replaceSource = asText(empty);
        entry.replacement = {empty, 0, nullptr};
      } else {
        PoolRegion& strings = stringPool.strings;
        entry.replaceSource = asText(list[j].text);
        strings.free =
            compileReplacement(entry, strings.free, strings.end, list[j].text, list[j].length);
        ++j;
      }
      // Only ever tested against 0, so it stops at its top rather than wrap.
      if (replaceStringCount < UINT16_MAX) ++replaceStringCount;
      // The entry keeps the unionSize 1 it was given: a replacement ends no union.
    } else if (j + 1 < count && list[j].is('&')) {
      if (place == kMaxUnionSize) fatal(kMsgUnionTooLarge);
      ++place;
      ++j;
    } else {
      for (int k = 0; k < place; ++k) (&entry - k)->unionSize = uint8_t(place);
      place = 1;
    }

    lowerFindText(entry);
    entry.itemBase = itemStates;
    itemStates += entry.regexItemCount;
    ++patternTable.end;
    stringPool.entries.free = reinterpret_cast<uint8_t*>(patternTable.end);
  }
}

// With no strings at all: grep mode writes every line, /n has nothing to do,
// and otherwise kv is a plain file viewer with one placeholder entry.
void compileNoStrings() {
  if (settings.stdoutMode) {
    settings.outMatches = 1;
    settings.outNonMatches = 1;
    settings.outOnlyIfFound = 0;
  } else if (settings.noPrompt) {
    RunState = kRunQuit;
  } else {
    settings.regex = 0;
    PatternEntry& placeholder = initEntry(nullptr);
    placeholder.findText = stringPool.strings.start;  // the region's leading zero byte
    ++patternTable.end;
    stringPool.entries.free = reinterpret_cast<uint8_t*>(patternTable.end);
  }
}

}  // namespace

PatternEntry& initEntry(const char* source) {
  // Room for this entry and for the sentinel after it.
  if (!roomForEntries(2)) fatal(kMsgOutOfMemory);
  PatternEntry* entry = new (patternTable.end) PatternEntry{};
  entry->findSource = source;
  entry->findText = stringPool.strings.free;
  entry->unionIndex = 1;
  entry->unionSize = 1;
  entry->skipTable = stringPool.allocateSeparate(kSkipTableSize);
  return *entry;
}

void compilePatterns(const std::vector<std::string>& args, int firstString) {
  compilePatterns(args, firstString, kPoolBytes);
}

void compilePatterns(const std::vector<std::string>& args, int firstString, size_t poolBytes) {
  resetPatternTable();
  stringPool.create(poolBytes, settings.regex != 0);
  patternTable.begin = patternTable.end = reinterpret_cast<PatternEntry*>(stringPool.entries.start);

  // Every string is kept in the pool, so the table does not depend on the
  // argument vector outliving it.
  std::vector<StringSlot> list;
  list.reserve(kStringSlots);
  for (size_t j = size_t(firstString < 1 ? 1 : firstString); j < args.size(); ++j) {
    const std::string& arg = args[j];
    uint8_t* copy =
        stringPool.storeString(reinterpret_cast<const uint8_t*>(arg.data()), arg.size());
    list.push_back({copy, arg.size()});
  }
  size_t nameLength = strnlen(settings.stringFileName, sizeof settings.stringFileName);
  if (nameLength > 0) {
    std::string name(settings.stringFileName, nameLength);
    readStringFile(name.c_str(), list);
  }

  if (list.empty()) {
    if (!roomForEntries(1)) fatal(kMsgOutOfMemory);
    compileNoStrings();
  } else {
    compileList(list);
  }
  new (patternTable.end) PatternEntry{};  // the sentinel: unionIndex 0

  askAutoReplace();
}

bool readsTextBefore(const PatternEntry& entry) {
  if (entry.regexFlags & (kRegexLooksBack | kRegexLineStart)) return true;
  for (int i = 0; i < entry.regexItemCount; ++i) {
    if (entry.regexItems[i].flags & kItemLeading) return true;
  }
  return false;
}

void resetPatternTable() {
  stringPool.release();
  patternTable = {};
  replaceStringCount = 0;
  resetStringTotals();
}

}  // namespace kv
