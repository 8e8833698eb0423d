#include "driver/options.h"

#include <cstdint>
#include <cstring>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/settings_record.h"
#include "driver/batch_file.h"
#include "driver/config_file.h"
#include "files/dearchiver_text.h"
#include "pattern/set_compiler.h"
#include "platform/files.h"

namespace kv {

namespace {

// The options text stops after this many characters; a space and the
// terminator follow, and the whole fits optionsArea from its second byte.
constexpr size_t kOptionsTextLimit = 97;

// Numbers are read in full but saturate here, far above every limit, so a
// long run of digits is still "too big" and never wraps.
constexpr uint64_t kNumberCap = 1000000000;

constexpr uint64_t kMaxTabSize = 24;
constexpr uint64_t kMaxUnionLines = 32;
constexpr uint64_t kMaxUnionBytes = 1500;
constexpr uint64_t kMaxMemoryReserve = 4000;
constexpr uint8_t kAllAttributes = 0x27;  // read-only, hidden, system, archive
constexpr uint16_t kTallTextMode = 0x40;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isOptionArgument(const std::string& arg) {
  return !arg.empty() && arg[0] == '/' && arg != "/";
}

// A signed 16-bit field has no limit of its own: values beyond it are held
// at its largest value rather than wrapped into a negative one.
int16_t toField16(uint64_t n) { return n > 32767 ? int16_t(32767) : int16_t(n); }

// Names keep the case in which they were typed: the host tells names apart by
// case, and a name that kv creates from the text is spelt as the user wrote it.
void storeName(char* field, const std::string& name) {
  if (name.size() >= size_t(kNameField)) fatal(kMsgNameTooLong);
  name.copy(field, name.size());
  field[name.size()] = 0;
}

// Walks the option arguments letter by letter. `index` and `pos` are the
// argument and the character being read; the argument vector is edited in
// place as the letters are read.
class OptionParser {
 public:
  explicit OptionParser(std::vector<std::string>& args) : args_(args) {}

  int run() {
    if (args_.size() < 2 || !isOptionArgument(args_[1])) return 1;
    index_ = 1;
    pos_ = 1;
    for (;;) {
      while (pos_ < arg().size()) readLetter();
      ++index_;
      pos_ = 1;
      if (index_ >= args_.size() || !isOptionArgument(args_[index_])) return int(index_);
    }
  }

 private:
  std::string& arg() { return args_[index_]; }
  char next() { return pos_ < arg().size() ? arg()[pos_] : 0; }
  bool nextIsDigit() { return isDigit(next()); }

  // True (and consumed) when a "-" follows the letter.
  bool negated() {
    if (next() != '-') return false;
    ++pos_;
    return true;
  }

  uint64_t readNumber() {
    uint64_t n = 0;
    while (nextIsDigit()) {
      n = n * 10 + uint64_t(arg()[pos_] - '0');
      if (n > kNumberCap) n = kNumberCap;
      ++pos_;
    }
    return n;
  }

  // Deletes the letter just read; an argument left as a bare "/" becomes empty.
  void deleteLetter() {
    --pos_;
    arg().erase(pos_, 1);
    if (arg() == "/") arg().clear();
  }

  // Stands on "(": the text up to the ")" of the same argument, or false.
  bool readParenthesized(std::string* text) {
    size_t close = arg().find(')', pos_ + 1);
    if (close == std::string::npos) return false;
    *text = arg().substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    return true;
  }

  // Stands on "[": compiles the set into `set`.
  void readSet(uint8_t* set) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(arg().data());
    TextCursor cursor{base + pos_, base + arg().size()};
    compileSet(set, cursor);
    pos_ = size_t(cursor.pos - base);
  }

  void readLetter() {
    char& letter = arg()[pos_];
    letter = lower(letter);
    char c = letter;
    ++pos_;
    Settings& s = settings;
    switch (c) {
      case '@':
        listFile();
        break;
      case 'a': {
        uint8_t on = negated() ? 0 : 1;
        s.allFiles = on;
        s.fileAttributes = on ? kAllAttributes : 0;
        break;
      }
      case 'b':
        backup();
        break;
      case 'c':
        s.caseSensitive = negated() ? 0 : 1;
        break;
      case 'd':
        saveAsDefaults();
        break;
      case 'f':
        if (next() == '+') {
          ++pos_;
          s.foldMode = 2;
        } else {
          s.foldMode = negated() ? 0 : 1;
        }
        break;
      case 'g':
        deleteLetter();
        s.makeBatch = 1;
        negated();
        break;
      case 'h':
        s.hexScreen = negated() ? 0 : 1;
        break;
      case 'i':
        stringFile();
        break;
      case 'k':
        s.keepStats = negated() ? 0 : 1;
        break;
      case 'l':
        logFile();
        break;
      case 'm':
        if (!nextIsDigit()) fatal(kMsgTopMargin);
        s.topMargin = toField16(readNumber());
        break;
      case 'n':
        if (next() == '+') {
          ++pos_;
          s.noPrompt = 1;
          s.skipAutoQuestion = 1;
        } else if (negated()) {
          s.noPrompt = 0;
          s.skipAutoQuestion = 0;
        } else {
          s.noPrompt = 1;
        }
        break;
      case 'o':
        grepMode();
        break;
      case 'p':
        if (next() != '[') fatal(kMsgPrintSet);
        readSet(s.printSet);
        break;
      case 'q':
        s.quickStart = negated() ? 0 : 1;
        break;
      case 'r':
        s.recurse = negated() ? 0 : 1;
        break;
      case 's':
        scrolling();
        break;
      case 't':
        tabSize();
        break;
      case 'u':
        unions();
        break;
      case 'v':
        videoMode();
        break;
      case 'w':
        if (negated()) {
          s.wholeWords = 0;
        } else {
          s.wholeWords = 1;
          if (next() == '[') readSet(s.wordSet);
        }
        break;
      case 'x':
        if (next() == '+') {
          ++pos_;
          s.regex = 1;
          s.maximalMatch = 1;
        } else {
          s.regex = negated() ? 0 : 1;
        }
        break;
      case 'z':
        dearchiver();
        break;
      case '^': {
        if (!nextIsDigit()) fatal(kMsgUnrecognizedFlag);
        uint64_t n = readNumber();
        if (n > kMaxMemoryReserve) fatal(kMsgUnrecognizedFlag);
        s.memoryReserve = int16_t(n);
        break;
      }
      default:
        fatal(kMsgUnrecognizedFlag);
    }
  }

