/*
 * Converts the settings record to and from its fixed byte image and fills in the built-in
 * defaults. One field list, visitFields, drives both directions: it passes each offset and field
 * to an Encoder or a Decoder, which picks the integer, byte-array or integer-array form from the
 * field's type at compile time. Decoding first encodes the current record, so the caller must pass
 * a record that already holds meaningful values, such as the defaults.
 */
#include "core/settings_record.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace kv {

namespace {

// Calls `visit(offset, field)` for every field of the record, in file order.
// The offsets here are the file format; encode and decode share this one list
// so that they cannot disagree. Fields are contiguous from 0 to kSettingsBytes.
template <class Record, class Visitor>
void visitFields(Record& s, Visitor&& visit) {
  // Each offset is the one before plus that field's size: version takes 8 bytes, so allFiles sits
  // at 0x008, and savedScreenBytes ends at 0x269 + 2 = 619. Resizing or inserting a field shifts
  // all that follow, and files already written would then be read into the wrong fields.
  visit(0x000, s.version);
  visit(0x008, s.allFiles);
  visit(0x009, s.keepOriginal);
  visit(0x00A, s.saveAsNew);
  visit(0x00B, s.backupExt);
  visit(0x010, s.newExt);
  visit(0x015, s.caseSensitive);
  visit(0x016, s.saveDefaults);
  visit(0x017, s.makeBatch);
  visit(0x018, s.hexScreen);
  visit(0x019, s.topMargin);
  visit(0x01B, s.noPrompt);
  visit(0x01C, s.stdoutMode);
  visit(0x01D, s.outMatches);
  visit(0x01E, s.outNonMatches);
  visit(0x01F, s.outWholeLine);
  visit(0x020, s.outLineNumbers);
  visit(0x021, s.outFileNames);
  visit(0x022, s.outOnlyIfFound);
  visit(0x023, s.logEnabled);
  visit(0x024, s.logFileName);
  visit(0x074, s.recurse);
  visit(0x075, s.keepStats);
  visit(0x076, s.wholeWords);
  visit(0x077, s.regex);
  visit(0x078, s.maximalMatch);
  visit(0x079, s.quickStart);
  visit(0x07A, s.skipAutoQuestion);
  visit(0x07B, s.tabSize);
  visit(0x07C, s.trackPosition);
  visit(0x07D, s.fileAttributes);
  visit(0x07E, s.scrollKeys);
  visit(0x080, s.scrollMaxRows);
  visit(0x082, s.foldMode);
  visit(0x083, s.dearchive);
  visit(0x084, s.dearcTextAddr);
  visit(0x086, s.dearcText);
  visit(0x0EA, s.dearcArgAddr);
  visit(0x0FE, s.dearcArgCount);
  visit(0x0FF, s.listFileName);
  visit(0x14F, s.unionBytes);
  visit(0x151, s.unionLines);
  visit(0x153, s.unionMinStrings);
  visit(0x155, s.reserved);
  visit(0x157, s.fileArgCount);
  visit(0x159, s.fileArgsAddr);
  visit(0x15B, s.stringFileName);
  visit(0x1AB, s.wordSet);
  visit(0x1CB, s.printSet);
  visit(0x1EB, s.optionsArea);
  visit(0x24F, s.memoryReserve);
  visit(0x251, s.startDrive);
  visit(0x253, s.screenTaken);
  visit(0x254, s.videoMode);
  visit(0x256, s.startTextInfo);
  visit(0x261, s.videoMemory);
  visit(0x265, s.savedScreen);
  visit(0x269, s.savedScreenBytes);
}

template <class T>
void putInteger(uint8_t* out, T value) {
  // Going through the unsigned type makes the shifts work on the plain bit pattern: 1200 (0x04B0)
  // is stored as B0 04, and an int16_t of -1 as FF FF.
  auto u = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = uint8_t(u >> (8 * i));
}

template <class T>
T getInteger(const uint8_t* in) {
  std::make_unsigned_t<T> u = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    u = std::make_unsigned_t<T>(u | (unsigned(in[i]) << (8 * i)));
  // The cast back restores the sign: FF FF read as int16_t is -1 again.
  return static_cast<T>(u);
}

struct Encoder {
  uint8_t* out;
  template <class T>
  void operator()(int offset, const T& field) const {
    // Whatever is not an integer is taken to be a one-dimensional array; a field of another kind
    // would need its own branch here and in Decoder.
    if constexpr (std::is_integral_v<T>) {
      putInteger(out + offset, field);
    } else {
      using Element = std::remove_extent_t<T>;
      constexpr size_t kCount = std::extent_v<T>;
      // Single bytes have no byte order, so texts and sets are copied whole, including what
      // follows a terminator.
      if constexpr (sizeof(Element) == 1) {
        std::memcpy(out + offset, field, kCount);
      } else {
        // Wider elements go one by one to keep the file little-endian on any host: slot 3 of
        // dearcArgAddr lands at 0x0EA + 3 * 2 = 0x0F0.
        for (size_t i = 0; i < kCount; ++i)
          putInteger(out + offset + i * sizeof(Element), field[i]);
      }
    }
  }
};

struct Decoder {
  const uint8_t* in;
  template <class T>
  void operator()(int offset, T& field) const {
    if constexpr (std::is_integral_v<T>) {
      field = getInteger<T>(in + offset);
    } else {
      using Element = std::remove_extent_t<T>;
      constexpr size_t kCount = std::extent_v<T>;
      if constexpr (sizeof(Element) == 1) {
        std::memcpy(field, in + offset, kCount);
      } else {
        for (size_t i = 0; i < kCount; ++i)
          field[i] = getInteger<Element>(in + offset + i * sizeof(Element));
      }
    }
  }
};

// A text field with a default: the whole field is cleared first, so the bytes
// after the terminator are 0 in a written file.
template <size_t N>
void setText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  // At most N - 1 bytes are copied, so the cleared last byte remains as terminator: ".BAK" fills
  // four of backupExt's five bytes.
  std::memcpy(field, text, std::min(N - 1, std::strlen(text)));
}

