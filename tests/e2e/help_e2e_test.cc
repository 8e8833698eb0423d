// The help pages on a real terminal: kv started with no arguments in a tmux
// pane on a private server, keys sent to it, the pane read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/settings_record.h"
#include "driver/help_pages.h"
#include "support/run_kv.h"

namespace {

using kvtest::TempDir;

using kvtest::shellQuote;

// Output of a shell command.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  // A command that cannot be started reads the same as one without output.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Blank rows between texts stay, those at the bottom go, so back() is the last row with text: "a
// \n\nb\n\n" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == ' ')
      line.pop_back();  // the pane keeps no trailing blanks
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();  // rows below the cursor
  return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

// A tmux server of this test's own, killed when the test ends.
class TmuxServer {
 public:
  // The process id keeps test processes running side by side on separate servers.
  TmuxServer() : name_("kvhelp-" + std::to_string(getpid())) {}
  ~TmuxServer() {
    // The path has to be asked for while the server still runs; after kill-server nothing is left
    // to answer.
    std::string socket = capture("env -u TMUX tmux -L " + name_ +
                                 " display-message -p '#{socket_path}' 2>/dev/null");
    run("kill-server");
    while (!socket.empty() && socket.back() == '\n') socket.pop_back();
    if (!socket.empty()) unlink(socket.c_str());  // kill-server may leave it behind
  }
  int run(const std::string& args) const {
    return std::system(("env -u TMUX tmux -L " + name_ + " " + args + " >/dev/null 2>&1").c_str());
  }
  std::string pane() const {
    return capture("env -u TMUX tmux -L " + name_ + " capture-pane -p -t kv 2>/dev/null");
  }
  // Waits (a bounded number of polls) until the pane shows `text` and its
  // last line is `last`.
  bool waitFor(const std::string& text, const std::string& last) const {
    // 400 polls 25 ms apart give about ten seconds, plus the time of the captures.
    for (int i = 0; i < 400; ++i) {
      std::string shown = pane();
      auto lines = linesOf(shown);
      // Both conditions are tested on one capture, so a page drawn only halfway down to its menu
      // does not count.
      if (shown.find(text) != std::string::npos && !lines.empty() && lines.back() == last) {
        return true;
      }
      usleep(25000);
    }
    return false;
  }

