#include "pattern/set_compiler.h"

#include <cstring>

#include "core/fatal.h"
#include "core/globals.h"
#include "pattern/escapes.h"

namespace kv {

namespace {

void addRange(uint8_t* set, uint8_t from, uint8_t to) {
  for (int c = from; c <= to; ++c) setAdd(set, uint8_t(c));
}

// Adds every byte that `members` does not hold.
void addComplement(uint8_t* set, const uint8_t* members) {
  for (int i = 0; i < kSetBytes; ++i) set[i] |= uint8_t(~members[i]);
}

}  // namespace

bool addClass(uint8_t* set, TextCursor& cursor) {
  uint8_t members[kSetBytes] = {};
  bool complement = false;
  switch (cursor.peek(1)) {
    case 'S':
      complement = true;
      [[fallthrough]];
    case 's':
      addRange(members, 9, 13);  // tab, line feed, vertical tab, form feed, carriage return
      setAdd(members, ' ');
      break;
    case 'D':
      complement = true;
      [[fallthrough]];
    case 'd':
      addRange(members, '0', '9');
      break;
    case 'L':
      complement = true;
      [[fallthrough]];
    case 'l':
      addRange(members, 'a', 'z');
      break;
    case 'U':
      complement = true;
      [[fallthrough]];
    case 'u':
      addRange(members, 'A', 'Z');
      break;
    case 'W':
      complement = true;
      [[fallthrough]];
    case 'w':
      std::memcpy(members, settings.wordSet, kSetBytes);
      break;
    default:
      return false;
  }
  if (complement) {
    addComplement(set, members);
  } else {
    for (int i = 0; i < kSetBytes; ++i) set[i] |= members[i];
  }
  cursor.pos += 2;
  return true;
}

void compileSet(uint8_t* set, TextCursor& cursor) {
  // Built aside and copied at the end, so that \w and \W inside a new word
  // set still see the word set it replaces.
  uint8_t members[kSetBytes];
  uint8_t removal[kSetBytes] = {};
  ++cursor.pos;  // the "["
  std::memset(members, cursor.peek() == '^' ? 0xFF : 0, kSetBytes);
  uint8_t* target = members;
  int previous = -1;  // the last single member, -1 when there is none
  bool rangePending = false;
  for (;;) {
    if (cursor.atEnd()) fatal(kMsgSetMissingBracket);
    uint8_t c = *cursor.pos;
    if (c == ']') break;
    if (c == '^') {
      // The "^" of "[^" lands here too: what follows it is removed from the
      // full set filled above.
      target = removal;
      previous = -1;
      rangePending = false;
      ++cursor.pos;
      continue;
    }
    if (c == '-' && previous >= 0) {
      rangePending = true;
      ++cursor.pos;
      continue;
    }
    uint8_t member;
    if (c == '\\') {
      if (addClass(target, cursor)) continue;
      member = resolveEscape(cursor);
    } else {
      member = c;
      ++cursor.pos;
    }
    if (rangePending) {
      uint8_t from = uint8_t(previous);
      if (from <= member) {
        addRange(target, from, member);
      } else {
        addRange(target, member, from);
      }
      previous = -1;
      rangePending = false;
    } else {
      setAdd(target, member);
      previous = member;
    }
  }
  ++cursor.pos;  // the "]"
  for (int i = 0; i < kSetBytes; ++i) set[i] = members[i] ^ removal[i];
}

}  // namespace kv
