// Which files a run visits, in what order, and which it may change, through
// the real binary. The report under /k lists every file with a find in the
// order the files were visited, so each test file holds the word "w".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/run_kv.h"

namespace {

using kvtest::KvResult;
using kvtest::KvRun;
using kvtest::TempDir;

// Fixture whose temporary directory d_ is the work directory of the run. gtest builds a new
// fixture object for each test, so a test has to write its own files, while several kv() calls
// inside one test see what the earlier ones changed.
class FileSetE2eTest : public testing::Test {
 protected:
  // bin stays empty in these tests, so a recursive search of the work directory gains no file from
  // it.
  void SetUp() override { mkdir("bin"); }

  // The member hides the C function of the same name, hence the :: in the call. A failed ASSERT
  // here returns from this helper alone; the caller goes on with the failure recorded.
  void mkdir(const std::string& name) { ASSERT_EQ(::mkdir(d_.file(name).c_str(), 0777), 0); }

  // Names in `args` are relative to d_, since that is the run's current directory. `asNobody` is
  // for tests that rest on permission bits: root may read and write files whatever their mode
  // says.
  KvResult kv(std::vector<std::string> args, const std::string* input = nullptr,
              bool asNobody = false) {
    KvRun run;
    run.args = std::move(args);
    run.cwd = d_.path();
    run.env["PATH"] = d_.file("bin");  // no configuration file along it
    run.stdinData = input;
    run.asNobody = asNobody;
    return runKv(run);
  }

