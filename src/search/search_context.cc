#include "search/search_context.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "files/output_file.h"
#include "search/literal_matcher.h"
#include "search/regex_matcher.h"

namespace kv {

namespace {

// The viewer placeholder (no find strings at all) makes one empty match at
// the start of each block and is never handed to a matcher.
bool isPlaceholder(const PatternEntry& entry) { return entry.findSource == nullptr; }

bool literalSearch(const SearchContext& context) { return context.matcher == &literalMatch; }

// An entry of the literal set searches anew from `from`: the places the
// set's scan has passed are searched for this string alone; from the set's
// front on the entry waits for the scan.
BufferPos setSearchFrom(SearchContext& context, BufferPos from, const SearchedEntry& searched,
                        SearchedState& st) {
  if (st.waitFrom != kNoPos) {
    if (from > st.waitFrom) st.waitFrom = from;
    return context.noMatch();
  }
  const PatternEntry& entry = *searched.entry;
  if (from < context.setFront) {
    const long n = entry.findLength;
    const long last =
        std::min<long>(std::min<long>(long(context.limit) - 1, long(context.dataEnd) - n),
                       long(context.setFront) - 1);
    if (long(from) <= last) {
      const Needle needle{entry.findText, unsigned(n), entry.rareAnchor, entry.secondAnchor};
      long found = findNeedle(context.buffer, from, last, needle);
      if (found >= 0) return BufferPos(found);
    }
    from = context.setFront;
  }
  if (from >= context.limit) return context.noMatch();
  st.waitFrom = from;
  ++context.setWaiting;
  return context.noMatch();
}

// The entry's next match from `from`, for an entry that must search anew.
BufferPos searchFrom(SearchContext& context, BufferPos from, const SearchedEntry& searched,
                     SearchedState& st) {
  const PatternEntry& entry = *searched.entry;
  if (isPlaceholder(entry)) return context.noMatch();
  if (searched.inSet) return setSearchFrom(context, from, searched, st);
  return context.matcher(context, from, entry);
}

// Searches again after the entry's match at nextMatch was rejected or kept:
// a literal one byte further on, an expression at the same start (it resumes
// there with its next, longer match).
BufferPos searchPast(SearchContext& context, BufferPos at, const SearchedEntry& searched,
                     SearchedState& st) {
  if (isPlaceholder(*searched.entry)) return context.noMatch();
  return literalSearch(context) ? searchFrom(context, BufferPos(at + 1), searched, st)
                                : context.matcher(context, at, *searched.entry);
}

// Moves the literal set's scan over its next places: every waiting entry
// whose string begins at one of them (at or after its waitFrom) gets the
// first such place as its next match, and becomes the best (*best at
// *bestPos) when it comes before it, ties to the member first in the table.
void advanceSet(SearchContext& context, const PatternEntry** best, BufferPos* bestPos) {
  const long from = context.setFront;
  const long to = std::min<long>(from + kSetChunk, context.limit);
  const std::vector<SearchedEntry>& searched = context.table->searched;
  SearchedState* const states = context.searchedStates.data();
  const LiteralSet& set = literalSet;
  const unsigned count = findSetCandidates(set, context.buffer, from, to, context.setCandidates);
  // The first place of a waiting entry's string at or after its waitFrom.
  auto take = [&](const SetCandidate& candidate, uint32_t index) {
    SearchedState& s = states[index];
    if (s.waitFrom == kNoPos || candidate.position < s.waitFrom) return;
    const PatternEntry& entry = *searched[index].entry;
    const unsigned n = entry.findLength;
    if (unsigned(candidate.position) + n > context.dataEnd) return;
    const uint8_t* at = context.buffer + candidate.position;
    for (unsigned k = 0; k < n; ++k) {
      if (foldTable[at[k]] != entry.findText[k]) return;
    }
    context.state(entry).nextMatch = candidate.position;
    s.waitFrom = kNoPos;
    --context.setWaiting;
    if (candidate.position < *bestPos || (candidate.position == *bestPos && &entry < *best)) {
      *best = &entry;
      *bestPos = candidate.position;
    }
  };
  for (unsigned c = 0; c < count && context.setWaiting > 0; ++c) {
    const SetCandidate& candidate = context.setCandidates[c];
    if (set.filter == LiteralSet::Filter::kSlots) {
      const unsigned key = slotKey(context.buffer + candidate.position, set.prefix);
      const uint32_t* member = set.slotMembers.data() + set.slotStart[key];
      const uint32_t* end = set.slotMembers.data() + set.slotStart[key + 1];
      for (; member < end; ++member) take(candidate, *member);
    } else {
      for (unsigned buckets = candidate.buckets; buckets != 0; buckets &= buckets - 1) {
        for (uint32_t index : set.bucket[__builtin_ctz(buckets)]) take(candidate, index);
      }
    }
  }
  context.setFront = BufferPos(to > from ? to : from);
  if (context.setFront >= context.limit && context.setWaiting > 0) {
    // No place is left in this block for the entries still waiting.
    for (SearchedState& s : context.searchedStates) s.waitFrom = kNoPos;
    context.setWaiting = 0;
  }
}

// Makes every slot of the dead-end cache, and what each expression's guide
// found, stale at once. Anything written in an earlier generation of any
// file never matches the current one; it is cleared only when the count is
// fresh or about to wrap.
void startGeneration(SearchContext& context) {
  DeadEnds& deadEnds = context.regex.deadEnds;
  // Only expressions read the slots: a literal search leaves the count at 0,
  // so that the slots are cleared when an expression first needs them and
  // a run without one never writes their 768 KB.
  if (!settings.regex && deadEnds.generation == 0) return;
  if (deadEnds.generation == 0 || deadEnds.generation == UINT32_MAX) {
    std::memset(deadEnds.slot, 0, sizeof deadEnds.slot);
    for (EntryState& e : context.entryStates) e.guideMemo = GuideMemo{};
    deadEnds.generation = 0;
    // Its slots are cleared when an entry next takes it over.
    context.regex.places.owner = nullptr;
  }
  ++deadEnds.generation;
}

// The earliest match of all searched entries (ties to the member first in
// the table), after the whole-word test and the data-end rule; entries that
// wait for the literal set read as having none.
void findBest(SearchContext& context, const PatternEntry** bestOut, BufferPos* bestPosOut) {
  const PatternEntry* best = *bestOut;
  BufferPos bestPos = *bestPosOut;
  const std::vector<SearchedEntry>& table = context.table->searched;
  SearchedState* const states = context.searchedStates.data();
  for (size_t i = 0; i < table.size(); ++i) {
    const SearchedEntry& searched = table[i];
    SearchedState& st = states[i];
    const PatternEntry* entry = searched.entry;
    EntryState& es = context.state(*entry);
    if (st.ahead != kNoPos && settings.wholeWords) {
      // The members that had their find at nextMatch are tested where they wait.
      while (st.ahead <= context.limit && !wholeWordTestAt(context, st.ahead, es.matchLength)) {
        st.ahead = searchPast(context, st.ahead, searched, st);
      }
    }
    while (es.nextMatch <= context.limit) {
      if (settings.wholeWords && !isPlaceholder(*entry) && !wholeWordTest(context, *entry)) {
        es.nextMatch = searchPast(context, es.nextMatch, searched, st);
        if (st.ahead != kNoPos && es.nextMatch >= st.ahead) {
          // The rest of the members reach the place the others wait at.
          es.nextMatch = st.ahead;
          st.ahead = kNoPos;
          st.cursor = entry;
        }
        continue;
      }
      if (unsigned(es.nextMatch) + es.matchLength > context.dataEnd) {
        es.nextMatch = context.noMatch();
      }
      break;
    }
    // Ties go to the member first in the table.
    if (es.nextMatch < bestPos || (es.nextMatch == bestPos && st.cursor < best)) {
      best = st.cursor;
      bestPos = es.nextMatch;
    }
  }
  *bestOut = best;
  *bestPosOut = bestPos;
}

}  // namespace

void startStates(SearchContext& context) {
  const PatternTable& table = patternTable;
  context.table = &table;
  if (context.tableSerial != table.serial || context.entryBase != table.begin ||
      context.entryStates.size() != table.size()) {
    context.tableSerial = table.serial;
    context.entryBase = table.begin;
    context.entryStates.assign(table.size(), EntryState{});
    context.counts.assign(table.size(), StringCount{});
    context.searchedStates.assign(table.searched.size(), SearchedState{nullptr, kNoPos, kNoPos});
    size_t items = 0;
    for (const PatternEntry& entry : table.entries())
      items = std::max<size_t>(items, size_t(entry.itemBase) + entry.regexItemCount);
    context.allItemStates.assign(items, ItemState{});
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const PatternEntry& entry = table.begin[i];
    EntryState& state = context.entryStates[i];
    state.matchOutPos = kNoPos;
    state.replaceAll = 0;
    state.resumeSkip = 0;
    context.counts[i] = StringCount{};
    // A literal string's matches are all its find text long; an expression
    // sets the length of each match it finds.
    if (!entry.regexItems) state.matchLength = entry.findLength;
  }
}

PlaceTable::~PlaceTable() { std::free(slot); }

void prepareSearch(PatternTable& table) {
  static uint64_t tablesPrepared = 0;
  table.serial = ++tablesPrepared;
  table.searched.clear();
  table.searchedIndex.assign(table.size(), 0);
  table.nextSame.assign(table.size(), nullptr);
  // Expressions keep matcher state per entry, and the viewer placeholder is
  // never searched: only literal strings are grouped.
  const bool group = !settings.regex;
  // For each find string met so far: its place in `searched` and the last
  // entry with it.
  std::unordered_map<std::string_view, std::pair<uint32_t, const PatternEntry*>> seen;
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
    table.searched.push_back({&entry, 0});
  }
  buildLiteralSet(table);
}

