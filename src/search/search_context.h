// The per-file scanning state. The input is read in blocks of kBlockSize
// bytes into one buffer that keeps the last kCarryOver bytes of the previous
// block in front of the new one, so a match that begins shortly before the end
// of a block is still seen whole. For every PatternEntry the context keeps
// the start of that entry's next match (its EntryState's nextMatch) and
// answers the main loop's one question: where is the earliest match of any
// entry after the current position? After the loop has dealt with a match
// the context moves past it and brings the entries' next matches up to date.
// The text before each match, and at the end of each block the rest of the
// block, goes to the changed-file writer, which holds the text as changed so
// far.
//
// Calling order for one file:
//   openContext; then per block readBlock, and while findNext reports a
//   match: handOver, the decision, advance; then endBlock, and the next block
//   unless lastBlock is set; closeContext when the file ends.
//
// Everything a file's search changes is the context's own: the entries'
// states (match_state.h), the searched entries' states, the file's counts
// per string and the matcher's caches. The pattern table is only read, so
// contexts on several threads can share it.
//
// Positions are offsets into `buffer`. Offset 0 is never a real position (it
// is the "none" value of a BufferPos), so the carry-over area starts at
// kBufferOrigin. A position after `limit` means "no match in this block".
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "core/string_totals.h"
#include "files/input_reader.h"
#include "pattern/match_state.h"
#include "pattern/pattern_table.h"
#include "platform/files.h"
#include "search/literal_set.h"

