/*
 * Compiles string lists with a scripted keyboard installed, to check when the question about
 * automatic replacement is asked, which keys keep the setting, and how the run ends without a
 * terminal. Each case goes through compilePatterns, which may read one key and clear
 * settings.noPrompt; the tests see this in standard error, the number of keys read and the
 * setting. Settings and the pattern table are globals, so the loops set them up again before each
 * compile.
 */
#include "pattern/auto_question.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/globals.h"
#include "pattern/pattern_table.h"
#include "support/headless.h"
#include "support/run_reset.h"

namespace kv {
namespace {

using kvtest::charKey;
using kvtest::KeyboardInstaller;
using kvtest::scanKey;
using kvtest::ScriptedKeyboard;

class AutoQuestionTest : public kvtest::RunTest {
 protected:
  // Compiles `strings` with the keyboard installed; returns what went to
  // standard error.
  std::string run(ScriptedKeyboard& keys, std::vector<std::string> strings) {
    // Must stand before compilePatterns, because the question reads its key during that call.
    KeyboardInstaller installed(&keys);
    std::vector<std::string> args = {"kv", "FILE"};
    args.insert(args.end(), strings.begin(), strings.end());
    ::testing::internal::CaptureStderr();
    compilePatterns(args, 2);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(AutoQuestionTest, OnlyYesKeepsAutomaticReplacement) {
  const struct {
    kv::platform::Key key;
    bool stillAutomatic;
  } cases[] = {
      {charKey('y'), true},  {charKey('Y'), true}, {charKey('n'), false},
      {charKey('N'), false}, {charKey(13), false}, {scanKey(kv::platform::kScanUp), false},
      {charKey(0), false},  // what a break during the wait gives
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.key.ch));
    resetPatternTable();
    // Set again on each pass, since a "no" in the pass before leaves it at 0.
    settings.noPrompt = 1;
    // The second key is a spare: were the first one refused and the question asked again,
    // keysRead() would be 2.
    ScriptedKeyboard keys{c.key, charKey('y')};
    std::string err = run(keys, {"a", "=", "b"});
    // The answer ends the question's line.
    EXPECT_EQ(err, "Make replacements automatically without prompting (y/n)\n");
    EXPECT_EQ(keys.keysRead(), 1u);
    EXPECT_EQ(settings.noPrompt, c.stillAutomatic ? 1 : 0);
  }
}

TEST_F(AutoQuestionTest, NotAskedWhereNoAnswerIsNeeded) {
  const struct {
    const char* why;
    uint8_t noPrompt, skipAutoQuestion, stdoutMode;
    std::vector<std::string> strings;
  } cases[] = {
      {"no /n", 0, 0, 0, {"a", "=", "b"}},
      {"/n+", 1, 1, 0, {"a", "=", "b"}},
      {"grep mode", 1, 0, 1, {"a", "=", "b"}},
      {"no replacement", 1, 0, 0, {"a", "b"}},
      {"no strings", 1, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    resetPatternTable();
    settings.noPrompt = c.noPrompt;
    settings.skipAutoQuestion = c.skipAutoQuestion;
    settings.stdoutMode = c.stdoutMode;
    // An "n" makes a question asked by mistake visible twice over: the key is read, and a noPrompt
    // of 1 would drop to 0.
    ScriptedKeyboard keys{charKey('n')};
    EXPECT_EQ(run(keys, c.strings), "");
    EXPECT_EQ(keys.keysRead(), 0u);
    EXPECT_EQ(settings.noPrompt, c.noPrompt);
  }
}

TEST_F(AutoQuestionTest, EmptyReplacementCountsAsAReplacement) {
  settings.noPrompt = 1;
  ScriptedKeyboard keys{charKey('n')};
  // The "=" has nothing after it, so "y" is replaced by empty text, which still needs the answer.
  run(keys, {"x", "y", "="});
  EXPECT_EQ(keys.keysRead(), 1u);
  EXPECT_EQ(settings.noPrompt, 0);
}

using AutoQuestionDeathTest = AutoQuestionTest;

TEST_F(AutoQuestionDeathTest, NoTerminalEndsTheRunWithAClearMessage) {
  settings.noPrompt = 1;
  ScriptedKeyboard keys;
  keys.setPresent(false);
  KeyboardInstaller installed(&keys);
  // The exit happens in a child process. The pattern covers the whole of standard error, from the
  // first line break to the last, and is a regular expression, hence the escaped parentheses.
  EXPECT_EXIT(compilePatterns({"kv", "FILE", "a", "=", "b"}, 2), ::testing::ExitedWithCode(255),
              "^\nNo terminal to answer \"Make replacements automatically without prompting "
              "\\(y/n\\)\"\n$");
}

}  // namespace
}  // namespace kv
