/*
 * Checks the byte layout of the settings record in its file form and the values applyDefaults
 * gives it. One table, with a row per field, drives the layout tests: the rows must join up
 * without gaps, each field must encode alone at its offset, and a file image put together from the
 * rows must decode into the matching record. Further tests decode images that stop early, and
 * compare the defaults with bytes written out by hand. Each record is zeroed or filled with a
 * known byte first, since the comparisons cover whole images.
 */
#include "core/settings_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes repeat(size_t n, uint8_t b) { return Bytes(n, b); }

// Taking the array by reference keeps its length in N, so the whole field is filled and no
// terminator is left: a text field one byte too short or too long in the file then shows.
template <size_t N>
void fill(char (&field)[N], char c) {
  std::memset(field, c, N);
}
// A uint8_t array does not bind to the char overload, so the set and byte-area fields need their
// own.
template <size_t N>
void fill(uint8_t (&field)[N], uint8_t c) {
  std::memset(field, c, N);
}

Bytes encoded(const Settings& s) {
  Bytes out(kSettingsBytes);
  encodeSettings(s, out.data());
  return out;
}

// Clearing the whole object, padding included, gives records that memcmp can compare; setting
// members one by one would leave padding unspecified.
Settings zeroed() {
  Settings s;
  std::memset(&s, 0, sizeof s);
  return s;
}

// One row per field of the file: where it lives, a distinctive value to put
// into it, and the bytes that value must have in the file.
struct FieldCase {
  const char* name;
  int offset;
  std::function<void(Settings&)> set;
  // Its length is also the field's width in the file, which the coverage test adds up.
  Bytes bytes;
};

