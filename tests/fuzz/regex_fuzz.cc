// Compiles arbitrary expressions and runs the matcher over arbitrary texts,
// checking every match it reports, that an expression's guide changes none
// of them, and, over the last block of a file, that they are the matches
// the plainly written reference (tests/support/regex_reference.h) finds. The input is: one byte of
// settings bits, the expression up to the first zero byte, then the text. Fatal errors return here
// through the fatal hook.
//
// The matcher's backtracking grows with the product of the items' counts at
// one start, so texts and expressions are kept short enough that every
// input finishes well inside the fuzzer's time limit; crashes, reads past
// the data and broken invariants are what this target looks for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/settings_record.h"
#include "core/tables.h"
#include "pattern/pattern_table.h"
#include "search/matcher_setup.h"
#include "search/regex_matcher.h"
#include "search/search_context.h"
#include "support/regex_reference.h"

namespace {

constexpr size_t kMaxText = 32;
constexpr int kMaxItems = 6;
constexpr int kMaxCalls = 20000;

struct FatalStop {};

void throwOnFatal(int, const char*) { throw FatalStop{}; }

void check(bool ok) {
  if (!ok) std::abort();
}

// A context over `text` as the last block of a file (or a full block whose
// limit lies before the end), without a writer: every byte a match can look
// back at lies in the buffer after copiedTo.
void setUp(kv::SearchContext& c, const uint8_t* text, size_t length, bool fullBlock) {
  std::memset(c.buffer, 'n', sizeof c.ownBuffer);
  c.bufferStart = kv::kBufferOrigin;
  c.blockStart = kv::BufferPos(c.bufferStart + kv::kCarryOver);
  c.buffer[c.blockStart - 1] = '\n';
  c.copiedTo = c.bufferStart;
  c.scanPos = c.blockStart;
  std::memcpy(c.buffer + c.blockStart, text, length);
  c.dataEnd = kv::BufferPos(c.blockStart + length);
  c.limit = fullBlock && length > 0 ? kv::BufferPos(c.dataEnd - (length + 1) / 2) : c.dataEnd;
  c.lastBlock = !fullBlock;
  c.output = nullptr;
  c.matcher = &kv::regexMatch;
  std::memset(c.regex.deadEnds.slot, 0, sizeof c.regex.deadEnds.slot);
  c.regex.deadEnds.generation = 1;
  kv::startStates(c);
}

// Every match reported, with the parts that make it up: the run with the
// expression's guide must give exactly what the run without one gives.
using Trace = std::vector<std::vector<unsigned>>;

void runMatcher(kv::SearchContext& c, kv::PatternEntry& e, bool recheck, Trace& trace) {
  kv::EntryState& state = c.state(e);
  state.nextMatch = kv::kNoPos;
  kv::BufferPos pos = kv::regexMatch(c, c.scanPos, e);
  kv::BufferPos previous = c.scanPos;
  for (int calls = 0; pos <= c.limit && calls < kMaxCalls; ++calls) {
    check(pos >= previous && pos < c.limit);
    check(unsigned(pos) + state.matchLength <= c.dataEnd);
    // The parts lie one after another and make up the whole match.
    size_t parts = 0;
    std::vector<unsigned> found = {pos, state.matchLength};
    const kv::ItemState* items = c.itemStates(e);
    for (int i = 0; i < e.regexItemCount; ++i) {
      parts += kv::partLength(e.regexItems[i], items[i]);
      found.push_back(items[i].gotCount);
    }
    check(parts == state.matchLength);
    trace.push_back(found);
    state.nextMatch = pos;
    previous = pos;
    if (recheck && calls % 3 == 0) {
      // The text before is unchanged, so the same match must hold again.
      uint16_t length = state.matchLength;
      state.recheck = 1;
      kv::BufferPos again = kv::regexMatch(c, pos, e);
      check(!state.recheck);
      check(again >= pos);
      if (again == pos) check(state.matchLength >= length);
      state.nextMatch = again;
      if (again > c.limit) break;
      pos = again;
      previous = pos;
    }
    pos = kv::regexMatch(c, pos, e);
  }
}

// The compiled expression's meaning, as the reference reads it.
kvtest::RefExpr meaningOf(const kv::PatternEntry& e) {
  kvtest::RefExpr meaning;
  meaning.lineStart = e.regexFlags & kv::kRegexLineStart;
  meaning.lineEnd = e.regexFlags & kv::kRegexLineEnd;
  for (int i = 0; i < e.regexItemCount; ++i) {
    const kv::RegexItem& item = e.regexItems[i];
    kvtest::RefItem it{};
    if (item.flags & kv::kItemRun) {
      it.kind = kvtest::RefItem::kRun;
      it.bytes.assign(reinterpret_cast<const char*>(item.operand.run), kv::repetitionLength(item));
    } else if (item.flags & kv::kItemChar) {
      it.kind = kvtest::RefItem::kChar;
      it.bytes.assign(1, char(item.operand.chars[0]));
    } else {
      it.kind = kvtest::RefItem::kSet;
      std::memcpy(it.set, e.regexSets[item.operand.set], sizeof it.set);
    }
    it.min = item.minCount;
    it.max = item.maxCount;
    it.leading = item.flags & kv::kItemLeading;
    it.possessive = item.flags & kv::kItemPossessive;
    meaning.items.push_back(it);
  }
  return meaning;
}

// Steps of the reference's enumeration before it gives up on an input: a
// few tens of milliseconds, far inside the fuzzer's time limit per input.
constexpr long kReferenceSteps = 2000000;

// Whether the reference can judge the search: it reads the text alone, so
// nothing may depend on the bytes in front of the block (they are filler
// here), and every match must have been asked for.
bool referenceApplies(const kv::PatternEntry& e, const Trace& trace) {
  if (trace.size() >= size_t(kMaxCalls)) return false;
  if (e.regexFlags & kv::kRegexLooksBack) return false;
  for (int i = 0; i < e.regexItemCount; ++i) {
    if (e.regexItems[i].flags & kv::kItemLeading) return false;
  }
  return true;
}

// The matches the reference finds in the text are the ones the matcher
// reported, in the same order.
void checkAgainstReference(const kv::PatternEntry& e, const uint8_t* text, size_t length,
                           const Trace& trace) {
  const std::string t(reinterpret_cast<const char*>(text), length);
  kvtest::Mode mode;
  mode.maximal = kv::settings.maximalMatch != 0;
  mode.caseSensitive = kv::settings.caseSensitive != 0;
  const kvtest::RefExpr meaning = meaningOf(e);
  kvtest::Reference reference(meaning, t, mode);
  reference.limitSteps(kReferenceSteps);
  const std::vector<kvtest::Found> expected = reference.run();
  if (reference.gaveUp()) return;  // too many combinations to judge in a fuzzer's time
  check(expected.size() == trace.size());
  for (size_t i = 0; i < trace.size(); ++i) {
    check(long(trace[i][0]) - long(kv::kBufferOrigin + kv::kCarryOver) == expected[i].start);
    check(long(trace[i][1]) == expected[i].length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<kv::SearchContext> context = std::make_unique<kv::SearchContext>();
  kv::setFatalHook(throwOnFatal);
  kv::resetGlobals();
  kv::resetPatternTable();
  if (size < 1) return 0;
  const uint8_t bits = data[0];
  kv::applyDefaults(kv::settings);
  kv::settings.regex = 1;
  kv::settings.caseSensitive = bits & 1;
  kv::settings.maximalMatch = (bits >> 1) & 1;
  const bool fullBlock = (bits >> 2) & 1;
  const bool recheck = (bits >> 3) & 1;
  kv::buildFoldTable(kv::foldTable, kv::settings.caseSensitive);

  const uint8_t* end = data + size;
  const auto* zero = static_cast<const uint8_t*>(std::memchr(data + 1, 0, size - 1));
  const uint8_t* expressionEnd = zero ? zero : end;
  std::string expression(reinterpret_cast<const char*>(data + 1), size_t(expressionEnd - data - 1));
  const uint8_t* text = expressionEnd < end ? expressionEnd + 1 : end;
  size_t length = size_t(end - text);
  if (length > kMaxText) length = kMaxText;

  try {
    kv::compilePatterns({"kv", "FILE", expression}, 2, size_t(1) << 16);
    kv::prepareMatchers(kv::patternTable);
    kv::PatternEntry& e = *kv::patternTable.begin;
    check(kv::patternTable.size() == 1);
    if (e.regexItemCount <= kMaxItems) {
      setUp(*context, text, length, fullBlock);
      Trace guided;
      runMatcher(*context, e, recheck, guided);
      if (!fullBlock && !recheck && referenceApplies(e, guided))
        checkAgainstReference(e, text, length, guided);
      if (e.regexGuide) {
        // The same search with starts tried only where the first item can
        // begin.
        e.regexGuide = nullptr;
        setUp(*context, text, length, fullBlock);
        Trace plain;
        runMatcher(*context, e, recheck, plain);
        check(guided == plain);
      }
    }
  } catch (const FatalStop&) {
  }
  kv::resetPatternTable();
  return 0;
}
