#include "pattern/regex_compiler.h"

#include <cstring>

#include "core/fatal.h"
#include "core/globals.h"
#include "pattern/escapes.h"
#include "pattern/set_compiler.h"
#include "pattern/string_pool.h"
#include "pattern/text_cursor.h"

namespace kv {

namespace {

constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCarriageReturn = 13;

bool isOperator(uint8_t c) { return c == '*' || c == '+' || c == '?' || c == '~' || c == '{'; }
bool isSpace(uint8_t c) { return c == ' ' || (c >= 9 && c <= 13); }
bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool isLower(uint8_t c) { return c >= 'a' && c <= 'z'; }
bool isUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }

void skipSpace(TextCursor& cursor) {
  while (!cursor.atEnd() && isSpace(*cursor.pos)) ++cursor.pos;
}

// Reads decimal digits; a number too large for any count only grows until
// it is certainly refused, so it never wraps into range.
int readNumber(TextCursor& cursor) {
  int number = 0;
  while (!cursor.atEnd() && isDigit(*cursor.pos)) {
    if (number < 1000) number = number * 10 + (*cursor.pos - '0');
    ++cursor.pos;
  }
  return number;
}

bool disjoint(const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < kSetBytes; ++i) {
    if (a[i] & b[i]) return false;
  }
  return true;
}

// Builds one expression: the items in the item region, the literal run in
// progress in the string region, the sets aside until their number is known.
class RegexBuilder {
 public:
  explicit RegexBuilder(PatternEntry& entry) : entry_(entry) {
    PoolRegion& items = stringPool.items;
    uintptr_t at = reinterpret_cast<uintptr_t>(items.free);
    uintptr_t aligned = (at + alignof(RegexItem) - 1) & ~uintptr_t(alignof(RegexItem) - 1);
    if (aligned > reinterpret_cast<uintptr_t>(items.end)) fatal(kMsgOutOfMemory);
    items_ = reinterpret_cast<RegexItem*>(aligned);
    // The byte before the first run holds its length.
    stringPool.strings.need(1);
    run_ = stringPool.strings.free + 1;
  }

  void compile(TextCursor cursor) {
    if (!cursor.atEnd() && *cursor.pos == '^') {
      flags_ = kRegexLineStart | kRegexLooksBack;
      ++cursor.pos;
    }
    while (!cursor.atEnd()) step(cursor);
    flushRun(false);
    finish();
  }

 private:
  void step(TextCursor& cursor) {
    uint8_t c = *cursor.pos;
    if (c == '$' && cursor.pos + 1 == cursor.end) {
      flags_ |= kRegexLineEnd;
      ++cursor.pos;
      return;
    }
    if (c == '.') {
      ByteSet any;
      std::memset(any, 0xFF, kSetBytes);
      ++cursor.pos;
      addSetItem(any);
      return;
    }
    if (c == '[') {
      ByteSet set;
      compileSet(set, cursor);
      addSetItem(set);
      return;
    }
    if (c == '\\') {
      ByteSet set = {};
      if (addClass(set, cursor)) {
        addSetItem(set);
        return;
      }
    }
    if (c == '\'') {
      readQuoted(cursor);
      return;
    }
    if (isOperator(c)) {
      // An operator needs an item it can still change; otherwise it is an
      // ordinary byte of the run.
      if (count_ > 0 && !(last().flags & (kItemPossessive | kItemLeading))) {
        applyOperator(last(), cursor);
      } else {
        appendToRun(c);
        ++cursor.pos;
      }
      return;
    }
    uint8_t byte;
    if (c == '\\') {
      byte = resolveEscape(cursor);
    } else {
      byte = c;
      ++cursor.pos;
    }
    if (!cursor.atEnd() && isOperator(*cursor.pos)) {
      // The operator that follows applies to this byte alone.
      flushRun(false);
      appendToRun(byte);
      flushRun(false);
    } else {
      appendToRun(byte);
    }
  }

  // A quoted substring joins the run in progress, and the whole run becomes
  // one item, so that a count after the closing quote repeats all of it.
  void readQuoted(TextCursor& cursor) {
    ++cursor.pos;
    for (;;) {
      if (cursor.atEnd()) fatal(kMsgRegexMissingQuote);
      uint8_t c = *cursor.pos;
      if (c == '\'') break;
      if (c == '\\') {
        appendToRun(resolveEscape(cursor));
      } else {
        appendToRun(c);
        ++cursor.pos;
      }
    }
    ++cursor.pos;
    flushRun(true);
  }