// Built on the first call and shared by the tests. Rows stand in offset order, because the
// coverage test walks them as a chain. The one-byte flags get different values, so a swap of two
// fields shows. Words are stored low byte first and negatives in two's complement: -300 is 0xFED4,
// hence D4 FE.
const std::vector<FieldCase>& fieldCases() {
  static const std::vector<FieldCase> cases = {
      {"version", 0x000, [](Settings& s) { fill(s.version, 'V'); }, repeat(8, 'V')},
      {"allFiles", 0x008, [](Settings& s) { s.allFiles = 0x81; }, {0x81}},
      {"keepOriginal", 0x009, [](Settings& s) { s.keepOriginal = 0x82; }, {0x82}},
      {"saveAsNew", 0x00A, [](Settings& s) { s.saveAsNew = 0x83; }, {0x83}},
      {"backupExt", 0x00B, [](Settings& s) { fill(s.backupExt, 'B'); }, repeat(5, 'B')},
      {"newExt", 0x010, [](Settings& s) { fill(s.newExt, 'N'); }, repeat(5, 'N')},
      {"caseSensitive", 0x015, [](Settings& s) { s.caseSensitive = 0x84; }, {0x84}},
      {"saveDefaults", 0x016, [](Settings& s) { s.saveDefaults = 0x85; }, {0x85}},
      {"makeBatch", 0x017, [](Settings& s) { s.makeBatch = 0x86; }, {0x86}},
      {"hexScreen", 0x018, [](Settings& s) { s.hexScreen = 0x87; }, {0x87}},
      {"topMargin", 0x019, [](Settings& s) { s.topMargin = -2; }, {0xFE, 0xFF}},
      {"noPrompt", 0x01B, [](Settings& s) { s.noPrompt = 0x88; }, {0x88}},
      {"stdoutMode", 0x01C, [](Settings& s) { s.stdoutMode = 0x89; }, {0x89}},
      {"outMatches", 0x01D, [](Settings& s) { s.outMatches = 0x8A; }, {0x8A}},
      {"outNonMatches", 0x01E, [](Settings& s) { s.outNonMatches = 0x8B; }, {0x8B}},
      {"outWholeLine", 0x01F, [](Settings& s) { s.outWholeLine = 0x8C; }, {0x8C}},
      {"outLineNumbers", 0x020, [](Settings& s) { s.outLineNumbers = 0x8D; }, {0x8D}},
      {"outFileNames", 0x021, [](Settings& s) { s.outFileNames = 0x8E; }, {0x8E}},
      {"outOnlyIfFound", 0x022, [](Settings& s) { s.outOnlyIfFound = 0x8F; }, {0x8F}},
      {"logEnabled", 0x023, [](Settings& s) { s.logEnabled = 0x90; }, {0x90}},
      {"logFileName", 0x024, [](Settings& s) { fill(s.logFileName, 'L'); }, repeat(80, 'L')},
      {"recurse", 0x074, [](Settings& s) { s.recurse = 0x91; }, {0x91}},
      {"keepStats", 0x075, [](Settings& s) { s.keepStats = 0x92; }, {0x92}},
      {"wholeWords", 0x076, [](Settings& s) { s.wholeWords = 0x93; }, {0x93}},
      {"regex", 0x077, [](Settings& s) { s.regex = 0x94; }, {0x94}},
      {"maximalMatch", 0x078, [](Settings& s) { s.maximalMatch = 0x95; }, {0x95}},
      {"quickStart", 0x079, [](Settings& s) { s.quickStart = 0x96; }, {0x96}},
      {"skipAutoQuestion", 0x07A, [](Settings& s) { s.skipAutoQuestion = 0x97; }, {0x97}},
      {"tabSize", 0x07B, [](Settings& s) { s.tabSize = -3; }, {0xFD}},
      {"trackPosition", 0x07C, [](Settings& s) { s.trackPosition = 0x98; }, {0x98}},
      {"fileAttributes", 0x07D, [](Settings& s) { s.fileAttributes = 0x27; }, {0x27}},
      {"scrollKeys", 0x07E, [](Settings& s) { s.scrollKeys = 0x1234; }, {0x34, 0x12}},
      {"scrollMaxRows", 0x080, [](Settings& s) { s.scrollMaxRows = -300; }, {0xD4, 0xFE}},
      {"foldMode", 0x082, [](Settings& s) { s.foldMode = 0x99; }, {0x99}},
      {"dearchive", 0x083, [](Settings& s) { s.dearchive = 0x9A; }, {0x9A}},
      {"dearcTextAddr", 0x084, [](Settings& s) { s.dearcTextAddr = 0x0C8C; }, {0x8C, 0x0C}},
      {"dearcText", 0x086, [](Settings& s) { fill(s.dearcText, 'D'); }, repeat(100, 'D')},
      {"dearcArgAddr",
       0x0EA,
       [](Settings& s) {
         // Slot i gets 0xA100 + i, so each low byte names its slot and a wrong order or stride
         // shows: slot 9 gives 09 A1.
         for (int i = 0; i < kDearcArgSlots; ++i) s.dearcArgAddr[i] = uint16_t(0xA100 + i);
       },
       {0x00, 0xA1, 0x01, 0xA1, 0x02, 0xA1, 0x03, 0xA1, 0x04, 0xA1,
        0x05, 0xA1, 0x06, 0xA1, 0x07, 0xA1, 0x08, 0xA1, 0x09, 0xA1}},
      {"dearcArgCount", 0x0FE, [](Settings& s) { s.dearcArgCount = 0x9B; }, {0x9B}},
      {"listFileName", 0x0FF, [](Settings& s) { fill(s.listFileName, '@'); }, repeat(80, '@')},
      {"unionBytes", 0x14F, [](Settings& s) { s.unionBytes = 1499; }, {0xDB, 0x05}},
      {"unionLines", 0x151, [](Settings& s) { s.unionLines = 0xFFFE; }, {0xFE, 0xFF}},
      {"unionMinStrings", 0x153, [](Settings& s) { s.unionMinStrings = -1; }, {0xFF, 0xFF}},
      {"reserved", 0x155, [](Settings& s) { s.reserved = 0x5AA5; }, {0xA5, 0x5A}},
      {"fileArgCount", 0x157, [](Settings& s) { s.fileArgCount = 0x0201; }, {0x01, 0x02}},
      {"fileArgsAddr", 0x159, [](Settings& s) { s.fileArgsAddr = 0x0403; }, {0x03, 0x04}},
      {"stringFileName", 0x15B, [](Settings& s) { fill(s.stringFileName, 'I'); }, repeat(80, 'I')},
      {"wordSet", 0x1AB, [](Settings& s) { fill(s.wordSet, 0xC1); }, repeat(32, 0xC1)},
      {"printSet", 0x1CB, [](Settings& s) { fill(s.printSet, 0xC2); }, repeat(32, 0xC2)},
      {"optionsArea", 0x1EB, [](Settings& s) { fill(s.optionsArea, 'O'); }, repeat(100, 'O')},
      {"memoryReserve", 0x24F, [](Settings& s) { s.memoryReserve = 4000; }, {0xA0, 0x0F}},
      {"startDrive", 0x251, [](Settings& s) { s.startDrive = 3; }, {0x03, 0x00}},
      {"screenTaken", 0x253, [](Settings& s) { s.screenTaken = 0x9C; }, {0x9C}},
      {"videoMode", 0x254, [](Settings& s) { s.videoMode = 0x0140; }, {0x40, 0x01}},
      {"startTextInfo", 0x256, [](Settings& s) { fill(s.startTextInfo, 0xC3); }, repeat(11, 0xC3)},
      // Far addresses: the offset word, then the segment word.
      {"videoMemory",
       0x261,
       [](Settings& s) { s.videoMemory = 0xB8000010; },
       {0x10, 0x00, 0x00, 0xB8}},
      {"savedScreen",
       0x265,
       [](Settings& s) { s.savedScreen = 0x12345678; },
       {0x78, 0x56, 0x34, 0x12}},
      {"savedScreenBytes", 0x269, [](Settings& s) { s.savedScreenBytes = 8000; }, {0x40, 0x1F}},
  };
  return cases;
}

