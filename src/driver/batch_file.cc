#include "driver/batch_file.h"

#include <cstring>

#include "core/fatal.h"
#include "core/globals.h"
#include "files/written_files.h"
#include "platform/file_commit.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/private_files.h"

namespace kv {

namespace {

void say(const std::string& text) { platform::writeText(platform::kStderr, text.c_str()); }

// Characters that a POSIX shell takes as they are in a word; any other makes
// the argument quoted.
bool plainForShell(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("/._-+,:=@%", c) != nullptr;
}

// One argument as the script holds it: in single quotes, inside which the
// shell takes every byte as it is, a single quote being written as '\''
// (end the quotes, an escaped quote, quotes again). `alwaysQuoted` is for the
// strings, which are quoted whatever they hold, as the command line wrote
// them; other arguments are quoted when the shell would change them.
void appendArgument(std::string& line, const std::string& arg, bool alwaysQuoted) {
  bool plain = !alwaysQuoted && !arg.empty();
  for (char c : arg) plain = plain && plainForShell(c);
  if (plain) {
    line += arg;
  } else {
    line += '\'';
    for (char c : arg) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  line += ' ';
}

// An option argument that /g or /d emptied is written as nothing, as the
// batch line's extra space was: the shell drops it as DOS did, so the script
// repeats the options as they were parsed. An empty word would be taken as
// the first file name instead.
void appendOption(std::string& line, const std::string& arg) {
  if (arg.empty()) {
    line += ' ';
  } else {
    appendArgument(line, arg, false);
  }
}

// The next key; false for the empty key, which a break (the run is then
// aborting) or a terminal that went away gives.
bool readKey(platform::Key* key) {
  *key = platform::keyboard().readKey();
  return key->ch != 0 || key->scan != 0;
}

// The name line, echoed as it is typed; false when no key came.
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
// lower case); 0 when no key came.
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

// The dialogue ended without its answer: a break ends it and the run goes on
// to its end; a terminal that went away is the fatal "no terminal".
void noAnswer() {
  if (RunState != kRunAbort) fatal(kMsgBatchNoTerminal);
}

}  // namespace

std::string batchFileLine(const std::vector<std::string>& args, int firstNonOption, int fileCount,
                          int firstString, int choice) {
  std::string line = kBatchCommand;
  for (int i = 1; i < firstNonOption; ++i) appendOption(line, args[i]);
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

std::string batchFileText(const std::vector<std::string>& args, int firstNonOption, int fileCount,
                          int firstString, int choice) {
  return kBatchHeader + batchFileLine(args, firstNonOption, fileCount, firstString, choice);
}

void makeBatchFile(const std::vector<std::string>& args, int firstNonOption, int firstString) {
  if (!platform::keyboard().present()) fatal(kMsgBatchNoTerminal);
  platform::KeyboardHold hold(platform::keyboard());
  std::string name;
  for (;;) {
    say(kMsgBatchNamePrompt);
    if (!readName(&name)) return noAnswer();
    // Any entry of that name counts, even one this user may not read, so that
    // nothing is replaced without the question.
    if (name.empty() || !platform::fileExists(name.c_str())) break;
    say("\n" + name + kMsgBatchExists);
    char answer = readChoice("yn", true);
    if (answer == 0) return noAnswer();
    // On "y" the existing entry is replaced when the new script is complete.
    if (answer == 'y') break;
  }
  // Written under a new name and renamed over the typed one, so that a link
  // found there is replaced rather than written through, and a script cut
  // short (a break, a hangup) leaves nothing behind.
  platform::NewFile file;
  if (!platform::createNewFile(name.c_str(), kBatchFileMode, &file)) {
    say("\n");
    say(kMsgBatchNotCreated);
    return;
  }
  say(kMsgBatchMenu);
  char choice = readChoice("123456", false);
  if (choice == 0) {
    platform::abandonNewFile(&file);
    return noAnswer();
  }
  std::string text =
      batchFileText(args, firstNonOption, settings.fileArgCount, firstString, choice - '0');
  bool written = platform::writeFile(file.handle, text.data(), text.size()) == long(text.size());
  // The script holds the find strings and is written before the files are
  // searched: the run that wrote it must not search it (and change what it
  // repeats), so it counts among the run's own outputs.
  platform::FileIdentity script;
  const bool identified = written && platform::identityOfHandle(file.handle, &script);
  if (!written) platform::abandonNewFile(&file);
  if (!written || !platform::commitNewFile(&file)) {
    say("\n");
    say(kMsgBatchNotWritten);
  } else if (identified) {
    noteOwnOutput(script);
  }
}

}  // namespace kv
