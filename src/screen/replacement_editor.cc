#include "screen/replacement_editor.h"

#include <cstring>

#include "files/output_file.h"
#include "pattern/replacement.h"
#include "platform/keyboard.h"
#include "platform/text_encoding.h"
#include "screen/prompt_cells.h"
#include "screen/viewer.h"
#include "search/search_context.h"

namespace kv {

namespace {

constexpr char kCutMark[] = "...";

// A negative startAdjust lengthens the stretch: a 5-byte match with startAdjust -2 and endAdjust 1
// gives 5 + 2 + 1 = 8.
int stretchLength(const Viewer& v, const SearchContext& context) {
  return int(context.matchLength) - v.startAdjust + v.endAdjust;
}

// Builds the " Text to replace: " line with the stretch as it stands.
void buildSelectLine(Viewer& v, const SearchContext& context, const OutputFile& output) {
  uint8_t bytes[kMaxStretch];
  int n = 0;
  int matchEnd = int(context.matchLength) + v.endAdjust;  // the stretch's end, from matchPos
  // Bytes before the match lie in the writer's buffer and the rest in the search buffer, so two
  // copies are joined. With startAdjust -2 and matchEnd 6, two held bytes come first and n ends as
  // 8.
  if (v.startAdjust < 0) {
    const uint8_t* held = output.at(BufferPos(output.writePos + v.startAdjust));
    std::memcpy(bytes, held, size_t(-v.startAdjust));
    n = -v.startAdjust;
    std::memcpy(bytes + n, context.at(context.matchPos), size_t(matchEnd));
    n += matchEnd;
  } else {
    n = matchEnd - v.startAdjust;
    std::memcpy(bytes, context.at(BufferPos(context.matchPos + v.startAdjust)), size_t(n));
  }
  Cell* line = v.selectLine.get();
  Cell* limit = line + v.lineCapacity;
  Cell* p = textToCells(line, limit, kTextToReplace, kAttrStatus);
  // sizeof kCutMark counts the terminating zero, so the cut form needs four cells: three for the
  // dots and at least one for text. With less room the caption stands alone.
  if (escapedLength(bytes, bytes + n) <= size_t(limit - p)) {
    p = escapedCells(p, limit, bytes, bytes + n);
  } else if (size_t(limit - p) >= sizeof kCutMark) {
    // Too long for the line: its beginning, then "...".
    p = escapedCells(p, limit - (sizeof kCutMark - 1), bytes, bytes + n);
    p = textToCells(p, limit, kCutMark, kAttrStatus);
  }
  v.selectLineEnd = p;
}

// Moves one end of the stretch for a selection key; false for any other key.
bool moveStretch(Viewer& v, const SearchContext& context, const OutputFile& output, uint8_t key) {
  // A selection key at its limit changes nothing but still returns true, because false makes
  // editReplacement cancel.
  int length = stretchLength(v, context);
  int matchLength = context.matchLength;
  switch (key) {
    case ',':
    case '<':
      if (length<kMaxStretch&& int(output.writePos) + v.startAdjust> int(output.validStart))
        --v.startAdjust;
      return true;
    case '.':
    case '>':
      // The second test matters once the end was pulled in: with a 5-byte match and endAdjust -2
      // the start stops at 2, leaving 1 byte.
      if (v.startAdjust < matchLength - 1 && v.startAdjust < matchLength + v.endAdjust - 1)
        ++v.startAdjust;
      return true;
    case '[':
    case '{':
      if (v.endAdjust > 1 - matchLength && v.startAdjust < matchLength + v.endAdjust - 1)
        --v.endAdjust;
      return true;
    case ']':
    case '}':
      if (length < kMaxStretch &&
          int(context.matchPos) + matchLength + v.endAdjust < int(context.dataEnd))
        ++v.endAdjust;
      return true;
    default:
      return false;
  }
}

int cancel(Viewer& v) {
  v.startAdjust = v.endAdjust = 0;
  return 0;
}

// Builds the " Enter new replacement: " line; when the typed text does not
// fit, its end is shown (where the typing goes on).
void buildInputLine(Viewer& v, Cell** end) {
  Cell* line = v.inputLine.get();
  Cell* limit = line + v.lineCapacity;
  Cell* p = textToCells(line, limit, kEnterReplacement, kAttrStatus);
  std::string_view typed(reinterpret_cast<const char*>(v.userText), v.userLength);
  *end = pathCells(p, limit, typed, size_t(limit - p), kAttrEscapedText);
}

// The bytes of the typed text's last character as the input line shows it:
// with UTF-8 text a valid multi-byte sequence at its end is one character;
// any other byte is one. 0 when nothing is typed.
int lastCharacterBytes(const Viewer& viewer) {
  const int length = viewer.userLength;
  if (length == 0) return 0;
  if (platform::utf8Text()) {
    for (int n = 2; n <= platform::kMaxSequenceBytes && n <= length; ++n) {
      char32_t character;
      if (platform::decodeUtf8(viewer.userText + length - n, size_t(n), &character) == n) return n;
    }
  }
  return 1;
}

}  // namespace

int editReplacement(Viewer& viewer, SearchContext& context, OutputFile& output) {
  viewer.startAdjust = viewer.endAdjust = 0;
  const Cell* instruction = viewer.instructionCells;
  for (;;) {
    // On a narrow screen the instruction takes more than one row; the
    // selection stands above all of them, so the keys stay in view.
    int rows = showCells(viewer, instruction, instruction + promptLength(instruction), 0);
    buildSelectLine(viewer, context, output);
    showCells(viewer, viewer.selectLine.get(), viewer.selectLineEnd, rows);
    platform::Key key = waitForKey();
    if (key == platform::kResizeKey) {
      followResize(viewer);
      continue;
    }
    if (key.ch == platform::kKeyEnter) break;
    if (key.ch == 0 || !moveStretch(viewer, context, output, key.ch)) return cancel(viewer);
  }

  viewer.userLength = 0;
  for (;;) {
    Cell* inputEnd;
    buildInputLine(viewer, &inputEnd);
    int rows = showCells(viewer, viewer.inputLine.get(), inputEnd, 0);
    showCells(viewer, viewer.selectLine.get(), viewer.selectLineEnd, rows);
    platform::Key key = waitForKey();
    if (key == platform::kResizeKey) {
      // The lines are built again for the new width.
      followResize(viewer);
      buildSelectLine(viewer, context, output);
      continue;
    }
    if (key.ch == 0 && key.scan == 0) return cancel(viewer);  // a break or a lost terminal
    if (key.ch == platform::kKeyEsc) return cancel(viewer);
    if (key.ch == platform::kKeyEnter) break;
    if (key.ch == platform::kKeyBackspace) {
      viewer.userLength = uint16_t(viewer.userLength - lastCharacterBytes(viewer));
    } else if (key.ch != 0 && viewer.userLength < kMaxUserText) {
      viewer.userText[viewer.userLength++] = key.ch;
    }
  }
  viewer.userText[viewer.userLength] = 0;

  const PatternEntry& entry = *context.matchEntry;
  compileReplacement(viewer.userTemplate, entry.regexItemCount, viewer.userCompiled,
                     viewer.userCompiled + kUserTemplateSize, viewer.userText, viewer.userLength);
  viewer.userReplacement = expandReplacement(viewer.userTemplate, entry, context.matchParts(),
                                             context.at(context.matchPos), context.expansion);
  return 's';
}

}  // namespace kv