  TempDir d_;
};

// The names of the report's file table, in order.
std::vector<std::string> listedFiles(const std::string& out) {
  std::vector<std::string> names;
  std::istringstream lines(out);
  std::string line;
  bool inTable = false;
  while (std::getline(lines, line)) {
    // rfind with position 0 tests for a prefix. Rows of the strings table come before this header,
    // while inTable is still false, so a search string is not mistaken for a file name.
    if (line.rfind("File name ", 0) == 0) {
      inTable = true;
    } else if (line.rfind("Total ", 0) == 0) {
      // The "Total" row closes the table. A file named just "Total" would do so too, so no test
      // file may have that name.
      inTable = false;
    } else if (inTable) {
      // The name is cut at its first space: the row for "Standard Input" gives "Standard", and a
      // file name with a space in it would be cut short as well.
      names.push_back(line.substr(0, line.find(' ')));
    }
  }
  return names;
}

// Grep mode's output before the report that /k adds (which /k is there for:
// grep mode's finds count in the exit code only with it).
std::string beforeReport(const std::string& out) {
  // The report opens with an empty line, and the newline matched here is that one.
  // "docs/a.txt\n\nString(s) ..." therefore gives "docs/a.txt\n", with its own line end kept, and
  // a run that printed nothing before the report gives an empty string.
  size_t report = out.find("\nString(s) ");
  return report == std::string::npos ? out : out.substr(0, report);
}

// A small tree with one file for each rule of the search: different extensions, none at all,
// hidden names, nested directories, and "sub" beside "Sub2", whose capital letter affects the
// order. Every file holds one "w", so a visited file is a listed one.
class FileSetTreeE2eTest : public FileSetE2eTest {
 protected:
  void SetUp() override {
    // This override replaces the base version, so bin exists only if it is called here.
    FileSetE2eTest::SetUp();
    d_.write("a.txt", "w\n");
    d_.write("b.dat", "w\n");
    d_.write("noext", "w\n");
    d_.write(".hid.txt", "w\n");
    mkdir("sub");
    d_.write("sub/c.txt", "w\n");
    mkdir("sub/deep");
    d_.write("sub/deep/d.txt", "w\n");
    mkdir("Sub2");
    d_.write("Sub2/e.txt", "w\n");
    mkdir(".hdir");
    d_.write(".hdir/f.txt", "w\n");
  }
};

// A full argument list and the files it should visit. The vectors are compared element by element,
// so order and repeats count as well as the names.
struct VisitCase {
  std::vector<std::string> args;
  std::vector<std::string> files;
};

// Arguments are taken in the order given: NOEXT, SUB/ and *.DAT give noext, sub/c.txt, b.dat.
// Under /r a directory's own files come before those of its subdirectories, and names follow byte
// order, so Sub2 ('S' is 0x53) precedes sub ('s' is 0x73). "*." matches names without an
// extension, and hidden files and directories take part only under /a.
TEST_F(FileSetTreeE2eTest, VisitOrder) {
  const VisitCase cases[] = {
      {{"/nkq", "*.TXT", "/", "w"}, {"a.txt"}},
      {{"/nkq", "*", "/", "w"}, {"a.txt", "b.dat", "noext"}},
      {{"/nkq", "*.", "/", "w"}, {"noext"}},
      {{"/nkq", "B*", "/", "w"}, {"b.dat"}},
      {{"/nkq", "SUB/", "/", "w"}, {"sub/c.txt"}},
      {{"/nkq", "NOEXT", "SUB/", "*.DAT", "/", "w"}, {"noext", "sub/c.txt", "b.dat"}},
      {{"/nkrq", "*.TXT", "/", "w"}, {"a.txt", "Sub2/e.txt", "sub/c.txt", "sub/deep/d.txt"}},
      {{"/nkraq", "*.TXT", "/", "w"},
       {".hid.txt", "a.txt", ".hdir/f.txt", "Sub2/e.txt", "sub/c.txt", "sub/deep/d.txt"}},
      {{"/nkaq", "*.TXT", "/", "w"}, {".hid.txt", "a.txt"}},
  };
  for (const VisitCase& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    KvResult r = kv(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(listedFiles(r.out), c.files) << r.out;
  }
}

// The tree does hold a.txt, yet D:A.TXT and D:*.TXT match nothing. The whole of standard error is
// compared, so the plain name behind D: must not produce a "no such file" line either.
TEST_F(FileSetTreeE2eTest, NothingMatches) {
  for (std::vector<std::string> args : {std::vector<std::string>{"/nkq", "SUB/*.ZZZ", "/", "w"},
                                        std::vector<std::string>{"/nq", "D:*.TXT", "/", "w"},
                                        std::vector<std::string>{"/nq", "D:A.TXT", "/", "w"},
                                        std::vector<std::string>{"/nq", "*.ZZZ", "/", "w"}}) {
    SCOPED_TRACE(args[1]);
    KvResult r = kv(args);
    EXPECT_EQ(r.err, "No files found\n");
    EXPECT_EQ(r.code, 1);
  }
}

TEST_F(FileSetE2eTest, HiddenAndReadOnlyFilesAreFoundButNotChanged) {
  d_.write("a.txt", "w\n");
  d_.write(".h.txt", "w\n");
  d_.write("ro.txt", "w\n");
  ASSERT_EQ(chmod(d_.file("ro.txt").c_str(), 0444), 0);
  KvResult r = kv({"/n+akq", "*.TXT", "/", "w", "=", "X"});
  // Each protected file whose replacements were refused says so.
  EXPECT_EQ(r.err, "kv: .h.txt: read-only, not changed\nkv: ro.txt: read-only, not changed\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(listedFiles(r.out), (std::vector<std::string>{".h.txt", "a.txt", "ro.txt"}));
  EXPECT_EQ(d_.read("a.txt"), "X\n");
  EXPECT_EQ(d_.read(".h.txt"), "w\n");
  EXPECT_EQ(d_.read("ro.txt"), "w\n");

  // /b+ leaves every original alone and writes the changed text beside it.
  r = kv({"/n+ab+q", ".H.TXT", "RO.TXT", "/", "w", "=", "Y"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d_.read(".h.txt"), "w\n");
  EXPECT_EQ(d_.read(".h.NEW"), "Y\n");
  EXPECT_EQ(d_.read("ro.txt"), "w\n");
  EXPECT_EQ(d_.read("ro.NEW"), "Y\n");
}

// Here the owner's write bit is set on theirs.txt, and what protects it is that the run's user is
// not the owner. chmod sets the modes exactly, whatever the umask left when the files were
// written.
TEST_F(FileSetE2eTest, FilesTheUserMayNotWriteAreProtected) {
  d_.write("mine.txt", "w\n");
  d_.write("theirs.txt", "w\n");
  ASSERT_EQ(chmod(d_.file("mine.txt").c_str(), 0666), 0);
  ASSERT_EQ(chmod(d_.file("theirs.txt").c_str(), 0644), 0);  // root's, read-only to others
  KvResult r = kv({"/n+q", "*.TXT", "/", "w", "=", "X"}, nullptr, /*asNobody=*/true);
  EXPECT_EQ(r.err, "kv: theirs.txt: read-only, not changed\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d_.read("mine.txt"), "X\n");
  EXPECT_EQ(d_.read("theirs.txt"), "w\n");
}

// The three names fix the order: a.txt is finished before secret.txt fails, and z.txt comes after
// it.
TEST_F(FileSetE2eTest, UnreadableFileEndsTheRun) {
  d_.write("a.txt", "w\n");
  d_.write("secret.txt", "w\n");
  d_.write("z.txt", "w\n");
  ASSERT_EQ(chmod(d_.file("a.txt").c_str(), 0666), 0);
  // z.txt is writable, so its unchanged text can only mean that the run ended before reaching it.
  ASSERT_EQ(chmod(d_.file("z.txt").c_str(), 0666), 0);
  ASSERT_EQ(chmod(d_.file("secret.txt").c_str(), 0), 0);
  KvResult r = kv({"/n+q", "*.TXT", "/", "w", "=", "X"}, nullptr, /*asNobody=*/true);
  EXPECT_EQ(r.err, "\nCannot open file\n");
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(d_.read("a.txt"), "X\n") << "files already committed stay committed";
  EXPECT_EQ(d_.read("z.txt"), "w\n");
}

// In grep mode the lines of the files before the one that cannot be opened
// still reach standard output, which the fatal exit writes out: searched in
// this process (one worker) as well as in workers.
TEST_F(FileSetE2eTest, UnreadableFileKeepsTheOutputBeforeIt) {
  // The second line has no match and must be missing from the output, which shows that the text
  // comes from the search and is not a copy of the file.
  d_.write("a.txt", "one w\nno\n");
  d_.write("secret.txt", "w\n");
  ASSERT_EQ(chmod(d_.file("a.txt").c_str(), 0666), 0);
  ASSERT_EQ(chmod(d_.file("secret.txt").c_str(), 0), 0);
  // Both worker counts must give the same bytes, the same message and the same exit code.
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    KvRun run;
    run.args = {"/oc", "a.txt", "secret.txt", "/", "w"};
    run.cwd = d_.path();
    run.env["PATH"] = d_.file("bin");
    run.env["KV_THREADS"] = threads;
    run.asNobody = true;
    KvResult r = runKv(run);
    EXPECT_EQ(r.out, "one w\n");
    EXPECT_EQ(r.err, "\nCannot open file\n");
    EXPECT_EQ(r.code, 255);
  }
}

TEST_F(FileSetE2eTest, StandardInputFirst) {
  d_.write("a.txt", "w\n");
  // Two finds on one line, so the count of 2 in the report cannot be confused with the single find
  // in a.txt.
  std::string input = "w w\n";
  KvResult r = kv({"/nkq", "A.TXT", "/", "w"}, &input);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listedFiles(r.out), (std::vector<std::string>{"Standard", "a.txt"}));
  // The leading newline ties the match to the start of a row, and the run of spaces is checked
  // too, since the count is right-aligned in its column.
  EXPECT_NE(r.out.find("\nStandard Input                                              2"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Total files searched =                                      2\n"),
            std::string::npos);

  // Without the separator every argument is a string: only standard input
  // is scanned.
  r = kv({"/nkq", "w", "a.txt"}, &input);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listedFiles(r.out), std::vector<std::string>{"Standard"});
  // The quotes show that a.txt now stands in the strings table: it was searched for, not opened.
  EXPECT_NE(r.out.find("\"a.txt\"     "), std::string::npos) << r.out;
}

// Standard output stays empty as well: the input is not passed through, changed or unchanged. The
// exit code is 1 because without /k a find counts only when something was replaced.
TEST_F(FileSetE2eTest, StandardInputIsNeverChangedOutsideGrepMode) {
  std::string input = "w\n";
  KvResult r = kv({"/n+q", "w", "=", "X"}, &input);
  EXPECT_EQ(r.err, "kv: Standard Input: read-only, not changed\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 1) << "found but not replaced";
}

TEST_F(FileSetE2eTest, ListFile) {
  d_.write("a.txt", "w\n");
  d_.write("Mixed.Txt", "w\n");
  mkdir("sub");
  d_.write("sub/b.txt", "w\n");
  // Blanks, tabs, vertical tabs, form feeds and carriage returns around a name are dropped and
  // empty lines skipped. An entry may hold wildcards or differ in case from the file.
  d_.write("names.lst", "  sub/*.txt\r\n\tmixed.txt\n\v\fa.txt  \n\n");
  KvResult r = kv({"/nkq", "/@(names.lst)", "A.TXT", "/", "w"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  // Names from the command line come before those of the list, though /@ was given first. a.txt is
  // visited twice, since a repeated name is not removed.
  EXPECT_EQ(listedFiles(r.out),
            (std::vector<std::string>{"a.txt", "sub/b.txt", "Mixed.Txt", "a.txt"}));
}

TEST_F(FileSetE2eTest, ListFileErrors) {
  d_.write("a.txt", "w\n");
  struct Case {
    const char* name;
    std::string list;  // empty: no list file at all
    const char* err;
    int code;
  };
  // "a.txt" takes 5 bytes and newlines fill the rest, so the two sizes stand on either side of the
  // limit: 64,000 bytes are refused and 63,999 accepted. The limit is thus 64,000, not 65,536.
  const Case cases[] = {
      {"missing", "", "\nList file not found\n", 255},
      {"64,000 bytes", "a.txt" + std::string(64000 - 5, '\n'),
       "\nList file must be less than 64K\n", 255},
      {"63,999 bytes", "a.txt" + std::string(63999 - 5, '\n'), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the list of the case before, so that an empty `list` really means a missing file.
    // The result is ignored because there may be nothing to remove.
    std::remove(d_.file("names.lst").c_str());
    if (!c.list.empty()) d_.write("names.lst", c.list);
    KvResult r = kv({"/nkq", "/@(names.lst)", "/", "w"});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
    if (c.code == 0) {
      // The thousands of empty lines after the name add no entries.
      EXPECT_EQ(listedFiles(r.out), std::vector<std::string>{"a.txt"});
    }
  }
}

}  // namespace

// Names as typed, printed as they resolved on the host.
class TypedNamesE2eTest : public FileSetE2eTest {
 protected:
  void SetUp() override {
    FileSetE2eTest::SetUp();
    // Two names that differ only in case need a file system that tells them apart; on another one
    // the second write would replace the first file.
    d_.write("Foo.txt", "x\n");
    d_.write("foo.txt", "x\n");
    mkdir("docs");
    d_.write("docs/a.txt", "w\n");
    mkdir("Docs2");
    mkdir("Docs2/Deep");
    d_.write("Docs2/Deep/B.txt", "w\n");
  }
};

TEST_F(TypedNamesE2eTest, TheExactSpellingIsTheFileChanged) {
  struct Case {
    const char* typed;
    const char* changed;  // the one of Foo.txt and foo.txt that is changed
  };
  // An exact match wins over one that ignores case. FOO.TXT matches neither file exactly, and then
  // Foo.txt is taken, the first of the two in byte order.
  const Case cases[] = {{"foo.txt", "foo.txt"}, {"Foo.txt", "Foo.txt"}, {"FOO.TXT", "Foo.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Both files are reset because the round before left one of them at "y", where "x" would no
    // longer be found.
    d_.write("Foo.txt", "x\n");
    d_.write("foo.txt", "x\n");
    KvResult r = kv({"/n+q", c.typed, "/", "x", "=", "y"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    for (const char* name : {"Foo.txt", "foo.txt"})
      EXPECT_EQ(d_.read(name), std::string(name) == c.changed ? "y\n" : "x\n") << name;
  }
}

TEST_F(TypedNamesE2eTest, PrintedNamesAreInTrueCase) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Every component is printed as it is on disk, a backslash separates like a slash, and a leading
  // C: is dropped from the name. /o^ prints names alone, while /o% adds the matching lines below
  // them.
  const Case cases[] = {
      {{"/ko^", "DOCS/*.txt", "/", "w"}, "docs/a.txt\n"},
      {{"/ko^", "docs\\*.TXT", "/", "w"}, "docs/a.txt\n"},
      {{"/ko%", "DOCS2\\deep\\b.TXT", "/", "w"}, "Docs2/Deep/B.txt\nw\n"},
      {{"/ko%", "foo.txt", "FOO.txt", "/", "x"}, "foo.txt\nx\nFoo.txt\nx\n"},
      {{"/ko^", "C:docs2/DEEP/", "/", "w"}, "Docs2/Deep/B.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    KvResult r = kv(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(beforeReport(r.out), c.out);
  }
}

// A component that a separator follows is walked through, so it resolves to
// a directory: with a file Src beside the directory src, SRC/ and Src/ lead
// into src; the last component of a name may be any entry.
TEST_F(TypedNamesE2eTest, ADirectoryComponentResolvesToADirectory) {
  mkdir("src");
  d_.write("src/m.c", "malloc\n");
  // Both files contain "malloc", so a wrong choice would still find something and show itself by
  // the printed name.
  d_.write("Src", "malloc too\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // With a separator after it, even the exact spelling Src/ passes over the file Src. In the last
  // case SRC is the final component and gives the file; had the directory been chosen, the output
  // would be src/m.c.
  const Case cases[] = {
      {{"/ko^", "SRC/m.c", "/", "malloc"}, "src/m.c\n"},
      {{"/ko^", "Src/M.C", "/", "malloc"}, "src/m.c\n"},
      {{"/ko^", "SRC\\*.c", "/", "malloc"}, "src/m.c\n"},
      {{"/ko^", "SRC/", "/", "malloc"}, "src/m.c\n"},
      {{"/ko^", "SRC", "/", "malloc"}, "Src\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    KvResult r = kv(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(beforeReport(r.out), c.out);
  }
}

TEST_F(TypedNamesE2eTest, StatisticsAndLogNameTheFileInTrueCase) {
  KvResult r = kv({"/nkql", "DOCS/A.TXT", "docs2/deep/*", "/", "w"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(listedFiles(r.out), (std::vector<std::string>{"docs/a.txt", "Docs2/Deep/B.txt"}));
  std::string log = d_.read("KALVORIN.LOG");
  // Rows and columns count from 1, so a "w" at the very start of a file is at row 1, col 1.
  EXPECT_NE(log.find("\"w\" found in docs/a.txt at row 1, col 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\"w\" found in Docs2/Deep/B.txt at row 1, col 1\n"), std::string::npos)
      << log;
  // The log's argument line repeats the arguments as they were typed.
  EXPECT_NE(log.find("Arguments: /nkql DOCS/A.TXT docs2/deep/* / w \n"), std::string::npos) << log;
}

// The three runs build on each other: the first turns "w" into "v", the second must leave that "v"
// in place, and the third searches for it again.
TEST_F(TypedNamesE2eTest, NamesMadeFromTypedTextKeepTheirCase) {
  d_.write("n.txt", "w\n");
  // A value in parentheses belongs to the letter before it, and further option letters may follow:
  // l takes My.Log and b takes .Old.
  KvResult r = kv({"/n+ql(My.Log)b(.Old)", "n.txt", "/", "w", "=", "v"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(d_.exists("My.Log"));
  EXPECT_FALSE(d_.exists("KALVORIN.LOG"));
  EXPECT_EQ(d_.read("n.Old"), "w\n");
  EXPECT_EQ(d_.read("n.txt"), "v\n");

  // With b+ the changed text goes to n.Nw and n.txt keeps "v"; with plain b above, n.txt was
  // changed and the old text went to n.Old.
  r = kv({"/n+qb+(.Nw)", "n.txt", "/", "v", "=", "u"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d_.read("n.Nw"), "u\n");
  EXPECT_EQ(d_.read("n.txt"), "v\n");

  // The defaults keep theirs.
  r = kv({"/n+qbl", "n.txt", "/", "v", "=", "t"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d_.read("n.BAK"), "v\n");
  EXPECT_TRUE(d_.exists("KALVORIN.LOG"));
}

TEST_F(FileSetTreeE2eTest, ADirectoryArgumentStandsForItsFiles) {
  // Without /r a directory gives just the files directly in it, so sub/deep/d.txt appears only in
  // the /r cases. "." keeps its "./" in the printed names and still leaves out the hidden
  // .hid.txt.
  const VisitCase cases[] = {
      {{"/nkq", "sub", "/", "w"}, {"sub/c.txt"}},
      {{"/nkq", "SUB", "a.txt", "/", "w"}, {"sub/c.txt", "a.txt"}},
      {{"/nkrq", "sub", "/", "w"}, {"sub/c.txt", "sub/deep/d.txt"}},
      {{"/nkrq", "SUB/DEEP", "/", "w"}, {"sub/deep/d.txt"}},
      {{"/nkq", ".", "/", "w"}, {"./a.txt", "./b.dat", "./noext"}},
  };
  for (const VisitCase& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    KvResult r = kv(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(listedFiles(r.out), c.files) << r.out;
  }
  // As grep's recursive search: every file below, named as found.
  KvResult r = kv({"/rko^", "sub", "/", "w"});
  EXPECT_EQ(beforeReport(r.out), "sub/c.txt\nsub/deep/d.txt\n");
  EXPECT_EQ(r.code, 0);
}

TEST_F(FileSetTreeE2eTest, AMissingNameIsReportedAndTheRunGoesOn) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
  };
  const Case cases[] = {
      {{"/ko^", "nosuch.txt", "a.txt", "/", "w"}, "a.txt\n", "kv: nosuch.txt: no such file\n", 0},
      {{"/ko^", "a.txt", "NoSuch.TXT", "sub/none", "/", "w"},
       "a.txt\n",
       "kv: NoSuch.TXT: no such file\nkv: sub/none: no such file\n",
       0},
      // The other file has no find: nothing found, whatever was missing.
      {{"/ko^", "nosuch.txt", "a.txt", "/", "zzz"}, "", "kv: nosuch.txt: no such file\n", 1},
      {{"/ko^", "nosuch.txt", "/", "w"}, "", "kv: nosuch.txt: no such file\nNo files found\n", 1},
      {{"/ko^", "nodir/", "/", "w"}, "", "kv: nodir/: no such file\nNo files found\n", 1},
      // Under /r the name is looked for in every subdirectory.
      {{"/rko^", "d.txt", "/", "w"}, "sub/deep/d.txt\n", "", 0},
      {{"/rko^", "none.txt", "/", "w"}, "", "kv: none.txt: no such file\nNo files found\n", 1},
      // A link to nothing names nothing.
      {{"/ko^", "dangling", "a.txt", "/", "w"}, "a.txt\n", "kv: dangling: no such file\n", 0},
      {{"/ko^", "dangling", "/", "w"}, "", "kv: dangling: no such file\nNo files found\n", 1},
      // Wildcards that match nothing stay silent.
      {{"/ko^", "*.zzz", "nodir/*.txt", "b.tx?", "a.txt", "/", "w"}, "a.txt\n", "", 0},
      {{"/ko^", "*.zzz", "/", "w"}, "", "No files found\n", 1},
  };
  // The link's target does not exist, so the directory has an entry "dangling" that leads to no
  // file. It must be in place before the loop runs the cases that name it.
  ASSERT_EQ(symlink("nowhere", d_.file("dangling").c_str()), 0);
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    KvResult r = kv(c.args);
    EXPECT_EQ(beforeReport(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
  }
}

// Contrast with a missing name: secret.txt exists but cannot be read, and that ends the run. The
// warning for nosuch.txt still comes out, ahead of the fatal message.
TEST_F(FileSetE2eTest, ANamedFileThatCannotBeOpenedStaysFatal) {
  d_.write("secret.txt", "w\n");
  ASSERT_EQ(chmod(d_.file("secret.txt").c_str(), 0), 0);
  KvResult r = kv({"/ko^", "nosuch.txt", "secret.txt", "/", "w"}, nullptr, /*asNobody=*/true);
  EXPECT_EQ(r.err, "kv: nosuch.txt: no such file\n\nCannot open file\n");
  EXPECT_EQ(r.code, 255);
}
