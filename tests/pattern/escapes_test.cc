/*
 * Checks backslash escapes at two levels: one escape resolved through a cursor, and a whole text
 * converted into an output buffer. The first level compares the byte produced and how far the
 * cursor moved, the second the converted bytes and their terminator. Malformed escapes must end
 * the process, so they run as death tests.
 */
#include "pattern/escapes.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

std::string processed(const std::string& text) {
  // One byte more than the input leaves room for the terminator, and the nonzero fill makes a
  // missing one show up.
  std::string out(text.size() + 1, '\x55');
  size_t n = processEscapes(reinterpret_cast<uint8_t*>(out.data()),
                            reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(out[n], '\0') << "no terminator after " << n << " bytes";
  // Cut by the returned length, since a converted text may itself contain zero bytes.
  return out.substr(0, n);
}

struct EscapeCase {
  std::string text;  // a backslash and what follows it
  uint8_t byte;
  size_t used;  // bytes the cursor moves over
};

TEST(EscapesTest, ResolvesEveryTableEntry) {
  // A hex escape takes exactly two digits, so "\xA0rest" yields 0xa0 and the cursor stops before
  // "rest", 4 bytes on.
  const EscapeCase cases[] = {
      {"\\0", 0, 2},      {"\\B", 92, 2},   {"\\a", 7, 2},          {"\\b", 8, 2},
      {"\\f", 12, 2},     {"\\n", 10, 2},   {"\\r", 13, 2},         {"\\t", 9, 2},
      {"\\v", 11, 2},     {"\\x41", 65, 4}, {"\\x7c", 0x7c, 4},     {"\\xff", 0xff, 4},
      {"\\xFF", 0xff, 4}, {"\\x0a", 10, 4}, {"\\xA0rest", 0xa0, 4}, {"\\\\", '\\', 2},
      {"\\/", '/', 2},    {"\\\"", '"', 2}, {"\\'", '\'', 2},       {"\\=", '=', 2},
      {"\\&", '&', 2},    {"\\.", '.', 2},  {"\\ ", ' ', 2},        {"\\~", '~', 2},
      {"\\]x", ']', 2},
  };
  for (const EscapeCase& c : cases) {
    const uint8_t* start = reinterpret_cast<const uint8_t*>(c.text.data());
    TextCursor cursor{start, start + c.text.size()};
    EXPECT_EQ(resolveEscape(cursor), c.byte) << c.text;
    EXPECT_EQ(size_t(cursor.pos - start), c.used) << c.text;
  }
}

TEST(EscapesTest, ProcessesWholeTextsByLength) {
  EXPECT_EQ(processed("\\x41"), "A");
  EXPECT_EQ(processed("a\\tb\\r\\nc"), std::string("a\tb\r\nc"));
  EXPECT_EQ(processed("\\0"), std::string(1, '\0'));
  EXPECT_EQ(processed("x\\0y\\0"), std::string("x\0y\0", 4));
  EXPECT_EQ(processed(""), "");
  EXPECT_EQ(processed("plain"), "plain");
  // The backslash made by \B is not read again as the start of an escape: the result is a
  // backslash and an n, not a line feed.
  EXPECT_EQ(processed("\\Bn"), "\\n");
  // Bytes outside an escape pass unchanged, zero bytes and high bytes included.
  EXPECT_EQ(processed(std::string("a\0\xff", 3)), std::string("a\0\xff", 3));
}

using EscapesDeathTest = ::testing::Test;

TEST(EscapesDeathTest, InvalidEscapesAreFatal) {
  // Case matters: \n and \t resolve, while \N and \T are refused. Space and '~' stand for
  // themselves, but their outer neighbours 0x1f and 0x7f are fatal.
  const std::string bad[] = {
      "\\",     "ab\\",   "\\x4",   "\\x",  "\\xg1", "\\x4g", "\\z",
      "\\X",    "\\1",    "\\9",    "\\c",  "\\N",   "\\T",   std::string("\\\x01"),
      "\\\x7f", "\\\xff", "\\\x1f", "\\\t",
  };
  for (const std::string& text : bad) {
    EXPECT_EXIT(processed(text), ::testing::ExitedWithCode(255),
                ::testing::Matcher<const std::string&>(std::string("\nInvalid escape character\n")))
        << text;
  }
}

}  // namespace
}  // namespace kv
