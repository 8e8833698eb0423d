// The /g dialogue: asks on standard error for a batch file name and for what
// the batch file's own arguments will stand for, then writes a POSIX shell
// script that repeats the run's command: "#!/bin/sh" and one command line,
// every argument quoted as the shell needs, "$@" where the script's own
// arguments go. Keys come from the platform keyboard; without a terminal the
// run ends with a fatal message.
#pragma once

#include <string>
#include <vector>

namespace kv {

constexpr char kMsgBatchNamePrompt[] =
    "\nEnter the name of the batch file (it is written as a shell script)\n";
constexpr char kMsgBatchExists[] = " exists. Overwrite?(y/n)";  // after "\n" and the name
constexpr char kMsgBatchMenu[] =
    "\nIndicate what command line arguments will represent in batch file:\n"
    " (1) No arguments used - same command line repeated\n"
    " (2) Only options will be saved - arguments will be strings and files\n"
    " (3) Arguments will be only strings used\n"
    " (4) Arguments will be only filenames used\n"
    " (5) Arguments will be additional strings\n"
    " (6) Arguments will be additional filenames\n";
constexpr char kMsgBatchNoTerminal[] = "kv: no terminal to read the batch file name from\n";
constexpr char kMsgBatchNotCreated[] = "Cannot create batch file\n";
constexpr char kMsgBatchNotWritten[] = "Cannot write batch file\n";

// Longest batch file name the dialogue accepts.
constexpr size_t kBatchNameLimit = 79;

constexpr char kBatchHeader[] = "#!/bin/sh\n";
constexpr char kBatchCommand[] = "kv ";
// Where the script's own arguments go, each one word as it was given.
constexpr char kBatchParameters[] = "\"$@\" ";
// Runnable by its name (less the umask).
constexpr unsigned kBatchFileMode = 0755;

// The script's command line for `choice` (1 to 6), LF included. `args` is
// the argument vector as the option parser left it: the options from index 1
// to firstNonOption - 1, `fileCount` file names from firstNonOption, and the
// strings from firstString.
std::string batchFileLine(const std::vector<std::string>& args, int firstNonOption, int fileCount,
                          int firstString, int choice);
// The whole script: the interpreter line, then the command line.
std::string batchFileText(const std::vector<std::string>& args, int firstNonOption, int fileCount,
                          int firstString, int choice);

// Runs the dialogue and writes the file (settings.fileArgCount file names).
// A file that cannot be created or written is reported and the run goes on;
// a break during the dialogue ends it without a file.
void makeBatchFile(const std::vector<std::string>& args, int firstNonOption, int firstString);

}  // namespace kv
