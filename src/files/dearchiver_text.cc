/*
 * Splits the dearchiver text into an extension and words, in place inside the fixed field of the
 * settings. storeDearcText fills the field with raw text; prepareDearcText then checks the
 * extension, turns white space into terminators and records where each word starts. A field that
 * was split before is recognised and only has its addresses worked out again. Text that does not
 * fit these rules ends the run through fatal.
 */
#include "files/dearchiver_text.h"

#include <cstring>

#include "core/fatal.h"

namespace kv {

namespace {

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The extension occupies dearcText[0, length): checks and upper-cases it.
void checkExtension(Settings& s, size_t length) {
  if (length == 0 || length > 4 || s.dearcText[0] != '.') fatal(kMsgDearcArgs);
  for (size_t i = 0; i < length; ++i) s.dearcText[i] = upper(s.dearcText[i]);
}

void setAddresses(Settings& s, const size_t* wordStarts, int count) {
  if (count == 0 || count > kMaxDearcWords) fatal(kMsgDearcArgs);
  s.dearcTextAddr = kDearcTextAddress;
  for (int i = 0; i < kDearcArgSlots; ++i) {
    // Addresses are offsets from a fixed base, not pointers: a word at offset 5 is stored as
    // kDearcTextAddress + 5. Unused slots are cleared.
    s.dearcArgAddr[i] = i < count ? uint16_t(kDearcTextAddress + wordStarts[i]) : 0;
  }
  s.dearcArgCount = uint8_t(count);
}

}  // namespace

// The extension counts as a word here: ".ZIP unzip -p" gives 3, while prepareDearcText sets
// dearcArgCount to 2 for it.
int countDearcWords(const std::string& text) {
  int words = 0;
  bool inWord = false;
  for (char c : text) {
    if (isWhite(c)) {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  return words;
}

void storeDearcText(Settings& s, const std::string& text) {
  std::memset(s.dearcText, 0, kDearcTextField);
  // Longer text is cut one byte short of the field, so that a zero from the memset still ends it.
  std::memcpy(s.dearcText, text.data(),
              text.size() < kDearcTextField ? text.size() : kDearcTextField - 1);
}

void prepareDearcText(Settings& s) {
  char* text = s.dearcText;
  // The text never runs past its field, whatever a configuration file holds.
  size_t length = strnlen(text, kDearcTextField);
  if (length == kDearcTextField) fatal(kMsgDearcArgs);
  size_t extEnd = 0;
  while (extEnd < length && !isWhite(text[extEnd])) ++extEnd;
  size_t wordStarts[kDearcArgSlots];
  int count = 0;

  if (extEnd == length) {
    // No white space before the first terminator: a text prepared before,
    // whose dearcArgCount words follow the extension, each ended by a terminator.
    checkExtension(s, extEnd);
    size_t at = extEnd + 1;
    int stored = s.dearcArgCount;
    if (stored == 0 || stored > kMaxDearcWords) fatal(kMsgDearcArgs);
    for (; count < stored; ++count) {
      if (at >= kDearcTextField) fatal(kMsgDearcArgs);
      size_t wordLength = strnlen(text + at, kDearcTextField - at);
      // An empty word means fewer words than dearcArgCount claims; one that reaches the field's
      // end has no terminator.
      if (wordLength == 0 || at + wordLength == kDearcTextField) fatal(kMsgDearcArgs);
      wordStarts[count] = at;
      at += wordLength + 1;
    }
    setAddresses(s, wordStarts, count);
    return;
  }

  checkExtension(s, extEnd);
  bool inWord = false;
  // Starts on the white space after the extension, so the first step terminates the extension.
  // ".ZIP unzip -p" gets words at 5 and 11.
  for (size_t i = extEnd; i < length; ++i) {
    if (isWhite(text[i])) {
      text[i] = 0;
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      if (count == kMaxDearcWords) fatal(kMsgDearcArgs);
      wordStarts[count++] = i;
    }
  }
  setAddresses(s, wordStarts, count);
}

}  // namespace kv
