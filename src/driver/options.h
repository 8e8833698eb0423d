// The command line: options into the Settings record, the argument vector
// edited in place (option letters lower-cased, d and g deleted; file names
// keep their typed case), and the split into file names and strings.
#pragma once

#include <string>
#include <vector>

#include "files/dearchiver_text.h"  // kMsgDearcArgs, refused /z texts

namespace kv {

constexpr char kMsgUnrecognizedFlag[] = "Unrecognized flag\n";
constexpr char kMsgBadBackupExt[] = "Invalid backup extension\n";
constexpr char kMsgStringFileParen[] = "File name in single quotes must follow /i flag\n";
constexpr char kMsgNameMissing[] = "File name missing in options missing closing '\n";
constexpr char kMsgListFileParen[] = "@ option must be followed by list file name in parentheses\n";
constexpr char kMsgTopMargin[] = "/m flag must be followed by top margin\n";
constexpr char kMsgPrintSet[] = "/p flag must be followed by set of printing characters\n";
constexpr char kMsgTabSize[] = "/t flag must be followed by tab size\n";
constexpr char kMsgTabTooBig[] = "Tab size cannot be greater than 24\n";
constexpr char kMsgUnionLines[] = "# of lines conjunction can be found on must be less than 32\n";
constexpr char kMsgUnionBytes[] =
    "# of bytes between strings in conjunctions must be less than 1500\n";
// The record's name fields hold 79 characters; a longer /@, /i or /l name is refused.
constexpr char kMsgNameTooLong[] = "File name too long for option\n";
// The column arithmetic divides by the tab size, so /t0 is refused.
constexpr char kMsgTabZero[] = "Tab size must be at least 1\n";
// fileArgCount and fileArgsAddr are 16-bit fields: a command line whose file
// arguments they cannot describe is refused rather than scanned wrongly.
constexpr char kMsgTooManyFiles[] = "Too many file arguments\n";

// Reads the settings and options of the whole start-up step: defaults, the
// configuration file, the help pages for an empty command line on a terminal,
// the options, the options text, trackPosition, the split, and
// the batch-file dialogue under /g. `args[0]` is the program. Returns the
// index of the first string argument (args.size() when there is none).
int readSettingsAndOptions(std::vector<std::string>& args);

// Only the option grammar over `args` (the settings must be prepared).
// Returns the index of the first non-option argument.
int parseOptions(std::vector<std::string>& args);

}  // namespace kv
