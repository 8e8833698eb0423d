// Replacement templates: the text after "=" compiled once at start-up into its
// literal bytes (escapes resolved, "\z" dropped) and, with regular expressions
// on, a list of two-byte pieces that say where parts of the found text go.
// Expanding a template for a match yields the bytes to show and to write: a
// template without pieces is its literal text itself, never copied; one with
// pieces is built in the caller's expansion area (the search context's).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

struct ItemState;
struct PatternEntry;

constexpr char kMsgPartNotFound[] = "Regular expression number is not found\n";
constexpr char kMsgPartMissingBrace[] = "Number of regular expression item is missing }\n";
constexpr char kMsgExpansionTooLong[] = "Regular expression replacement is too long\n";
constexpr char kMsgTooManyParts[] = "Too many part references in replacement\n";
constexpr char kMsgReplacementTooLong[] = "Replacements cannot be greater than 65535 characters\n";

// Pieces: kind byte, value byte. A list ends with the end piece.
constexpr uint8_t kPieceEnd = 0;      // value ignored
constexpr uint8_t kPieceLiteral = 1;  // value n (1 to 255): copy the next n bytes of literalText
constexpr uint8_t kPiecePart = 2;     // value N: insert part N of the match, 0 the whole match
constexpr int kMaxPieces = 100;       // including the end piece

// The expansion area holds kExpansionArea bytes; an expansion may use one less.
constexpr int kExpansionArea = 300;
constexpr int kMaxExpansion = kExpansionArea - 1;

struct ReplacementTemplate {
  // The literal bytes, part references taken out, with a zero byte after them.
  const uint8_t* literalText = nullptr;
  // Authoritative: the bytes may hold zeros.
  uint16_t literalLength = 0;
  // The piece list after literalText's zero byte, or null when literalText is
  // the whole replacement.
  const uint8_t* pieces = nullptr;
};

// Where a template with pieces is expanded; each search context has its own.
struct ExpansionArea {
  uint8_t bytes[kExpansionArea];
};

// What a match is replaced with: valid until the next expansion into the
// same area.
struct ExpandedReplacement {
  const uint8_t* text;
  uint16_t length;
};

// Compiles `source` (`length` bytes as typed) into `out`, writing the literal
// bytes, a zero byte and any piece list from `pos`, never at or beyond `limit`.
// With settings.regex on, "\i", "\0" to "\9" and "\{N}" are part references,
// checked against `itemCount` (the expression's regexItemCount). Returns the
// position after what was written. Every error is fatal; a template that does
// not fit before `limit` is the out-of-memory error.
uint8_t* compileReplacement(ReplacementTemplate& out, uint8_t itemCount, uint8_t* pos,
                            uint8_t* limit, const uint8_t* source, size_t length);

// The same into entry.replacement, with the entry's regexItemCount.
uint8_t* compileReplacement(PatternEntry& entry, uint8_t* pos, uint8_t* limit,
                            const uint8_t* source, size_t length);

// What a replacement takes from the current match of an entry: its length
// and, for an expression, what each of its items took (its items' states in
// the search context; null for a literal string).
struct MatchParts {
  size_t length;
  const ItemState* items;
};

// Expands `tmpl` for the current match of `entry`, whose bytes (as read) begin
// at `matchStart` and run for match.length; parts come from the lengths the
// entry's compiled items took (match.items). A template with pieces is built
// in `area`. More than kMaxExpansion bytes is fatal.
ExpandedReplacement expandReplacement(const ReplacementTemplate& tmpl, const PatternEntry& entry,
                                      const MatchParts& match, const uint8_t* matchStart,
                                      ExpansionArea& area);

// The entry's own replacement.
ExpandedReplacement expandReplacement(const PatternEntry& entry, const MatchParts& match,
                                      const uint8_t* matchStart, ExpansionArea& area);

}  // namespace kv