  void listFile() {
    std::string name;
    if (next() != '(' || !readParenthesized(&name)) fatal(kMsgListFileParen);
    storeName(settings.listFileName, name);
  }

  void stringFile() {
    std::string name;
    if (next() != '(') fatal(kMsgStringFileParen);
    if (!readParenthesized(&name)) fatal(kMsgNameMissing);
    storeName(settings.stringFileName, name);
  }

  void logFile() {
    std::string name;
    if (next() == '(') {
      if (!readParenthesized(&name)) fatal(kMsgNameMissing);
      storeName(settings.logFileName, name);
      settings.logEnabled = 1;
      return;
    }
    storeName(settings.logFileName, kDefaultLogName);
    settings.logEnabled = negated() ? 0 : 1;
  }

  void backup() {
    Settings& s = settings;
    if (negated()) {
      s.keepOriginal = 0;  // saveAsNew stays as it was
      return;
    }
    s.keepOriginal = 1;
    if (next() == '+') {
      ++pos_;
      s.saveAsNew = 1;
    }
    if (next() != '(') return;
    std::string ext;
    if (!readParenthesized(&ext)) fatal(kMsgBadBackupExt);
    if (ext.empty() || ext[0] != '.' || ext.size() >= size_t(kExtField)) fatal(kMsgBadBackupExt);
    char* field = s.saveAsNew ? s.newExt : s.backupExt;
    // Kept as typed, as the second names made from it are.
    ext.copy(field, ext.size());
    field[ext.size()] = 0;
  }

  // /d: the letter goes, the defaults come back (dropping what the
  // configuration file set) and every option is read again over them. /d has
  // no off form: a "-" after it goes with it, so that it cannot turn off the
  // letter before the d when the argument is read again.
  void saveAsDefaults() {
    if (next() == '-') arg().erase(pos_, 1);
    deleteLetter();
    // A g read before this d has been deleted from its argument, so the
    // second reading cannot give it again: keep what it asked for.
    const uint8_t batch = settings.makeBatch;
    applyDefaults(settings);
    settings.makeBatch = batch;
    // The defaults bring the unprepared default text back; word addresses
    // prepared for a /z(...) text read before this d must not outlive it.
    settings.dearcTextAddr = 0;
    std::memset(settings.dearcArgAddr, 0, sizeof settings.dearcArgAddr);
    settings.saveDefaults = 1;
    index_ = 1;
    pos_ = 1;
  }

  void grepMode() {
    Settings& s = settings;
    if (negated()) {
      s.stdoutMode = 0;
      return;
    }
    s.stdoutMode = 1;
    s.noPrompt = 1;
    s.outWholeLine = 1;
    s.outMatches = 1;
    for (;;) {
      switch (next()) {
        case '~':
          s.outMatches = 0;
          s.outNonMatches = 1;
          break;
        case '&':
          s.outMatches = 1;
          s.outNonMatches = 1;
          break;
        case '#':
          s.outLineNumbers = 1;
          break;
        case '%':
          s.outFileNames = 1;
          break;
        case '$':
          s.outWholeLine = 0;
          break;
        case '!':
          s.outOnlyIfFound = 1;
          break;
        case '^':
          s.outMatches = 0;
          s.outNonMatches = 0;
          s.outFileNames = 1;
          break;
        default:
          return;
      }
      ++pos_;
    }
  }

  void scrolling() {
    Settings& s = settings;
    if (!nextIsDigit()) {
      s.scrollMaxRows = 1;
      negated();
      return;
    }
    s.scrollMaxRows = toField16(readNumber());
    // The colon is part of /s only with a number after it.
    if (next() == ':' && pos_ + 1 < arg().size() && isDigit(arg()[pos_ + 1])) {
      ++pos_;
      s.scrollKeys = toField16(readNumber());
    }
  }

