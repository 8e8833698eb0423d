// The pattern table: one PatternEntry per find string, in the order of the
// string arguments, built once at start-up by compilePatterns and kept for the
// whole run. The search engine matches its entries, the main loop and the
// viewer show and replace their matches, statistics and the log print their
// source texts. What a file's search changes is kept by the search context
// (match_state.h), and the run's counts per string in core/string_totals.h.
//
// Texts, compiled replacements and compiled items live in the string pool
// (string_pool.h). Lengths are authoritative everywhere: a processed find
// string may hold zero bytes ("\0", "\x00"); each text still has a zero byte
// after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/buffer_pos.h"
#include "core/settings.h"
#include "pattern/match_state.h"
#include "pattern/replacement.h"

namespace kv {

constexpr char kMsgConjunctionReplace[] = "Cannot have replacements with conjunctions\n";
constexpr char kMsgFindTooLong[] = "Find strings cannot be greater than 255 characters\n";
constexpr char kMsgUnionTooLarge[] = "Conjunctions cannot have more than 255 strings\n";
constexpr char kMsgAutoQuestion[] = "Make replacements automatically without prompting (y/n)";
constexpr char kMsgNoTerminalForQuestion[] =
    "No terminal to answer \"Make replacements automatically without prompting (y/n)\"\n";

constexpr int kMaxFindLength =
    255;                            // the skip table and the literal matcher hold lengths in 8 bits
constexpr int kMaxUnionSize = 255;  // unionIndex and unionSize are 8-bit
constexpr int kSkipTableSize = 256;

// RegexItem.flags
constexpr uint8_t kItemChar = 1;         // single character: operand.chars
constexpr uint8_t kItemSet = 2;          // set: operand.set
constexpr uint8_t kItemRun = 4;          // literal run: operand.run
constexpr uint8_t kItemPossessive = 16;  // takes all repetitions offered, up to maxCount + 1
constexpr uint8_t kItemLeading = 32;     // the text before it must not be one repetition of it

// PatternEntry.regexFlags
constexpr uint8_t kRegexLineStart = 1;   // "^" first
constexpr uint8_t kRegexLineEnd = 2;     // "$" last
constexpr uint8_t kRegexLooksBack = 64;  // the match depends on the text before it

struct RegexGuide;  // search/regex_guide.h

union RegexOperand {
  uint8_t chars[2];    // the character and its other-case form (both the same with /c)
  uint16_t set;        // place of the item's 32-byte set in the entry's regexSets
  const uint8_t* run;  // the run's bytes in the string region; run[-1] holds its length
};

// One compiled item of a regular expression, kept consecutively in the item
// region. What the matcher makes of it in a file is its ItemState
// (match_state.h).
struct RegexItem {
  uint8_t flags;
  RegexOperand operand;
  uint8_t minCount;  // 0 to 254
  uint8_t maxCount;  // 0 to 254
};

// One byte of a literal find string that the vectorised scan tests directly:
// its place in the string and the (at most two) text bytes that fold to it.
struct ScanAnchor {
  uint8_t offset;
  uint8_t first;
  uint8_t second;
};

struct PatternEntry {
  const char* findSource;           // the argument as given; null only in the viewer placeholder
  const uint8_t* findText;          // processed find bytes, or null for an expression without
                                    // a leading literal run
  uint16_t findLength;              // bytes of findText (what the skip table is built for)
  ReplacementTemplate replacement;  // empty when the entry has no replacement
  const char* replaceSource;        // the replacement as given; null: find only. "" after a
                                    // final lone "=" (matches are deleted)
  uint8_t* skipTable;               // kSkipTableSize shifts, allocated separately
  const RegexItem* regexItems;      // first compiled item; null for a literal string
  uint8_t regexItemCount;
  // The place of the first item's ItemState among the states a search
  // context keeps for all items of the table (compilePatterns numbers them
  // entry after entry).
  uint32_t itemBase;
  uint8_t regexFlags;  // kRegex* bits
  // The find string's two rarest places, which the literal scan tests first
  // (filled by buildSkipTable with the skip table).
  ScanAnchor rareAnchor;
  ScanAnchor secondAnchor;
  const ByteSet* regexSets;      // the expression's sets, allocated separately
  const RegexGuide* regexGuide;  // the scan that rules out starts, or null
  uint8_t unionIndex;            // 1-based place in its union; 1 outside a union; 0: sentinel
  uint8_t unionSize;             // members of its union (the same in each); 1 outside one
};

// One entry the search engine searches: the first of the entries with the
// same literal find string, or under /x of identical expressions, whose
// places are theirs as well (prepareSearch).
// An entry in the literal set (inSet) is found by the set's shared scan. What
// a file's search keeps for it is the context's SearchedState of the same
// place.
struct SearchedEntry {
  const PatternEntry* entry;
  uint8_t inSet;
  uint8_t regexGroup = 0;  // the first of several identical expressions
  uint8_t queued = 0;      // listed in the table's `queued`
};

// The entries lie contiguously from begin up to end. The slot at end is a
// sentinel whose unionIndex is 0; nothing else of it is used. Members of a
// union are consecutive with unionIndex 1..unionSize. begin == end only when
// no strings were given in grep mode or under /n.
struct PatternTable {
  PatternEntry* begin = nullptr;
  PatternEntry* end = nullptr;

