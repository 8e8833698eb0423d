// Runs a program in a terminal for tests: a private tmux server (its own
// socket name, no configuration file) with one pane of a given size. Keys are
// typed with sendKeys, the screen is read back as text or as cells with their
// colours, and the server is killed when the object goes.
#pragma once

#include <string>
#include <vector>

namespace kvtest {

// One character cell of the pane as tmux reports it. Colours are the
// terminal's numbers (0-7, 8-15 bright, higher from the 256-colour set), -1
// the default.
struct TmuxCell {
  std::string text;  // the character in UTF-8
  int foreground = -1;
  int background = -1;
  bool bold = false;
  bool blink = false;
  bool reverse = false;
  bool underline = false;
};

struct TmuxCursor {
  int column = 0;
  int row = 0;
  bool visible = true;
  bool alternateScreen = false;
};

class Tmux {
 public:
  Tmux();
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Starts the server with one pane of rows x columns running `command` (a
  // shell command line) in `cwd`, with `env` added to the environment
  // ("NAME=value" entries). False when tmux could not start.
  bool start(const std::string& command, int rows = 25, int columns = 80,
             const std::vector<std::string>& env = {}, const std::string& cwd = ".");
  // Types text literally.
  void sendKeys(const std::string& text);
  // Presses keys by tmux name: "Enter", "Escape", "C-c", "C-z", "Up".
  void sendKey(const std::string& name);
  void resize(int rows, int columns);

  // The pane's rows as text, trailing blanks dropped, each ended by "\n".
  std::string capture();
  // All columns of the rows, with the escape sequences of the colours
  // (capture-pane -e).
  std::string captureWithAttributes();
  // The pane's rows as cells with their colours.
  std::vector<std::vector<TmuxCell>> captureCells();
  TmuxCursor cursor();
  // Polls the screen until its text contains `text`, for at most timeoutMs.
  bool waitFor(const std::string& text, int timeoutMs = 10000);
  // Polls until the pane is (or is not) on the alternate screen.
  bool waitForAlternateScreen(bool on, int timeoutMs = 10000);

  void kill();
  const std::string& socketName() const { return name_; }

 private:
  std::string run(const std::string& arguments);

  std::string name_;
  bool running_ = false;
};

// Parses capture-pane -e output into cells (exposed for its own tests).
std::vector<std::vector<TmuxCell>> parseCapturedCells(const std::string& captured);

}  // namespace kvtest
