/*
 * Sends text for standard error and standard output straight to the platform, or collects it in
 * one string per stream while the screen is taken. screenGivenBack() ends the holding and empties
 * both strings.
 */
#include "core/messages.h"

#include "core/globals.h"
#include "platform/files.h"

namespace kv {

namespace {

std::string heldMessages;
std::string heldOutput;
bool givenBack = false;

}  // namespace

void sayOnStandardError(const std::string& text) {
  if (settings.screenTaken && !givenBack) {
    heldMessages += text;
    return;
  }
  platform::writeText(platform::kStderr, text.c_str());
}

void sayOnStandardOutput(const std::string& text) {
  if (settings.screenTaken && !givenBack) {
    heldOutput += text;
    return;
  }
  platform::writeText(platform::kStdout, text.c_str());
}

void screenGivenBack() {
  // settings.screenTaken may still be set from here on; this flag overrides it.
  givenBack = true;
  // Output goes first, so the order between the two streams is not kept.
  if (!heldOutput.empty()) platform::writeText(platform::kStdout, heldOutput.c_str());
  heldOutput.clear();
  if (heldMessages.empty()) return;
  platform::writeText(platform::kStderr, heldMessages.c_str());
  heldMessages.clear();
}

void resetHeldMessages() {
  heldMessages.clear();
  heldOutput.clear();
  givenBack = false;
}

}  // namespace kv