namespace kv {

struct OutputFile;
struct SearchContext;

constexpr int kBlockSize = 32768;  // bytes read per block
// Bytes of the previous block kept in front of the next one: a match that
// starts before the limit may use up to this many bytes after it. Literal
// find strings are at most 255 bytes, well inside it.
constexpr int kCarryOver = 1500;
constexpr int kSearchBufferSize = kCarryOver + kBlockSize;
constexpr BufferPos kBufferOrigin = 1;
// Bytes behind the buffer that the vectorised candidate scan may load (and
// ignore) past dataEnd.
constexpr int kScanSlack = 64;
// The whole buffer: the unused position 0, the carry-over and block areas
// and the scan slack.
constexpr int kSearchBufferBytes = kBufferOrigin + kSearchBufferSize + kScanSlack;
// Blocks a file is read in by the search itself before a thread may read
// its next ones ahead: a file that ends or is left before (small files, a
// search that needs only its first match) never starts one.
constexpr int kBlocksBeforeAhead = 4;

static_assert(kBufferOrigin + kSearchBufferSize + 1 <= 0xFFFF,
              "every position and 'one after the limit' must fit a BufferPos");

// What the expression matcher knows about places in the current block: for
// an item of an entry entered at a position, the furthest end of a match the
// remaining items can reach from there, or that none can complete there
// (dead_end_cache.h), so that no place is explored twice. A direct-mapped
// cache: a slot counts only for its entry and the current generation, and a
// place it forgets is just explored again. Every openContext and every
// readBlock starts a new generation, since the buffer then holds other bytes;
// the slots themselves are cleared only when the count starts (or wraps to) 0,
// so that a file costs nothing here however small it is. Nearby places of one
// entry get distinct slots for kDeadEndSlots / items bytes, which covers the
// reach of 8 items that take up to 254 bytes each.
constexpr int kDeadEndSlots = 32768;
struct DeadEnd {
  const PatternEntry* entry;
  uint32_t generation;
  BufferPos position;
  uint8_t item;
  BufferPos reach;  // the furthest match end from here; 0: no match can complete
};
struct DeadEnds {
  DeadEnd slot[kDeadEndSlots];
  uint32_t generation = 0;  // 0: the slots hold nothing meaningful yet
};

// For an expression whose items can reach more places of one block than the
// dead-end cache holds side by side (many items that take many bytes, such
// as ".*" written 255 times), the matcher keeps what it knows about places in
// this table instead: one slot per item and buffer position, so that no place
// is worked out twice in a block, whatever the number of items. It serves one
// entry at a time; when another entry takes it over, or a new block begins,
// the slots written are cleared first. It is allocated on first need; its
// pages cost nothing until they are written. Without it (no memory) the
// dead-end cache serves.
constexpr int kPlaceRows = 255;  // the most items an expression can have
constexpr int kPlaceColumns = kBufferOrigin + kSearchBufferSize + 1;  // every position to dataEnd
struct PlaceTable {
  // [item * kPlaceColumns + position]: the furthest match end from there
  // plus 1 (so 1 is a dead end), or 0 when not known.
  uint16_t* slot = nullptr;
  const PatternEntry* owner = nullptr;   // the entry whose places the slots hold
  uint32_t generation = 0;               // the deadEnds generation they belong to
  int rows = 0;                          // the owner's items
  unsigned low = 0, high = 0;            // positions [low, high) hold written slots
  const PatternEntry* active = nullptr;  // the entry being matched through the table, or null
  PlaceTable() = default;
  PlaceTable(const PlaceTable&) = delete;
  PlaceTable& operator=(const PlaceTable&) = delete;
  ~PlaceTable();
};

// The expression matcher's own state in a context: what it knows about the
// places of the current block.
struct RegexState {
  DeadEnds deadEnds;  // its cache of failed places
  PlaceTable places;  // its table of places for expressions of many items
};

// Returns the start of the entry's next match at or after `start`, or a
// position after the context's limit when there is none in this block.
using Matcher = BufferPos (*)(SearchContext& context, BufferPos start, const PatternEntry& entry);

// What a file's search keeps for one entry of the table's searched list (by
// the same place). At a place the members of a group of entries with one
// find string have their finds in table order: `cursor` is the first member
// whose find at the entry's nextMatch is still to come; the members before
// it have had theirs there and wait at `ahead` (kNoPos when there are none).
// An entry in the literal set has its matches among the set's hits (the
// context's setHits), and its nextMatch reads as none.
//
// A group of identical expressions is searched through its first member's
// state (EntryState and ItemStates) while all members are in step. A member
// that keeps its find searches on alone at that place (its walk, GroupWalk);
// where the members' states part for good (a replacement that leaves the
// members that walked on elsewhere than the rest), the group is split: each
// member is searched with its own state until the next block lets them meet.
struct SearchedState {
  const PatternEntry* cursor;
  BufferPos ahead;
  uint8_t split = 0;
  int32_t walk = -1;  // the group's walk among the context's walks; -1: none
};

// A place where a string of the literal set begins (and ends within the
// data): the string is the set's entry at `place` in the searched list, and
// the find is that of the table's entry `entry` (the string's entry, or one
// of the members of its group of identical strings: the string is tested
// once, each member has a hit of its own).
struct SetHit {
  BufferPos position;
  uint32_t place;
  uint32_t entry;
};

// The part of an EntryState that, with the entry's ItemStates, decides the
// expression matcher's next results. (What the guide last found is a fact
// about the buffer, true for every member of a group, and stays with each.)
struct MatcherSave {
  BufferPos nextMatch;
  uint16_t matchLength;
  uint16_t resumeSkip;
  uint8_t recheck;
};

// The walk of a group of identical expressions at one place (several groups
// may walk at one place at once, their members taking turns): the members
// have their finds there in table order, each going through the same
// matches there (longer ones at the same start, rejected whole words) before
// it leaves the place. The first member's steps are recorded; each later
// member starts from the state the group had at its first find there and
// replays them, so the text after the place is searched once.
struct GroupWalk {
  int32_t place = -1;     // the group's place in the searched list; -1: no walk
  BufferPos at = kNoPos;  // where the walk is
  bool recorded = false;  // the first member has left the place: `steps` are complete
  size_t replay = 0;      // the next step a later member takes
  unsigned items = 0;     // ItemStates per saved state
  MatcherSave start{};
  std::vector<ItemState> startItems;
  MatcherSave done{};  // where the members that have left the place are
  std::vector<ItemState> doneItems;
  std::vector<MatcherSave> steps;
  std::vector<ItemState> stepItems;  // `items` per step
};

struct SearchContext {
  // The carry-over area (kCarryOver bytes from bufferStart) followed by the
  // block area (kBlockSize bytes from blockStart), plus the unused position 0
  // in front and the scan slack behind: ownBuffer, or, while a thread reads
  // the file ahead, the buffer of its ring that holds the current block
  // (laid out the same way, the carry-over copied in front of the block).
  uint8_t* buffer = ownBuffer;
  uint8_t ownBuffer[kSearchBufferBytes];
  BufferPos bufferStart;  // start of the carry-over area
  BufferPos scanPos;      // where the search in the current block begins
  BufferPos blockStart;   // start of the block area: bufferStart + kCarryOver
  BufferPos copiedTo;     // all input before this has been handed to the writer
  BufferPos limit;        // matches that start before it belong to this block
  uint16_t pendingSkip;   // how far the last replacement reached beyond limit
  OutputFile* output;     // the writer of this file
  platform::Handle inputHandle;
  InputReader input;   // reads inputHandle, for the search and ahead of it for the viewer
  BufferPos matchPos;  // start of the current match
  uint16_t matchLength;
  const PatternEntry* matchEntry;
  BufferPos dataEnd;    // end of the valid bytes in buffer
  uint64_t blockCount;  // blocks read from this file so far
  uint64_t bytesRead;   // bytes read from this file so far (the file's share of bytesScanned)
  uint8_t lastBlock;    // the last read returned fewer than kBlockSize bytes
  uint8_t readFailed;   // a read of this file reported an error (the block ended there)
  Matcher matcher;      // literalMatch, or the expression matcher under /x
  RegexState regex;     // the expression matcher's caches
  // The literal set's scan of this block: every place before setFront has
  // been looked at. Its last step's places of the set's strings are
  // setHits, by position and at one position in table order; the set's
  // finds are those from setNext on, in that order. That is what searching
  // each string on its own gives: a string found at a place has its next
  // match at its next place, and a replacement passes over every place
  // inside the text it took. However many strings the set has, a find costs
  // the same.
  BufferPos setFront;
  uint32_t setNext;
  std::vector<SetHit> setHits;
  SetCandidate setCandidates[kSetChunk];  // the scan's candidates in its last step
  // Under whole words: the byte before the current match as the search for
  // it saw it (-1: not known), and the strings of the set (by their entry's
  // place in the table) refused as whole words at setRefusedAt before a
  // replacement that ends there changed the text in front of them.
  int setBeforeMatch = -1;
  BufferPos setRefusedAt = kNoPos;
  std::vector<uint32_t> setRefused;
  std::vector<uint32_t> setRefusing;  // the next setRefused, while it is worked out
  // The next matches in this block of the table's queued entries, a heap
  // with the earliest first: each is (nextMatch << 32) | the entry's place
  // in the searched list, so that at one place the entry first in the table
  // comes first. An entry that has moved on leaves its older ones behind;
  // they are dropped when they come to the front. Each match here already
  // ends within the data.
  std::vector<uint64_t> queue;

