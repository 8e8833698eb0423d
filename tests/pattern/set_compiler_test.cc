/*
 * Checks how a bracket expression is turned into a 256-member byte set, and how far the text
 * cursor moves while doing so. Most cases go through `compiled`, which compiles into a junk-filled
 * set and lists the members in byte order, so expected strings must be sorted the same way. The
 * word class reads settings.wordSet, which the fixture fills before each test. Malformed sets end
 * the process and are checked by exit code and exact message.
 */
#include "pattern/set_compiler.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "core/globals.h"
#include "support/run_reset.h"

namespace kv {
namespace {

// The members of a set as the string of their byte values, in order.
std::string members(const uint8_t* set) {
  std::string out;
  // The counter is an int because a uint8_t could never reach 256. Walking upwards makes the
  // result independent of the order in the brackets: "[cba]" gives "abc".
  for (int c = 0; c < 256; ++c) {
    if (setHas(set, uint8_t(c))) out += char(c);
  }
  return out;
}

// Both ends are included, so bytes(0, 255) gives all 256 values.
std::string bytes(int from, int to) {
  std::string out;
  for (int c = from; c <= to; ++c) out += char(c);
  return out;
}

std::string allBut(const std::string& excluded) {
  std::string out;
  for (int c = 0; c < 256; ++c) {
    // Byte order again, to compare equal with members(). Searching a std::string also handles an
    // excluded zero byte.
    if (excluded.find(char(c)) == std::string::npos) out += char(c);
  }
  return out;
}

// Compiles `text` (which starts with "[") over a set full of junk and
// returns its members and how many bytes the cursor moved.
std::string compiled(const std::string& text, size_t* used = nullptr) {
  uint8_t set[kSetBytes];
  // A mix of set and clear bits, so a set that is not cleared before use shows up as extra
  // members.
  std::memset(set, 0xA5, sizeof set);
  const uint8_t* start = reinterpret_cast<const uint8_t*>(text.data());
  TextCursor cursor{start, start + text.size()};
  compileSet(set, cursor);
  if (used) *used = size_t(cursor.pos - start);
  return members(set);
}

class SetCompilerTest : public kvtest::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // The usual word set: digits, letters and "_".
    for (int c = 0; c < 256; ++c) {
      // In the "C" locale, which a program starts in, isalnum accepts just the ASCII digits and
      // letters. setAdd only adds, so the base class setup has to come first.
      if (std::isalnum(c) || c == '_') setAdd(settings.wordSet, uint8_t(c));
    }
  }
};

// In the error test `expected` holds the message instead of the members.
struct SetCase {
  std::string text;
  std::string expected;
};

TEST_F(SetCompilerTest, BuildsSetsFromBrackets) {
  const std::string consonants = "bcdfghjklmnpqrstvwxyz";
  // Joined in ASCII order: digits, upper case, "_", lower case.
  const std::string word = bytes('0', '9') + bytes('A', 'Z') + "_" + bytes('a', 'z');
  // "^" combines what stands before it with what follows by exclusive or; at the start, the left
  // side is the full set. So "[a^b]" keeps both letters, while `[\D^\D]` cancels out to nothing. A
  // "-" makes a range only with a member on both sides, in either order; before the closing
  // bracket, as in "[a-]", it is dropped. `[\]-a]` runs from 0x5D to 0x61.
  const SetCase cases[] = {
      {"[abc]", "abc"},
      {"[cba]", "abc"},
      {"[a-z]", bytes('a', 'z')},
      {"[z-a]", bytes('a', 'z')},
      {"[a-]", "a"},
      {"[-a]", "-a"},
      {"[a-c-e]",
       "-abc"
       "e"},  // a "-" right after a range is a member
      {"[a-ce-g]", "abcefg"},
      {"[\\l^aeiou]", consonants},
      {"[^yz]", allBut("yz")},
      {"[^]", bytes(0, 255)},
      {"[a^b]", "ab"},
      {"[a-z^a-c]", bytes('d', 'z')},
      {"[^-a]", allBut("-a")},  // "-" right after "^" is a member
      {"[ab^b-d]", "acd"},      // exclusive or: b leaves, c and d join
      {"[\\]]", "]"},
      {"[\\]-a]", bytes(']', 'a')},
      {"[\\x41-\\x43]", "ABC"},
      {"[\\t\\n]", "\t\n"},
      {"[\\d]", bytes('0', '9')},
      {"[\\s]", "\t\n\v\f\r "},
      {"[\\u\\d]", bytes('0', '9') + bytes('A', 'Z')},
      {"[\\w]", word},
      {"[\\W]", allBut(word)},
      {"[\\S\\s]", bytes(0, 255)},
      {"[\\D^\\D]", ""},
      {"[\\L]", allBut(bytes('a', 'z'))},
      {"[\\U]", allBut(bytes('A', 'Z'))},
      // A class leaves the previous member and a pending range alone.
      {"[a\\d-c]", bytes('0', '9') + "abc"},
      {"[\\d-z]", "-" + bytes('0', '9') + "z"},
      {"[]", ""},
      {"[.*+]", "*+."},
      {std::string("[\xff\x01]", 4), std::string("\x01\xff", 2)},
      {"[\\.]", "."},
      {"[ -~]", bytes(32, 126)},
      {"[~- ]", bytes(32, 126)},
  };
  for (const SetCase& c : cases) {
    size_t used = 0;
    EXPECT_EQ(compiled(c.text, &used), c.expected) << c.text;
    EXPECT_EQ(used, c.text.size()) << c.text;
  }
}

