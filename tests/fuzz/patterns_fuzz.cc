// Compiles arbitrary string lists and string-file bytes into the pattern table
// and checks the table's invariants. The input is: one byte of settings bits,
// one byte choosing the pool size, then argument strings separated by zero
// bytes up to a 0xFF byte, and after it the string file's content (no string
// file when there is no 0xFF byte). Fatal errors return here through the
// fatal hook.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/globals.h"
#include "pattern/pattern_table.h"
#include "pattern/replacement.h"
#include "pattern/string_pool.h"
#include "platform/keyboard.h"
#include "search/matcher_setup.h"

namespace {

struct FatalStop {};

void throwOnFatal(int, const char*) { throw FatalStop{}; }

class YesKeyboard : public kv::platform::Keyboard {
 public:
  bool present() override { return present_; }
  kv::platform::Key readKey() override { return {'y', 0}; }
  bool present_ = true;
};

void check(bool ok) {
  if (!ok) std::abort();
}

bool inPool(const void* p, size_t length) {
  auto* b = static_cast<const uint8_t*>(p);
  const kv::PoolRegion& s = kv::stringPool.strings;
  return b >= s.start && b + length < s.end;
}

void checkTable() {
  const kv::PatternTable& t = kv::patternTable;
  check(t.begin && t.end >= t.begin);
  check(t.end->unionIndex == 0);
  for (kv::PatternEntry* e = t.begin; e != t.end;) {
    // A group: a single string, or the members of a union one after another.
    int size = e->unionSize;
    check(size >= 1 && e->unionIndex == 1 && t.end - e >= size);
    for (int k = 0; k < size; ++k) {
      kv::PatternEntry& m = e[k];
      check(m.unionIndex == k + 1 && m.unionSize == size);
      check(m.skipTable != nullptr);
      check(m.findLength <= kv::kMaxFindLength);
      if (m.regexItems) {
        // An expression's find text is its leading literal run, if any.
        check(!m.findText || inPool(m.findText, m.findLength));
      } else {
        check(m.findText && inPool(m.findText, m.findLength));
      }
      if (!m.findSource) {
        check(t.size() == 1 && m.findLength == 0);
        continue;
      }
      if (m.replaceSource) {
        check(size == 1);
        check(inPool(m.replacement.literalText, m.replacement.literalLength));
        // Expanding a literal template gives its own bytes.
        // A literal string's matches are its find text long; an
        // expression's first match is not known yet.
        const size_t length = m.regexItems ? 0 : m.findLength;
        std::string match(length, 'm');
        const std::vector<kv::ItemState> items(m.regexItemCount, kv::ItemState{});
        kv::ExpansionArea area;
        kv::ExpandedReplacement r = kv::expandReplacement(
            m, {length, items.data()}, reinterpret_cast<const uint8_t*>(match.data()), area);
        if (!m.replacement.pieces) {
          check(r.text == m.replacement.literalText && r.length == m.replacement.literalLength);
        }
      } else {
        check(m.replacement.literalText == nullptr);
      }
    }
    e += size;
  }
}

std::string stringFilePath() {
  static std::string path = [] {
    char name[] = "/tmp/kv_patterns_fuzz.XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static YesKeyboard keys;
  kv::setFatalHook(throwOnFatal);
  kv::platform::setKeyboard(&keys);
  kv::resetGlobals();
  kv::resetPatternTable();
  if (size < 2) return 0;

  uint8_t bits = data[0];
  kv::settings.caseSensitive = bits & 1;
  kv::settings.noPrompt = (bits >> 1) & 1;
  kv::settings.stdoutMode = (bits >> 2) & 1;
  kv::settings.skipAutoQuestion = (bits >> 3) & 1;
  kv::settings.regex = (bits >> 4) & 1;
  keys.present_ = !((bits >> 5) & 1);
  // Small pools reach the region limits; 0 picks one roomy enough for any input here.
  size_t pool = data[1] == 0 ? size_t(1) << 18 : size_t(data[1]) * 64;

  std::vector<std::string> args = {"kv", "FILE"};
  size_t i = 2;
  std::string current;
  bool any = false;
  for (; i < size && data[i] != 0xFF; ++i) {
    any = true;
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(char(data[i]));
    }
  }
  if (any) args.push_back(current);
  if (i < size) {
    std::string path = stringFilePath();
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return 0;
    const uint8_t* file = data + i + 1;
    size_t length = size - i - 1;
    bool written = write(fd, file, length) == ssize_t(length);
    close(fd);
    if (!written) return 0;
    std::strcpy(kv::settings.stringFileName, path.c_str());
  }

  try {
    kv::compilePatterns(args, 2, pool);
    kv::prepareMatchers(kv::patternTable);
    checkTable();
  } catch (const FatalStop&) {
  }
  kv::resetPatternTable();
  return 0;
}
