/*
 * Builds temporary, backup and new-copy names purely as text; nothing here looks at the disk, so
 * callers find out themselves whether a name is taken.
 */
#include "files/commit_names.h"

namespace kv {

uint64_t tempNameCounter = 1;

uint64_t takeTempNumber() { return tempNameCounter++; }

std::string tempFileName(uint64_t number) { return "TMP" + std::to_string(number) + ".$$$"; }

size_t extensionStart(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  size_t nameStart = sep == std::string::npos ? 0 : sep + 1;
  size_t dot = path.rfind('.');
  // In "a.d/file" the last dot is at 1, before nameStart 4, so it belongs to the directory.
  if (dot == std::string::npos || dot <= nameStart) return path.size();
  return dot;
}

std::string entryWithExtension(const std::string& name, const std::string& ext) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + ext;
}

bool nextNumberedExtension(std::string& ext) {
  if (ext.empty()) ext.push_back('.');
  while (ext.size() < 4) ext += '0';
  for (size_t i = 3; i >= 1; --i) {
    char& c = ext[i];
    if (c == '9') {
      c = '0';
      continue;
    }
    c = (c >= '0' && c <= '8') ? char(c + 1) : '0';
    return true;
  }
  // ext has wrapped round to ".000" by now, so a caller that went on would repeat names.
  return false;
}

}  // namespace kv
