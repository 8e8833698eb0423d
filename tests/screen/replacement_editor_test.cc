#include "screen/replacement_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text_encoding.h"
#include "screen/viewer_fixture.h"

namespace kv {
namespace {

using kvtest::charKey;
using kvtest::scanKey;
using platform::Key;
using platform::kKeyBackspace;
using platform::kKeyEnter;
using platform::kKeyEsc;
using platform::kScanLeft;
using platform::kScanRight;

const Key kEnter = charKey(kKeyEnter);
const Key kEsc = charKey(kKeyEsc);

class ReplacementEditorTest : public kvtest::ViewerFixture {
 protected:
  // The file, foo = bar, and its first match.
  void matchIn(const std::string& text) {
    // A failed ASSERT in here leaves only this helper; the calling test goes on.
    strings({"foo", "=", "bar"});
    openFile("a.txt", text);
    ASSERT_TRUE(nextMatch());
    composePage(*screen_);
  }
  void keys(const std::string& chars) {
    for (char c : chars) press(c);
  }
  // The stored length bounds the text, not a terminator.
  std::string userReplacement() const {
    return std::string(reinterpret_cast<const char*>(viewer_->userReplacement.text),
                       viewer_->userReplacement.length);
  }
};

TEST_F(ReplacementEditorTest, MovesOfTheStretchAndTheirLimits) {
  struct Case {
    std::string text;
    std::string moves;
    int startAdjust;
    int endAdjust;
    std::string selected;  // the stretch as the " Text to replace: " line shows it
  };
  // '<' and '>' move the start back and forward, '[' and ']' the end; ',' '.' '{' '}' do the same.
  // Both adjustments count from the match's own ends. In ",,.}{" the start goes -1, -2, -1 and the
  // end +1, 0, which leaves "dfoo".
  const Case cases[] = {
      {"abcdfooefgh\n", "<<<<]]", -4, 2, "abcdfooef"},
      {"abcdfooefgh\n", ",,.}{", -1, 0, "dfoo"},
      {"abcdfooefgh\n", ">>>>", 2, 0, "o"},   // not past the match's last byte
      {"abcdfooefgh\n", "[[[[", 0, -2, "f"},  // not before its first byte
      {"abcdfooefgh\n", ">[[", 1, -1, "o"},   // the stretch never becomes empty
      {"foo bar\n", "<<", 0, 0, "foo"},       // nothing before the file's first byte
      {"xx foo", "]]", 0, 0, "foo"},          // nothing after the data
      {"xx foo\n", "]]]", 0, 1, "foo\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + c.moves);
    // The framework calls these once per test, so the loop calls them itself to give each case a
    // fresh fixture and its own file.
    TearDown();
    SetUp();
    matchIn(c.text);
    keys(c.moves);
    press(kEnter);
    type("X");
    press(kEnter);
    EXPECT_EQ(editReplacement(*viewer_, *context_, *output_), 's');
    EXPECT_EQ(viewer_->startAdjust, c.startAdjust);
    EXPECT_EQ(viewer_->endAdjust, c.endAdjust);
    EXPECT_EQ(userReplacement(), "X");
    EXPECT_EQ(keys_.misses(), 0u);
    // While typing, the selection stands just above the input line.
    const kvtest::Shown& typing = keys_.shown.back();
    EXPECT_EQ(typing.rows[24], " Enter new replacement: X");
    EXPECT_EQ(typing.rows[23], std::string(kTextToReplace) + c.selected);
    keys_.shown.clear();
  }
}

// The match takes 3 of the 200 bytes, so 197 are left to add. The text has 300 bytes on each side,
// so it is the limit that stops the moves and not the edge of the data.
TEST_F(ReplacementEditorTest, StretchStaysWithinTwoHundredBytes) {
  std::string text = std::string(300, 'a') + "foo" + std::string(300, 'b') + "\n";
  matchIn(text);
  keys(std::string(250, '<'));
  // The stretch is full by now, so the end cannot move either: both ends share the one limit.
  keys(std::string(5, ']'));
  press(kEnter);
  press(kEnter);
  EXPECT_EQ(editReplacement(*viewer_, *context_, *output_), 's');
  EXPECT_EQ(viewer_->startAdjust, -197);
  EXPECT_EQ(viewer_->endAdjust, 0);
  viewer_->startAdjust = 0;
  TearDown();
  SetUp();
  matchIn(text);
  // The same with the end grown first, which then leaves nothing for the start.
  keys(std::string(250, ']'));
  keys(std::string(5, '<'));
  press(kEnter);
  press(kEnter);
  EXPECT_EQ(editReplacement(*viewer_, *context_, *output_), 's');
  EXPECT_EQ(viewer_->startAdjust, 0);
  EXPECT_EQ(viewer_->endAdjust, 197);
  EXPECT_EQ(userReplacement(), "") << "an empty substitution deletes the stretch";
}

TEST_F(ReplacementEditorTest, SelectionAndInstructionLines) {
  // The literal is split because a hex escape takes in all hex digits that follow, and 'd' is one.
  matchIn(
      "ab\x1b"
      "dfoo\tz\n");
  // The start moves back over d, 0x1B and b, and the end takes in the tab.
  keys("<<<]");
  press(kEsc);  // cancels
  EXPECT_EQ(editReplacement(*viewer_, *context_, *output_), 0);
  const kvtest::Shown& shown = keys_.shown.back();
  EXPECT_EQ(shown.rows[24],
            " < and > select replacement start, [ and ] select end, press ENTER "
            "when done");
  EXPECT_EQ(shown.rows[23], " Text to replace: b\\x1bdfoo\\t");
  EXPECT_EQ(shown.statusRows, 2);
  // The label fills columns 0 to 17, so the stretch starts in 18. The escape of 0x1B then takes 19
  // to 22.
  EXPECT_EQ(shown.attr(17, 23), 0x70);  // the label
  EXPECT_EQ(shown.attr(18, 23), 0x7E);  // b
  EXPECT_EQ(shown.attr(19, 23), 0x7A);  // the escape of 0x1B
  EXPECT_EQ(shown.attr(1, 24), 0x74);   // '<'
  EXPECT_EQ(shown.attr(3, 24), 0x70);   // 'a' of "and"
}

TEST_F(ReplacementEditorTest, Typing) {
  struct Case {
    std::vector<Key> keys;  // after the ENTER that ends the selection
    int result;
    std::string replacement;
  };
  // Backspace on an empty input is ignored and does not cancel, as the second case shows. In the
  // escape case four typed characters become two bytes.
  const Case cases[] = {
      {{charKey('a'), charKey('b'), charKey('c'), charKey(kKeyBackspace), charKey('d'), kEnter},
       's',
       "abd"},
      {{charKey(kKeyBackspace), charKey('q'), kEnter}, 's', "q"},
      // An arrow while typing does nothing.
      {{charKey('X'), scanKey(kScanLeft), scanKey(kScanRight), charKey('Y'), kEnter}, 's', "XY"},
      // Escapes are compiled like a replacement on the command line.
      {{charKey('\\'), charKey('r'), charKey('\\'), charKey('n'), kEnter}, 's', "\r\n"},
      {{charKey('a'), kEsc}, 0, ""},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    matchIn("xx foo yy\n");
    press(kEnter);
    for (Key k : c.keys) press(k);
    int result = editReplacement(*viewer_, *context_, *output_);
    EXPECT_EQ(result, c.result);
    // For a cancelled edit only the result is checked, not the replacement.
    if (result == 's') {
      EXPECT_EQ(userReplacement(), c.replacement);
    }
    EXPECT_EQ(keys_.misses(), 0u);
  }
}

// BACKSPACE takes back the last character as the input line shows it: with
// UTF-8 text a whole multi-byte character, else (and for a byte that is no
// part of a valid sequence) one byte.
TEST_F(ReplacementEditorTest, BackspaceRemovesTheLastShownCharacter) {
  struct Case {
    bool utf8;
    std::string typed;  // then BACKSPACE
    std::string left;
  };
  const Case cases[] = {
      {true, "a\xc3\xa9\xe6\x97\xa5", "a\xc3\xa9"},
      {true, "a\xc3\xa9", "a"},
      {true, "\xf0\x9f\x98\x80", ""},
      {true, "a\xc3\xa9\xa9", "a\xc3\xa9"},  // a continuation byte of its own
      {true, "a\xe6\x97", "a\xe6"},          // a cut-off sequence: its bytes
      {true, "ab\xff", "ab"},
      {false, "a\xc3\xa9", "a\xc3"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    platform::setUtf8Text(c.utf8);
    matchIn("xx foo yy\n");
    press(kEnter);
    type(c.typed);
    press(charKey(kKeyBackspace));
    press(kEnter);
    EXPECT_EQ(editReplacement(*viewer_, *context_, *output_), 's');
    EXPECT_EQ(userReplacement(), c.left) << c.typed;
    platform::setUtf8Text(false);
  }
}

TEST_F(ReplacementEditorTest, TypingStopsAt159Characters) {
  matchIn("xx foo yy\n");
  press(kEnter);
  // The last 11 characters are dropped, yet the ENTER after them still ends the input.
  type(std::string(170, 'q'));
  press(kEnter);
  EXPECT_EQ(editReplacement(*viewer_, *context_, *output_), 's');
  EXPECT_EQ(viewer_->userLength, 159);
  EXPECT_EQ(userReplacement(), std::string(159, 'q'));
  // The input line shows as much as its four rows hold.
  const kvtest::Shown& shown = keys_.shown.back();
  // The label takes 24 of the 80 columns, leaving 56 for the first row. The next row holds 80
  // characters and the last one 159 - 56 - 80 = 23.
  EXPECT_EQ(shown.rows[22], " Enter new replacement: " + std::string(56, 'q'));
  EXPECT_EQ(shown.rows[24], std::string(23, 'q'));
}

TEST_F(ReplacementEditorTest, InvalidEscapeEndsTheRun) {
  matchIn("xx foo yy\n");
  press(kEnter);
  type("\\q");
  press(kEnter);
  // The typed text is compiled when ENTER ends it, and a bad escape exits the process. EXPECT_EXIT
  // runs the call in a child process, so the test program itself goes on.
  EXPECT_EXIT(editReplacement(*viewer_, *context_, *output_), testing::ExitedWithCode(255),
              "Invalid escape character");
}

TEST_F(ReplacementEditorTest, PartReferencesOfARegularExpression) {
  struct Case {
    std::string typed;
    std::string replacement;
  };
  // The items of a[0-9]+b match "a", "123" and "b" in the file, and these are parts 1 to 3; part 0
  // is the whole match.
  const Case cases[] = {
      {"<\\2>", "<123>"},
      {"\\3\\1", "ba"},
      {"\\0!", "a123b!"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    // Has to be set before strings() compiles the expression.
    settings.regex = 1;
    strings({"a[0-9]+b", "=", "x"});
    openFile("a.txt", "qa123bq\n");
    ASSERT_TRUE(nextMatch());
    composePage(*screen_);
    press(kEnter);
    type(c.typed);
    press(kEnter);
    EXPECT_EQ(editReplacement(*viewer_, *context_, *output_), 's');
    EXPECT_EQ(userReplacement(), c.replacement) << c.typed;
  }
  TearDown();
  SetUp();
  settings.regex = 1;
  strings({"a[0-9]+b", "=", "x"});
  openFile("a.txt", "qa123bq\n");
  ASSERT_TRUE(nextMatch());
  composePage(*screen_);
  press(kEnter);
  type("\\4");  // the expression has three items
  press(kEnter);
  EXPECT_EXIT(editReplacement(*viewer_, *context_, *output_), testing::ExitedWithCode(255),
              "Regular expression number is not found");
}

// Sub through the key loop.
TEST_F(ReplacementEditorTest, CancelledSubLeavesNoTrace) {
  struct Case {
    std::vector<Key> keys;
    int answer;
  };
  // In the second case ']' has already been confirmed with ENTER when ESC arrives, and the end
  // adjustment must still return to 0. The third completes the edit and shows that 'S' works like
  // 's'.
  const Case cases[] = {
      // An arrow while selecting cancels; y then uses the string's own replacement.
      {{charKey('s'), charKey('<'), charKey('<'), scanKey(kScanLeft), charKey('y')}, 'y'},
      {{charKey('s'), charKey(']'), kEnter, charKey('Z'), kEsc, charKey('y')}, 'y'},
      {{charKey('S'), charKey('<'), kEnter, charKey('Z'), kEnter}, 's'},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    strings({"foo", "=", "bar"});
    openFile("a.txt", "xx foo yy\n");
    ASSERT_TRUE(nextMatch());
    for (Key k : c.keys) press(k);
    EXPECT_EQ(ask(), c.answer);
    if (c.answer == 'y') {
      EXPECT_EQ(viewer_->startAdjust, 0);
      EXPECT_EQ(viewer_->endAdjust, 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(replacement_.text), replacement_.length),
                "bar");
    } else {
      // The single '<' of the completed edit is kept along with the typed Z.
      EXPECT_EQ(viewer_->startAdjust, -1);
      EXPECT_EQ(userReplacement(), "Z");
    }
    EXPECT_EQ(keys_.misses(), 0u);
  }
}

TEST_F(ReplacementEditorTest, SubOnlyForMatchesUpTo200Bytes) {
  // At 201 bytes 's' is refused, both ENTERs are ignored and 'n' answers. At 200 the two ENTERs
  // finish the edit with 's' and 'n' stays queued, so this length has to come last or the next
  // case would read that key.
  for (int length : {201, 200}) {  // 200 leaves its last key unread
    TearDown();
    SetUp();
    std::string find(size_t(length), 'f');
    strings({find, "=", "b"});
    openFile("a.txt", "x" + find + "y\n");
    ASSERT_TRUE(nextMatch());
    keys("s");
    press(kEnter);  // ends the selection, or is ignored by the key loop
    press(kEnter);
    keys("n");
    int answer = ask();
    EXPECT_EQ(answer, length == 200 ? 's' : 'n') << length;
    EXPECT_EQ(keys_.misses(), 0u);
  }
}

}  // namespace
}  // namespace kv
