#include "pattern/string_file.h"

#include "core/fatal.h"
#include "pattern/string_pool.h"
#include "platform/files.h"

namespace kv {

namespace {

constexpr int kEnd = -1;

bool isSpace(int c) { return c == ' ' || (c >= 9 && c <= 13); }

// The file's bytes one at a time (read in chunks; the tokenizer only ever
// looks at the current byte).
class ByteReader {
 public:
  explicit ByteReader(platform::Handle handle) : handle_(handle) {}

  int next() {
    if (pos_ == count_) {
      long got = platform::readFile(handle_, buffer_, sizeof buffer_);
      if (got < 0) {
        platform::closeFile(handle_);
        fatal(kMsgBadStringFile);
      }
      if (got == 0) return kEnd;
      count_ = size_t(got);
      pos_ = 0;
    }
    return buffer_[pos_++];
  }

 private:
  platform::Handle handle_;
  uint8_t buffer_[4096];
  size_t pos_ = 0;
  size_t count_ = 0;
};

}  // namespace

void readStringFile(const char* name, std::vector<StringSlot>& slots) {
  platform::Handle handle = platform::openRead(name);
  if (handle == platform::kNoHandle) fatal(kMsgBadStringFile);
  ByteReader reader(handle);
  PoolRegion& region = stringPool.strings;

  int c = ' ';
  bool quoted = false;
  for (;;) {
    while (c != kEnd && isSpace(c)) c = reader.next();
    if (c == kEnd) break;
    if (c == '"') {
      quoted = true;
      c = reader.next();
    } else if (c == ';') {
      while (c != kEnd && c != '\n') c = reader.next();
      continue;
    }
    if (c == kEnd) break;

    // Room for the zero byte is kept at every step.
    if (region.room() < 1) {
      platform::closeFile(handle);
      fatal(kMsgOutOfMemory);
    }
    uint8_t* start = region.free;
    uint8_t* out = start;
    while (c != kEnd) {
      if (c == '"' && !(out > start && out[-1] == '\\')) {
        // A quote ends the string; it is consumed only when it closes a
        // quoted string, so one that ends an unquoted string opens the next.
        if (quoted) c = reader.next();
        quoted = false;
        break;
      }
      if (!quoted && isSpace(c)) break;
      if (out + 1 >= region.end) {
        platform::closeFile(handle);
        fatal(kMsgOutOfMemory);
      }
      *out++ = uint8_t(c);
      c = reader.next();
    }
    *out = 0;
    region.free = out + 1;
    slots.push_back({start, size_t(out - start)});
  }
  platform::closeFile(handle);
  if (quoted) fatal(kMsgUnclosedQuote);
}

}  // namespace kv