TEST_F(SetCompilerTest, StopsRightAfterTheClosingBracket) {
  size_t used = 0;
  EXPECT_EQ(compiled("[ab]cd]", &used), "ab");
  EXPECT_EQ(used, 4u);
}

TEST_F(SetCompilerTest, NewWordSetSeesTheOldOne) {
  const std::string text = "[\\w$]";
  const uint8_t* start = reinterpret_cast<const uint8_t*>(text.data());
  TextCursor cursor{start, start + text.size()};
  // Source and destination are the same set. The old word characters must still be readable when
  // `\w` is met; clearing the destination first would leave only "$".
  compileSet(settings.wordSet, cursor);
  EXPECT_EQ(members(settings.wordSet),
            "$" + bytes('0', '9') + bytes('A', 'Z') + "_" + bytes('a', 'z'));
}

TEST_F(SetCompilerTest, AddClassRecognisesOnlyClassLetters) {
  // None of these names a class. The cursor stays on the backslash, so a caller can go on to read
  // the same text as an ordinary escape.
  const std::string texts[] = {"\\n", "\\x41", "\\]", "\\", "\\z"};
  for (const std::string& text : texts) {
    uint8_t set[kSetBytes] = {};
    const uint8_t* start = reinterpret_cast<const uint8_t*>(text.data());
    TextCursor cursor{start, start + text.size()};
    EXPECT_FALSE(addClass(set, cursor)) << text;
    EXPECT_EQ(cursor.pos, start) << text;
    EXPECT_EQ(members(set), "") << text;
  }
  uint8_t set[kSetBytes] = {};
  setAdd(set, 'x');
  const std::string text = "\\dz";
  const uint8_t* start = reinterpret_cast<const uint8_t*>(text.data());
  TextCursor cursor{start, start + text.size()};
  EXPECT_TRUE(addClass(set, cursor));
  EXPECT_EQ(cursor.pos, start + 2);
  EXPECT_EQ(members(set), bytes('0', '9') + "x");  // added to what was there
}

::testing::Matcher<const std::string&> stderrIs(const std::string& message) {
  // A string matcher compares the whole of stderr for equality. A plain string would be taken as a
  // regular expression, where "]" and other characters could have a special meaning.
  return ::testing::Matcher<const std::string&>("\n" + message);
}

TEST_F(SetCompilerTest, ErrorsAreFatal) {
  // An escaped bracket does not close the set. The length 3 keeps the zero byte and cuts off the
  // "]" after it. In `[a\` both errors apply, and the escape is the one reported.
  const SetCase cases[] = {
      {"[abc", "Regular expression set missing ]\n"},
      {"[", "Regular expression set missing ]\n"},
      {"[^", "Regular expression set missing ]\n"},
      {"[a-", "Regular expression set missing ]\n"},
      {"[\\]", "Regular expression set missing ]\n"},
      {std::string("[a\0]", 3), "Regular expression set missing ]\n"},
      {"[\\z]", "Invalid escape character\n"},
      {"[\\x4]", "Invalid escape character\n"},
      {"[a\\", "Invalid escape character\n"},
  };
  for (const SetCase& c : cases) {
    EXPECT_EXIT(compiled(c.text), ::testing::ExitedWithCode(255), stderrIs(c.expected)) << c.text;
  }
}

}  // namespace
}  // namespace kv
