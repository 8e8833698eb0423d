// Archives under /z through the real binary and the real dearchivers of the
// machine (unzip -p for archives made with zip, gzip -dc for .gz files):
// what is found and reported, what is changed (never the archive), and that
// no output file stays behind in the temporary directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/run_kv.h"

namespace {

using kvtest::KvResult;
using kvtest::KvRun;
using kvtest::TempDir;

constexpr char kZipDearchiver[] = "/z(.zip unzip -p)";

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// The report without its last line, whose elapsed time depends on the machine.
std::string withoutElapsed(const std::string& out) {
  static const std::regex kElapsed("Time elapsed         = {31} {0,5}[0-9]+\\.[0-9] sec\n$");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, kElapsed)) << out;
  return m.empty() ? out : out.substr(0, size_t(m.position(0)));
}

std::string padded(const std::string& name, int finds, int replacements) {
  std::string finds_ = std::to_string(finds);
  std::string repl = std::to_string(replacements);
  std::string line = name;
  line.append(size_t(61 - int(name.size()) - int(finds_.size())), ' ');
  line += finds_;
  line.append(size_t(13 - int(repl.size())), ' ');
  return line + repl + "\n";
}

const char kStringsHeader[] =
    "\n"
    "String(s)                                                Finds    Replacements\n";
const char kFileHeader[] =
    "\n"
    "File name                                                Finds    Replacements\n";

std::string totals(int files, uint64_t bytes) {
  std::string f = std::to_string(files);
  std::string b = std::to_string(bytes);
  return "\nTotal files searched =" + std::string(size_t(39 - int(f.size())), ' ') + f +
         "\nTotal bytes scanned  =" + std::string(size_t(39 - int(b.size())), ' ') + b + "\n";
}

