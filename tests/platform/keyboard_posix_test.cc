// The terminal keyboard on a real terminal: a tmux server of its own runs
// this test binary's probe in a pane, keys are sent with send-keys, and the
// probe writes every key it read to a file, marked when the read left the
// terminal in another mode than it found it in.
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

bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Reads one key and writes it as "ch scan", marked when the terminal mode
// after the read is not the one before it, or when a break ended the wait.
Key readAndLog(Keyboard& keys, int tty, const std::string& out) {
  termios before{}, after{};
  ::tcgetattr(tty, &before);
  Key key = keys.readKey();
  ::tcgetattr(tty, &after);
  char line[64];
  std::snprintf(line, sizeof line, "%02x %02x%s%s", key.ch, key.scan,
                sameMode(before, after) ? "" : " changed", breakFlag() ? " break" : "");
  appendLine(out, line);
  clearBreakFlag();
  return key;
}

// Runs only inside the pane that TerminalKeyboardTmux starts.
TEST(TerminalKeyboardProbe, ReadsKeysUntilQ) {
  const char* out = std::getenv(kProbeVariable);
  if (!out) GTEST_SKIP() << "runs inside the terminal that TerminalKeyboardTmux starts";
  installBreakHandler(&probeState);
  Keyboard& keys = keyboard();
  ASSERT_TRUE(keys.present());
  int tty = ::open("/dev/tty", O_RDWR);
  ASSERT_GE(tty, 0);
  // The terminal as the user had it (a dialogue before the screen is taken
  // over).
  appendLine(out, "ready");
  for (int i = 0; i < 5; ++i) {
    Key key = readAndLog(keys, tty, out);
    if (key == Key{} && !breakFlag() && !keys.present()) return;  // the terminal is gone
  }
  // The terminal in the mode a full-screen owner sets: no line editing, no
  // echo.
  termios screen{};
  ::tcgetattr(tty, &screen);
  screen.c_lflag &= ~tcflag_t(ICANON | ECHO);
  screen.c_cc[VMIN] = 1;
  screen.c_cc[VTIME] = 0;
  ::tcsetattr(tty, TCSANOW, &screen);
  appendLine(out, "screen");
  for (;;) {
    Key key = readAndLog(keys, tty, out);
    if (key.ch == 'q' || !keys.present()) break;
  }
  ::close(tty);
}

// Runs only inside the pane that TerminalKeyboardTmux.HeldKeysAreNeverEchoed
// starts: holds the keys, reads one, then stays busy for a while (as a
// dialogue is between two keys) while the test types three more, and reads
// them.
TEST(TerminalKeyboardProbe, HoldsKeysBetweenReads) {
  const char* out = std::getenv(kProbeVariable);
  if (!out) GTEST_SKIP() << "runs inside the terminal that TerminalKeyboardTmux starts";
  installBreakHandler(&probeState);
  Keyboard& keys = keyboard();
  ASSERT_TRUE(keys.present());
  int tty = ::open("/dev/tty", O_RDWR);
  ASSERT_GE(tty, 0);
  {
    KeyboardHold hold(keys);
    appendLine(out, "ready");
    keys.readKey();
    appendLine(out, "busy");
    ::usleep(700000);
    for (int i = 0; i < 3; ++i) {
      Key key = keys.readKey();
      appendLine(out, std::string(1, char(key.ch)));
    }
  }
  termios after{};
  ::tcgetattr(tty, &after);
  appendLine(out, (after.c_lflag & ECHO) ? "echo back" : "no echo");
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
  std::string capture() {
    std::string command = "tmux -L " + name_ + " -f /dev/null capture-pane -p -t 0 2>/dev/null";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t got;
      while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
      ::pclose(pipe);
    }
    return text;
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

// The path of this test binary, which the pane runs as the probe; "" when
// the system cannot tell.
std::string thisTestBinary() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, size_t(n)) : std::string();
}