  // The table searched and the per-file state of its entries, sized from it
  // when the context first opens a file for it (openContext).
  const PatternTable* table = nullptr;        // patternTable, only ever read here
  uint64_t tableSerial = 0;                   // the table's serial
  const PatternEntry* entryBase = nullptr;    // the table's first entry
  std::vector<EntryState> entryStates;        // by the entry's place in the table
  std::vector<SearchedState> searchedStates;  // by the place in the table's searched list
  // The walks of groups of identical expressions, kept for reuse; noWalk
  // stands for a group that has none.
  std::deque<GroupWalk> walks;
  std::vector<int32_t> freeWalks;
  GroupWalk noWalk;
  MatcherSave spare{};  // a group's state put aside while it is split
  std::vector<ItemState> spareItems;
  std::vector<ItemState> allItemStates;  // by item, from each entry's itemBase
  std::vector<StringCount> counts;       // this file's finds and replacements, by entry
  ExpansionArea expansion;               // where this file's replacements are expanded

  EntryState& state(const PatternEntry& entry) { return entryStates[size_t(&entry - entryBase)]; }
  const EntryState& state(const PatternEntry& entry) const {
    return entryStates[size_t(&entry - entryBase)];
  }
  StringCount& count(const PatternEntry& entry) { return counts[size_t(&entry - entryBase)]; }
  // The states of an expression's items, regexItemCount of them.
  ItemState* itemStates(const PatternEntry& entry) { return allItemStates.data() + entry.itemBase; }
  const ItemState* itemStates(const PatternEntry& entry) const {
    return allItemStates.data() + entry.itemBase;
  }
  // What a replacement takes from the current match.
  MatchParts matchParts() const { return {matchLength, itemStates(*matchEntry)}; }