// The work directory holds the archives; bin holds the dearchivers that a
// run may find (links to the machine's own), and is the whole PATH, so that
// no configuration file is found along it; tmp is the run's TMPDIR.
class DearchiverE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"bin", "tmp", "members"})
      ASSERT_EQ(mkdir(d_.file(dir).c_str(), 0777), 0);
    for (const char* program : {"unzip", "gzip"}) {
      std::string target = std::string("/usr/bin/") + program;
      ASSERT_EQ(access(target.c_str(), X_OK), 0) << program << " is not installed";
      ASSERT_EQ(symlink(target.c_str(), d_.file(std::string("bin/") + program).c_str()), 0);
    }
  }

  KvResult kv(std::vector<std::string> args) {
    KvRun run;
    run.args = std::move(args);
    run.cwd = d_.path();
    run.env["PATH"] = d_.file("bin");
    run.env["TMPDIR"] = d_.file("tmp");
    return runKv(run);
  }

  // An archive `name` made by zip from members named and filled as given.
  void makeZip(const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& members) {
    std::string command = "cd '" + d_.file("members") + "' && /usr/bin/zip -q -X '../" + name + "'";
    for (const auto& [member, text] : members) {
      d_.write("members/" + member, text);
      command += " '" + member + "'";
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  void makeGzip(const std::string& name, const std::string& text) {
    d_.write("members/plain", text);
    std::string command =
        "/usr/bin/gzip -nc '" + d_.file("members/plain") + "' > '" + d_.file(name) + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  std::vector<std::string> leftInTmp() const { return entriesOf(d_.file("tmp")); }

  TempDir d_;
};

TEST_F(DearchiverE2eTest, WordsInsideZipArchivesAreFoundUnderTheArchivesPath) {
  // Several members come out one after the other as one text.
  makeZip("A.zip", {{"a.txt", "word one\nword\n"}, {"b.txt", "no\nword\n"}});
  makeZip("b.ZIP", {{"c.txt", "a word\n"}});
  const std::string a = d_.read("A.zip");
  const std::string b = d_.read("b.ZIP");
  KvResult r = kv({std::string("/nk") + (kZipDearchiver + 1), "*.ZIP", "/", "word"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(withoutElapsed(r.out), std::string(kStringsHeader) + padded("\"word\"", 4, 0) +
                                       kFileHeader + padded("A.zip", 3, 0) + padded("b.ZIP", 1, 0) +
                                       padded("Total", 4, 0) + totals(2, 14 + 8 + 7));
  EXPECT_EQ(d_.read("A.zip"), a);
  EXPECT_EQ(d_.read("b.ZIP"), b);
  EXPECT_TRUE(leftInTmp().empty());
  for (const std::string& name : entriesOf(d_.path()))
    EXPECT_EQ(name.find("$$$"), std::string::npos);
}

TEST_F(DearchiverE2eTest, OnlyTheArchiveExtensionIsDearchived) {
  // With /z for .gz files a zip archive is scanned as its raw bytes, as
  // the bytes scanned show.
  makeZip("data.zip", {{"m.txt", "none\n"}});
  d_.write("plain.txt", "word word\n");
  makeGzip("notes.tar.gz", "word\nword\nword\n");
  KvResult r = kv({"/nkqz(.gz gzip -dc)", "*.*", "/", "word"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  const std::string zip = d_.read("data.zip");
  EXPECT_EQ(withoutElapsed(r.out), std::string(kStringsHeader) + padded("\"word\"", 5, 0) +
                                       kFileHeader + padded("notes.tar.gz", 3, 0) +
                                       padded("plain.txt", 2, 0) + padded("Total", 5, 0) +
                                       totals(3, zip.size() + 15 + 10));
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(DearchiverE2eTest, ArchiveInADirectoryIsListedAsNamed) {
  ASSERT_EQ(mkdir(d_.file("sub").c_str(), 0777), 0);
  makeZip("sub/Deep.zip", {{"m.txt", "word\n"}});
  KvResult r = kv({std::string("/nkq") + (kZipDearchiver + 1), "SUB\\*.ZIP", "/", "word"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(withoutElapsed(r.out), std::string(kStringsHeader) + padded("\"word\"", 1, 0) +
                                       kFileHeader + padded("sub/Deep.zip", 1, 0) +
                                       padded("Total", 1, 0) + totals(1, 5));
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(DearchiverE2eTest, ArchiveWhoseDearchiverWritesNothingIsSearchedAndEmpty) {
  makeZip("E.zip", {{"empty.txt", ""}});
  KvResult r = kv({std::string("/nkq") + (kZipDearchiver + 1), "E.ZIP", "/", "word"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(withoutElapsed(r.out), std::string(kStringsHeader) + padded("\"word\"", 0, 0) +
                                       kFileHeader + padded("Total", 0, 0) + totals(1, 0));
  EXPECT_TRUE(leftInTmp().empty());
}

// Standard-output mode writes the dearchived lines, and names the archive
// by its own path; the dearchiver's output never reaches standard output
// itself.
TEST_F(DearchiverE2eTest, GrepModeShowsTheTextUnderTheArchivesName) {
  makeZip("A.zip", {{"m.txt", "a word\nnone\nword two\n"}});
  makeZip("E.zip", {{"m.txt", "none\n"}});
  d_.write("plain.txt", "word\n");
  struct Case {
    const char* options;
    const char* out;
  };
  const Case cases[] = {
      {"/o%z(.zip unzip -p)", "A.zip\na word\nword two\nplain.txt\nword\n"},
      {"/o^z(.zip unzip -p)", "A.zip\nplain.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    KvResult r = kv({c.options, "A.ZIP", "E.ZIP", "PLAIN.TXT", "/", "word"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(leftInTmp().empty());
  }
}

struct FailureCase {
  const char* what;
  std::vector<std::string> args;
  const char* tmpdir;  // TMPDIR under the work directory, when not "tmp"
};

// Nothing of the archive is shown: no report, and the plain file before it
// is not reported either, since the run ends with the fatal error.
TEST_F(DearchiverE2eTest, DearchiverThatCannotRunEndsTheRun) {
  makeZip("A.zip", {{"m.txt", "word\n"}});
  d_.write("bad.zip", "not an archive\n");
  d_.write("a.txt", "word\n");
  const FailureCase cases[] = {
      {"not on PATH", {"/nkqz(.zip pkunzip -c)", "A.TXT", "A.ZIP", "/", "word"}, "tmp"},
      {"exits non-zero", {"/nkqz(.zip unzip -p)", "A.TXT", "BAD.ZIP", "/", "word"}, "tmp"},
      {"no temporary directory", {"/nkqz(.zip unzip -p)", "A.TXT", "A.ZIP", "/", "word"}, "none"},
  };
  const std::string zip = d_.read("A.zip");
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    KvRun run;
    run.args = c.args;
    run.cwd = d_.path();
    run.env["PATH"] = d_.file("bin");
    run.env["TMPDIR"] = d_.file(c.tmpdir);
    KvResult r = runKv(run);
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out, "");
    // unzip says why on its own standard error before kv's message.
    ASSERT_GE(r.err.size(), 23u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 23), "\nCannot run dearchiver\n");
    if (std::string(c.what) == "not on PATH") {
      EXPECT_EQ(r.err, "\nCannot run dearchiver\n");
    }
    EXPECT_TRUE(leftInTmp().empty());
    EXPECT_EQ(d_.read("A.zip"), zip);
  }
}

TEST_F(DearchiverE2eTest, ChangedTextIsSavedAsNewBesideTheUnchangedArchive) {
  // Longer than several of the writer's blocks, with the first replacement
  // far in, so that the text before it is read back from the dearchiver's
  // output when the changed copy begins.
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of filler\n";
  makeZip("A.zip", {{"big.txt", text + "a word here\n"}, {"small.txt", "word\n"}});
  const std::string zip = d_.read("A.zip");
  KvResult r = kv({"/n+kqb+z(.zip unzip -p)", "A.ZIP", "/", "word", "=", "WORD"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d_.read("A.NEW"), text + "a WORD here\nWORD\n");
  EXPECT_EQ(d_.read("A.zip"), zip);
  EXPECT_EQ(withoutElapsed(r.out),
            std::string(kStringsHeader) + padded("\"word\" = \"WORD\"", 2, 2) + kFileHeader +
                padded("A.zip", 2, 2) + padded("Total", 2, 2) + totals(1, text.size() + 17));
  EXPECT_TRUE(leftInTmp().empty());
  std::vector<std::string> names = entriesOf(d_.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A.NEW", "A.zip", "bin", "members", "tmp"}));
}

TEST_F(DearchiverE2eTest, ArchiveTextIsProtectedWithoutSaveAsNew) {
  makeZip("A.zip", {{"m.txt", "word\n"}});
  const std::string zip = d_.read("A.zip");
  for (const char* options : {"/n+kqz(.zip unzip -p)", "/n+kqbz(.zip unzip -p)"}) {
    SCOPED_TRACE(options);
    KvResult r = kv({options, "A.ZIP", "/", "word", "=", "WORD"});
    EXPECT_EQ(r.err, "kv: A.zip: read-only, not changed\n");
    EXPECT_EQ(withoutElapsed(r.out),
              std::string(kStringsHeader) + padded("\"word\" = \"WORD\"", 1, 0) + kFileHeader +
                  padded("A.zip", 1, 0) + padded("Total", 1, 0) + totals(1, 5));
    EXPECT_EQ(d_.read("A.zip"), zip);
    std::vector<std::string> names = entriesOf(d_.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A.zip", "bin", "members", "tmp"}));
    EXPECT_TRUE(leftInTmp().empty());
  }
}

}  // namespace
