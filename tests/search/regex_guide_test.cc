#include "search/regex_guide.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/globals.h"
#include "pattern/pattern_table.h"
#include "search/matcher_setup.h"
#include "search/search_context.h"
#include "support/expressions.h"
#include "support/run_reset.h"

namespace kv {
namespace {

class RegexGuideTest : public kvtest::RunTest {
 protected:
  PatternEntry& compile(const std::string& expression, bool caseSensitive = false) {
    kvtest::resetForExpressions(caseSensitive);
    compilePatterns({"kv", "FILE", expression}, 2);
    prepareMatchers(patternTable);
    return *patternTable.begin;
  }

  // The context over `text` as the last block of a file.
  void setText(const std::string& text) {
    SearchContext& c = *context_;
    std::memset(c.buffer, 0, sizeof c.ownBuffer);
    c.bufferStart = kBufferOrigin;
    c.blockStart = BufferPos(c.bufferStart + kCarryOver);
    std::memcpy(c.buffer + c.blockStart, text.data(), text.size());
    c.dataEnd = BufferPos(c.blockStart + text.size());
    c.limit = c.dataEnd;
    c.lastBlock = 1;
    c.regex.deadEnds.generation = 7;
    startStates(c);
  }

  // The first start at or after offset `from` that the guide leaves, as an
  // offset into the text; -1 when it rules out every start.
  long guided(PatternEntry& e, long from) {
    SearchContext& c = *context_;
    const BufferPos at = guidedStart(c, BufferPos(c.blockStart + from), e);
    return at >= c.limit ? -1 : long(at) - long(c.blockStart);
  }

  std::unique_ptr<SearchContext> context_ = std::make_unique<SearchContext>();
};

TEST_F(RegexGuideTest, PassesOverStartsThatCannotReachTheGuidingItem) {
  struct Case {
    const char* expression;
    const char* text;
    long from;
    long want;
  };
  const Case cases[] = {
      // The run before the "@" starts after the space.
      {"[a-z]{2,}@[a-z]+", "hello world ab@cd", 0, 12},
      {"[a-z]{2,}@[a-z]+", "hello world abcd", 0, -1},
      // At most three letters can come before it.
      {"[a-z]{1,3}@", "abcdefg@", 0, 4},
      // Exactly three: the "@" at 1 is too close to any start.
      {"[a-z]{3}@", "a@bcd@", 0, 2},
      // A start left for an occurrence is kept; one with too few bytes
      // before it moves on to the next.
      {"[a-z]{2,}@", "ab@ cd@", 0, 0},
      {"[a-z]{2,}@", "ab@ cd@", 1, 4},
      // The guiding item first: its own places.
      {"@[a-z]+", "xx@y", 0, 2},
      {"@[a-z]+", "xx@y", 3, -1},
      // A possibly absent item before it takes no byte or its own.
      {"x?[0-9]*@", "ab1@", 0, 2},
      // Sets of one or two bytes guide as well.
      {"[a-z]+[;,]", "abc def,", 0, 4},
  };
  for (const Case& k : cases) {
    PatternEntry& e = compile(k.expression);
    ASSERT_NE(e.regexGuide, nullptr) << k.expression;
    setText(k.text);
    EXPECT_EQ(guided(e, k.from), k.want)
        << k.expression << " on \"" << k.text << "\" from " << k.from;
  }
}

TEST_F(RegexGuideTest, LiteralRunsFoldAsTheMatcherFoldsThem) {
  PatternEntry& folded = compile("[0-9]+'ab'");
  ASSERT_NE(folded.regexGuide, nullptr);
  setText("12AB");
  EXPECT_EQ(guided(folded, 0), 0);
  PatternEntry& exact = compile("[0-9]+'ab'", true);
  setText("12AB 34ab");
  EXPECT_EQ(guided(exact, 0), 5);
}

TEST_F(RegexGuideTest, ExpressionsWithoutAUsefulItemHaveNoGuide) {
  // The first item is the literal run the first-item filter finds already.
  EXPECT_EQ(compile("abc[0-9]+").regexGuide, nullptr);
  // No item that must be there begins with one or two known bytes.
  EXPECT_EQ(compile("[a-z]+[0-9]+").regexGuide, nullptr);
  EXPECT_EQ(compile("@?[a-z]+").regexGuide, nullptr);
}

TEST_F(RegexGuideTest, TheRarestItemGuides) {
  PatternEntry& e = compile("e[a-z]*@[a-z]+");
  ASSERT_NE(e.regexGuide, nullptr);
  EXPECT_EQ(e.regexGuide->item, 2);
  EXPECT_EQ(e.regexGuide->minBefore, 1u);
  EXPECT_EQ(e.regexGuide->maxBefore, 255u);
  // A later item hardly rarer than the first one leaves the first to guide.
  PatternEntry& near = compile("a.*b", true);
  ASSERT_NE(near.regexGuide, nullptr);
  EXPECT_EQ(near.regexGuide->item, 0);
  EXPECT_TRUE(near.regexGuide->coversFirst);
  EXPECT_FALSE(near.regexGuide->leadsFirst);
  setText("xxa b");
  EXPECT_EQ(guided(near, 0), 2);
}

// What the guide found stays valid only for its buffer generation: new text
// in the same buffer is searched again.
TEST_F(RegexGuideTest, ANewBlockIsSearchedAgain) {
  PatternEntry& e = compile("[a-z]{2,}@");
  setText("ab cd@");
  EXPECT_EQ(guided(e, 0), 3);
  setText("abcd@ ");
  context_->regex.deadEnds.generation = 8;
  EXPECT_EQ(guided(e, 0), 0);
}

}  // namespace
}  // namespace kv
