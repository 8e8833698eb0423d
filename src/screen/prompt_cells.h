// Bottom-line texts as screen cells. The viewer builds its status, prompt,
// selection and input lines as strings of cells (character and attribute, as
// in video memory) in buffers of fixed size, then shows them in one copy.
// Every builder here takes the end of its destination and never writes at
// or beyond it: what does not fit is left off, escapes are never cut in two.
//
// The fixed prompts are turned into cells once (promptCells), with the
// colour rule that makes the key letters stand out: lower-case letters and
// the punctuation ',', '/', '&' and '=' in black on light grey, everything
// else (capitals, blanks, '?', '<', '>', '[', ']') in red on light grey.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/video.h"

namespace kv {

using platform::Cell;

constexpr uint8_t kAttrStatus = 0x70;       // status and prompt area: black on light grey
constexpr uint8_t kAttrPromptKey = 0x74;    // key letters of a prompt: red on light grey
constexpr uint8_t kAttrEscapedText = 0x7E;  // printable replacement bytes: yellow on light grey
constexpr uint8_t kAttrEscapeCode = 0x7A;   // escaped replacement bytes: light green on light grey
constexpr uint8_t kAttrKeyHelp = 0x2F;      // the key help: white on green
constexpr uint8_t kAttrProgress = 0x23;     // progress bar cells
constexpr uint8_t kShadeCharacter = 0xB1;   // medium shade block of the progress bar

// The fixed prompts and the editor's instruction.
constexpr char kNextDonePrompt[] = "Next/Done/?";
constexpr char kYesNoPrompt[] = "  Yes/No/Sub/All/Done/?";
constexpr char kDonePrompt[] = " Next file/Quit/quit & Keep screen";
constexpr char kInstructionText[] =
    " < and > select replacement start, [ and ] select end, press ENTER when done";
constexpr size_t kInstructionCells = sizeof(kInstructionText) - 1;  // 76

// The attribute a prompt character gets.
uint8_t promptAttribute(uint8_t ch);

// Writes `text` as prompt cells from `dest`, followed by an end cell whose
// character is 0; `dest` must have room for text.size() + 1 cells. Returns
// the end cell's address.
Cell* promptCells(Cell* dest, std::string_view text);

// The cells of a prompt string up to its end cell.
size_t promptLength(const Cell* prompt);

// The cells of a text in `attribute`: one per byte, its code page 437 glyph,
// or, when text is shown as UTF-8, one per character (two for a wide one; a
// combining mark joins the cell before it). A character that does not fit
// is left off with everything after it. Returns the end.
Cell* textToCells(Cell* dest, Cell* limit, std::string_view text, uint8_t attribute);
// The number of cells textToCells makes of the text.
size_t textCellCount(std::string_view text);

// One character of a text as the bottom lines show it: its bytes, the
// character and the cells it takes (0 for a combining mark).
struct TextCharacter {
  int bytes;
  char32_t character;
  int cells;
};
TextCharacter nextTextCharacter(const uint8_t* bytes, const uint8_t* end);
// Puts the character's cells at `dest` (a mark onto the cell before it, when
// there is one after `start`); returns the end, `dest` when it does not fit.
Cell* putTextCharacter(Cell* start, Cell* dest, Cell* limit, const TextCharacter& character,
                       uint8_t attribute);

// Copies a prompt string up to (not including) its end cell. Returns the end.
Cell* appendCells(Cell* dest, Cell* limit, const Cell* prompt);

// A replacement text with its invisible bytes spelt out: each byte of the
// printable set is one cell in kAttrEscapedText (a UTF-8 character, when
// text is shown as UTF-8, its cells as textToCells makes them); every other
// byte is a
// backslash and a letter (0 '0', 7 'a', 8 'b', 9 't', 10 'n', 11 'v',
// 12 'f', 13 'r') or 'x' and two lower-case hex digits, in kAttrEscapeCode.
// A byte whose cells do not all fit before `limit` is left off with
// everything after it. Returns the end.
Cell* escapedCells(Cell* dest, Cell* limit, const uint8_t* bytes, const uint8_t* end);

// The number of cells escapedCells makes of the bytes.
size_t escapedLength(const uint8_t* bytes, const uint8_t* end);

// A path in at most `maxCells` cells of `attribute` (as textToCells makes
// them): whole when it fits, else "..." and as much of its end as fits (the file name is the part
// that tells files apart). Returns the end.
Cell* pathCells(Cell* dest, Cell* limit, std::string_view path, size_t maxCells, uint8_t attribute);

}  // namespace kv
