#include "driver/screen_restore.h"

#include "core/globals.h"
#include "core/messages.h"
#include "platform/directory.h"

namespace kv {

namespace {

ScreenRestorer screenRestorer = nullptr;
bool saveUserScreen = false;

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
  // Messages held while the screen was taken can be read now.
  screenGivenBack();
}

void resetScreenRestore() {
  screenRestorer = nullptr;
  saveUserScreen = false;
}

}  // namespace kv