  const uint8_t* at(BufferPos p) const { return buffer + p; }
  // The position that stands for "no match in this block".
  BufferPos noMatch() const { return BufferPos(limit + 1); }
};

// Set to anything but "" or "0", this environment variable has every entry
// searched on its own, also where several are the same (slower; the finds
// are the same either way).
constexpr char kSearchEachVariable[] = "KV_SEARCH_EACH";

// Set to anything but "" or "0", this environment variable has every block
// read by the search itself, never by a thread ahead of it (the blocks are
// the same either way).
constexpr char kNoReadAheadVariable[] = "KV_NO_READ_AHEAD";

// Prepares the compiled table for the search (prepareMatchers calls it):
// entries with the same literal find string, and under /x expressions
// outside conjunctions that compiled to the same items, sets, anchors and
// flags, are linked so that their places are found once; patternTable.searched
// lists the entries that are searched. The finds stay exactly those of
// searching every entry on its own: at a place the members are reported in
// table order, each is credited with its own find, and a replacement or a
// rejected whole word moves them as it would move each of them.
void prepareSearch(PatternTable& table);

// Sets the context up for a new file read from `handle`, feeding `output`:
// empty buffer, the line feed before blockStart, no blocks read, and every
// entry's state as at the start of a file. The per-file state of the
// entries is sized from patternTable the first time the context meets that
// table, and the writer is given the
// entries' states to keep their matchOutPos in step with its window.
// `knownSize` as for openInput.
void openContext(SearchContext& context, platform::Handle handle, OutputFile& output,
                 int64_t knownSize = kSizeUnknown);

// The per-file state of every entry of patternTable as a file begins (what
// openContext does to it). Storage is sized from the table when the context
// first meets it, never for a file.
void startStates(SearchContext& context);

// The file has ended: the thread reading it ahead, if any, is stopped, and
// its counts per string are added to the run's totals (string_totals.h) and
// cleared for the next file.
void closeContext(SearchContext& context);

// Reads the next block (looping over short reads, so a pipe delivers full
// blocks), adds its size to bytesRead and computes every entry's first
// match in it. A block shorter than kBlockSize is the last one; a read error
// ends the input there and sets readFailed. In runs where nothing but the
// search reads the input (no viewer), a big regular file's blocks after the
// first kBlocksBeforeAhead are read by a thread while the one before is
// searched; the blocks and their ends are the same.
void readBlock(SearchContext& context);

// Selects the earliest match of all entries (ties go to the entry first in
// the table), applying the whole-word test under /w and the data-end rule.
// On a match sets matchPos, matchLength and matchEntry, counts the find in
// the file's findCount of the entry and returns true.
bool findNext(SearchContext& context);

// Appends the input from copiedTo up to matchPos to the writer and records
// in the entry's state its matchOutPos, the writer's write position after it.
void handOver(SearchContext& context);

// Moves past the current match. `consumed` is 0 when the match stays (only
// its entry is searched again, one byte further), else the number of input
// bytes from matchPos that the replacement took; every entry whose pending
// match began inside that text is searched again after it. `replaced` tells
// that the match was replaced, also where that took no input (an empty
// match): the text before the place then changed, and the string has
// one replacement more, as it has for a match that took text.
void advance(SearchContext& context, unsigned consumed, bool replaced = false);

// Hands the rest of the block to the writer (when another block follows, a
// changed copy is open or grep mode is on) and moves the carry-over.
void endBlock(SearchContext& context);

// What the matcher holds for an entry's pending match, as it would for the
// entry searched on its own: a member of a group of identical expressions
// has it in its group's state while the members are in step.
struct MemberMatch {
  uint16_t matchLength;
  const ItemState* items;  // regexItemCount of them
};
MemberMatch memberMatch(const SearchContext& context, const PatternEntry& entry);

// The byte `k` places before `position` in the text as changed so far, or -1
// when it is not known (at the start of the file, or older than the writer's
// window).
int previousByte(const SearchContext& context, BufferPos position, unsigned k);

}  // namespace kv