  // What the search engine searches, in table order (prepareSearch): every
  // entry, except that of several with the same literal find string (or
  // under /x the same compiled expression) only the first. For each entry
  // (by its index): its place in `searched`, and the next entry of its
  // group (null after the last).
  std::vector<SearchedEntry> searched;
  std::vector<uint32_t> searchedIndex;
  std::vector<const PatternEntry*> nextSame;
  // The places in `searched` of the entries outside the literal set, in
  // order: those the search keeps ordered by their next match (queued:
  // expressions that are no group's and do not look back, without whole
  // words), and the rest, which every search for the earliest match looks
  // at (settled).
  std::vector<uint32_t> queued;
  std::vector<uint32_t> settled;
  // Tells this table from every one prepared before it in the process
  // (prepareSearch numbers them), so that a search context never takes the
  // state it keeps for one table as that of another.
  uint64_t serial = 0;

  size_t size() const { return size_t(end - begin); }
  bool empty() const { return begin == end; }
  // The entries to fill (compilePatterns, prepareMatchers), and to read.
  std::span<PatternEntry> entries() { return {begin, end}; }
  std::span<const PatternEntry> entries() const { return {begin, end}; }
};

// The run's table: written by compilePatterns and prepareMatchers at
// start-up, and only read after that (through const references), also by
// searches that run side by side.
extern PatternTable patternTable;
extern uint16_t replaceStringCount;  // entries with a replacement (read by the changed-file writer)

// Prepares the entry at patternTable.end for the find argument `source`:
// findText at the string region's free position, union place 1 of
// 1, no replacement, a fresh skip table. The pool must have been created.
PatternEntry& initEntry(const char* source);

// Builds the pattern table from args[firstString] to the end of `args`
// (args[0] is the program; firstString may equal args.size()), followed by the
// strings of settings.stringFileName when it is set. Reads settings
// caseSensitive, regex, noPrompt, stdoutMode, skipAutoQuestion and
// stringFileName. Fills patternTable and replaceStringCount; may clear
// settings.noPrompt and settings.regex, may set outMatches, outNonMatches and
// outOnlyIfFound, may set RunState to kRunQuit, and may ask the
// automatic-replacement question on the keyboard. Every error is fatal.
void compilePatterns(const std::vector<std::string>& args, int firstString);

// The same with a pool of `poolBytes` instead of the usual size (tests use a
// small pool to reach its limits).
void compilePatterns(const std::vector<std::string>& args, int firstString, size_t poolBytes);

// True when the entry's matches depend on the text before them: an
// expression anchored at a line start, one marked as looking back, or one
// with an item that tests its leading context (a lone "~" marks only the
// item). Whoever keeps the text that has passed must keep it for such an
// entry, or the byte before a block's first byte reads as unknown.
bool readsTextBefore(const PatternEntry& entry);

// Frees the table and the pool, zeroes replaceStringCount and forgets the
// run's counts per string (for tests and for a second compilation in one
// process).
void resetPatternTable();

}  // namespace kv
