/*
 * Drives a private tmux server by running tmux commands through a shell and reading their standard
 * output. start opens a session, the key methods type into its pane, and the capture methods read
 * the screen back, with parseCapturedCells turning escape sequences into styled cells. The program
 * in the pane runs independently of the test, so waitFor and waitForAlternateScreen poll until the
 * screen has caught up. The server name ties every command of one object to the same server.
 */
#include "support/tmux.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/run_kv.h"

namespace kvtest {
namespace {

// Together with the process id this keeps server names apart, both within a process and between
// test processes running side by side.
std::atomic<int> serial{0};

// Applies the codes from left to right on top of the current style: 0;1;31 clears everything, then
// sets bold and foreground 1. Codes not handled here leave the style alone.
void applySgr(const std::vector<int>& codes, TmuxCell& style) {
  if (codes.empty()) {
    style = TmuxCell{};
    return;
  }
  for (size_t i = 0; i < codes.size(); ++i) {
    int c = codes[i];
    if (c == 0) {
      style = TmuxCell{};
    } else if (c == 1) {
      style.bold = true;
    } else if (c == 4) {
      style.underline = true;
    } else if (c == 5) {
      style.blink = true;
    } else if (c == 7) {
      style.reverse = true;
    } else if (c == 22) {
      style.bold = false;
    } else if (c == 24) {
      style.underline = false;
    } else if (c == 25) {
      style.blink = false;
    } else if (c == 27) {
      style.reverse = false;
    } else if (c >= 30 && c <= 37) {
      style.foreground = c - 30;
    } else if (c == 39) {
      style.foreground = -1;
    } else if (c >= 40 && c <= 47) {
      style.background = c - 40;
    } else if (c == 49) {
      style.background = -1;
    } else if (c >= 90 && c <= 97) {
      // Bright colours follow the eight normal ones: 91 gives 91 - 90 + 8 = 9.
      style.foreground = c - 90 + 8;
    } else if (c >= 100 && c <= 107) {
      style.background = c - 100 + 8;
    } else if ((c == 38 || c == 48) && i + 2 < codes.size() && codes[i + 1] == 5) {
      (c == 38 ? style.foreground : style.background) = codes[i + 2];
      // Skips the 5 and the colour number, so that in 38;5;208 the 5 is not taken for blink.
      i += 2;
    }
  }
}

}  // namespace

std::vector<std::vector<TmuxCell>> parseCapturedCells(const std::string& captured) {
  std::vector<std::vector<TmuxCell>> rows(1);
  TmuxCell style;  // tmux carries the attributes over from row to row
  for (size_t i = 0; i < captured.size();) {
    unsigned char c = captured[i];
    if (c == '\n') {
      rows.emplace_back();
      ++i;
    } else if (c == 0x1B && i + 1 < captured.size() && captured[i + 1] == '[') {
      // Finds the letter that ends the sequence. Only those ending in m change the style, others
      // are skipped, and an unfinished one ends the parse.
      size_t end = captured.find_first_of("ABCDEFGHJKSTfmnsu", i + 2);
      if (end == std::string::npos) break;
      if (captured[end] == 'm') {
        std::vector<int> codes;
        int value = 0;
        bool any = false;
        for (size_t j = i + 2; j < end; ++j) {
          if (captured[j] == ';') {
            codes.push_back(value);
            value = 0;
            any = false;
          } else {
            value = value * 10 + (captured[j] - '0');
            any = true;
          }
        }
        // ESC[m leaves the list empty, which applySgr treats as a reset; an empty last parameter,
        // as in 1;, counts as 0.
        if (any || !codes.empty()) codes.push_back(value);
        applySgr(codes, style);
      }
      i = end + 1;
    } else {
      // The lead byte gives the length of the UTF-8 character: 0xE2 starts one of 3 bytes.
      size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      TmuxCell cell = style;
      cell.text = captured.substr(i, length);
      rows.back().push_back(cell);
      i += length;
    }
  }
  // The newline after the last row has opened one more row, which is not part of the screen.
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

namespace {
std::string freshServerName() {
  return "kvtest-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
}
}  // namespace

Tmux::Tmux() : name_(freshServerName()) {}

Tmux::~Tmux() { kill(); }

std::string Tmux::run(const std::string& arguments) {
  std::string command =
      "LC_ALL=C.UTF-8 tmux -u -f /dev/null -L " + name_ + " " + arguments + " 2>/dev/null";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

bool Tmux::start(const std::string& command, int rows, int columns,
                 const std::vector<std::string>& env, const std::string& cwd) {
  std::string environment = "env LC_ALL=C.UTF-8";
  for (const std::string& e : env) environment += " " + shellQuote(e);
  // The command passes through two shells before its own sh -c, the one popen starts and the one
  // tmux starts, so it is quoted once for each.
  run("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " -c " +
      shellQuote(cwd) + " " + shellQuote(environment + " sh -c " + shellQuote(command)));
  // run discards error output and exit status, so success is read from the session list, where a
  // session's name is followed by a colon.
  running_ = run("list-sessions").find(':') != std::string::npos;
  return running_;
}

// With -l tmux types the text as it stands; without it, "Enter" would press the key.
void Tmux::sendKeys(const std::string& text) { run("send-keys -t 0 -l " + shellQuote(text)); }

void Tmux::sendKey(const std::string& name) { run("send-keys -t 0 " + name); }

std::string Tmux::capture() { return run("capture-pane -p -t 0"); }

// -N keeps the blanks at the ends of rows, which carry colours too.
std::string Tmux::captureWithAttributes() { return run("capture-pane -p -e -N -t 0"); }

std::vector<std::vector<TmuxCell>> Tmux::captureCells() {
  return parseCapturedCells(captureWithAttributes());
}

TmuxCursor Tmux::cursor() {
  std::string s =
      run("display-message -p -t 0 '#{cursor_x} #{cursor_y} #{cursor_flag} #{alternate_on}'");
  TmuxCursor c;
  int visible = 1, alternate = 0;
  // Unless all four numbers are read, as when the command printed nothing, the cursor keeps its
  // defaults.
  if (std::sscanf(s.c_str(), "%d %d %d %d", &c.column, &c.row, &visible, &alternate) == 4) {
    c.visible = visible != 0;
    c.alternateScreen = alternate != 0;
  }
  return c;
}

namespace {
// Checks before looking at the clock, so done runs at least once even with a timeout of 0.
template <typename Done>
bool poll(int timeoutMs, Done done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
}  // namespace

void Tmux::resize(int rows, int columns) {
  run("resize-window -t 0 -x " + std::to_string(columns) + " -y " + std::to_string(rows));
  std::string size = std::to_string(columns) + "x" + std::to_string(rows);
  // Waits up to 5 seconds for the pane to report the new size, and returns either way.
  poll(5000, [&] {
    return run("display-message -p -t 0 '#{pane_width}x#{pane_height}'").rfind(size, 0) == 0;
  });
}

bool Tmux::waitFor(const std::string& text, int timeoutMs) {
  return poll(timeoutMs, [&] { return capture().find(text) != std::string::npos; });
}

bool Tmux::waitForAlternateScreen(bool on, int timeoutMs) {
  return poll(timeoutMs, [&] { return cursor().alternateScreen == on; });
}

// Does nothing unless a server is running, so the destructor may follow an explicit kill.
void Tmux::kill() {
  if (!running_) return;
  run("kill-server");
  running_ = false;
  // A server that was told to end may still hold its socket for a moment; a
  // start right after must not reach it, so the next server gets a name of
  // its own.
  name_ = freshServerName();
}

}  // namespace kvtest