void openContext(SearchContext& context, platform::Handle handle, OutputFile& output,
                 int64_t knownSize) {
  context.bufferStart = kBufferOrigin;
  context.blockStart = BufferPos(context.bufferStart + kCarryOver);
  context.scanPos = context.blockStart;
  context.copiedTo = context.blockStart;
  context.dataEnd = BufferPos(context.blockStart + kBlockSize);
  context.limit = BufferPos(context.dataEnd - kCarryOver);
  // In the first block this line feed stands before the first byte of the file.
  context.buffer[context.blockStart - 1] = '\n';
  context.blockCount = 0;
  context.bytesRead = 0;
  context.pendingSkip = 0;
  context.inputHandle = handle;
  openInput(context.input, handle, knownSize);
  context.output = &output;
  context.matchPos = kNoPos;
  context.matchLength = 0;
  context.matchEntry = nullptr;
  context.lastBlock = 0;
  context.readFailed = 0;
  startStates(context);
  output.entryStates = context.entryStates;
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
  context.bytesRead += uint64_t(got);

  context.scanPos = BufferPos(context.scanPos + context.pendingSkip);
  context.pendingSkip = 0;
  context.copiedTo = context.scanPos;

  const PatternTable& table = *context.table;
  if (table.empty()) return;
  const PatternEntry& first = *table.begin;
  if (isPlaceholder(first) && !settings.stdoutMode) {
    context.state(first).nextMatch = context.scanPos;
    if (!context.searchedStates.empty()) {
      context.searchedStates.front().cursor = &first;
      context.searchedStates.front().ahead = kNoPos;
    }
    return;
  }
  context.setFront = context.scanPos;
  context.setWaiting = 0;
  for (SearchedState& st : context.searchedStates) st.waitFrom = kNoPos;
  for (size_t i = 0; i < table.searched.size(); ++i) {
    const SearchedEntry& searched = table.searched[i];
    SearchedState& st = context.searchedStates[i];
    const PatternEntry* entry = searched.entry;
    EntryState& es = context.state(*entry);
    // No match of an earlier block counts as the same start. An expression
    // whose kept match reached over the old limit goes on where it would
    // have inside one block, so no later match overlaps that match's first
    // part.
    BufferPos from = context.scanPos;
    const BufferPos resume = BufferPos(context.bufferStart + es.resumeSkip);
    if (resume > from) from = resume;
    es.resumeSkip = 0;
    es.nextMatch = kNoPos;
    es.nextMatch = searchFrom(context, from, searched, st);
    st.cursor = entry;
    st.ahead = kNoPos;
  }
}

