// Decodes the bytes of xterm and VT-style terminals: plain bytes, CSI
// sequences (ESC [ params final), SS3 sequences (ESC O final) and the Linux
// console's ESC [ [ A..E for F1 to F5. Modifier parameters (ESC [ 1 ; 5 A)
// are ignored, so Ctrl-Up is Up.
#include "platform/key_decoder.h"

namespace kv::platform {
namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kDel = 127;
constexpr uint8_t kLineFeed = 10;
// A CSI sequence longer than this without its final byte is garbage (or a
// paste gone wrong): it is dropped instead of waited for.
constexpr size_t kMaxSequence = 32;

Key extended(uint8_t scan) { return Key{0, scan}; }

// The final letter shared by CSI and SS3 cursor keys (and SS3 P..S for F1-F4).
bool letterKey(uint8_t final, Key* key) {
  switch (final) {
    case 'A':
      *key = extended(kScanUp);
      return true;
    case 'B':
      *key = extended(kScanDown);
      return true;
    case 'C':
      *key = extended(kScanRight);
      return true;
    case 'D':
      *key = extended(kScanLeft);
      return true;
    case 'H':
      *key = extended(kScanHome);
      return true;
    case 'F':
      *key = extended(kScanEnd);
      return true;
    default:
      return false;
  }
}

bool functionLetter(uint8_t final, Key* key) {
  if (final < 'P' || final > 'S') return false;
  *key = extended(uint8_t(kScanF1 + (final - 'P')));
  return true;
}

// CSI n ~ keys.
bool tildeKey(int n, Key* key) {
  switch (n) {
    case 1:
    case 7:
      *key = extended(kScanHome);
      return true;
    case 4:
    case 8:
      *key = extended(kScanEnd);
      return true;
    case 2:
      *key = extended(kScanInsert);
      return true;
    case 3:
      *key = extended(kScanDelete);
      return true;
    case 5:
      *key = extended(kScanPgUp);
      return true;
    case 6:
      *key = extended(kScanPgDn);
      return true;
    default:
      break;
  }
  if (n >= 11 && n <= 15) {  // F1..F5
    *key = extended(uint8_t(kScanF1 + (n - 11)));
    return true;
  }
  if (n >= 17 && n <= 21) {  // F6..F10 (16 is unused)
    *key = extended(uint8_t(kScanF1 + 5 + (n - 17)));
    return true;
  }
  return false;
}

DecodeResult decodeCsi(const uint8_t* bytes, size_t count, Key* key, size_t* used) {
  // bytes[0..1] are ESC [.
  if (count == 2) return DecodeResult::kPartial;
  if (bytes[2] == '[') {  // Linux console F1..F5: ESC [ [ A..E
    if (count == 3) return DecodeResult::kPartial;
    *used = 4;
    if (bytes[3] >= 'A' && bytes[3] <= 'E') {
      *key = extended(uint8_t(kScanF1 + (bytes[3] - 'A')));
      return DecodeResult::kComplete;
    }
    return DecodeResult::kNoMatch;
  }
  int first = -1;  // the first numeric parameter, -1 when absent
  bool inFirst = true;
  bool privateParams = false;
  size_t i = 2;
  for (; i < count && i < kMaxSequence; ++i) {
    uint8_t b = bytes[i];
    if (b >= '0' && b <= '9') {
      if (inFirst) {
        int value = first < 0 ? 0 : first;
        first = value > 9999 ? value : value * 10 + (b - '0');  // no overflow on long runs
      }
    } else if (b == ';' || b == ':') {
      inFirst = false;
    } else if (b >= '<' && b <= '?') {
      privateParams = true;  // ESC [ ? ... and the like: never a key here
    } else if (b >= 0x20 && b <= 0x2F) {
      inFirst = false;  // intermediate bytes
    } else if (b >= 0x40 && b <= 0x7E) {
      *used = i + 1;
      if (!privateParams) {
        if (b == '~' && tildeKey(first, key)) return DecodeResult::kComplete;
        if (b != '~' && letterKey(b, key)) return DecodeResult::kComplete;
        if (b != '~' && (first < 0 || first == 1) && functionLetter(b, key))
          return DecodeResult::kComplete;  // ESC [ 1 ; 2 P and the like
      }
      return DecodeResult::kNoMatch;
    } else {
      // Not part of any sequence: drop what came before it and decode this
      // byte on its own.
      *used = i;
      return DecodeResult::kNoMatch;
    }
  }
  if (i >= kMaxSequence) {
    *used = i;
    return DecodeResult::kNoMatch;
  }
  return DecodeResult::kPartial;
}

DecodeResult decodeSs3(const uint8_t* bytes, size_t count, Key* key, size_t* used) {
  // bytes[0..1] are ESC O; some terminals put a modifier before the final.
  size_t i = 2;
  while (i < count && i < kMaxSequence && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';'))
    ++i;
  if (i >= kMaxSequence) {
    *used = i;
    return DecodeResult::kNoMatch;
  }
  if (i == count) return DecodeResult::kPartial;
  uint8_t b = bytes[i];
  if (b < 0x40 || b > 0x7E) {
    *used = i;
    return DecodeResult::kNoMatch;
  }
  *used = i + 1;
  if (letterKey(b, key) || functionLetter(b, key)) return DecodeResult::kComplete;
  return DecodeResult::kNoMatch;
}

}  // namespace

DecodeResult decodeKey(const uint8_t* bytes, size_t count, Key* key, size_t* used) {
  *used = 0;
  if (count == 0) return DecodeResult::kPartial;
  uint8_t b = bytes[0];
  if (b != kEsc) {
    *used = 1;
    if (b == kLineFeed)
      b = kKeyEnter;
    else if (b == kDel)
      b = kKeyBackspace;
    *key = Key{b, 0};
    return DecodeResult::kComplete;
  }
  if (count == 1) return DecodeResult::kPartial;  // ESC alone, or the start of a sequence
  if (bytes[1] == '[') return decodeCsi(bytes, count, key, used);
  if (bytes[1] == 'O') {
    if (count == 2) return DecodeResult::kPartial;
    return decodeSs3(bytes, count, key, used);
  }
  if (bytes[1] == kEsc) {  // ESC pressed twice: the first one is a key of its own
    *used = 1;
    *key = Key{kKeyEsc, 0};
    return DecodeResult::kComplete;
  }
  // ESC and a key (Alt plus the key): no key of this keyboard.
  *used = 2;
  return DecodeResult::kNoMatch;
}

}  // namespace kv::platform
