#include "search/search_context.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "driver/globals.h"
#include "files/output_file.h"
#include "search/literal_matcher.h"
#include "search/regex_matcher.h"

namespace kv {

namespace {

// The viewer placeholder (no find strings at all) makes one empty match at
// the start of each block and is never handed to a matcher.
bool isPlaceholder(const PatternEntry& entry) { return entry.findSource == nullptr; }

bool literalSearch(const SearchContext& context) { return context.matcher == &literalMatch; }

// The entry's next match from `from`, for an entry that must search anew.
BufferPos searchFrom(SearchContext& context, BufferPos from, PatternEntry& entry) {
  if (isPlaceholder(entry)) return context.noMatch();
  return context.matcher(context, from, entry);
}

// Searches again after the entry's match at nextMatch was rejected or kept:
// a literal one byte further on, an expression at the same start (it resumes
// there with its next, longer match).
BufferPos searchPast(SearchContext& context, BufferPos at, PatternEntry& entry) {
  if (isPlaceholder(entry)) return context.noMatch();
  return literalSearch(context) ? context.matcher(context, BufferPos(at + 1), entry)
                                : context.matcher(context, at, entry);
}

// Makes every slot of the dead-end cache, and what each expression's guide
// found, stale at once. Anything written in an earlier generation of any
// file never matches the current one; it is cleared only when the count is
// fresh or about to wrap.
void startGeneration(SearchContext& context) {
  DeadEnds& deadEnds = context.deadEnds;
  if (deadEnds.generation == 0 || deadEnds.generation == UINT32_MAX) {
    std::memset(deadEnds.slot, 0, sizeof deadEnds.slot);
    for (PatternEntry& e : patternTable.entries()) e.guideMemo = GuideMemo{};
    deadEnds.generation = 0;
    // Its slots are cleared when an entry next takes it over.
    context.places.owner = nullptr;
  }
  ++deadEnds.generation;
}

}  // namespace

PlaceTable::~PlaceTable() { std::free(slot); }

void prepareSearch(PatternTable& table) {
  table.searched.clear();
  table.searchedIndex.assign(table.size(), 0);
  table.nextSame.assign(table.size(), nullptr);
  // Expressions keep matcher state per entry, and the viewer placeholder is
  // never searched: only literal strings are grouped.
  const bool group = !settings.regex;
  // For each find string met so far: its place in `searched` and the last
  // entry with it.
  std::unordered_map<std::string_view, std::pair<uint32_t, PatternEntry*>> seen;
  for (PatternEntry& entry : table.entries()) {
    const size_t index = size_t(&entry - table.begin);
    if (group && !isPlaceholder(entry)) {
      std::string_view text(reinterpret_cast<const char*>(entry.findText), entry.findLength);
      auto [it, fresh] = seen.try_emplace(text, uint32_t(table.searched.size()), &entry);
      if (!fresh) {
        table.searchedIndex[index] = it->second.first;
        table.nextSame[size_t(it->second.second - table.begin)] = &entry;
        it->second.second = &entry;
        continue;
      }
    }
    table.searchedIndex[index] = uint32_t(table.searched.size());
    table.searched.push_back({&entry, &entry, kNoPos});
  }
}

void openContext(SearchContext& context, platform::Handle handle, OutputFile& output) {
  context.bufferStart = kBufferOrigin;
  context.blockStart = BufferPos(context.bufferStart + kCarryOver);
  context.scanPos = context.blockStart;
  context.copiedTo = context.blockStart;
  context.dataEnd = BufferPos(context.blockStart + kBlockSize);
  context.limit = BufferPos(context.dataEnd - kCarryOver);
  // In the first block this line feed stands before the first byte of the file.
  context.buffer[context.blockStart - 1] = '\n';
  context.blockCount = 0;
  context.pendingSkip = 0;
  context.inputHandle = handle;
  openInput(context.input, handle);
  context.output = &output;
  context.matchPos = kNoPos;
  context.matchLength = 0;
  context.matchEntry = nullptr;
  context.lastBlock = 0;
  context.readFailed = 0;
  for (PatternEntry& entry : patternTable.entries()) {
    entry.matchOutPos = kNoPos;
    entry.replaceAll = 0;
    entry.resumeSkip = 0;
  }
  context.matcher = settings.regex ? &regexMatch : &literalMatch;
  startGeneration(context);
}

void readBlock(SearchContext& context) {
  context.lastBlock = 0;
  // A pipe may deliver less than a block per read without being at its end.
  uint8_t* into = context.buffer + context.blockStart;
  long got = 0;
  while (got < kBlockSize) {
    long n = readInput(context.input, into + got, size_t(kBlockSize - got));
    if (n <= 0) {
      if (n < 0) {
        // The rest of the input is unknown: end the file here, and never put
        // a changed copy that lacks it in place of the original.
        context.readFailed = 1;
        context.output->copyFailed = true;
      }
      break;
    }
    got += n;
  }
  if (got < kBlockSize) {
    context.dataEnd = BufferPos(context.blockStart + got);
    context.limit = context.dataEnd;
    context.lastBlock = 1;
  }
  ++context.blockCount;
  startGeneration(context);
  bytesScanned += uint64_t(got);

  context.scanPos = BufferPos(context.scanPos + context.pendingSkip);
  context.pendingSkip = 0;
  context.copiedTo = context.scanPos;

  if (patternTable.empty()) return;
  PatternEntry& first = *patternTable.begin;
  if (isPlaceholder(first) && !settings.stdoutMode) {
    first.nextMatch = context.scanPos;
    if (!patternTable.searched.empty()) patternTable.searched.front() = {&first, &first, kNoPos};
    return;
  }
  for (SearchedEntry& searched : patternTable.searched) {
    PatternEntry* entry = searched.entry;
    // No match of an earlier block counts as the same start. An expression
    // whose kept match reached over the old limit goes on where it would
    // have inside one block, so no later match overlaps that match's first
    // part.
    BufferPos from = context.scanPos;
    const BufferPos resume = BufferPos(context.bufferStart + entry->resumeSkip);
    if (resume > from) from = resume;
    entry->resumeSkip = 0;
    entry->nextMatch = kNoPos;
    entry->nextMatch = searchFrom(context, from, *entry);
    searched.cursor = entry;
    searched.ahead = kNoPos;
  }
}

bool findNext(SearchContext& context) {
  if (patternTable.empty()) return false;
  PatternEntry* best = patternTable.begin;
  BufferPos bestPos = context.noMatch();
  for (SearchedEntry& searched : patternTable.searched) {
    PatternEntry* entry = searched.entry;
    if (searched.ahead != kNoPos && settings.wholeWords) {
      // The members that had their find at nextMatch are tested where they wait.
      while (searched.ahead <= context.limit &&
             !wholeWordTestAt(context, searched.ahead, entry->matchLength)) {
        searched.ahead = searchPast(context, searched.ahead, *entry);
      }
    }
    while (entry->nextMatch <= context.limit) {
      if (settings.wholeWords && !isPlaceholder(*entry) && !wholeWordTest(context, *entry)) {
        entry->nextMatch = searchPast(context, entry->nextMatch, *entry);
        if (searched.ahead != kNoPos && entry->nextMatch >= searched.ahead) {
          // The rest of the members reach the place the others wait at.
          entry->nextMatch = searched.ahead;
          searched.ahead = kNoPos;
          searched.cursor = entry;
        }
        continue;
      }
      if (unsigned(entry->nextMatch) + entry->matchLength > context.dataEnd) {
        entry->nextMatch = context.noMatch();
      }
      break;
    }
    // Ties go to the member first in the table.
    if (entry->nextMatch < bestPos || (entry->nextMatch == bestPos && searched.cursor < best)) {
      best = searched.cursor;
      bestPos = entry->nextMatch;
    }
  }
  if (bestPos > context.limit) return false;
  ++best->findCount;
  context.matchPos = bestPos;
  context.matchLength = best->matchLength;
  context.matchEntry = best;
  return true;
}

void handOver(SearchContext& context) {
  if (context.copiedTo < context.matchPos) {
    context.output->append(context.at(context.copiedTo), context.at(context.matchPos));
    context.copiedTo = context.matchPos;
  }
  context.matchEntry->matchOutPos = context.output->writePos;
}

void advance(SearchContext& context, unsigned consumed) {
  PatternEntry& matched = *context.matchEntry;
  PatternTable& table = patternTable;
  const size_t index = size_t(&matched - table.begin);
  if (consumed == 0) {
    context.copiedTo = context.matchPos;
    // The matched member searches on; the later members with the same find
    // string still have their find at this place to come.
    SearchedEntry& searched = table.searched[table.searchedIndex[index]];
    PatternEntry& first = *searched.entry;
    if (searched.ahead == kNoPos) searched.ahead = searchPast(context, context.matchPos, first);
    searched.cursor = table.nextSame[index];
    if (searched.cursor == nullptr) {
      first.nextMatch = searched.ahead;
      searched.ahead = kNoPos;
      searched.cursor = &first;
    }
    return;
  }
  ++matched.replaceCount;
  // A replacement never swallows bytes that are not in the buffer.
  unsigned resume = unsigned(context.matchPos) + consumed;
  if (resume > context.dataEnd) resume = context.dataEnd;
  context.matchPos = BufferPos(resume);
  context.copiedTo = context.matchPos;
  if (context.matchPos > context.limit) {
    context.pendingSkip = uint16_t(context.matchPos - context.limit);
  }
  const bool literal = literalSearch(context);
  for (SearchedEntry& searched : table.searched) {
    PatternEntry* entry = searched.entry;
    if (entry->nextMatch < context.matchPos) {
      // Its match began inside the replaced text (or it is the matched entry).
      entry->nextMatch = searchFrom(context, context.matchPos, *entry);
    } else if (!literal && (entry->regexFlags & kRegexLooksBack) &&
               unsigned(entry->nextMatch) <= unsigned(context.matchPos) + kMaxFindLength) {
      // Its pending match may depend on the text the replacement changed.
      entry->regexFlags |= kRegexRecheck;
      entry->nextMatch = context.matcher(context, entry->nextMatch, *entry);
    }
    if (searched.ahead != kNoPos &&
        (searched.ahead < context.matchPos || searched.ahead == entry->nextMatch)) {
      // The members that waited ahead searched again from the same place, or
      // the others arrived where they wait: all of them are at one place.
      searched.ahead = kNoPos;
      searched.cursor = entry;
    }
  }
}

void endBlock(SearchContext& context) {
  const bool anotherBlock = context.limit < context.dataEnd;
  if (anotherBlock || context.output->copyOpen() || settings.stdoutMode) {
    if (context.lastBlock) context.output->atEnd = 1;
    // After a replacement that reached past the limit, copiedTo - pendingSkip
    // is the limit: nothing of this block is left to hand over.
    if (context.copiedTo < context.limit) {
      context.output->append(context.at(context.copiedTo), context.at(context.limit));
    }
    if (anotherBlock) {
      std::memcpy(context.buffer + context.bufferStart, context.buffer + context.limit, kCarryOver);
    }
  }
  context.scanPos = context.bufferStart;
}

int previousByte(const SearchContext& context, BufferPos position, unsigned k) {
  const long p = long(position) - long(k);
  if (p >= long(context.copiedTo)) return context.buffer[p];
  // Handed over already, possibly changed by a replacement: read it from the
  // writer, which keeps the text as changed so far.
  const OutputFile& output = *context.output;
  long place = long(output.writePos) - long(k) + (long(position) - long(context.copiedTo));
  if (place < long(output.validStart) || place >= long(output.writePos)) return -1;
  return output.byteAt(BufferPos(place));
}

}  // namespace kv
