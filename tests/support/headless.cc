/*
 * Queues keys at the back and hands them out from the front, one per byte of text.
 */
#include "support/headless.h"

namespace kvtest {

void ScriptedKeyboard::type(const std::string& text) {
  for (unsigned char c : text) keys_.push_back(charKey(c));
}

Key ScriptedKeyboard::readKey() {
  if (keys_.empty()) {
    ++misses_;
    return Key{};
  }
  Key key = keys_.front();
  keys_.pop_front();
  ++read_;
  return key;
}

}  // namespace kvtest
