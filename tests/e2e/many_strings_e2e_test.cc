// Thousands of find strings: under /x, plain words are expressions that
// match exactly what the same words match as literal strings, so a run with
// /x and one without must give the same standard output, standard error,
// exit code and files. The two take different paths (the expressions are
// kept in order of their next match, the literal strings go through the
// literal set's shared scan), so each checks the other: the order of finds,
// ties at one place in table order, overlapping words, words given twice,
// replacements that pass over the words inside them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "support/run_kv.h"

namespace {

using kvtest::KvResult;
using kvtest::KvRun;
using kvtest::TempDir;
using kvtest::withoutElapsedLine;

struct Outcome {
  KvResult result;
  std::string file;  // the searched file's bytes afterwards
};

// Runs kv with `options` and the strings of `strings` (a string input file)
// over a fresh copy of `text`.
Outcome runWith(const std::string& options, const std::string& strings, const std::string& text) {
  TempDir dir;
  EXPECT_EQ(mkdir(dir.file("bin").c_str(), 0777), 0);
  dir.write("strings.txt", strings);
  dir.write("f.txt", text);
  KvRun run;
  run.args = {options + "i(strings.txt)", "f.txt", "/"};
  run.cwd = dir.path();
  run.env["PATH"] = dir.file("bin");  // no configuration file along it
  Outcome o{kvtest::runKv(run), dir.read("f.txt")};
  o.result.out = withoutElapsedLine(o.result.out);
  return o;
}

// Random words over a small alphabet, so that they overlap, begin one
// another and meet at one place; some are given twice.
std::vector<std::string> randomWords(std::mt19937& rng, size_t count) {
  const std::string letters = "abcde";
  std::vector<std::string> words;
  while (words.size() < count) {
    if (!words.empty() && rng() % 20 == 0) {
      words.push_back(words[rng() % words.size()]);
      continue;
    }
    std::string w;
    for (size_t n = 2 + rng() % 5; n > 0; --n) w += letters[rng() % letters.size()];
    words.push_back(w);
  }
  return words;
}

std::string randomText(std::mt19937& rng, size_t size) {
  const std::string bytes = "abcdeABCDE \n.";
  std::string text(size, ' ');
  for (char& c : text) c = bytes[rng() % bytes.size()];
  return text;
}

TEST(ManyStringsE2e, PlainWordsAsExpressionsMatchTheLiteralStrings) {
  std::mt19937 rng(40417);
  struct Case {
    const char* options;  // without /x
    size_t words;
    bool replace;  // every third word has a replacement
  };
  const Case cases[] = {
      {"/nkq", 1500, false}, {"/nkcq", 1500, false}, {"/o$", 800, false},
      {"/o#", 300, false},   {"/n+kq", 1500, true},  {"/n+kcq", 600, true},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> words = randomWords(rng, c.words);
    std::string strings;
    for (size_t i = 0; i < words.size(); ++i) {
      strings += words[i];
      if (c.replace && i % 3 == 0) strings += " = <" + std::to_string(i) + ">";
      strings += '\n';
    }
    // Over the first block's limit and into the next block.
    const std::string text = randomText(rng, 45000);
    const std::string label = std::string(c.options) + " " + std::to_string(c.words);
    const Outcome literal = runWith(c.options, strings, text);
    const Outcome expressions = runWith("/x" + std::string(c.options + 1), strings, text);
    EXPECT_EQ(expressions.result.out, literal.result.out) << label;
    EXPECT_EQ(expressions.result.err, literal.result.err) << label;
    EXPECT_EQ(expressions.result.code, literal.result.code) << label;
    EXPECT_EQ(expressions.file, literal.file) << label;
    EXPECT_EQ(literal.file != text, c.replace) << label;
    EXPECT_FALSE(literal.result.out.empty()) << label;
  }
}

}  // namespace