  void applyOperator(RegexItem& item, TextCursor& cursor) {
    uint8_t c = *cursor.pos;
    switch (c) {
      case '*':
        setCounts(item, 0, kMaxRegexCount);
        break;
      case '+':
        setCounts(item, 1, kMaxRegexCount);
        break;
      case '?':
        setCounts(item, 0, 1);
        break;
      case '~':
        // Neither the text before nor the text after may be a repetition.
        // The match then depends on the text before it, so a replacement
        // that changes that text must make pending matches be checked again
        // (\r~\n after a replacement that ends in \r).
        setCounts(item, 0, 0);
        item.flags |= kItemPossessive | kItemLeading;
        flags_ |= kRegexLooksBack;
        break;
      default:
        readBraces(item, cursor);
        return;
    }
    ++cursor.pos;
  }

  // "{" [~] [min] [, [max]] [~] "}", with white space around the numbers.
  void readBraces(RegexItem& item, TextCursor& cursor) {
    ++cursor.pos;
    if (cursor.peek() == '~' && !cursor.atEnd()) {
      item.flags |= kItemLeading;
      flags_ |= kRegexLooksBack;
      ++cursor.pos;
    }
    skipSpace(cursor);
    int min = readNumber(cursor);
    int max = kMaxRegexCount;
    skipSpace(cursor);
    if (cursor.atEnd()) fatal(kMsgRegexBraces);
    if (*cursor.pos == ',') {
      ++cursor.pos;
      skipSpace(cursor);
      if (!cursor.atEnd() && isDigit(*cursor.pos)) {
        max = readNumber(cursor);
        skipSpace(cursor);
      }
    } else if (*cursor.pos == '}' || *cursor.pos == '~') {
      max = min;
    } else {
      fatal(kMsgRegexBraces);
    }
    if (!cursor.atEnd() && *cursor.pos == '~') {
      item.flags |= kItemPossessive;
      ++cursor.pos;
    }
    if (cursor.atEnd() || *cursor.pos != '}') fatal(kMsgRegexBraces);
    if (min > kMaxRegexCount || max > kMaxRegexCount || max < min) fatal(kMsgRegexCounts);
    setCounts(item, min, max);
    ++cursor.pos;
  }

  static void setCounts(RegexItem& item, int min, int max) {
    item.minCount = uint8_t(min);
    item.maxCount = uint8_t(max);
  }

  RegexItem& last() { return items_[count_ - 1]; }

  RegexItem& newItem(uint8_t kind) {
    if (count_ == kMaxRegexItems) fatal(kMsgRegexTooManyItems);
    auto* after = reinterpret_cast<uint8_t*>(items_ + count_ + 1);
    if (after > stringPool.items.end) fatal(kMsgOutOfMemory);
    RegexItem& item = items_[count_++];
    item = RegexItem{};
    item.flags = kind;
    setCounts(item, 1, 1);
    stringPool.items.free = after;
    return item;
  }

  void appendToRun(uint8_t c) {
    if (runLength_ == size_t(kMaxFindLength)) fatal(kMsgFindTooLong);
    // Room for the byte and the zero byte after the run.
    if (run_ + runLength_ + 2 > stringPool.strings.end) fatal(kMsgOutOfMemory);
    run_[runLength_++] = c;
  }

  // The run in progress becomes an item: one byte a single character (the
  // byte leaves the string region), more bytes, or any quoted substring, a
  // literal run that stays where it was built.
  void flushRun(bool quoted) {
    if (runLength_ == 0 && !quoted) return;
    const bool folding = !settings.caseSensitive;
    if (runLength_ == 1 && !quoted) {
      RegexItem& item = newItem(kItemChar);
      uint8_t c = run_[0];
      if (folding && isUpper(c)) c = uint8_t(c + ('a' - 'A'));
      item.operand.chars[0] = c;
      item.operand.chars[1] = folding && isLower(c) ? uint8_t(c - ('a' - 'A')) : c;
      runLength_ = 0;
      return;
    }
    // The zero byte after the run (an empty quoted run has no byte that
    // checked the room for it).
    if (run_ + runLength_ + 1 > stringPool.strings.end) fatal(kMsgOutOfMemory);
    RegexItem& item = newItem(kItemRun);
    run_[-1] = uint8_t(runLength_);
    run_[runLength_] = 0;
    if (folding) {
      for (size_t i = 0; i < runLength_; ++i) {
        if (isUpper(run_[i])) run_[i] = uint8_t(run_[i] + ('a' - 'A'));
      }
    }
    item.operand.run = run_;
    // The byte after the zero byte is the length byte of the next run.
    run_ += runLength_ + 2;
    runLength_ = 0;
  }