TEST(SettingsRecordTest, FieldTableCoversTheWholeRecord) {
  // End of the previous row. version takes 8 bytes from 0, so allFiles must start at 8; a gap, an
  // overlap or a missing row breaks the chain.
  int next = 0;
  for (const FieldCase& c : fieldCases()) {
    EXPECT_EQ(c.offset, next) << c.name;
    next = c.offset + int(c.bytes.size());
  }
  EXPECT_EQ(next, kSettingsBytes);
  EXPECT_EQ(kSettingsBytes, 619);
}

TEST(SettingsRecordTest, EachFieldIsEncodedAtItsOffsetAndNowhereElse) {
  for (const FieldCase& c : fieldCases()) {
    // A fresh record per row: values left from an earlier row would add bytes the expected image
    // lacks.
    Settings s = zeroed();
    c.set(s);
    // Zero everywhere but the field's own bytes, so a write that spills into a neighbour fails
    // too.
    Bytes want(kSettingsBytes, 0);
    std::copy(c.bytes.begin(), c.bytes.end(), want.begin() + c.offset);
    EXPECT_EQ(encoded(s), want) << c.name;
  }
}

TEST(SettingsRecordTest, HandMadeImageDecodesIntoEveryField) {
  Bytes image(kSettingsBytes, 0);
  // want is filled through the setters and not through the decoder, so the two sides are
  // independent.
  Settings want = zeroed();
  for (const FieldCase& c : fieldCases()) {
    std::copy(c.bytes.begin(), c.bytes.end(), image.begin() + c.offset);
    c.set(want);
  }
  Settings got = zeroed();
  decodeSettings(image.data(), image.size(), got);
  EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
  // A few fields read back by name, for a readable failure.
  EXPECT_EQ(got.topMargin, -2);
  EXPECT_EQ(got.tabSize, -3);
  EXPECT_EQ(got.unionBytes, 1499);
  EXPECT_EQ(got.dearcArgAddr[9], 0xA109);
  EXPECT_EQ(got.videoMemory, 0xB8000010u);
  EXPECT_EQ(got.optionsArea[99], 'O');
}

TEST(SettingsRecordTest, ShortImageOverlaysOnlyTheBytesPresent) {
  // 0x00: nothing; 0x01: inside version; 0x01A: the low byte of topMargin;
  // 0x1EC: the first byte of optionsArea; 0x26A: all but the last byte.
  for (size_t count : {size_t(0), size_t(1), size_t(0x01A), size_t(0x1EC), size_t(0x26A),
                       size_t(kSettingsBytes)}) {
    // Zeroed first because applyDefaults leaves some fields untouched, and those bytes are
    // compared as well.
    Settings s = zeroed();
    applyDefaults(s);
    Bytes before = encoded(s);
    // The buffer is full size for each count, so a decoder that reads past count puts 0x5A where
    // the old bytes should stand.
    Bytes file(kSettingsBytes, 0x5A);
    decodeSettings(file.data(), count, s);
    Bytes want = before;
    std::fill(want.begin(), want.begin() + long(count), 0x5A);
    EXPECT_EQ(encoded(s), want) << "count " << count;
  }
}

TEST(SettingsRecordTest, FieldCutInTheMiddleKeepsItsTrailingBytes) {
  Settings s = zeroed();
  s.topMargin = -1;          // FF FF
  s.memoryReserve = 0x1234;  // 34 12
  Bytes file(kSettingsBytes, 0x5A);
  decodeSettings(file.data(), 0x01A, s);
  // Offset 0x019 is the last byte present, so FF FF becomes 5A FF. The cast avoids comparing a
  // negative int16_t with 0xFF5A.
  EXPECT_EQ(uint16_t(s.topMargin), 0xFF5A);
  // This call overwrites topMargin completely, so the check above has to come first. The image now
  // ends after 0x24F, the low byte of memoryReserve: 34 12 becomes 5A 12.
  decodeSettings(file.data(), 0x250, s);
  EXPECT_EQ(s.memoryReserve, 0x125A);
}

