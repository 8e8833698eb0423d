/*
 * Checks how command line options turn into settings, edited arguments or a fatal message. The
 * first fixture calls parseOptions on an argument vector and then looks at the global settings;
 * the second calls readSettingsAndOptions, which also separates file names from strings, with
 * standard input, PATH and the working directory replaced. Because the settings are global, table
 * cases that parse in the test process put them back before each run. Runs that should end the
 * program are made in a child process by EXPECT_EXIT, which compares the exit code and the error
 * output.
 */
#include "driver/options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/settings_record.h"
#include "driver/help_pages.h"
#include "support/headless.h"
#include "support/run_kv.h"
#include "support/run_reset.h"

namespace kv {
namespace {

using Args = std::vector<std::string>;

// The argument vector the program sees: the program name, then `args`.
Args commandLine(const Args& args) {
  // The program name takes index 0, so the positions that the parsers return count it too: for
  // {"file"} the first non-option is 1.
  Args all{"kv"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Members come out in byte order, so an expected string must be sorted that way: digits, capitals,
// underscore, small letters. Byte 0 is added like the others, which keeps size() equal to the
// number of members.
std::string members(const uint8_t* set) {
  std::string out;
  for (int c = 0; c < 256; ++c) {
    if (setHas(set, uint8_t(c))) out += char(c);
  }
  return out;
}

// The prepared dearchiver text: the extension and the words that
// dearcArgAddr points at, as "EXT|word|word".
std::string dearcWords(const Settings& s) {
  // Building a string from dearcText stops at its first terminator and so takes just the
  // extension. The words follow through dearcArgAddr, whose zero entry ends the loop.
  std::string out(s.dearcText);
  for (int i = 0; s.dearcArgAddr[i] != 0; ++i) out += "|" + std::string(dearcWord(s, i));
  return out;
}

::testing::Matcher<const std::string&> stderrIs(const std::string& message) {
  // A matcher built from a string asks for equality, where a plain string given to EXPECT_EXIT
  // would be read as a regular expression. The error output must therefore be a line break and the
  // message, with nothing else around them.
  return ::testing::Matcher<const std::string&>("\n" + message);
}

// Runs in an empty directory, so that a run that ends after /d saves its
// configuration file there.
class OptionsTest : public kvtest::RunTest {
 protected:
  // The old directory is noted before chdir, or TearDown could not go back to it. reset() comes
  // last, so a test body starts from the default settings.
  void SetUp() override {
    RunTest::SetUp();
    savedCwd_ = get_current_dir_name();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    reset();
  }
  // Leaves the temporary directory while dir_ still exists, since members are destroyed after
  // TearDown. The saved path was allocated by get_current_dir_name and belongs to the fixture,
  // which must free it.
  void TearDown() override {
    ASSERT_EQ(chdir(savedCwd_), 0);
    free(savedCwd_);
    RunTest::TearDown();
  }
  // The defaults go on top of cleared globals, so nothing that an earlier case stored can show
  // through in a field that the defaults leave alone, such as logFileName.
  void reset() {
    resetGlobals();
    applyDefaults(settings);
  }
  // Takes a reference to a modifiable vector because parsing edits the arguments. It does not
  // reset the settings, so a second call builds on what the first one left.
  int parse(Args& args) { return parseOptions(args); }

  kvtest::TempDir dir_;
  char* savedCwd_ = nullptr;
};

using Field = std::function<long(const Settings&)>;

// One option run and one field to look at; an option that sets several fields has several rows.
// The args leave out the program name, which commandLine adds.
struct FieldCase {
  Args args;
  Field field;
  long expected;
};

// Widens the field to long, so one table serves fields of different types and a negative value
// such as the -1 of unionMinStrings stays negative. The name may carry an index, as in
// dearcArgAddr[0].
#define FIELD(name) [](const Settings& s) -> long { return s.name; }

// Some rows fix what an option leaves behind when it is switched off: "/x+x-" clears regex but
// keeps maximalMatch at 1, and "/b+b-" clears keepOriginal but keeps saveAsNew, while "/n+n-"
// clears both of its fields. A later plain option may also undo a modifier: "/o$" followed by "/o"
// has outWholeLine back at 1.
TEST_F(OptionsTest, OptionsSetTheirFields) {
  // The /v digits fill the high place first: "/v3" gives 0x30 and "/v03" gives 3. In "/v7q" the q
  // is used up as the second character, so quickStart stays 0, but in "/v07q" it is an option
  // again. The dearchiver addresses count terminators: ".ZIP" and its zero take 5 bytes, so the
  // first word is at +5; "unzip" and its zero take 6 more, so the second is at +11. The default
  // "pkunzip.exe" takes 12, which gives +17.
  const FieldCase cases[] = {
      {{"/c"}, FIELD(caseSensitive), 1},
      {{"/C"}, FIELD(caseSensitive), 1},
      {{"/cc-"}, FIELD(caseSensitive), 0},
      {{"/c", "/c-"}, FIELD(caseSensitive), 0},
      {{"/QR"}, FIELD(quickStart), 1},
      {{"/QR"}, FIELD(recurse), 1},
      {{"/qr-"}, FIELD(recurse), 0},
      {{"/h"}, FIELD(hexScreen), 1},
      {{"/k"}, FIELD(keepStats), 1},
      {{"/kk-"}, FIELD(keepStats), 0},
      {{"/a"}, FIELD(allFiles), 1},
      {{"/a"}, FIELD(fileAttributes), 0x27},
      {{"/aa-"}, FIELD(fileAttributes), 0},
      {{"/f"}, FIELD(foldMode), 1},
      {{"/f+"}, FIELD(foldMode), 2},
      {{"/f+f-"}, FIELD(foldMode), 0},
      {{"/n"}, FIELD(noPrompt), 1},
      {{"/n"}, FIELD(skipAutoQuestion), 0},
      {{"/n+"}, FIELD(skipAutoQuestion), 1},
      {{"/n+n-"}, FIELD(noPrompt), 0},
      {{"/n+n-"}, FIELD(skipAutoQuestion), 0},
      {{"/x"}, FIELD(regex), 1},
      {{"/x+"}, FIELD(maximalMatch), 1},
      {{"/x+x-"}, FIELD(regex), 0},
      {{"/x+x-"}, FIELD(maximalMatch), 1},
      {{"/x+o$"}, FIELD(outWholeLine), 0},
      {{"/t24"}, FIELD(tabSize), 24},
      {{"/t1"}, FIELD(tabSize), 1},
      {{"/t4x"}, FIELD(tabSize), 4},
      {{"/t4x"}, FIELD(regex), 1},
      {{"/m0"}, FIELD(topMargin), 0},
      {{"/m12"}, FIELD(topMargin), 12},
      {{"/m99999"}, FIELD(topMargin), 32767},
      {{"/^4000"}, FIELD(memoryReserve), 4000},
      {{"/^0"}, FIELD(memoryReserve), 0},
      {{"/g"}, FIELD(makeBatch), 1},
      {{"/qd-"}, FIELD(quickStart), 1},
      {{"/qd-"}, FIELD(saveDefaults), 1},
      {{"/g-"}, FIELD(makeBatch), 1},
      // /u: lines and bytes start from 0; the minimum is kept unless given.
      {{"/u32"}, FIELD(unionLines), 32},
      {{"/u32"}, FIELD(unionBytes), 0},
      {{"/u:1500"}, FIELD(unionBytes), 1500},
      {{"/u:1500"}, FIELD(unionLines), 0},
      {{"/u"}, FIELD(unionLines), 0},
      {{"/u"}, FIELD(unionBytes), 0},
      {{"/u-"}, FIELD(unionLines), 0},
      {{"/u::0"}, FIELD(unionMinStrings), -1},
      {{"/u2:10:3"}, FIELD(unionLines), 2},
      {{"/u2:10:3"}, FIELD(unionBytes), 10},
      {{"/u2:10:3"}, FIELD(unionMinStrings), 3},
      {{"/u::3", "/u5"}, FIELD(unionMinStrings), 3},
      {{"/u3q"}, FIELD(quickStart), 1},
      // /s
      {{"/s20:5"}, FIELD(scrollMaxRows), 20},
      {{"/s20:5"}, FIELD(scrollKeys), 5},
      {{"/s"}, FIELD(scrollMaxRows), 1},
      {{"/s"}, FIELD(scrollKeys), 10},
      {{"/s-"}, FIELD(scrollMaxRows), 1},
      {{"/s7"}, FIELD(scrollKeys), 10},
      {{"/sq"}, FIELD(quickStart), 1},
      // /v: the mode number in hexadecimal
      {{"/v"}, FIELD(videoMode), 0x40},
      {{"/vq"}, FIELD(videoMode), 0x40},
      {{"/v03"}, FIELD(videoMode), 3},
      {{"/v1a"}, FIELD(videoMode), 0x1A},
      {{"/v1A"}, FIELD(videoMode), 0x1A},
      {{"/v3"}, FIELD(videoMode), 0x30},
      {{"/v3", "/v-"}, FIELD(videoMode), 0},
      {{"/v3+"}, FIELD(videoMode), 0x30},
      {{"/v7q"}, FIELD(quickStart), 0},  // the character after the digit is the mode's
      {{"/v07q"}, FIELD(quickStart), 1},
      // /o and its modifiers
      {{"/o"}, FIELD(stdoutMode), 1},
      {{"/o"}, FIELD(noPrompt), 1},
      {{"/o"}, FIELD(outMatches), 1},
      {{"/o"}, FIELD(outNonMatches), 0},
      {{"/o^"}, FIELD(outMatches), 0},
      {{"/o^"}, FIELD(outNonMatches), 0},
      {{"/o^"}, FIELD(outFileNames), 1},
      {{"/o~"}, FIELD(outMatches), 0},
      {{"/o~"}, FIELD(outNonMatches), 1},
      {{"/o~&"}, FIELD(outMatches), 1},
      {{"/o~&"}, FIELD(outNonMatches), 1},
      {{"/o#"}, FIELD(outLineNumbers), 1},
      {{"/o%"}, FIELD(outFileNames), 1},
      {{"/o$"}, FIELD(outWholeLine), 0},
      {{"/o$", "/o"}, FIELD(outWholeLine), 1},
      {{"/o~", "/o"}, FIELD(outMatches), 1},
      {{"/o~", "/o"}, FIELD(outNonMatches), 1},
      {{"/o!"}, FIELD(outOnlyIfFound), 1},
      {{"/o#q"}, FIELD(quickStart), 1},
      {{"/o", "/o-"}, FIELD(stdoutMode), 0},
      {{"/o-"}, FIELD(noPrompt), 0},
      // /b
      {{"/b"}, FIELD(keepOriginal), 1},
      {{"/b"}, FIELD(saveAsNew), 0},
      {{"/b+"}, FIELD(saveAsNew), 1},
      {{"/b+(.txt)"}, FIELD(keepOriginal), 1},
      {{"/b+(.txt)"}, FIELD(saveAsNew), 1},
      {{"/b+b-"}, FIELD(keepOriginal), 0},
      {{"/b+b-"}, FIELD(saveAsNew), 1},
      {{"/b(.old)q"}, FIELD(quickStart), 1},
      // /l, /w
      {{"/l"}, FIELD(logEnabled), 1},
      {{"/l(x.log)"}, FIELD(logEnabled), 1},
      {{"/l", "/l-"}, FIELD(logEnabled), 0},
      {{"/w"}, FIELD(wholeWords), 1},
      {{"/w[a]"}, FIELD(wholeWords), 1},
      {{"/ww-"}, FIELD(wholeWords), 0},
      // /z
      {{"/z"}, FIELD(dearchive), 1},
      {{"/zz-"}, FIELD(dearchive), 0},
      {{"/z(.arj x -y)"}, FIELD(dearchive), 1},
      {{"/z(.arj x -y)q"}, FIELD(quickStart), 1},
      {{"/z(.zip", "unzip", "-p)q"}, FIELD(quickStart), 1},
      {{"/z(.zip unzip -p)"}, FIELD(dearcArgCount), 2},
      {{"/z(.zip", "unzip", "-p)"}, FIELD(dearcArgCount), 2},
      {{"/z(.zip", "unzip", "-p)"}, FIELD(dearcTextAddr), 0x0C8C},
      {{"/z(.zip", "unzip", "-p)"}, FIELD(dearcArgAddr[0]), 0x0C8C + 5},
      {{"/z(.zip", "unzip", "-p)"}, FIELD(dearcArgAddr[1]), 0x0C8C + 11},
      {{"/z(.zip", "unzip", "-p)"}, FIELD(dearcArgAddr[2]), 0},
      {{"/z(.a", "b", "c", "d", "e", "f", "g", "h", "i)"}, FIELD(dearcArgCount), 8},
      {{"/z"}, FIELD(dearcArgAddr[0]), 0x0C8C + 5},
      {{"/z"}, FIELD(dearcArgAddr[1]), 0x0C8C + 17},
      {{"/z"}, FIELD(dearcArgAddr[2]), 0},
  };
  for (const FieldCase& c : cases) {
    // Needed because options build on the current settings: without it, the maximalMatch left by
    // an "/x+x-" row would reach the rows after it.
    reset();
    Args args = commandLine(c.args);
    parse(args);
    // Joined from the table's own arguments, not from args, which parse may have edited by now.
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(c.field(settings), c.expected) << shown;
  }
}

// Like FieldCase, but the getter returns a string, so a row can also compare a character set
// through members or the dearchiver words through dearcWords.
struct TextCase {
  Args args;
  std::function<std::string(const Settings&)> field;
  std::string expected;
};

// Copies a character field up to its terminator.
#define TEXT(name) [](const Settings& s) { return std::string(s.name); }

// An extension in parentheses goes to newExt when saveAsNew is set and to backupExt when it is
// not, so "/b+" followed by "/b(.x)" changes newExt. A plain "/l" puts the default log name back
// even after "/l(a.log)", whereas "/z-" keeps the text from an earlier "/z(.arj x -y)". The
// dearchiver's extension is stored in capitals: ".Gz" becomes ".GZ".
TEST_F(OptionsTest, OptionsStoreTheirTexts) {
  const std::string digits = "0123456789";
  // The longest name that is accepted; BadOptionsAreFatal shows that one more character is
  // refused.
  const std::string name79(79, 'n');
  const TextCase cases[] = {
      {{"/b+(.txt)"}, TEXT(newExt), ".txt"},
      {{"/b+(.txt)"}, TEXT(backupExt), ".BAK"},
      {{"/b(.old)"}, TEXT(backupExt), ".old"},
      {{"/b(.old)"}, TEXT(newExt), ".NEW"},
      {{"/b(.)"}, TEXT(backupExt), "."},
      {{"/b+", "/b(.x)"}, TEXT(newExt), ".x"},  // saveAsNew is already set
      {{"/l"}, TEXT(logFileName), "KALVORIN.LOG"},
      {{"/l-"}, TEXT(logFileName), "KALVORIN.LOG"},
      {{"/l(sub/My.Log)"}, TEXT(logFileName), "sub/My.Log"},
      {{"/l(a.log)", "/l"}, TEXT(logFileName), "KALVORIN.LOG"},
      {{"/i(Strs.txt)"}, TEXT(stringFileName), "Strs.txt"},
      {{"/i(" + name79 + ")"}, TEXT(stringFileName), name79},
      {{"/@(List.Txt)"}, TEXT(listFileName), "List.Txt"},
      {{"/@(a)", "/@(b)"}, TEXT(listFileName), "b"},
      {{"/@(" + name79 + ")"}, TEXT(listFileName), name79},
      {{"/w[abc]"}, [](const Settings& s) { return members(s.wordSet); }, "abc"},
      {{"/w[\\d\\w]"},
       [](const Settings& s) { return members(s.wordSet); },
       digits + "ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"},
      {{"/p[\\x20-\\x7e]"},
       [](const Settings& s) {
         // \x20 to \x7e is 126 - 32 + 1 = 95 characters. If the count differs, the members
         // themselves are returned, so the failure shows what the set held.
         return members(s.printSet).size() == 95 ? std::string("95") : members(s.printSet);
       },
       "95"},
      {{"/p[^\\0]"},
       [](const Settings& s) { return std::to_string(members(s.printSet).size()); },
       "255"},
      {{"/z(.zip unzip -p)"}, dearcWords, ".ZIP|unzip|-p"},
      {{"/z(.zip", "unzip", "-p)"}, dearcWords, ".ZIP|unzip|-p"},
      {{"/z(.Gz  gzip\t-dc )"}, dearcWords, ".GZ|gzip|-dc"},
      {{"/z"}, dearcWords, ".ZIP|pkunzip.exe|-c"},
      {{"/z-"}, dearcWords, ".ZIP|pkunzip.exe|-c"},
      // A text prepared before is used again as it stands.
      {{"/z", "/z"}, dearcWords, ".ZIP|pkunzip.exe|-c"},
      {{"/z(.arj x -y)", "/z-"}, dearcWords, ".ARJ|x|-y"},
  };
  for (const TextCase& c : cases) {
    reset();
    Args args = commandLine(c.args);
    parse(args);
    EXPECT_EQ(c.field(settings), c.expected) << c.args[0];
  }
}

TEST_F(OptionsTest, DearchiverTextIsStoredWithTerminators) {
  Args args = commandLine({"/z(.zip", "unzip", "-p)"});
  parse(args);
  // Both strings are built with a length, since otherwise each would stop at its first zero byte.
  // The 15 bytes are 5 for ".ZIP", 6 for "unzip" and 3 for "-p", each with its terminator, and one
  // more zero that closes the list.
  EXPECT_EQ(std::string(settings.dearcText, 15), std::string(".ZIP\0unzip\0-p\0\0", 15));
}

// Both argument lists leave out the program name, but firstNonOption counts it: {"/C", "x"} gives
// 2, the place of "x".
struct EditCase {
  Args args;
  Args edited;
  int firstNonOption;
};

// The letters d and g are taken out of the arguments, and a "-" after d goes with it: "/cdg"
// becomes "/c" and "/qd-" becomes "/q". An argument with nothing left becomes an empty string and
// keeps its place, so the positions after it do not shift. Capitals become small outside
// parentheses and brackets, which keep theirs: "/B(.Txt)" becomes "/b(.Txt)".
TEST_F(OptionsTest, EditsTheArgumentsAndFindsTheFirstNonOption) {
  // After a d the options are read a second time, and an emptied argument then ends them unless it
  // comes first: "/c", "/d", "/x" gives 2, but "/d", "/c", "/x" gives 4. A "/g" causes no second
  // reading, so "/c", "/g", "/x" also gives 4. A dearchiver text may run over several arguments;
  // the three of "/z(.zip", "unzip", "-p)" count as options and put "f" at 4.
  const EditCase cases[] = {
      {{}, {}, 1},
      {{"file"}, {"file"}, 1},
      {{"/", "str"}, {"/", "str"}, 1},
      {{"/C", "x"}, {"/c", "x"}, 2},
      {{"/QR", "/T4X", "f"}, {"/qr", "/t4x", "f"}, 3},
      {{"/q", "/"}, {"/q", "/"}, 2},
      {{"/q", "/r"}, {"/q", "/r"}, 3},
      {{"/q", "later", "/r"}, {"/q", "later", "/r"}, 2},
      {{"/g", "f"}, {"", "f"}, 2},
      {{"/rg", "f"}, {"/r", "f"}, 2},
      {{"/G-q"}, {"/-q"}, 2},
      {{"/qd"}, {"/q"}, 2},
      {{"/qd-"}, {"/q"}, 2},
      {{"/d-", "f"}, {"", "f"}, 2},
      {{"/cdg"}, {"/c"}, 2},
      {{"/d", "/c", "/x", "file", "/", "str"}, {"", "/c", "/x", "file", "/", "str"}, 4},
      {{"/c", "/d", "/x", "file", "/", "str"}, {"/c", "", "/x", "file", "/", "str"}, 2},
      {{"/c", "/g", "/x"}, {"/c", "", "/x"}, 4},
      {{"/z(.zip", "unzip", "-p)", "f"}, {"/z(.zip", "unzip", "-p)", "f"}, 4},
      {{"/B(.Txt)"}, {"/b(.Txt)"}, 2},
      {{"/W[A-Z]"}, {"/w[A-Z]"}, 2},
  };
  for (const EditCase& c : cases) {
    reset();
    Args args = commandLine(c.args);
    // The parse has to come before the comparison of args below, because it makes the edits. The
    // first row has no arguments, hence the test for empty before c.args[0] is used.
    EXPECT_EQ(parse(args), c.firstNonOption) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(args, commandLine(c.edited)) << (c.args.empty() ? "" : c.args[0]);
  }
}

// Settings from before the run must give way to the defaults, while options on the same command
// line must survive them. The /x stands before the /d, so regex can be 1 at the end just because
// the second reading sets it again.
TEST_F(OptionsTest, SaveAsDefaultsDropsTheConfigurationAndReadsEveryOptionAgain) {
  // Values as a configuration file might have set them.
  settings.caseSensitive = 1;
  settings.tabSize = 3;
  std::strcpy(settings.logFileName, "OLD.LOG");
  Args args = commandLine({"/x", "/d", "/q"});
  EXPECT_EQ(parse(args), 2);  // the emptied "/d" ends the options the second time
  EXPECT_EQ(settings.saveDefaults, 1);
  EXPECT_EQ(settings.regex, 1);       // read again after the defaults
  EXPECT_EQ(settings.quickStart, 0);  // never reached
  EXPECT_EQ(settings.caseSensitive, 0);
  EXPECT_EQ(settings.tabSize, 8);
  EXPECT_STREQ(settings.logFileName, "OLD.LOG");  // the defaults leave it alone

  reset();
  settings.caseSensitive = 1;
  // With /d in front, the emptied argument does not end the options: /t5 and /x still count, and
  // the result 4 is the place of "f".
  args = commandLine({"/d", "/t5", "/x", "f"});
  EXPECT_EQ(parse(args), 4);
  EXPECT_EQ(settings.caseSensitive, 0);
  EXPECT_EQ(settings.tabSize, 5);
  EXPECT_EQ(settings.regex, 1);

  // A batch file asked for before or after the d is still made.
  for (const char* option : {"/gd", "/dg", "/g", "/xgdq"}) {
    // Without this, the makeBatch set by one option would let the next pass without doing
    // anything.
    reset();
    args = commandLine({option, "f"});
    parse(args);
    EXPECT_EQ(settings.makeBatch, 1) << option;
  }
}

// A /d read after a /z(...) brings the default text back; the word table
// prepared for the old text must not outlive it.
TEST_F(OptionsTest, SaveAsDefaultsAfterADearchiverTextLeavesNoStaleWords) {
  // The parenthesised text runs over two arguments, and further letters follow its closing
  // parenthesis, d among them, so the defaults return after the words have been prepared.
  Args args = commandLine({"/d", "/g", "/zz(.a x p /", "x)du-du-d--tr"});
  parse(args);
  EXPECT_EQ(settings.saveDefaults, 1);
  // Either end state is accepted, as long as the fields agree. With a text address set, the entry
  // after the last counted word must be zero, which is where dearcWords stops; with none set, no
  // word address may be left over.
  if (settings.dearcTextAddr != 0) {
    EXPECT_EQ(settings.dearcArgAddr[settings.dearcArgCount], 0);
  } else {
    for (uint16_t addr : settings.dearcArgAddr) EXPECT_EQ(addr, 0);
  }
}

// The message is the text without the line break that comes before it in the error output;
// stderrIs adds that.
struct ErrorCase {
  Args args;
  const char* message;
};

// Many rows stand one step past a limit that OptionsSetTheirFields shows to be accepted: 25 for a
// tab size of 24, 33 for 32 union lines, 1501 for 1500 union bytes and 4001 for a reserve of 4000.
// Larger numbers must be refused before they are cut to the field's width: 65568 - 65536 would be
// 32 and 280 - 256 would be 24, both of which are allowed.
TEST_F(OptionsTest, BadOptionsAreFatal) {
  const std::string long80(80, 'n');
  const ErrorCase cases[] = {
      {{"/e"}, kMsgUnrecognizedFlag},
      {{"/j"}, kMsgUnrecognizedFlag},
      {{"/Y"}, kMsgUnrecognizedFlag},
      {{"/q1"}, kMsgUnrecognizedFlag},
      {{"/+"}, kMsgUnrecognizedFlag},
      {{"/c", "/q:"}, kMsgUnrecognizedFlag},
      {{"/["}, kMsgUnrecognizedFlag},
      {{"/c--"}, kMsgUnrecognizedFlag},
      {{"/s:8"}, kMsgUnrecognizedFlag},
      {{"/s5:"}, kMsgUnrecognizedFlag},
      {{"/^"}, kMsgUnrecognizedFlag},
      {{"/^-"}, kMsgUnrecognizedFlag},
      {{"/^4001"}, kMsgUnrecognizedFlag},
      {{"/^69536"}, kMsgUnrecognizedFlag},  // 4000 if wrapped to 16 bits
      {{"/t"}, kMsgTabSize},
      {{"/t-4"}, kMsgTabSize},
      {{"/tx"}, kMsgTabSize},
      {{"/t25"}, kMsgTabTooBig},
      {{"/t200"}, kMsgTabTooBig},
      {{"/t280"}, kMsgTabTooBig},  // 24 if wrapped to 8 bits
      {{"/t99999999999"}, kMsgTabTooBig},
      {{"/t0"}, kMsgTabZero},
      {{"/u33"}, kMsgUnionLines},
      {{"/u65568"}, kMsgUnionLines},  // 32 if wrapped to 16 bits
      {{"/u:1501"}, kMsgUnionBytes},
      {{"/u:65537"}, kMsgUnionBytes},
      {{"/u1:99999999999999999999"}, kMsgUnionBytes},
      {{"/m"}, kMsgTopMargin},
      {{"/m-"}, kMsgTopMargin},
      {{"/p"}, kMsgPrintSet},
      {{"/pa"}, kMsgPrintSet},
      {{"/p-[a]"}, kMsgPrintSet},
      {{"/p[abc"}, "Regular expression set missing ]\n"},
      {{"/w[a", "b]"}, "Regular expression set missing ]\n"},
      {{"/w[\\q]"}, "Invalid escape character\n"},
      {{"/p[\\"}, "Invalid escape character\n"},
      {{"/i"}, kMsgStringFileParen},
      {{"/ix"}, kMsgStringFileParen},
      {{"/i-"}, kMsgStringFileParen},
      {{"/i(abc"}, kMsgNameMissing},
      {{"/i(abc", "def)"}, kMsgNameMissing},
      {{"/l(abc"}, kMsgNameMissing},
      {{"/@"}, kMsgListFileParen},
      {{"/@x"}, kMsgListFileParen},
      {{"/@(abc"}, kMsgListFileParen},
      {{"/i(" + long80 + ")"}, kMsgNameTooLong},
      {{"/l(" + long80 + ")"}, kMsgNameTooLong},
      {{"/@(" + long80 + ")"}, kMsgNameTooLong},
      {{"/b(.text)"}, kMsgBadBackupExt},
      {{"/b+(.text)"}, kMsgBadBackupExt},
      {{"/b(txt)"}, kMsgBadBackupExt},
      {{"/b()"}, kMsgBadBackupExt},
      {{"/b(.txt"}, kMsgBadBackupExt},
      {{"/b(.txt", ")"}, kMsgBadBackupExt},
      {{"/z(.zip)"}, kMsgDearcArgs},
      {{"/z()"}, kMsgDearcArgs},
      {{"/z(.zip   )"}, kMsgDearcArgs},
      {{"/z(.zip unzip"}, kMsgDearcArgs},
      {{"/z(.zip", "unzip"}, kMsgDearcArgs},
      {{"/z(zip unzip)"}, kMsgDearcArgs},
      {{"/z( .zip unzip)"}, kMsgDearcArgs},
      {{"/z(.zipx unzip)"}, kMsgDearcArgs},
      {{"/z(.a b c d e f g h i j)"}, kMsgDearcArgs},                             // nine words
      {{"/z(.a", "b", "c", "d", "e", "f", "g", "h", "i", "j)"}, kMsgDearcArgs},  // ten arguments
      {{"/z(.zip " + std::string(95, 'u') + ")"}, kMsgDearcArgs},                // 100 characters
      {{"/z(.zip", std::string(95, 'u') + ")"}, kMsgDearcArgs},
      {{"/z(.zip", "unzip)", "/e"}, kMsgUnrecognizedFlag},
      {{"/z-(.zip unzip)"}, kMsgUnrecognizedFlag},
  };
  for (const ErrorCase& c : cases) {
    // The child process does the parsing and exits, so its changes to the settings never come back
    // here. That is why this loop needs no reset between cases.
    EXPECT_EXIT(
        {
          Args args = commandLine(c.args);
          parse(args);
        },
        ::testing::ExitedWithCode(255), stderrIs(c.message))
        << c.args[0];
  }
}

// The other side of the limits in BadOptionsAreFatal, where 100 characters or nine words are
// refused. When the text spans arguments, the gap counts as one character: 4 for ".zip", 1 for the
// gap and 94 for the word make 99.
TEST_F(OptionsTest, DearchiverTextLimitsAreInclusive) {
  Args longest = commandLine({"/z(.zip", std::string(94, 'u') + ")"});  // 99 characters
  parse(longest);
  // Word 0 is the first one after the extension, not the extension itself.
  EXPECT_EQ(std::string(dearcWord(settings, 0)), std::string(94, 'u'));
  reset();
  // The nine parts are the extension and eight words, the most that is accepted.
  Args nine = commandLine({"/z(.a", "b", "c", "d", "e", "f", "g", "h", "i)"});
  parse(nine);
  EXPECT_EQ(dearcWords(settings), ".A|b|c|d|e|f|g|h|i");
}

// A configuration file that holds a prepared text whose words or count do
// not fit is refused rather than read past its field.
TEST_F(OptionsTest, PreparedTextFromAFileIsChecked) {
  // A text as it would lie in the settings, with the word count stored beside it. The strings are
  // mostly built with a length because their zero bytes matter.
  struct Stored {
    std::string bytes;
    int count;
  };
  // In order: an empty first word; a count of 2 for one word; a count of 0 although a word is
  // there; a count above eight; 100 characters with no terminator among them; and an extension of
  // more than three letters.
  const Stored bad[] = {
      {std::string(".ZIP\0\0", 6), 1},  {std::string(".ZIP\0a\0", 7), 2},
      {std::string(".ZIP\0a\0", 7), 0}, {std::string(".ZIP\0a\0", 7), 9},
      {std::string(100, 'x'), 1},       {".ZIPX", 0},
  };
  for (const Stored& b : bad) {
    // The child clears the field before copying, so the bytes after the stored ones are zero and
    // not the rest of the default text. The plain "/z" then makes the parser prepare what is in
    // the field.
    EXPECT_EXIT(
        {
          std::memset(settings.dearcText, 0, kDearcTextField);
          std::memcpy(settings.dearcText, b.bytes.data(), b.bytes.size());
          settings.dearcArgCount = uint8_t(b.count);
          Args args = commandLine({"/z"});
          parse(args);
        },
        ::testing::ExitedWithCode(255), stderrIs(kMsgDearcArgs));
  }
  // A word running to the very end of the field has no terminator.
  EXPECT_EXIT(
      {
        std::memcpy(settings.dearcText, ".ZIP\0", 5);
        std::memset(settings.dearcText + 5, 'w', kDearcTextField - 5);
        settings.dearcArgCount = 1;
        Args args = commandLine({"/z"});
        parse(args);
      },
      ::testing::ExitedWithCode(255), stderrIs(kMsgDearcArgs));
}

// readSettingsAndOptions over a controlled standard input, in an empty
// directory and with an empty PATH, so no configuration file is found.
class ReadOptionsTest : public kvtest::RunTest {
 protected:
  // Standard input, PATH and the directory belong to the whole process, so each is saved before it
  // is replaced.
  void SetUp() override {
    RunTest::SetUp();
    savedStdin_ = dup(0);
    const char* path = std::getenv("PATH");
    // Copied into a string at once, because the setenv that follows may invalidate the pointer
    // from getenv. A null pointer, for an unset PATH, is turned into an empty string.
    savedPath_ = path ? path : "";
    setenv("PATH", "", 1);
    savedCwd_ = get_current_dir_name();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    // Descriptor 0 is restored from the duplicate first; once that is closed there is nothing left
    // to restore from.
    dup2(savedStdin_, 0);
    close(savedStdin_);
    setenv("PATH", savedPath_.c_str(), 1);
    ASSERT_EQ(chdir(savedCwd_), 0);
    free(savedCwd_);
    RunTest::TearDown();
  }
  // Standard input a character device (as a terminal is) or a regular file.
  void stdinTerminal(bool terminal) {
    // The regular file is created empty, so a read from it meets the end of input at once.
    int fd = terminal ? open("/dev/null", O_RDONLY)
                      : open(dir_.file("input").c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // After dup2, descriptor 0 refers to the opened file by itself, so fd can be closed.
    dup2(fd, 0);
    close(fd);
  }

  kvtest::TempDir dir_;
  int savedStdin_ = -1;
  std::string savedPath_;
  char* savedCwd_ = nullptr;
};

// firstString and fileArgsAddr are positions in the vector with the program name at 0. firstString
// may be one past the last argument when there are no strings: {"/q"} gives 2.
struct SplitCase {
  Args args;
  bool terminal;
  int firstString;
  int fileArgCount;
  int fileArgsAddr;
  Args edited;
};

// Without a "/" argument the kind of standard input decides: for "file", "str1", "str2" a terminal
// makes the first a file name, with strings from 2, while redirected input makes all three
// strings, from 1. With a "/" both kinds give the same split. Just the first "/" separates, so in
// "a", "/", "/", "b" the second one is a string. In the row with "/d" second, its emptied argument
// ends the options and is itself counted among the three file arguments.
TEST_F(ReadOptionsTest, SplitsFileNamesFromStrings) {
  const SplitCase cases[] = {
      {{"file", "str1", "str2"}, true, 2, 1, 1, {"file", "str1", "str2"}},
      {{"file", "str1", "str2"}, false, 1, 0, 1, {"file", "str1", "str2"}},
      {{"/q", "a", "b", "/", "s"}, false, 5, 2, 2, {"/q", "a", "b", "/", "s"}},
      {{"/q", "a", "b", "/", "s"}, true, 5, 2, 2, {"/q", "a", "b", "/", "s"}},
      {{"/q", "/", "s"}, true, 3, 0, 2, {"/q", "/", "s"}},
      {{"/", "s"}, true, 2, 0, 1, {"/", "s"}},
      {{"/q"}, true, 2, 0, 2, {"/q"}},
      {{"/q", "*.Txt"}, true, 3, 1, 2, {"/q", "*.Txt"}},
      {{"/d", "/c", "/x", "file", "/", "str"}, true, 6, 1, 4, {"", "/c", "/x", "file", "/", "str"}},
      {{"/c", "/d", "/x", "file", "/", "str"}, true, 6, 3, 2, {"/c", "", "/x", "file", "/", "str"}},
      {{"a", "/", "/", "b"}, true, 3, 1, 1, {"a", "/", "/", "b"}},
  };
  for (const SplitCase& c : cases) {
    resetGlobals();
    // Must come before the call below, which looks at standard input to make the split.
    stdinTerminal(c.terminal);
    Args args = commandLine(c.args);
    EXPECT_EQ(readSettingsAndOptions(args), c.firstString) << c.args[0] << c.terminal;
    EXPECT_EQ(settings.fileArgCount, c.fileArgCount) << c.args[0] << c.terminal;
    EXPECT_EQ(settings.fileArgsAddr, c.fileArgsAddr) << c.args[0] << c.terminal;
    EXPECT_EQ(args, commandLine(c.edited)) << c.args[0] << c.terminal;
  }
}

// Each option argument is stored as edited and followed by a space, and one more space closes the
// text. An emptied "/d" adds just its space, so "/d", "/c", "/x" gives " /c /x  ", while no
// options at all give a single space.
TEST_F(ReadOptionsTest, StoresTheOptionsTextOneByteIn) {
  struct Case {
    Args args;
    std::string text;
  };
  const std::string a60(60, 'a');
  const std::string b60(60, 'b');
  // In the third row each argument is 3 + 60 + 1 = 64 characters long. The first and its space
  // take 65 of the 97 available, so the second is cut after 32, and the closing space makes 98 in
  // all.
  const Case cases[] = {
      {{"/d", "/c", "/x", "file", "/", "str"}, " /c /x  "},
      {{"/QR", "f"}, "/qr  "},
      {{"f"}, " "},
      {{"/i(" + a60 + ")", "/l(" + b60 + ")"},
       ("/i(" + a60 + ") /l(" + b60 + ")").substr(0, 97) + " "},
      // 96 characters and the space make 97: the next argument is left out.
      {{"/z(.zip " + std::string(87, 'u') + ")", "/q"}, "/z(.zip " + std::string(87, 'u') + ")  "},
  };
  for (const Case& c : cases) {
    resetGlobals();
    stdinTerminal(true);
    Args args = commandLine(c.args);
    readSettingsAndOptions(args);
    EXPECT_EQ(std::string(settings.optionsArea + 1), c.text) << c.args[0];
    EXPECT_LE(std::strlen(settings.optionsArea + 1), 98u);
  }
}

// The field ends as 1 when prompting or logging is on. "/n" and "/o" both turn prompting off and
// give 0, and adding "l" brings it back to 1.
TEST_F(ReadOptionsTest, TrackPositionFollowsLoggingAndPrompting) {
  struct Case {
    Args args;
    int track;
  };
  const Case cases[] = {
      {{"f"}, 1}, {{"/n", "f"}, 0}, {{"/n", "/l", "f"}, 1}, {{"/o", "f"}, 0}, {{"/ol", "f"}, 1},
  };
  for (const Case& c : cases) {
    resetGlobals();
    stdinTerminal(true);
    // Starts from the opposite of the expected value, so a run that leaves the field alone fails.
    settings.trackPosition = uint8_t(1 - c.track);
    Args args = commandLine(c.args);
    readSettingsAndOptions(args);
    EXPECT_EQ(settings.trackPosition, c.track) << c.args[0];
  }
}

TEST_F(ReadOptionsTest, FileArgumentsBeyondTheFieldsAreRefused) {
  stdinTerminal(true);
  // 32767 is the largest signed 16-bit number. With the program name at 0, the files take 1 to
  // 32767 and the "/" takes 32768, which puts the first string at 32769.
  Args most = commandLine(Args(32767, "f"));
  most.push_back("/");
  EXPECT_EQ(readSettingsAndOptions(most), 32769);
  EXPECT_EQ(settings.fileArgCount, 32767);
  Args tooMany = commandLine(Args(32768, "f"));
  tooMany.push_back("/");
  EXPECT_EXIT(readSettingsAndOptions(tooMany), ::testing::ExitedWithCode(255),
              stderrIs(kMsgTooManyFiles));
}

TEST_F(ReadOptionsTest, NoArgumentsOnATerminalShowsHelp) {
  // Declared before the installer that points to it, so it is destroyed after it. With no keyboard
  // present the help cannot wait for a key, and the run ends after page 1 and the menu.
  kvtest::ScriptedKeyboard keys;
  keys.setPresent(false);
  kvtest::KeyboardInstaller installed(&keys);
  stdinTerminal(true);
  Args args = commandLine({});
  EXPECT_EXIT(readSettingsAndOptions(args), ::testing::ExitedWithCode(255),
              ::testing::Matcher<const std::string&>(std::string(helpPage(1)) + kHelpMenu + "\n" +
                                                     kMsgNoHelpTerminal));
}

TEST_F(ReadOptionsTest, NoArgumentsWithRedirectedInputReadsIt) {
  stdinTerminal(false);
  Args args = commandLine({});
  // The result 1 equals the size of the vector, so there are no strings, and with no file
  // arguments either, standard input is what is left to read.
  EXPECT_EQ(readSettingsAndOptions(args), 1);
  EXPECT_EQ(settings.fileArgCount, 0);
}

}  // namespace
}  // namespace kv
