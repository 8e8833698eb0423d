// Archives under /z: a file whose extension is the archive extension is not
// scanned as it stands. The outside dearchiver named by the prepared
// dearchiver text runs with its program and option words and the archive's
// host path as arguments, its standard output captured in an output file,
// and that file is scanned in the archive's place, under the archive's own
// name (the file's path stays the archive's). The program's own standard
// output is never redirected.
//
// The output file is "TMP<n>.$$$" in the temporary directory (TMPDIR, else
// /tmp), created exclusively for every archive and deleted before the next
// file is opened, when the file set is destroyed, and on every other way the
// process ends through exit() (a fatal error included). The archive itself
// is never written: its text is protected unless /b+ saves the changed text
// under the new extension beside it.
#pragma once

#include <string>

#include "core/current_file.h"
#include "core/settings.h"
#include "files/file_set.h"
#include "platform/files.h"

namespace kv {

constexpr char kMsgCannotRunDearchiver[] = "Cannot run dearchiver\n";

// True when the prepared words of the dearchiver text can be used as they
// are: the extension and every word addressed by dearcArgAddr lie inside
// dearcText, each ended by a terminator there.
bool dearcWordsValid(const Settings& s);

// Run by the file set's construction under /z: checks the stored words (a
// configuration file may hold addresses that do not fit its text; such a
// text is prepared again, and one that cannot be is fatal "Invalid
// dearchiver arguments"), makes the output file's name and arranges for the
// output file to be removed however the process exits.
void dearcSetUp(FileSet& set);

// True when the last component of `path` has an extension (the text from
// its last '.') equal, without regard to case, to the archive extension.
bool isArchive(const std::string& path);

// Runs the dearchiver on the archive the walk has found (set.path) and
// returns the handle of its output, to be read from the start. Sets the
// file's size to the output's length and fileProtected unless /b+. A program
// that cannot be run, is killed or exits non-zero: the output file is deleted
// and the run ends with "Cannot run dearchiver". A break while it runs ends it (the
// output file is deleted) and gives kNoHandle, the end of the files.
platform::Handle runDearchiver(FileSet& set, CurrentFile& file);

// Deletes the output file of the previous archive when there is one.
void dearcCleanUp(FileSet& set);

// The clean-up of the file set's destruction: the output file is deleted and
// the exit hook no longer refers to this set.
void dearcDestroy(FileSet& set);

}  // namespace kv
