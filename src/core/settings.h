// The one options record of the program. Its bytes are also the configuration
// file KALVORIN.CFG: settings_record.cc reads and writes the record field by
// field at its fixed offsets (619 bytes, little-endian), so this struct's own
// layout is free. Every subsystem reads its options from here by field name.
#pragma once

#include <cstdint>

namespace kv {

constexpr int kSettingsBytes = 619;
constexpr int kNameField = 80;  // logFileName, listFileName, stringFileName
constexpr int kExtField = 5;    // backupExt, newExt
constexpr int kDearcTextField = 100;
constexpr int kDearcArgSlots = 10;
constexpr int kOptionsAreaField = 100;
constexpr int kSetBytes = 32;

// Addresses stored in the record are values of a data space in which the
// record starts at kRecordBase; they are kept so that files stay interchangeable.
constexpr uint16_t kRecordBase = 0x0C06;
constexpr uint16_t kDearcTextOffset = 0x086;
constexpr uint16_t kDearcTextAddress = kRecordBase + kDearcTextOffset;

constexpr char kVersionText[] = "1.5.1";
constexpr char kConfigFileName[] = "KALVORIN.CFG";
constexpr char kDefaultLogName[] = "KALVORIN.LOG";
constexpr char kDefaultDearcText[] = ".ZIP pkunzip.exe -c";

using ByteSet = uint8_t[kSetBytes];

inline bool setHas(const uint8_t* set, uint8_t c) { return (set[c >> 3] >> (c & 7)) & 1; }
inline void setAdd(uint8_t* set, uint8_t c) { set[c >> 3] |= uint8_t(1u << (c & 7)); }

struct Settings {
  char version[8];
  uint8_t allFiles;
  uint8_t keepOriginal;
  uint8_t saveAsNew;
  char backupExt[kExtField];
  char newExt[kExtField];
  uint8_t caseSensitive;
  uint8_t saveDefaults;
  uint8_t makeBatch;
  uint8_t hexScreen;
  int16_t topMargin;
  uint8_t noPrompt;
  uint8_t stdoutMode;
  uint8_t outMatches;
  uint8_t outNonMatches;
  uint8_t outWholeLine;
  uint8_t outLineNumbers;
  uint8_t outFileNames;
  uint8_t outOnlyIfFound;
  uint8_t logEnabled;
  char logFileName[kNameField];
  uint8_t recurse;
  uint8_t keepStats;
  uint8_t wholeWords;
  uint8_t regex;
  uint8_t maximalMatch;
  uint8_t quickStart;
  uint8_t skipAutoQuestion;
  int8_t tabSize;
  uint8_t trackPosition;
  uint8_t fileAttributes;
  int16_t scrollKeys;
  int16_t scrollMaxRows;
  uint8_t foldMode;
  uint8_t dearchive;
  uint16_t dearcTextAddr;
  char dearcText[kDearcTextField];
  uint16_t dearcArgAddr[kDearcArgSlots];
  uint8_t dearcArgCount;
  char listFileName[kNameField];
  uint16_t unionBytes;
  uint16_t unionLines;
  int16_t unionMinStrings;
  uint16_t reserved;
  int16_t fileArgCount;
  uint16_t fileArgsAddr;  // index of the first non-option argument in the argument vector
  char stringFileName[kNameField];
  ByteSet wordSet;
  ByteSet printSet;
  char optionsArea[kOptionsAreaField];
  int16_t memoryReserve;
  int16_t startDrive;
  uint8_t screenTaken;
  uint16_t videoMode;
  uint8_t startTextInfo[11];
  uint32_t videoMemory;
  uint32_t savedScreen;
  uint16_t savedScreenBytes;
};

// The word of a prepared dearchiver text that dearcArgAddr[i] points at.
inline const char* dearcWord(const Settings& s, int i) {
  return s.dearcText + (s.dearcArgAddr[i] - kDearcTextAddress);
}

}  // namespace kv
