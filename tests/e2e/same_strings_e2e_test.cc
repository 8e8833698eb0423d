// Find strings given more than once are searched once per group: the binary
// run as it is and run with KV_SEARCH_EACH=1 (every entry searched on its
// own) must give the same standard output, standard error, exit code and
// files, whatever the duplicates, their replacements and the options.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "support/regex_reference.h"
#include "support/run_kv.h"

namespace {

using kvtest::KvResult;
using kvtest::KvRun;
using kvtest::TempDir;
using kvtest::withoutElapsedLine;

struct Outcome {
  KvResult result;
  std::vector<std::string> files;  // the files' bytes afterwards
};

// Runs kv over fresh copies of `files` (named a.txt, b.txt, ...), grouped
// or with every entry searched on its own.
Outcome runOver(const std::vector<std::string>& files, const std::vector<std::string>& args,
                bool each) {
  TempDir dir;
  EXPECT_EQ(mkdir(dir.file("bin").c_str(), 0777), 0);
  std::vector<std::string> names;
  for (size_t i = 0; i < files.size(); ++i) {
    names.push_back(std::string(1, char('a' + i)) + ".txt");
    dir.write(names.back(), files[i]);
  }
  KvRun run;
  run.args = {args[0]};
  run.args.insert(run.args.end(), names.begin(), names.end());
  run.args.push_back("/");
  run.args.insert(run.args.end(), args.begin() + 1, args.end());
  run.cwd = dir.path();
  run.env["PATH"] = dir.file("bin");  // no configuration file along it
  if (each) run.env["KV_SEARCH_EACH"] = "1";
  Outcome o{kvtest::runKv(run), {}};
  o.result.out = withoutElapsedLine(o.result.out);
  for (const std::string& name : names) o.files.push_back(dir.read(name));
  return o;
}

// Both runs, compared byte for byte; returns the grouped one.
Outcome expectSame(const std::vector<std::string>& files, const std::vector<std::string>& args,
                   const std::string& label) {
  Outcome grouped = runOver(files, args, false);
  Outcome each = runOver(files, args, true);
  EXPECT_EQ(grouped.result.out, each.result.out) << label;
  EXPECT_EQ(grouped.result.err, each.result.err) << label;
  EXPECT_EQ(grouped.result.code, each.result.code) << label;
  EXPECT_EQ(grouped.files, each.files) << label;
  return grouped;
}

std::string label(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "'" + a + "' ";
  return s;
}

struct Case {
  std::vector<std::string> args;  // options first, then the strings
  std::string text;
  bool changes;  // the run changes the file
};

TEST(SameStringsE2e, GroupedRunsMatchSearchingEachEntry) {
  const std::string words = "abc aXc a.c\nabcabc xabc abc\n\nzabc\r\nabc$ end abc";
  const std::string digits = "12 345 6789 1 23\n4567 89\n";
  const Case cases[] = {
      // Finds only: counts, grep mode lines and offsets.
      {{"/xnkq", "a.c", "a.c", "x", "a.c"}, words, false},
      {{"/x+nkq", "a.c", "a.c", "a.c"}, words, false},
      {{"/xwnkq", "a.c", "abc", "a.c", "abc"}, words, false},
      {{"/x+wnkq", "[a-z]+", "[a-z]+"}, words, false},
      {{"/xoq", "a.c", "a.c"}, words, false},
      {{"/x#oq", "[0-9]+", "[0-9]+"}, digits, false},
      {{"/xnkq", "[0-9]{2,4}", "[0-9]{2,4}", "[0-9]{2,4}"}, digits, false},
      {{"/xnkq", "", "", ""}, "ab\ncd", false},
      {{"/x+nkq", "", "x", ""}, "axb\n", false},
      {{"/xnkq", "^abc", "^abc", "abc$", "abc$"}, words, false},
      {{"/xnkq", "\\r~\\n", "\\r~\\n"}, "a\nb\r\nc\n\r\n", false},
      {{"/xnkq", "[0-9]{~2,4}", "[0-9]{~2,4}", "[0-9]{2,4~}", "[0-9]{2,4~}"}, digits, false},
      // Replacements of different lengths on identical expressions: the
      // first member's replacement takes the text from the later ones.
      {{"/xn+kq", "a.c", "=", "X", "a.c", "=", "LONGER"}, words, true},
      {{"/x+n+kq", "a.c", "a.c", "=", "<\\i>", "a.c", "=", ""}, words, true},
      {{"/xn+kq", "[0-9]+", "[0-9]+", "=", "\\1\\1"}, digits, true},
      {{"/x+n+kq", "[a-z][a-z]+", "=", "\\2\\1", "[a-z][a-z]+", "=", "\\1"}, words, true},
      {{"/x+n+kq", "[a-z]+[0-9]+", "[a-z]+[0-9]+", "=", "\\2\\1"}, "ab12 cd345 e6", true},
      {{"/xn+kq", "[a-z]+[0-9]+", "=", "\\2\\1", "[a-z]+[0-9]+", "=", "#"}, "ab12 cd345", true},
      {{"/xwn+kq", "a.c", "a.c", "=", "ZZ", "a.c", "=", "Y"}, words, true},
      {{"/x+wn+kq", "[a-z]+", "[a-z]+", "=", "w"}, words, true},
      // The first member's next match is a rejected word, tested before the
      // second member's replacement changes the text in front of it.
      {{"/xwn+kq", " ?'ab'{~0,2}b{1,2~}", " ?'ab'{~0,2}b{1,2~}", "=", "<\\i>"}, "b b", true},
      // Anchors and leading contexts, where a replacement changes the text
      // before a pending match.
      {{"/xn+kq", "^ *", "^ *", "=", "> "}, "a\n  b\n", true},
      {{"/xn+kq", "^", "=", "# ", "^", "=", "!"}, "one\n\ntwo", true},
      {{"/xn+kq", "^a?", "^a?", "=", "X"}, "a\naa\n", true},
      {{"/xn+kq", "[a-z]{~0,3}", "[a-z]{~0,3}", "=", "x"}, "ab\ncd e\n", true},
      {{"/xn+kq", "abc$", "=", "E", "abc$", "=", "EE"}, words, true},
      {{"/x+n+kq", "\\r~\\n", "\\r~\\n", "=", "\\r\\n"}, "a\nb\r\nc\n", true},
      {{"/xn+kq", "", "=", "-", ""}, "abc", true},
      // Another entry's replaced empty match changes the text before a
      // group's walk: the later member's leading context no longer holds.
      {{"/xcn+kq", ".{~1,2}", "[ab]{~0,2}'ab'?", "=", "R", ".{~1,2}"}, "\na", true},
      {{"/xn+kq", "", "", "=", "-"}, "abc", true},
      {{"/x+n+kq", "b*", "b*", "=", "[\\i]"}, "abbcb", true},
      {{"/xn+kq", "b*", "b*", "=", "[\\i]"}, "abbcb", true},
      // Members of conjunctions group as well, each with its own union test.
      {{"/xnkq", "[a-z]+", "&", "[0-9]+", "[a-z]+", "&", "[0-9]+"}, digits + words, false},
      {{"/x+oq", "b", "&", "a.c", "b", "&", "a.c", "&", "x"}, words, false},
      // Groups whose members take turns at one place.
      {{"/xnkq", "a.c", "&", "", "&", "x", "a.c", "&", "", "&", "x"}, words, false},
      {{"/xnkq", "", "x", "", "x", "[a-z]?", "x"}, "axbx x", false},
      {{"/xnkq", "a.c", "&", "x", "a.c", "a.c"}, words, false},
      {{"/xn+kq", "a.c", "&", "abc", "a.c", "=", "Q"}, words, true},
  };
  for (const Case& c : cases) {
    Outcome o = expectSame({c.text}, c.args, label(c.args));
    EXPECT_EQ(o.files[0] != c.text, c.changes) << label(c.args);
  }
}

// Matches on both sides of the first block's limit, where the search moves
// to the next block and a kept maximal match may reach over it.
TEST(SameStringsE2e, GroupedRunsMatchAtTheBlockLimit) {
  const size_t limitOffset = 32768 - 1500;
  const std::vector<std::vector<std::string>> argSets = {
      {"/x+nkq", "a+", "a+"},
      {"/x+n+kq", "a+", "=", "b", "a+"},
      {"/x+n+kq", "a+", "a+", "=", "bbbb"},
      {"/xnkq", "[0-9]{2,4}", "[0-9]{2,4}"},
      {"/xn+kq", "\\r~\\n", "\\r~\\n", "=", "\\r\\n"},
  };
  for (const char* snippet : {"aaaa", "1234567", "\r\nx\n", "aa\naaaaaa"}) {
    std::string text(limitOffset - 1, ' ');
    text += snippet;
    text += std::string(40000, 'a');
    text += "\n12345";
    for (const auto& args : argSets) expectSame({text, snippet}, args, label(args) + snippet);
  }
}

// Random expressions, each given several times among others, with
// replacements of their own, over random texts: the grouped run agrees with
// searching each entry on its own.
TEST(SameStringsE2e, RandomDuplicatesMatchSearchingEachEntry) {
  std::mt19937 rng(7311);
  kvtest::Generator gen(4242, 3);
  const char* const options[] = {"/xnkq", "/x+nkq", "/xwnkq", "/xn+kq", "/x+n+kq", "/xwn+kq"};
  const char* const replacements[] = {"", "R", "\\1", "<\\i>", "\\1\\1", "RRRRRR"};
  for (int iter = 0; iter < 40; ++iter) {
    std::vector<std::string> pool;
    for (int k = 1 + int(rng() % 3); k > 0; --k) pool.push_back(gen.expression(1, 3).source);
    const std::string option = options[iter % 6];
    const bool replacing = option.find('+', 3) != std::string::npos;
    std::vector<std::string> args = {option};
    for (int k = 2 + int(rng() % 6); k > 0; --k) {
      args.push_back(pool[rng() % pool.size()]);
      if (replacing && rng() % 2) {
        args.push_back("=");
        args.push_back(replacements[rng() % 6]);
      }
    }
    std::vector<std::string> files = {gen.text(rng() % 200), gen.text(rng() % 3 == 0 ? 40000 : 50)};
    expectSame(files, args, "iteration " + std::to_string(iter) + ": " + label(args));
  }
}

}  // namespace
