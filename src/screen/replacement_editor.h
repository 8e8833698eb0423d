// Sub: a substitution for one match, typed by the user. First the stretch to
// replace is chosen: it starts as the found text, and each of its ends moves
// a byte at a time (',' '<' and '.' '>' the start, '[' '{' and ']' '}' the
// end), the start back into the text already passed to the writer and the
// end on into the search buffer after the match. The stretch keeps 1 to
// kMaxStretch bytes, never starts before the writer's held text nor after
// the match's last byte, never ends before the match's second byte nor past
// the search buffer's data. Then the new text is typed (up to kMaxUserText
// characters) and compiled and expanded like a replacement given on the
// command line: escapes, "\z", and with regular expressions the part
// references.
//
// ENTER goes on (from choosing to typing, from typing to done); ESC while
// typing, or any key but the selection keys while choosing, cancels and
// leaves no trace: both adjustments 0 and the string's own replacement
// untouched.
#pragma once

namespace kv {

struct Viewer;
struct SearchContext;
struct OutputFile;

constexpr char kTextToReplace[] = " Text to replace: ";
constexpr char kEnterReplacement[] = " Enter new replacement: ";

// Returns 's' with viewer.startAdjust, endAdjust and userReplacement set for
// the main loop, or 0 when the user cancelled.
int editReplacement(Viewer& viewer, SearchContext& context, OutputFile& output);

}  // namespace kv
