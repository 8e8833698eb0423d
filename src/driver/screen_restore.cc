#include "driver/screen_restore.h"

#include "driver/globals.h"
#include "platform/directory.h"
#include "platform/files.h"

namespace kv {

namespace {

ScreenRestorer screenRestorer = nullptr;
bool saveUserScreen = false;
// Messages for standard error held while the screen is taken, and whether the
// terminal has been given back since, after which they go out at once.
std::string heldMessages;
bool screenGivenBack = false;

}  // namespace

void takeOverScreen(Settings& s) {
  s.startDrive = int16_t(platform::currentDrive());
  saveUserScreen = !s.stdoutMode;
}

bool screenToBeSaved() { return saveUserScreen; }

void setScreenRestorer(ScreenRestorer restorer) { screenRestorer = restorer; }

void restoreScreen() {
  // startDrive is 0 until takeOverScreen records it; the value a configuration
  // file brought in is cleared when the file is loaded.
  if (settings.startDrive != 0) platform::setCurrentDrive(settings.startDrive);
  if (!settings.screenTaken) return;
  if (screenRestorer) screenRestorer();
  screenGivenBack = true;
  if (!heldMessages.empty()) {
    platform::writeText(platform::kStderr, heldMessages.c_str());
    heldMessages.clear();
  }
}

void sayOnStandardError(const std::string& text) {
  if (settings.screenTaken && !screenGivenBack) {
    heldMessages += text;
    return;
  }
  platform::writeText(platform::kStderr, text.c_str());
}

}  // namespace kv
