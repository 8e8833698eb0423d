// The automatic-replacement question: under /n with at least one replacement,
// kv makes sure the user really wants every file changed without being asked.
#pragma once

namespace kv {

// Asks "Make replacements automatically without prompting (y/n)" on standard
// error (no line end) when replaceStringCount is not 0, settings.noPrompt is on
// and neither skipAutoQuestion (/n+) nor stdoutMode is; reads one key and
// turns noPrompt off for any key but y or Y. Without a terminal to answer on,
// the run ends through fatal.
void askAutoReplace();

}  // namespace kv
