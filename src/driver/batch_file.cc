#include "driver/batch_file.h"

#include "driver/fatal.h"
#include "driver/globals.h"
#include "platform/files.h"
#include "platform/keyboard.h"

namespace kv {

namespace {

constexpr char kBatchParameters[] = "%1 %2 %3 %4 %5 %6 %7 %8 %9 ";

void say(const std::string& text) { platform::writeText(platform::kStderr, text.c_str()); }

// One argument as the batch file holds it: "%" doubled so that the batch
// processor keeps it, '"' escaped so that the command line gives it back.
void appendArgument(std::string& line, const std::string& arg, bool quoted) {
  if (quoted) line += '"';
  for (char c : arg) {
    if (c == '%') {
      line += "%%";
    } else if (c == '"') {
      line += "\\\"";
    } else {
      line += c;
    }
  }
  if (quoted) line += '"';
  line += ' ';
}

// The next key; the empty key means a break (the run is then aborting) or a
// terminal that went away.
bool readKey(platform::Key* key) {
  *key = platform::keyboard().readKey();
  if (key->ch != 0 || key->scan != 0) return true;
  if (RunState == kRunAbort) return false;
  fatal(kMsgBatchNoTerminal);
}

// The name line, echoed as it is typed; false on a break.
bool readName(std::string* name) {
  name->clear();
  platform::Key key;
  for (;;) {
    if (!readKey(&key)) return false;
    if (key.ch == platform::kKeyEnter) return true;
    bool erase =
        key.ch == platform::kKeyBackspace || (key.ch == 0 && key.scan == platform::kScanLeft);
    if (erase) {
      if (!name->empty()) {
        name->pop_back();
        say("\b \b");
      }
    } else if (key.ch != 0 && name->size() < kBatchNameLimit) {
      *name += char(key.ch);
      say(std::string(1, char(key.ch)));
    }
  }
}

// Reads keys without echo until one of `accepted` comes (letters taken in
// lower case); 0 on a break.
char readChoice(const char* accepted, bool lowerCase) {
  platform::Key key;
  for (;;) {
    if (!readKey(&key)) return 0;
    char c = char(key.ch);
    if (lowerCase && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (const char* a = accepted; *a; ++a) {
      if (c == *a) return c;
    }
  }
}

}  // namespace

std::string batchFileLine(const std::vector<std::string>& args, int firstNonOption, int fileCount,
                          int firstString, int choice) {
  std::string line = "KV ";
  for (int i = 1; i < firstNonOption; ++i) appendArgument(line, args[i], false);
  auto files = [&] {
    for (int i = firstNonOption; i < firstNonOption + fileCount; ++i) {
      appendArgument(line, args[i], false);
    }
  };
  auto strings = [&] {
    for (size_t i = size_t(firstString); i < args.size(); ++i) appendArgument(line, args[i], true);
  };
  switch (choice) {
    case 1:
      files();
      line += "/ ";
      strings();
      break;
    case 2:
      line += kBatchParameters;
      break;
    case 3:
      files();
      line += "/ ";
      line += kBatchParameters;
      break;
    case 4:
      line += kBatchParameters;
      line += "/ ";
      strings();
      break;
    case 5:
      files();
      line += "/ ";
      strings();
      line += kBatchParameters;
      break;
    case 6:
      files();
      line += kBatchParameters;
      line += "/ ";
      strings();
      break;
  }
  line += '\n';
  return line;
}

void makeBatchFile(const std::vector<std::string>& args, int firstNonOption, int firstString) {
  if (!platform::keyboard().present()) fatal(kMsgBatchNoTerminal);
  std::string name;
  for (;;) {
    say(kMsgBatchNamePrompt);
    if (!readName(&name)) return;
    // Any entry of that name counts, even one this user may not read, so that
    // nothing is replaced without the question.
    if (name.empty() || !platform::fileExists(name.c_str())) break;
    say("\n" + name + kMsgBatchExists);
    char answer = readChoice("yn", true);
    if (answer == 0) return;
    if (answer == 'y') {
      platform::deleteFile(name.c_str());
      break;
    }
  }
  platform::Handle file = platform::createFile(name.c_str());
  if (file == platform::kNoHandle) {
    say("\n");
    say(kMsgBatchNotCreated);
    return;
  }
  say(kMsgBatchMenu);
  char choice = readChoice("123456", false);
  if (choice == 0) {
    platform::closeFile(file);
    platform::deleteFile(name.c_str());
    return;
  }
  std::string line =
      batchFileLine(args, firstNonOption, settings.fileArgCount, firstString, choice - '0');
  long written = platform::writeFile(file, line.data(), line.size());
  bool closed = platform::closeFile(file);
  if (written != long(line.size()) || !closed) {
    say("\n");
    say(kMsgBatchNotWritten);
  }
}

}  // namespace kv