 private:
  std::string name_;
};

bool waitForFile(const std::string& path) {
  for (int i = 0; i < 400; ++i) {
    if (access(path.c_str(), F_OK) == 0 && !kvtest::readFileBytes(path).empty()) return true;
    usleep(25000);
  }
  return false;
}

// The text in `saved` must fit optionsArea with its terminator, as strcpy checks no length. It is
// copied after applyDefaults so that the defaults cannot overwrite it.
std::string configWithOptions(const char* saved) {
  kv::Settings s;
  std::memset(&s, 0, sizeof s);
  kv::applyDefaults(s);
  std::strcpy(s.optionsArea, saved);
  // encodeSettings gets only a pointer, so the buffer has its full size beforehand.
  std::string out(kv::kSettingsBytes, '\0');
  kv::encodeSettings(s, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

constexpr char kMenuEnd[] =
    "      7 for examples        8 for program info       any other key to exit";

class HelpE2eTest : public ::testing::Test {
 protected:
  // Starts kv with no arguments in the pane, its exit code written to rc.
  void start() {
    // The code goes to rc.tmp and is renamed, so a poll never sees a half-written rc. The sleep
    // keeps the pane open for reading after kv has left.
    d_.write("run.sh", "cd " + shellQuote(d_.path()) + " || exit 99\n" + shellQuote(KV_BINARY) +
                           "\necho $? > rc.tmp && mv rc.tmp rc\nsleep 60\n");
    // Two shells read this command: the outer quotes carry it whole through std::system, the inner
    // ones protect the path in the pane's shell.
    ASSERT_EQ(tmux_.run("new-session -d -s kv -x 100 -y 50 " +
                        shellQuote("sh " + shellQuote(d_.file("run.sh")))),
              0);
  }
  std::string exitCode() {
    // This text differs from any exit code line, so a run that hangs fails the comparison with a
    // readable message.
    if (!waitForFile(d_.file("rc"))) return "(no exit)";
    return d_.read("rc");
  }

  // Members are destroyed in reverse order, so the server is killed before the directory object
  // goes.
  TempDir d_;
  TmuxServer tmux_;
};

TEST_F(HelpE2eTest, PagesFollowTheKeysAndNineLeavesWith255) {
  d_.write("KALVORIN.CFG", configWithOptions(" /c /x "));
  start();
  ASSERT_TRUE(tmux_.waitFor("Usage: kv", kMenuEnd)) << tmux_.pane();
  auto first = linesOf(tmux_.pane());
  EXPECT_TRUE(hasLine(first,
                      "Usage: kv [opts] file1 [file2] ... / find1 [= replace1] [find2 "
                      "[= replace2]] .."));
  EXPECT_TRUE(hasLine(first,
                      "Press 1 for argument syntax 2 for basic options      3 for "
                      "advanced options"));
  EXPECT_TRUE(hasLine(first, kMenuEnd));
  EXPECT_FALSE(hasLine(first, "default options:  /c /x"));

  tmux_.run("send-keys -t kv 2");
  // The menu row is on page 1 too; only the options label shows that page 2 has replaced it.
  ASSERT_TRUE(tmux_.waitFor("default options:", kMenuEnd)) << tmux_.pane();
  auto second = linesOf(tmux_.pane());
  ASSERT_GE(second.size(), 6u);
  // Page 2's last line, the saved options, then the menu.
  EXPECT_EQ(second[second.size() - 7],
            "/z expand Zip files before scanning*    (* See Adv. options for more info)");
  EXPECT_EQ(second[second.size() - 6], "");
  // Four rows follow the options line, the last of them kMenuEnd. The saved text's trailing blank
  // is gone because linesOf trims it.
  EXPECT_EQ(second[second.size() - 5], "default options:  /c /x");
  EXPECT_TRUE(hasLine(second,
                      "/z expand Zip files before scanning*    (* See Adv. options for "
                      "more info)"));
  EXPECT_TRUE(hasLine(second, "default options:  /c /x"));
  EXPECT_EQ(second.back(), kMenuEnd);

  tmux_.run("send-keys -t kv 9");
  EXPECT_EQ(exitCode(), "255\n");
}

TEST_F(HelpE2eTest, EscapeLeavesFromTheFirstPageWithoutSavedOptions) {
  start();
  ASSERT_TRUE(tmux_.waitFor("Usage: kv", kMenuEnd)) << tmux_.pane();
  tmux_.run("send-keys -t kv Escape");
  EXPECT_EQ(exitCode(), "255\n");
  // The pane can still be read here because the script sleeps after kv exits.
  EXPECT_EQ(tmux_.pane().find("default options:"), std::string::npos);
}

TEST_F(HelpE2eTest, ArrowKeyLeaves) {
  start();
  ASSERT_TRUE(tmux_.waitFor("Usage: kv", kMenuEnd)) << tmux_.pane();
  tmux_.run("send-keys -t kv 8");
  // Waiting for text of this page makes sure that the arrow key is not read by the first one.
  ASSERT_TRUE(tmux_.waitFor("issue tracker.", kMenuEnd)) << tmux_.pane();
  tmux_.run("send-keys -t kv Up");
  EXPECT_EQ(exitCode(), "255\n");
}

}  // namespace

namespace {

// "kv --help" alone: the eight pages to standard output, one after the
// other, page 2 with the saved options, no menu, a final line feed, exit 0;
// "kv --version": the version line.
TEST(HostHelpOptions, HelpWritesEveryPageToStandardOutput) {
  for (const char* saved : {"", " /c /x "}) {
    SCOPED_TRACE(saved);
    TempDir d;
    if (saved[0]) d.write("KALVORIN.CFG", configWithOptions(saved));
    kvtest::KvRun run;
    run.cwd = d.path();
    run.env["PATH"] = "/nonexistent";
    run.args = {"--help"};
    kvtest::KvResult r = kvtest::runKv(run);
    std::string want;
    for (int page = 1; page <= 8; ++page) {
      want += kv::helpPage(page);
      if (page == 2) want += std::string("\n\ndefault options: ") + saved;
    }
    want += "\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.out.rfind("\n\nKalvorin 1.5.1 (8/23/96)", 0), 0u);
    EXPECT_EQ(r.out.find("any other key to exit"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
  }
}

TEST(HostHelpOptions, VersionWritesTheVersionLine) {
  kvtest::KvRun run;
  run.args = {"--version"};
  kvtest::KvResult r = kvtest::runKv(run);
  EXPECT_EQ(r.out, "kv 1.5.1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
}

// An answer that cannot be written is no success: a full device gives 255
// and the reason; a reader that went away (`kv --help | head -1`) gives 255
// without a message.
TEST(HostHelpOptions, AnAnswerThatCannotBeWrittenFails) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    TempDir d;
    const std::string kv = shellQuote(KV_BINARY);
    const std::string full = "cd " + shellQuote(d.path()) + " && " + kv + " " + option +
                             " >/dev/full 2>err; echo $? >code";
    ASSERT_EQ(std::system(full.c_str()), 0);
    EXPECT_EQ(kvtest::readFileBytes(d.file("code")), "255\n");
    EXPECT_EQ(kvtest::readFileBytes(d.file("err")),
              "kv: standard output: No space left on device\n");

    // The reader closes the pipe before kv writes: kv sleeps behind a
    // reader that ends at once.
    const std::string closed = "cd " + shellQuote(d.path()) + " && { sleep 0.2; " + kv + " " +
                               option + " 2>err; echo $? >code; } | true";
    ASSERT_EQ(std::system(closed.c_str()), 0);
    EXPECT_EQ(kvtest::readFileBytes(d.file("code")), "255\n");
    EXPECT_EQ(kvtest::readFileBytes(d.file("err")), "");
  }
}

// A configuration file that a run refuses (a wrong version, a setting out of
// range, a file too short to hold the version) does not stop "kv --help":
// the pages show the built-in defaults' page 2, the reason stands on standard
// error, and the exit code is 0. "kv --version" does not read the file at
// all, so nothing of it is said, not even for a file it would not trust.
TEST(HostHelpOptions, HelpAndVersionWorkWhateverTheConfigurationHolds) {
  std::string outOfRange = configWithOptions(" /c ");
  outOfRange[0x7B] = 0;  // tab size 0
  std::string wrongVersion = configWithOptions(" /c ");
  wrongVersion[0] = '9';
  struct Case {
    const char* what;
    std::string bytes;
    mode_t mode;
    const char* message;
  };
  const Case cases[] = {
      {"wrong version", wrongVersion, 0644,
       "Invalid KALVORIN.CFG file - configuration file must be made with version 1.5.1\n"},
      {"garbage", "garbage", 0644,
       "Invalid KALVORIN.CFG file - configuration file must be made with version 1.5.1\n"},
      {"out of range", outOfRange, 0644, "Invalid KALVORIN.CFG file - a setting is out of range\n"},
      {"untrusted", configWithOptions(" /c "), 0666,
       "kv: KALVORIN.CFG: not used: owned by another user or writable by group or others\n"},
  };
  std::string defaults;
  for (int page = 1; page <= 8; ++page) {
    defaults += kv::helpPage(page);
    if (page == 2) defaults += "\n\ndefault options: ";
  }
  defaults += "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    d.write("KALVORIN.CFG", c.bytes);
    ASSERT_EQ(chmod(d.file("KALVORIN.CFG").c_str(), c.mode), 0);
    kvtest::KvRun run;
    run.cwd = d.path();
    run.env["PATH"] = "/nonexistent";
    run.args = {"--help"};
    kvtest::KvResult r = kvtest::runKv(run);
    EXPECT_EQ(r.out, defaults);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.code, 0);
    run.args = {"--version"};
    r = kvtest::runKv(run);
    EXPECT_EQ(r.out, "kv 1.5.1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
  }
}

// Only alone are they these options: with other arguments "--help" is a file
// name as any other.
TEST(HostHelpOptions, OnlyAlone) {
  TempDir d;
  kvtest::KvRun run;
  run.cwd = d.path();
  run.env["PATH"] = "/nonexistent";
  run.args = {"--help", "/", "x"};
  kvtest::KvResult r = kvtest::runKv(run);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 1);
}

}  // namespace
