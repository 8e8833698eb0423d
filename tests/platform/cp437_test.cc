/*
 * Checks the mapping from bytes to glyphs and their UTF-8 form from several sides. Chosen bytes
 * are compared with fixed characters and encodings, printable ASCII must map to itself, and no two
 * nonzero bytes may share a glyph. The encoder is then run against the C library's decoder, which
 * does not depend on the expected strings written here.
 */
#include "platform/cp437.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cwchar>
#include <set>
#include <string>

namespace kv::platform {
namespace {

struct GlyphCase {
  uint8_t byte;
  char32_t unicode;
  const char* utf8;
};

TEST(Cp437Test, GlyphsOfChosenBytes) {
  const GlyphCase cases[] = {
      {0x01, U'\u263A', "\xE2\x98\xBA"},  // ☺
      {0x10, U'\u25BA', "\xE2\x96\xBA"},  // ►
      {0x1B, U'\u2190', "\xE2\x86\x90"},  // ←
      {0xB3, U'\u2502', "\xE2\x94\x82"},  // │
      {0xC4, U'\u2500', "\xE2\x94\x80"},  // ─
      {0xDB, U'\u2588', "\xE2\x96\x88"},  // █
      {0x7F, U'\u2302', "\xE2\x8C\x82"},  // ⌂
      {0xE1, U'\u00DF', "\xC3\x9F"},      // ß
      {0xFF, U'\u00A0', "\xC2\xA0"},      // no-break space
      {'A', U'A', "A"},
      {0x00, U' ', " "},
      {0x0A, U'\u25D9', "\xE2\x97\x99"},  // ◙
      {0x0D, U'\u266A', "\xE2\x99\xAA"},  // ♪
      {0x80, U'\u00C7', "\xC3\x87"},      // Ç
      {0x9E, U'\u20A7', "\xE2\x82\xA7"},  // ₧
      {0xB0, U'\u2591', "\xE2\x96\x91"},  // ░
      {0xCD, U'\u2550', "\xE2\x95\x90"},  // ═
      {0xE0, U'\u03B1', "\xCE\xB1"},      // α
      {0xFE, U'\u25A0', "\xE2\x96\xA0"},  // ■
  };
  for (const GlyphCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(c.byte));
    EXPECT_EQ(cp437ToUnicode(c.byte), c.unicode);
    char out[4];
    size_t n = cp437ToUtf8(c.byte, out);
    // The buffer starts uninitialised, so the returned length alone decides how much of it is
    // compared.
    EXPECT_EQ(std::string(out, n), c.utf8);
  }
}

TEST(Cp437Test, PrintableAsciiIsItself) {
  for (int b = 0x20; b < 0x7F; ++b) EXPECT_EQ(cp437ToUnicode(uint8_t(b)), char32_t(b)) << b;
}

// Every byte from 1 to 255 draws as its own visible character, so no two
// bytes look alike on the hex page; byte 0 alone is a blank.
TEST(Cp437Test, EveryByteHasItsOwnVisibleGlyph) {
  std::set<char32_t> seen;
  for (int b = 1; b < 256; ++b) {
    char32_t c = cp437ToUnicode(uint8_t(b));
    // Rejects 0x00 to 0x1F and 0x7F to 0x9F. The no-break space 0xA0, the glyph of byte 0xFF, just
    // passes.
    EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c < 0xA0)) << "byte " << b << " is a control";
    EXPECT_TRUE(seen.insert(c).second) << "byte " << b << " repeats a glyph";
  }
  EXPECT_EQ(seen.size(), 255u);
}

// The encoder against the C library's decoder, for every byte.
TEST(Cp437Test, Utf8DecodesBackToTheGlyph) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  ASSERT_NE(utf8, locale_t(0));
  // Switches the locale for this thread only, so mbrtowc decodes UTF-8.
  locale_t old = uselocale(utf8);
  for (int b = 0; b < 256; ++b) {
    char out[4];
    size_t n = cp437ToUtf8(uint8_t(b), out);
    std::mbstate_t state{};
    wchar_t decoded = 0;
    // Byte 0 is drawn as a space, so this gives 1 for it; a real zero byte would make mbrtowc
    // return 0.
    EXPECT_EQ(std::mbrtowc(&decoded, out, n, &state), n) << "byte " << b;
    EXPECT_EQ(char32_t(decoded), cp437ToUnicode(uint8_t(b))) << "byte " << b;
  }
  // The old locale goes back first, because freeing one still in use is undefined.
  uselocale(old);
  freelocale(utf8);
}

}  // namespace
}  // namespace kv::platform