TEST(TerminalKeyboardTmux, DecodesKeysAndRestoresTheTerminal) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
  kvtest::TempDir dir;
  std::string out = dir.file("keys");
  kvtest::writeFileBytes(out, "");
  const std::string self = thisTestBinary();
  ASSERT_FALSE(self.empty());

  TmuxServer tmux;
  ASSERT_EQ(tmux.run("new-session -d -x 80 -y 24 -e " + std::string(kProbeVariable) + "=" + out +
                     " 'exec " + self +
                     " --gtest_filter=TerminalKeyboardProbe.ReadsKeysUntilQ >/dev/null 2>&1'"),
            0);
  ASSERT_TRUE(waitForLines(out, 1));
  // As the user had it: Enter comes as CR or LF, either is Enter.
  ASSERT_EQ(tmux.run("send-keys -t 0 Up a Enter"), 0);
  ASSERT_TRUE(waitForLines(out, 4)) << kvtest::readFileBytes(out);
  // Ctrl-C is the break key: the wait ends with the empty key.
  ASSERT_EQ(tmux.run("send-keys -t 0 C-c"), 0);
  ASSERT_TRUE(waitForLines(out, 5)) << kvtest::readFileBytes(out);
  // A lone ESC is the Escape key once nothing follows it.
  ASSERT_EQ(tmux.run("send-keys -t 0 Escape"), 0);
  ASSERT_TRUE(waitForLines(out, 7)) << kvtest::readFileBytes(out);  // and "screen"
  ASSERT_EQ(tmux.run("send-keys -t 0 Up Down Left Right Home End PPage NPage IC DC "
                     "F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 Enter BSpace Tab a C-h q"),
            0);
  ASSERT_TRUE(waitForLines(out, 33)) << kvtest::readFileBytes(out);

  EXPECT_EQ(kvtest::readFileBytes(out),
            "ready\n"
            "00 48\n61 00\n0d 00\n"
            "00 00 break\n"
            "1b 00\n"
            "screen\n"
            "00 48\n00 50\n00 4b\n00 4d\n00 47\n00 4f\n00 49\n00 51\n00 52\n00 53\n"
            "00 3b\n00 3c\n00 3d\n00 3e\n00 3f\n00 40\n00 41\n00 42\n00 43\n00 44\n"
            "0d 00\n08 00\n09 00\n61 00\n08 00\n"
            "71 00\n");
}

// Keys typed while a held keyboard is busy between two reads are read as
// keys and never shown by the terminal's own echo; the hold's end gives the
// terminal its echo back.
TEST(TerminalKeyboardTmux, HeldKeysAreNeverEchoed) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
  kvtest::TempDir dir;
  std::string out = dir.file("keys");
  kvtest::writeFileBytes(out, "");
  const std::string self = thisTestBinary();
  ASSERT_FALSE(self.empty());

  TmuxServer tmux;
  ASSERT_EQ(tmux.run("new-session -d -x 80 -y 24 -e " + std::string(kProbeVariable) + "=" + out +
                     " '" + self +
                     " --gtest_filter=TerminalKeyboardProbe.HoldsKeysBetweenReads >/dev/null "
                     "2>&1; exec sleep 60'"),
            0);
  ASSERT_TRUE(waitForLines(out, 1));
  ASSERT_EQ(tmux.run("send-keys -t 0 a"), 0);
  ASSERT_TRUE(waitForLines(out, 2)) << kvtest::readFileBytes(out);
  ASSERT_EQ(tmux.run("send-keys -t 0 -l xyz"), 0);
  ASSERT_TRUE(waitForLines(out, 6)) << kvtest::readFileBytes(out);
  EXPECT_EQ(kvtest::readFileBytes(out), "ready\nbusy\nx\ny\nz\necho back\n");
  std::string pane = tmux.capture();
  EXPECT_EQ(pane.find("xyz"), std::string::npos) << pane;
}

}  // namespace
}  // namespace kv::platform
