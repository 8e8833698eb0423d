// The character classification of the C library, in the user's locale (or
// C.UTF-8 when a test asks for UTF-8 in another). The calls switch the
// locale for this thread only while they run, so the rest of the program
// keeps the "C" locale's byte rules.
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "platform/text_encoding.h"

namespace kv::platform {

namespace {

enum class Choice { kUndecided, kBytes, kUtf8 };
Choice choice = Choice::kUndecided;
locale_t classification = locale_t(0);

bool isUtf8Locale(locale_t locale) {
  const char* codeset = ::nl_langinfo_l(CODESET, locale);
  return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

bool bytesAskedFor() {
  const char* value = std::getenv(kByteGlyphsVariable);
  return value && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

void decide() {
  if (choice != Choice::kUndecided) return;
  locale_t user = ::newlocale(LC_CTYPE_MASK, "", locale_t(0));
  if (user && isUtf8Locale(user) && !bytesAskedFor()) {
    classification = user;
    choice = Choice::kUtf8;
    return;
  }
  if (user) ::freelocale(user);
  choice = Choice::kBytes;
}

// Runs the classification in the UTF-8 locale.
class InLocale {
 public:
  InLocale() : old_(classification ? ::uselocale(classification) : locale_t(0)) {}
  ~InLocale() {
    if (old_) ::uselocale(old_);
  }
  InLocale(const InLocale&) = delete;
  InLocale& operator=(const InLocale&) = delete;

 private:
  locale_t old_;
};

}  // namespace

bool utf8Text() {
  decide();
  return choice == Choice::kUtf8;
}

void setUtf8Text(bool on) {
  decide();
  if (on && !classification) classification = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  choice = on && classification ? Choice::kUtf8 : Choice::kBytes;
}

namespace {

// decodeUtf8 in the classification locale.
int decodeInLocale(const uint8_t* bytes, size_t available, char32_t* character) {
  std::mbstate_t state{};
  wchar_t wide = 0;
  size_t n = std::mbrtowc(&wide, reinterpret_cast<const char*>(bytes), available, &state);
  if (n < 2 || n > size_t(kMaxSequenceBytes)) return 0;
  // The library takes F4 90 80 80 and the rest of its range for codes
  // beyond the last Unicode character; UTF-8 has none there.
  if (char32_t(wide) > kLastCharacter) return 0;
  *character = char32_t(wide);
  return int(n);
}

// Only 0xC2 to 0xF4 can begin a multi-byte sequence.
bool maySequence(const uint8_t* bytes, size_t available) {
  return available >= 2 && bytes[0] >= 0xC2 && bytes[0] <= 0xF4 && classification;
}

}  // namespace

int decodeUtf8(const uint8_t* bytes, size_t available, char32_t* character) {
  if (!maySequence(bytes, available)) return 0;
  InLocale scope;
  return decodeInLocale(bytes, std::min<size_t>(available, kMaxSequenceBytes), character);
}

Utf8Character describeUtf8(const uint8_t* bytes, size_t available) {
  Utf8Character c;
  if (!maySequence(bytes, available)) return c;
  InLocale scope;
  c.length = decodeInLocale(bytes, std::min<size_t>(available, kMaxSequenceBytes), &c.character);
  if (c.length == 0) return c;
  c.width = ::wcwidth(wchar_t(c.character));
  c.word = c.width == 1 && std::iswalnum(wint_t(c.character)) != 0;
  return c;
}

int characterWidth(char32_t character) {
  if (character >= 0x20 && character < 0x7F) return 1;
  if (!classification) return character < 0x20 || character == 0x7F ? -1 : 1;
  InLocale scope;
  return ::wcwidth(wchar_t(character));
}

bool isWordCharacter(char32_t character) {
  if (character < 0x80)
    return (character >= '0' && character <= '9') || (character >= 'A' && character <= 'Z') ||
           (character >= 'a' && character <= 'z') || character == '_';
  if (!classification) return false;
  InLocale scope;
  return std::iswalnum(wint_t(character)) != 0;
}

}  // namespace kv::platform