  void addSetItem(const uint8_t* set) {
    flushRun(false);
    RegexItem& item = newItem(kItemSet);
    std::memcpy(sets_[setCount_], set, kSetBytes);
    item.operand.set = uint16_t(setCount_++);
  }

  // The bytes one repetition of the item can begin with.
  void firstBytes(const RegexItem& item, uint8_t* out) const {
    std::memset(out, 0, kSetBytes);
    if (item.flags & kItemSet) {
      std::memcpy(out, sets_[item.operand.set], kSetBytes);
    } else if (item.flags & kItemChar) {
      setAdd(out, item.operand.chars[0]);
      setAdd(out, item.operand.chars[1]);
    } else if (item.operand.run[-1] == 0) {
      // An empty run matches everywhere: nothing can be told apart from it.
      std::memset(out, 0xFF, kSetBytes);
    } else {
      uint8_t c = item.operand.run[0];
      setAdd(out, c);
      if (!settings.caseSensitive && isLower(c)) setAdd(out, uint8_t(c - ('a' - 'A')));
    }
  }

  // No set of an expression anchored at a line end takes a line-end byte.
  // An item whose next item must begin with a byte it cannot begin with is
  // possessive: every repetition it gives up would only leave the next item
  // facing a byte that starts another repetition, so taking them all changes
  // no result and spares the matcher the backtracking.
  void finalPass() {
    ByteSet previous;
    ByteSet current;
    for (int i = 0; i < count_; ++i) {
      RegexItem& item = items_[i];
      // An empty run takes no bytes however often it repeats: every count
      // from its minimum on leaves the items after it at the same place,
      // with the same outcome. Trying each of them multiplied the work by
      // up to 255 per such item ('' * three times over a short line took
      // seconds), so the run keeps its minimum only. A possessive or
      // leading-context one keeps its counts: it never matches either way.
      if ((item.flags & kItemRun) && item.operand.run[-1] == 0 &&
          !(item.flags & (kItemPossessive | kItemLeading))) {
        item.maxCount = item.minCount;
      }
      if ((item.flags & kItemSet) && (flags_ & kRegexLineEnd)) {
        uint8_t* set = sets_[item.operand.set];
        set[kLineFeed >> 3] &= uint8_t(~(1u << (kLineFeed & 7)));
        set[kCarriageReturn >> 3] &= uint8_t(~(1u << (kCarriageReturn & 7)));
      }
      firstBytes(item, current);
      if (i > 0 && item.minCount >= 1 && disjoint(previous, current)) {
        items_[i - 1].flags |= kItemPossessive;
      }
      std::memcpy(previous, current, kSetBytes);
    }
  }

  void finish() {
    finalPass();
    entry_.regexItems = items_;
    entry_.regexItemCount = uint8_t(count_);
    entry_.regexFlags = flags_;
    // The block holds just the sets used (at least one, so it always exists).
    size_t sets = setCount_ > 0 ? size_t(setCount_) : 1;
    uint8_t* block = stringPool.allocateSeparate(sets * kSetBytes);
    std::memcpy(block, sets_, size_t(setCount_) * kSetBytes);
    entry_.regexSets = reinterpret_cast<ByteSet*>(block);
    // The unused length byte of the next run is where the region goes on.
    stringPool.strings.free = run_ - 1;

    const RegexItem* first = count_ > 0 ? &items_[0] : nullptr;
    if (first && (first->flags & kItemRun) && first->minCount >= 1) {
      entry_.findText = first->operand.run;
      entry_.findLength = first->operand.run[-1];
    } else {
      entry_.findText = nullptr;
      entry_.findLength = 0;
    }
  }

  PatternEntry& entry_;
  RegexItem* items_;
  int count_ = 0;
  uint8_t* run_;  // the run in progress; run_[-1] is its length byte
  size_t runLength_ = 0;
  ByteSet sets_[kMaxRegexItems];
  int setCount_ = 0;
  uint8_t flags_ = 0;
};

}  // namespace

void compileRegex(PatternEntry& entry, const uint8_t* text, size_t length) {
  RegexBuilder builder(entry);
  builder.compile(TextCursor{text, text + length});
}

}  // namespace kv
