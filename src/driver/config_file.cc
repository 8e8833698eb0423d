#include "driver/config_file.h"

#include <cstring>
#include <string>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/settings_record.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/private_files.h"

namespace kv {

namespace {

// The version text and its terminator: what the first bytes of a valid file hold.
constexpr size_t kVersionBytes = sizeof kVersionText;

void complain(const char* what, const std::string& path) {
  std::string text = "kv: " + std::string(what) + " " + path + "\n";
  platform::writeText(platform::kStderr, text.c_str());
}

// Reads up to kSettingsBytes bytes of the file over `s`. A file that cannot
// be opened or read leaves the defaults in place, with a message. So does one
// that another user could have written (owned by someone else, or writable
// by group or others): it sets every default, the dearchiver program
// included, so it is trusted only as the user's own.
void readConfigFile(const std::string& path, Settings& s) {
  platform::Handle h = platform::openRead(path.c_str());
  if (h == platform::kNoHandle) {
    complain("cannot open configuration file", path);
    return;
  }
  if (!platform::ownedAndPrivate(h)) {
    platform::closeFile(h);
    std::string text = "kv: " + path + kMsgConfigNotTrusted;
    platform::writeText(platform::kStderr, text.c_str());
    return;
  }
  uint8_t image[kSettingsBytes];
  size_t have = 0;
  while (have < sizeof image) {
    long got = platform::readFile(h, image + have, sizeof image - have);
    if (got < 0) {
      complain("cannot read configuration file", path);
      have = 0;
      break;
    }
    if (got == 0) break;
    have += size_t(got);
  }
  platform::closeFile(h);
  decodeSettings(image, have, s);
}

bool terminated(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

// The tab size indexes tabWidths, and the names and extensions are used as
// terminated texts: a hand-made file that breaks either is refused rather
// than read out of bounds.
bool usable(const Settings& s) {
  return s.tabSize >= 1 && s.tabSize <= kTabTableSize &&
         terminated(s.backupExt, sizeof s.backupExt) && terminated(s.newExt, sizeof s.newExt) &&
         terminated(s.logFileName, sizeof s.logFileName) &&
         terminated(s.listFileName, sizeof s.listFileName) &&
         terminated(s.stringFileName, sizeof s.stringFileName);
}

}  // namespace

const char* readConfiguration(Settings& s) {
  applyDefaults(s);
  s.screenTaken = 0;
  std::string path;
  bool found = platform::locateFile(kConfigFileName, &path);
  if (found) readConfigFile(path, s);
  // The file holds the screen state and drive of the run that wrote it.
  s.screenTaken = 0;
  s.startDrive = 0;
  // A record that is not ours must not be saved back over a good file.
  if (std::memcmp(s.version, kVersionText, kVersionBytes) != 0) {
    s.saveDefaults = 0;
    return kMsgBadConfig;
  }
  if (found && !usable(s)) {
    s.saveDefaults = 0;
    return kMsgConfigOutOfRange;
  }
  std::memcpy(savedOptionsText, s.optionsArea, kOptionsAreaField);
  savedOptionsText[kOptionsAreaField] = 0;
  return nullptr;
}

void loadConfiguration(Settings& s) {
  if (const char* problem = readConfiguration(s)) fatal(problem);
}

void orderlyExit() {
  if (orderlyExitDone) return;
  orderlyExitDone = true;
  Settings& s = settings;
  if (!s.saveDefaults) return;
  s.makeBatch = 0;
  s.saveDefaults = 0;
  // The run's options text sits one byte into the area; the file keeps it
  // from the area's first byte, where the next run's help page reads it.
  std::memmove(s.optionsArea, s.optionsArea + 1, kOptionsAreaField - 1);
  uint8_t image[kSettingsBytes];
  encodeSettings(s, image);
  // Written beside the old file and renamed over it: a link planted at the
  // name is replaced, never written through. Nobody else may write the new
  // file, so that the next run trusts it whatever the umask lets through.
  platform::NewFile file;
  if (!platform::createNewFile(kConfigFileName, kConfigFileMode, &file)) {
    complain("cannot create", kConfigFileName);
    return;
  }
  if (platform::writeFile(file.handle, image, sizeof image) != long(sizeof image)) {
    platform::abandonNewFile(&file);
    complain("cannot write", kConfigFileName);
    return;
  }
  if (!platform::commitNewFile(&file)) {
    complain("cannot write", kConfigFileName);
    return;
  }
  platform::writeText(platform::kStderr, kMsgSettingsSaved);
}

}  // namespace kv