// Expected file bytes of the defaults, written out from the record's format.
Bytes textField(const char* text, size_t width) {
  // The zero fill supplies both the terminator and the padding, as strlen leaves the terminator
  // out. The text must fit in width.
  Bytes b(width, 0);
  std::memcpy(b.data(), text, std::strlen(text));
  return b;
}

TEST(SettingsRecordTest, DefaultsSetEveryOptionAndLeaveTheRest) {
  Settings s;
  // 0xAA marks what the defaults do not touch: bytes without a put below must still hold it
  // afterwards.
  std::memset(&s, 0xAA, sizeof s);
  applyDefaults(s);
  Bytes want(kSettingsBytes, 0xAA);
  auto put = [&want](int offset, const Bytes& b) {
    std::copy(b.begin(), b.end(), want.begin() + offset);
  };
  put(0x000, textField("1.5.1", 8));
  put(0x008, {0, 0, 0});  // allFiles, keepOriginal, saveAsNew
  put(0x00B, textField(".BAK", 5));
  put(0x010, textField(".NEW", 5));
  put(0x015, {0, 0, 0, 0});                 // caseSensitive .. hexScreen
  put(0x019, {0xFF, 0xFF});                 // topMargin -1
  put(0x01B, {0, 0, 1, 0, 1, 0, 0, 0, 0});  // noPrompt .. logEnabled
  // 0x024 logFileName: left alone.
  put(0x074, {0, 0, 0, 0, 0, 0, 0});  // recurse .. skipAutoQuestion
  put(0x07B, {8});                    // tabSize
  // 0x07C trackPosition: left alone.
  put(0x07D, {0});            // fileAttributes
  put(0x07E, {10, 0, 6, 0});  // scrollKeys, scrollMaxRows
  put(0x082, {0, 0});         // foldMode, dearchive
  // 0x084 dearcTextAddr: left alone.
  put(0x086, textField(".ZIP pkunzip.exe -c", 100));
  // 0x0EA dearcArgAddr: left alone.
  put(0x0FE, {2});                             // dearcArgCount
  // All 80 bytes are cleared, unlike optionsArea below, where just the first is.
  put(0x0FF, textField("", 80));               // listFileName
  put(0x14F, {0, 0, 1, 0, 0xFF, 0xFF, 0, 0});  // unionBytes, unionLines, unionMinStrings, reserved
  // 0x157 fileArgCount, 0x159 fileArgsAddr: runtime, left alone.
  put(0x15B, textField("", 80));  // stringFileName
  // wordSet: '0'-'9' (0x30-0x39), 'A'-'Z' (0x41-0x5A), '_' (0x5F), 'a'-'z' (0x61-0x7A).
  put(0x1AB, {0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0xFE, 0xFF, 0xFF, 0x87, 0xFE, 0xFF, 0xFF, 0x07,
              0, 0, 0, 0, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0});
  // printSet: 32 to 254.
  Bytes print(32, 0xFF);
  // Character c is bit c % 8 of byte c / 8. Bytes 0 to 3 hold characters 0 to 31; byte 31 holds
  // 248 to 255, and 0x7F drops its top bit, 255.
  std::fill(print.begin(), print.begin() + 4, 0);
  print[31] = 0x7F;
  put(0x1CB, print);
  put(0x1EB, {0});           // optionsArea: only its first byte
  put(0x24F, {0xB0, 0x04});  // memoryReserve 1200
  // 0x251 startDrive, 0x253 screenTaken: runtime, left alone.
  put(0x254, {0, 0});  // videoMode
  // 0x256 onwards: runtime, left alone.
  EXPECT_EQ(encoded(s), want);
}

TEST(SettingsRecordTest, DefaultSetsAnswerMembership) {
  Settings s = zeroed();
  applyDefaults(s);
  std::string words;
  std::string printable;
  // c is an int because a uint8_t would wrap at 255 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    if (setHas(s.wordSet, uint8_t(c))) words += char(c);
    if (setHas(s.printSet, uint8_t(c))) printable += char(c);
  }
  EXPECT_EQ(words, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
  // 254 - 32 + 1 = 223. ASSERT stops the test here, as front() and back() need a non-empty string.
  ASSERT_EQ(printable.size(), 223u);
  EXPECT_EQ(uint8_t(printable.front()), 32);
  EXPECT_EQ(uint8_t(printable.back()), 254);
}

}  // namespace
}  // namespace kv