  void tabSize() {
    if (!nextIsDigit()) fatal(kMsgTabSize);
    uint64_t n = readNumber();
    if (n > kMaxTabSize) fatal(kMsgTabTooBig);
    if (n == 0) fatal(kMsgTabZero);
    settings.tabSize = int8_t(n);
  }

  void unions() {
    Settings& s = settings;
    s.unionLines = 0;
    s.unionBytes = 0;
    if (negated()) return;
    if (nextIsDigit()) {
      uint64_t lines = readNumber();
      if (lines > kMaxUnionLines) fatal(kMsgUnionLines);
      s.unionLines = uint16_t(lines);
    }
    if (next() != ':') return;
    ++pos_;
    uint64_t bytes = readNumber();
    if (bytes > kMaxUnionBytes) fatal(kMsgUnionBytes);
    s.unionBytes = uint16_t(bytes);
    if (next() != ':') return;
    ++pos_;
    uint64_t minimum = readNumber();
    s.unionMinStrings = minimum == 0 ? int16_t(-1) : toField16(minimum);
  }

  // /vDH: the mode number in hexadecimal, D a decimal digit and H the
  // character after it, whatever it is.
  void videoMode() {
    Settings& s = settings;
    if (negated()) {
      s.videoMode = 0;
      return;
    }
    if (!nextIsDigit()) {
      s.videoMode = kTallTextMode;
      return;
    }
    uint16_t mode = uint16_t((arg()[pos_++] - '0') * 16);
    if (pos_ < arg().size()) {
      char h = arg()[pos_++];
      if (isDigit(h)) {
        mode += uint16_t(h - '0');
      } else if (h >= 'A' && h <= 'Z') {
        mode += uint16_t(h - 55);
      } else if (h >= 'a' && h <= 'z') {
        mode += uint16_t(h - 87);
      }
    }
    s.videoMode = mode;
  }

  // /z(.EXT program options): the text may run over several arguments, each
  // boundary standing for one space; parsing goes on after the ")".
  void dearchiver() {
    Settings& s = settings;
    if (next() == '(') {
      ++pos_;
      std::string text;
      for (int used = 1;; ++used) {
        if (used > kMaxDearcTextArgs) fatal(kMsgDearcArgs);
        size_t close = arg().find(')', pos_);
        text += arg().substr(pos_, close == std::string::npos ? std::string::npos : close - pos_);
        if (text.size() >= size_t(kDearcTextField)) fatal(kMsgDearcArgs);
        if (close != std::string::npos) {
          pos_ = close + 1;
          break;
        }
        text += ' ';
        ++index_;
        pos_ = 0;
        if (index_ >= args_.size()) fatal(kMsgDearcArgs);
      }
      if (countDearcWords(text) < 2) fatal(kMsgDearcArgs);
      storeDearcText(s, text);
      s.dearchive = 1;
    } else {
      s.dearchive = negated() ? 0 : 1;
    }
    prepareDearcText(s);
  }

  std::vector<std::string>& args_;
  size_t index_ = 1;
  size_t pos_ = 1;
};

// The option arguments joined, each followed by a space, into optionsArea
// from its second byte (the first still holds the saved text's first byte).
void storeOptionsText(const std::vector<std::string>& args, int firstNonOption) {
  char* text = settings.optionsArea + 1;
  size_t stored = 0;
  for (int i = 1; i < firstNonOption && stored < kOptionsTextLimit; ++i) {
    for (char c : args[i]) {
      if (stored == kOptionsTextLimit) break;
      text[stored++] = c;
    }
    if (stored < kOptionsTextLimit) text[stored++] = ' ';
  }
  text[stored++] = ' ';
  text[stored] = 0;
}

}  // namespace

int parseOptions(std::vector<std::string>& args) { return OptionParser(args).run(); }

int readSettingsAndOptions(std::vector<std::string>& args) {
  loadConfiguration(settings);
  if (args.size() <= 1 && platform::isCharDevice(platform::kStdin)) fatal(1, nullptr);

  int first = parseOptions(args);
  storeOptionsText(args, first);
  settings.trackPosition = (settings.logEnabled || !settings.noPrompt) ? 1 : 0;

  int count = int(args.size());
  int separator = -1;
  for (int i = first; i < count; ++i) {
    if (args[i] == "/") {
      separator = i;
      break;
    }
  }
  int fileCount = 0;
  int firstString = first;
  if (separator >= 0) {
    fileCount = separator - first;
    firstString = separator + 1;
  } else if (platform::isCharDevice(platform::kStdin) && first < count) {
    fileCount = 1;
    firstString = first + 1;
  }
  if (fileCount > INT16_MAX || first > UINT16_MAX) fatal(kMsgTooManyFiles);
  settings.fileArgCount = int16_t(fileCount);
  settings.fileArgsAddr = uint16_t(first);
  // File names keep the case in which they were typed: the file set resolves
  // each one as typed and compares it with host names without regard to case.

  if (settings.makeBatch) makeBatchFile(args, first, firstString);
  return firstString;
}

}  // namespace kv
