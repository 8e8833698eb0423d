// The dearchiver text of the /z option: collected from one or more command
// arguments, then prepared in the settings record into the extension and the
// program and option words that the dearchiver runs.
#pragma once

#include <string>

#include "core/settings.h"

namespace kv {

constexpr char kMsgDearcArgs[] = "Invalid dearchiver arguments\n";

// Most program and option words a text may hold: dearcArgAddr has room for
// them, the archive path added when the dearchiver runs, and the end marker.
constexpr int kMaxDearcWords = kDearcArgSlots - 2;
// Most arguments one /z(...) may run over.
constexpr int kMaxDearcTextArgs = 9;

// The number of white-space separated words in `text`.
int countDearcWords(const std::string& text);

// Replaces dearcText with `text`, which must be shorter than the field.
void storeDearcText(Settings& s, const std::string& text);

// Prepares dearcText in place: the extension (up to the first white space)
// upper-cased and ended with a terminator, every following word ended with a
// terminator (a run of white space separates two words), dearcTextAddr and
// dearcArgAddr set to the record's addresses of the text and the words (a 0
// entry after the last), dearcArgCount to the number of words. A text
// prepared before (read back from a configuration file) is taken as it
// stands and its addresses rebuilt. An extension that does not begin with
// "." or is longer than 4 characters, no program word, or more than
// kMaxDearcWords words: fatal "Invalid dearchiver arguments".
void prepareDearcText(Settings& s);

}  // namespace kv
