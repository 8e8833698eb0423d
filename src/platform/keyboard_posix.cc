// The terminal's keyboard. /dev/tty is opened on first use and put into raw
// mode without echo only while the program waits for (or looks for) a key;
// the settings it had are put back right after, so messages written between
// keys look as they always do. Signals are left on: Ctrl-C still raises
// SIGINT, which ends any wait at once with the empty key.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/breaks.h"
#include "platform/key_decoder.h"
#include "platform/keyboard.h"
#include "platform/terminal_state.h"
#include "platform/video.h"

namespace kv::platform {

int openTerminalDevice() {
  int fd;
  do fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // A descriptor that is not a terminal (no settings to read) is no terminal.
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// How long the rest of an escape sequence may take to arrive after its ESC;
// a lone ESC is the Escape key once this has passed without more bytes.
constexpr int kEscapeWaitMs = 50;
constexpr size_t kPendingSize = 256;

// Shared with the signal handlers, hence plain globals of simple types.
int ttyFd = -1;
termios savedMode{};
termios rawMode{};
volatile std::sig_atomic_t rawActive = 0;
volatile std::sig_atomic_t rawSuspended = 0;

void restoreAtExit() { restoreKeyboardTerminal(); }

class TerminalKeyboard final : public Keyboard {
 public:
  bool present() override { return open(); }

  Key readKey() override {
    if (breakFlag() || !open()) return Key{};
    Key key{};
    if (takeKey(&key)) return key;  // typed ahead, already read
    if (video().resizePending()) return kResizeKey;
    if (!held_ && !enterRaw()) return Key{};
    for (;;) {
      if (breakFlag()) break;
      if (takeKey(&key)) break;
      if (video().resizePending()) {
        key = kResizeKey;
        break;
      }
      // Bytes of a sequence that has begun: wait briefly for the rest;
      // otherwise wait for the next key for as long as it takes.
      bool midSequence = count_ > 0;
      Fill got = fill(midSequence ? kEscapeWaitMs : -1);
      if (got == Fill::kGone) {
        leaveRaw();
        hangUp();
        return Key{};
      }
      if (got == Fill::kTimeout && midSequence && takeUnfinished(&key)) break;
      // A signal ended the wait: a terminal resized meanwhile is drawn again
      // now, not only after the next key.
      if (got == Fill::kInterrupted) video().refresh(true);
    }
    if (!held_) leaveRaw();
    return breakFlag() ? Key{} : key;
  }

 private:
  bool open() {
    if (ttyFd >= 0) return true;
    if (tried_) return false;
    tried_ = true;
    int fd = openTerminalDevice();
    if (fd < 0) return false;
    ttyFd = fd;
    std::atexit(restoreAtExit);
    return true;
  }

  void holdKeys(bool hold) override {
    if (hold == held_) return;
    if (!hold) {
      held_ = false;
      leaveRaw();
    } else if (open() && enterRaw()) {
      held_ = true;
    }
  }

  // The terminal hung up: from now on there is none, so that callers stop
  // waiting for keys instead of spinning on a dead descriptor.
  void hangUp() {
    int fd = ttyFd;
    ttyFd = -1;
    ::close(fd);
    count_ = 0;
  }

  bool enterRaw() {
    if (::tcgetattr(ttyFd, &savedMode) != 0) return false;
    rawMode = savedMode;
    rawMode.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | IEXTEN);
    rawMode.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    rawMode.c_cc[VMIN] = 1;
    rawMode.c_cc[VTIME] = 0;
    // The modes are complete before a signal handler may look at them.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    rawActive = 1;
    if (::tcsetattr(ttyFd, TCSANOW, &rawMode) != 0) {
      rawActive = 0;
      return false;
    }
    return true;
  }

  void leaveRaw() {
    if (rawActive) ::tcsetattr(ttyFd, TCSANOW, &savedMode);
    rawActive = 0;
    rawSuspended = 0;
  }

  enum class Fill { kRead, kTimeout, kInterrupted, kGone };

  // Reads what the terminal has within `timeoutMs` (-1: wait for ever).
  // A full buffer counts as a timeout: nothing more can be taken now.
  Fill fill(int timeoutMs) {
    if (count_ == kPendingSize) return Fill::kTimeout;
    pollfd p{ttyFd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0) return errno == EINTR ? Fill::kInterrupted : Fill::kGone;
    if (ready == 0) return Fill::kTimeout;
    if (!(p.revents & POLLIN)) return Fill::kGone;  // hung up
    ssize_t n = ::read(ttyFd, pending_ + count_, kPendingSize - count_);
    if (n < 0) return (errno == EINTR || errno == EAGAIN) ? Fill::kInterrupted : Fill::kGone;
    if (n == 0) return Fill::kGone;
    count_ += size_t(n);
    return Fill::kRead;
  }

  // Drops undecodable bytes; true when a complete key is at the front.
  bool hasKey() {
    for (;;) {
      Key key;
      size_t used = 0;
      DecodeResult r = decodeKey(pending_, count_, &key, &used);
      if (r == DecodeResult::kComplete) return true;
      if (r == DecodeResult::kPartial) return false;
      consume(used);
    }
  }

  bool takeKey(Key* key) {
    if (!hasKey()) return false;
    size_t used = 0;
    decodeKey(pending_, count_, key, &used);
    consume(used);
    return true;
  }

  // The bytes after an ESC did not come in time: a lone ESC is the Escape
  // key; an unfinished sequence is dropped. True when a key was taken.
  bool takeUnfinished(Key* key) {
    if (count_ == 1) {
      *key = Key{kKeyEsc, 0};
      consume(1);
      return true;
    }
    Key ignored;
    size_t used = 0;
    if (decodeKey(pending_, count_, &ignored, &used) == DecodeResult::kPartial) count_ = 0;
    return false;
  }

  void consume(size_t n) {
    if (n == 0) n = 1;  // always make progress
    if (n > count_) n = count_;
    std::memmove(pending_, pending_ + n, count_ - n);
    count_ -= n;
  }

  bool tried_ = false;
  bool held_ = false;  // the key-reading mode stays on between keys
  uint8_t pending_[kPendingSize] = {};
  size_t count_ = 0;
};

}  // namespace

void restoreKeyboardTerminal() {
  if (rawActive && ttyFd >= 0) {
    ::tcsetattr(ttyFd, TCSANOW, &savedMode);
    rawActive = 0;
    rawSuspended = 1;
  }
}

void resumeKeyboardTerminal() {
  if (rawSuspended && ttyFd >= 0) {
    rawSuspended = 0;
    if (::tcsetattr(ttyFd, TCSANOW, &rawMode) == 0) rawActive = 1;
  }
}

Keyboard& terminalKeyboard() {
  static TerminalKeyboard instance;
  return instance;
}

}  // namespace kv::platform
