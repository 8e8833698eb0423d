// The headless platform for tests: a keyboard that plays back scripted keys,
// a clock whose tick count the test sets, and RAII installers that put the
// host's own services back when they go out of scope. Files are the real
// file system (in a TempDir).
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>

#include "platform/clock.h"
#include "platform/keyboard.h"

namespace kvtest {

using kv::platform::Key;

// Keys for scripts: a character key, or an extended key by scan code.
inline Key charKey(uint8_t ch) { return Key{ch, 0}; }
inline Key scanKey(uint8_t scan) { return Key{0, scan}; }

class ScriptedKeyboard : public kv::platform::Keyboard {
 public:
  ScriptedKeyboard() = default;
  explicit ScriptedKeyboard(std::initializer_list<Key> keys) : keys_(keys) {}

  void push(Key key) { keys_.push_back(key); }
  // Each character of `text` as a character key.
  void type(const std::string& text);
  void setPresent(bool present) { present_ = present; }

  bool present() override { return present_; }
  // The next scripted key; on an empty script the empty key {0, 0}, counted
  // as a miss so a test can tell that the code asked for more than it gave.
  Key readKey() override;

  size_t keysRead() const { return read_; }
  size_t misses() const { return misses_; }
  size_t keysLeft() const { return keys_.size(); }

 private:
  std::deque<Key> keys_;
  bool present_ = true;
  size_t read_ = 0;
  size_t misses_ = 0;
};

class SettableClock : public kv::platform::Clock {
 public:
  explicit SettableClock(uint32_t ticks = 0) : ticks_(ticks) {}
  uint32_t ticks() override { return ticks_; }
  void set(uint32_t ticks) { ticks_ = ticks; }
  void advance(uint32_t ticks) { ticks_ += ticks; }

 private:
  uint32_t ticks_;
};

// Installs a keyboard for the installer's lifetime.
class KeyboardInstaller {
 public:
  explicit KeyboardInstaller(kv::platform::Keyboard* keyboard) {
    kv::platform::setKeyboard(keyboard);
  }
  ~KeyboardInstaller() { kv::platform::setKeyboard(nullptr); }
  KeyboardInstaller(const KeyboardInstaller&) = delete;
  KeyboardInstaller& operator=(const KeyboardInstaller&) = delete;
};

// Installs a clock for the installer's lifetime.
class ClockInstaller {
 public:
  explicit ClockInstaller(kv::platform::Clock* clock) { kv::platform::setClock(clock); }
  ~ClockInstaller() { kv::platform::setClock(nullptr); }
  ClockInstaller(const ClockInstaller&) = delete;
  ClockInstaller& operator=(const ClockInstaller&) = delete;
};

// Headless video memory (cells a test can read back) and its installer
// belong here too, beside the keyboard and the clock, once the platform has
// a video service.

}  // namespace kvtest
