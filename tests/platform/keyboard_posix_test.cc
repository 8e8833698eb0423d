// The terminal keyboard on a real terminal: a tmux server of its own runs
// this test binary's probe in a pane, keys are sent with send-keys, and the
// probe writes every key it read to a file, with the terminal mode it found
// after the read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/breaks.h"
#include "platform/keyboard.h"
#include "support/run_kv.h"

namespace kv::platform {
namespace {

constexpr const char* kProbeVariable = "KV_KEY_PROBE";

void appendLine(const std::string& path, const std::string& line) {
  std::string text = kvtest::readFileBytes(path) + line + "\n";
  std::string temp = path + ".new";
  kvtest::writeFileBytes(temp, text);
  std::rename(temp.c_str(), path.c_str());  // the reader never sees half a line
}

volatile std::sig_atomic_t probeState = 0;

// Runs only inside the pane that TerminalKeyboardTmux starts.
TEST(TerminalKeyboardProbe, ReadsKeysUntilQ) {
  const char* out = std::getenv(kProbeVariable);
  if (!out) GTEST_SKIP() << "runs inside the terminal that TerminalKeyboardTmux starts";
  installBreakHandler(&probeState);
  Keyboard& keys = keyboard();
  ASSERT_TRUE(keys.present());
  int tty = ::open("/dev/tty", O_RDONLY);
  ASSERT_GE(tty, 0);
  appendLine(out, "ready");
  for (;;) {
    Key key = keys.readKey();
    termios mode{};
    ::tcgetattr(tty, &mode);
    bool cooked = (mode.c_lflag & ICANON) && (mode.c_lflag & ECHO);
    char line[64];
    std::snprintf(line, sizeof line, "%02x %02x%s%s", key.ch, key.scan, cooked ? "" : " raw",
                  breakFlag() ? " break" : "");
    appendLine(out, line);
    bool ended = key == Key{} && !breakFlag();  // the terminal is gone
    clearBreakFlag();
    if (key.ch == 'q' || ended) break;
  }
  ::close(tty);
}

class TmuxServer {
 public:
  TmuxServer() : name_("kv-keys-" + std::to_string(::getpid())) {}
  ~TmuxServer() { run("kill-server"); }
  int run(const std::string& args) {
    std::string command = "tmux -L " + name_ + " -f /dev/null " + args + " >/dev/null 2>&1";
    return std::system(command.c_str());
  }

 private:
  std::string name_;
};

// Waits until the probe's file holds `lines` lines; false if the probe ends
// or hangs first (a generous bound, so only a broken keyboard reaches it).
bool waitForLines(const std::string& path, int lines) {
  for (int i = 0; i < 3000; ++i) {
    std::string text = kvtest::readFileBytes(path);
    int count = 0;
    for (char c : text) count += c == '\n';
    if (count >= lines) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(TerminalKeyboardTmux, DecodesKeysAndRestoresTheTerminal) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
  kvtest::TempDir dir;
  std::string out = dir.file("keys");
  kvtest::writeFileBytes(out, "");
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';

  TmuxServer tmux;
  ASSERT_EQ(tmux.run("new-session -d -x 80 -y 24 -e " + std::string(kProbeVariable) + "=" + out +
                     " 'exec " + self +
                     " --gtest_filter=TerminalKeyboardProbe.ReadsKeysUntilQ >/dev/null 2>&1'"),
            0);
  ASSERT_TRUE(waitForLines(out, 1));
  ASSERT_EQ(tmux.run("send-keys -t 0 Up Down Left Right Home End PPage NPage IC DC "
                     "F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 Enter BSpace Tab a C-h"),
            0);
  ASSERT_TRUE(waitForLines(out, 26));
  // Ctrl-C is the break key: the wait ends with the empty key.
  ASSERT_EQ(tmux.run("send-keys -t 0 C-c"), 0);
  ASSERT_TRUE(waitForLines(out, 27));
  // A lone ESC is the Escape key once nothing follows it.
  ASSERT_EQ(tmux.run("send-keys -t 0 Escape"), 0);
  ASSERT_TRUE(waitForLines(out, 28));
  ASSERT_EQ(tmux.run("send-keys -t 0 q"), 0);
  ASSERT_TRUE(waitForLines(out, 29));

  EXPECT_EQ(kvtest::readFileBytes(out),
            "ready\n"
            "00 48\n00 50\n00 4b\n00 4d\n00 47\n00 4f\n00 49\n00 51\n00 52\n00 53\n"
            "00 3b\n00 3c\n00 3d\n00 3e\n00 3f\n00 40\n00 41\n00 42\n00 43\n00 44\n"
            "0d 00\n08 00\n09 00\n61 00\n08 00\n"
            "00 00 break\n"
            "1b 00\n"
            "71 00\n");
}

}  // namespace
}  // namespace kv::platform