bool findNext(SearchContext& context) {
  if (context.table->empty()) return false;
  const PatternEntry* best = context.table->begin;
  BufferPos bestPos;
  bestPos = context.noMatch();
  findBest(context, &best, &bestPos);
  // An entry that waits for the literal set may still come first; the set's
  // scan finds its place (after the set's front, so no earlier entry moves).
  while (context.setWaiting > 0 && bestPos >= context.setFront) {
    advanceSet(context, &best, &bestPos);
  }
  if (bestPos > context.limit) return false;
  ++context.count(*best).findCount;
  context.matchPos = bestPos;
  context.matchLength = context.state(*best).matchLength;
  context.matchEntry = best;
  return true;
}

void handOver(SearchContext& context) {
  if (context.copiedTo < context.matchPos) {
    context.output->append(context.at(context.copiedTo), context.at(context.matchPos));
    context.copiedTo = context.matchPos;
  }
  context.state(*context.matchEntry).matchOutPos = context.output->writePos;
}

void advance(SearchContext& context, unsigned consumed) {
  const PatternEntry& matched = *context.matchEntry;
  const PatternTable& table = *context.table;
  const size_t index = size_t(&matched - table.begin);
  if (consumed == 0) {
    context.copiedTo = context.matchPos;
    // The matched member searches on; the later members with the same find
    // string still have their find at this place to come.
    const uint32_t place = table.searchedIndex[index];
    const SearchedEntry& searched = table.searched[place];
    SearchedState& st = context.searchedStates[place];
    const PatternEntry& first = *searched.entry;
    if (st.ahead == kNoPos) st.ahead = searchPast(context, context.matchPos, searched, st);
    st.cursor = table.nextSame[index];
    if (st.cursor == nullptr) {
      context.state(first).nextMatch = st.ahead;
      st.ahead = kNoPos;
      st.cursor = &first;
    }
    return;
  }
  ++context.counts[index].replaceCount;
  // A replacement never swallows bytes that are not in the buffer.
  unsigned resume = unsigned(context.matchPos) + consumed;
  if (resume > context.dataEnd) resume = context.dataEnd;
  context.matchPos = BufferPos(resume);
  context.copiedTo = context.matchPos;
  if (context.matchPos > context.limit) {
    context.pendingSkip = uint16_t(context.matchPos - context.limit);
  }
  const bool literal = literalSearch(context);
  // No place before the replaced text is wanted any more.
  if (context.setFront < context.matchPos) context.setFront = context.matchPos;
  for (size_t i = 0; i < table.searched.size(); ++i) {
    const SearchedEntry& searched = table.searched[i];
    SearchedState& st = context.searchedStates[i];
    const PatternEntry* entry = searched.entry;
    EntryState& es = context.state(*entry);
    if (st.waitFrom != kNoPos) {
      // Waiting for the literal set: it waits from after the replaced text.
      setSearchFrom(context, context.matchPos, searched, st);
    } else if (es.nextMatch < context.matchPos) {
      // Its match began inside the replaced text (or it is the matched entry).
      es.nextMatch = searchFrom(context, context.matchPos, searched, st);
    } else if (!literal && (entry->regexFlags & kRegexLooksBack) &&
               unsigned(es.nextMatch) <= unsigned(context.matchPos) + kMaxFindLength) {
      // Its pending match may depend on the text the replacement changed.
      es.recheck = 1;
      es.nextMatch = context.matcher(context, es.nextMatch, *entry);
    }
    if (st.ahead != kNoPos && (st.ahead < context.matchPos || st.ahead == es.nextMatch)) {
      // The members that waited ahead searched again from the same place, or
      // the others arrived where they wait: all of them are at one place.
      st.ahead = kNoPos;
      st.cursor = entry;
    }
  }
}

void closeContext(SearchContext& context) {
  addStringCounts(context.counts);
  std::fill(context.counts.begin(), context.counts.end(), StringCount{});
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
