// The keyboard: keys from the controlling terminal (/dev/tty), never from
// standard input. A key is a character code and a PC scan code; extended keys
// (arrows, PgUp, F1...) have character code 0 and their PC scan code; the
// other keys carry their character code and scan code 0 (the terminal does
// not tell which key made a character). The real implementation reads
// /dev/tty in raw mode without echo only while it waits for or looks for a
// key; tests install a scripted one.
#pragma once

#include <cstdint>

namespace kv::platform {

struct Key {
  uint8_t ch = 0;
  uint8_t scan = 0;
  bool operator==(const Key&) const = default;
};

constexpr uint8_t kScanUp = 0x48, kScanDown = 0x50, kScanLeft = 0x4B, kScanRight = 0x4D;
constexpr uint8_t kScanPgUp = 0x49, kScanPgDn = 0x51, kScanHome = 0x47, kScanEnd = 0x4F;
constexpr uint8_t kScanInsert = 0x52, kScanDelete = 0x53, kScanF1 = 0x3B, kScanF10 = 0x44;
// Not a key: the terminal was resized while the screen follows its size
// (video().resizePending()); the program lays its screen out again.
constexpr uint8_t kScanResize = 0xFF;
constexpr Key kResizeKey{0, kScanResize};
constexpr uint8_t kKeyEnter = 13, kKeyBackspace = 8, kKeyTab = 9, kKeyEsc = 27;

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // True when there is a terminal to read keys from.
  virtual bool present() = 0;
  // Waits for a key. A break (Ctrl-C, SIGTERM, SIGHUP) during the wait ends it
  // at once with the empty key {0, 0}; so does a missing terminal. A resize
  // of a screen that follows the terminal (pending when the wait begins or
  // during it) ends it with kResizeKey.
  virtual Key readKey() = 0;
  // While held, the terminal stays in its key-reading mode between keys, so
  // that keys typed ahead during a dialogue's line (a name typed quickly, or
  // sent at once) are never echoed or edited by the terminal itself.
  virtual void holdKeys(bool hold) { (void)hold; }
};

// Holds the keyboard's key-reading mode for a scope.
class KeyboardHold {
 public:
  explicit KeyboardHold(Keyboard& keys) : keys_(keys) { keys_.holdKeys(true); }
  ~KeyboardHold() { keys_.holdKeys(false); }
  KeyboardHold(const KeyboardHold&) = delete;
  KeyboardHold& operator=(const KeyboardHold&) = delete;

 private:
  Keyboard& keys_;
};

// The keyboard in use: the terminal's, unless a test installed another.
Keyboard& keyboard();
void setKeyboard(Keyboard* replacement);  // nullptr puts the terminal's back

}  // namespace kv::platform