void setRange(uint8_t* set, int first, int last) {
  // The counter is an int because a uint8_t would wrap and never pass a `last` of 255.
  for (int c = first; c <= last; ++c) setAdd(set, uint8_t(c));
}

}  // namespace

void encodeSettings(const Settings& s, uint8_t* out) { visitFields(s, Encoder{out}); }

void decodeSettings(const uint8_t* bytes, size_t count, Settings& s) {
  // Overlay the bytes read on the record's own image, so that a field cut off
  // by a short file keeps the bytes the file did not reach.
  uint8_t image[kSettingsBytes];
  encodeSettings(s, image);
  // With a count of 26, topMargin at 0x019 takes its low byte from the file and keeps its high
  // byte. Bytes past 619 are ignored.
  std::memcpy(image, bytes, std::min<size_t>(count, kSettingsBytes));
  visitFields(s, Decoder{image});
}

void applyDefaults(Settings& s) {
  setText(s.version, kVersionText);
  s.allFiles = 0;
  s.keepOriginal = 0;
  s.saveAsNew = 0;
  setText(s.backupExt, ".BAK");
  setText(s.newExt, ".NEW");
  s.caseSensitive = 0;
  s.saveDefaults = 0;
  s.makeBatch = 0;
  s.hexScreen = 0;
  s.topMargin = -1;
  s.noPrompt = 0;
  s.stdoutMode = 0;
  s.outMatches = 1;
  s.outNonMatches = 0;
  s.outWholeLine = 1;
  s.outLineNumbers = 0;
  s.outFileNames = 0;
  s.outOnlyIfFound = 0;
  s.logEnabled = 0;
  // logFileName keeps its value: /l always sets it before it is used.
  s.recurse = 0;
  s.keepStats = 0;
  s.wholeWords = 0;
  s.regex = 0;
  s.maximalMatch = 0;
  s.quickStart = 0;
  s.skipAutoQuestion = 0;
  // Must stay within 1 to 24, the range buildTabWidths() accepts.
  s.tabSize = 8;
  s.fileAttributes = 0;
  s.scrollKeys = 10;
  s.scrollMaxRows = 6;
  s.foldMode = 0;
  s.dearchive = 0;
  setText(s.dearcText, kDefaultDearcText);
  s.dearcArgCount = 2;
  setText(s.listFileName, "");
  s.unionBytes = 0;
  s.unionLines = 1;
  s.unionMinStrings = -1;
  s.reserved = 0;
  setText(s.stringFileName, "");
  // Cleared first because setRange() and setAdd() only turn bits on, so members from an earlier
  // set would remain.
  std::memset(s.wordSet, 0, kSetBytes);
  setRange(s.wordSet, '0', '9');
  setRange(s.wordSet, 'A', 'Z');
  setRange(s.wordSet, 'a', 'z');
  setAdd(s.wordSet, '_');
  std::memset(s.printSet, 0, kSetBytes);
  setRange(s.printSet, 32, 254);
  // A zero first byte is enough to make the area read as an empty C string.
  s.optionsArea[0] = 0;
  s.memoryReserve = 1200;
  s.videoMode = 0;
}

}  // namespace kv
