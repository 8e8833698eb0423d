/*
 * Checks decodeKey(), which takes one key off the front of the terminal's input bytes and reports
 * how many bytes it used. Most inputs are table rows run through one parameterized test, grouped
 * by the form of the sequence and the expected result. The result decides which outputs count: the
 * key only for kComplete, the byte count for kComplete and kNoMatch, and neither for kPartial,
 * which asks for more bytes. The last two tests leave the key aside and check that input without a
 * meaning still gets consumed.
 */
#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::platform {
namespace {

using R = DecodeResult;

struct Case {
  const char* bytes;  // may hold NUL only at the end
  R result;
  Key key;
  // Counts from the ESC through the last byte taken. It is not compared for kPartial, so the zeros
  // in those rows are placeholders.
  size_t used;
};

const Key kNone{};
// A key carries either a character or a scan code, with the other field zero; ext() and chr()
// build the two kinds.
Key ext(uint8_t scan) { return Key{0, scan}; }
Key chr(uint8_t ch) { return Key{ch, 0}; }

class KeyDecoderTable : public ::testing::TestWithParam<Case> {};

TEST_P(KeyDecoderTable, Decodes) {
  const Case& c = GetParam();
  // The length comes from the terminating NUL, so a row cannot contain a NUL byte as input.
  std::string bytes(c.bytes);
  Key key{0x77, 0x77};  // not touched unless complete
  // Longer than any row, so a decoder that forgets to set it fails the comparison instead of
  // passing by luck.
  size_t used = 999;
  R r = decodeKey(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &key, &used);
  EXPECT_EQ(r, c.result);
  if (c.result == R::kComplete) {
    EXPECT_EQ(key, c.key);
  }
  if (c.result != R::kPartial) {
    EXPECT_EQ(used, c.used);
  }
}

// Bytes outside an escape sequence give one key each: the two bytes of "\xc3\xa9" take two calls.
// After a double ESC the first is the Escape key and the second stays for the next call. When
// adding rows, remember that a hex escape swallows every hex digit after it, so "\x1b" followed by
// a letter from a to f needs a split literal.
INSTANTIATE_TEST_SUITE_P(Plain, KeyDecoderTable,
                         ::testing::Values(Case{"a", R::kComplete, chr('a'), 1},
                                           Case{"ab", R::kComplete, chr('a'),
                                                1},  // one key at a time
                                           Case{"\r", R::kComplete, chr(kKeyEnter), 1},
                                           Case{"\n", R::kComplete, chr(kKeyEnter), 1},
                                           Case{"\x7f", R::kComplete, chr(kKeyBackspace), 1},
                                           Case{"\x08", R::kComplete, chr(kKeyBackspace), 1},
                                           Case{"\t", R::kComplete, chr(kKeyTab), 1},
                                           Case{"\x01", R::kComplete, chr(1), 1},  // Ctrl-A
                                           Case{"\xc3\xa9", R::kComplete, chr(0xc3), 1},
                                           Case{"\x1b\x1b", R::kComplete, chr(kKeyEsc), 1}));

// Parameters after the first are modifiers and are dropped, so "\x1b[1;5A" is plain Up but still
// uses all 6 bytes. The numbers before '~' are not contiguous: 15 is F5 and 17 is F6. In "\x1b[Ax"
// the x is left for the next call.
INSTANTIATE_TEST_SUITE_P(Csi, KeyDecoderTable,
                         ::testing::Values(Case{"\x1b[A", R::kComplete, ext(kScanUp), 3},
                                           Case{"\x1b[B", R::kComplete, ext(kScanDown), 3},
                                           Case{"\x1b[C", R::kComplete, ext(kScanRight), 3},
                                           Case{"\x1b[D", R::kComplete, ext(kScanLeft), 3},
                                           Case{"\x1b[H", R::kComplete, ext(kScanHome), 3},
                                           Case{"\x1b[F", R::kComplete, ext(kScanEnd), 3},
                                           Case{"\x1b[Ax", R::kComplete, ext(kScanUp), 3},
                                           Case{"\x1b[1;5A", R::kComplete, ext(kScanUp), 6},
                                           Case{"\x1b[1;2D", R::kComplete, ext(kScanLeft), 6},
                                           Case{"\x1b[1~", R::kComplete, ext(kScanHome), 4},
                                           Case{"\x1b[7~", R::kComplete, ext(kScanHome), 4},
                                           Case{"\x1b[4~", R::kComplete, ext(kScanEnd), 4},
                                           Case{"\x1b[8~", R::kComplete, ext(kScanEnd), 4},
                                           Case{"\x1b[2~", R::kComplete, ext(kScanInsert), 4},
                                           Case{"\x1b[3~", R::kComplete, ext(kScanDelete), 4},
                                           Case{"\x1b[3;5~", R::kComplete, ext(kScanDelete), 6},
                                           Case{"\x1b[5~", R::kComplete, ext(kScanPgUp), 4},
                                           Case{"\x1b[6~", R::kComplete, ext(kScanPgDn), 4},
                                           Case{"\x1b[11~", R::kComplete, ext(kScanF1), 5},
                                           Case{"\x1b[15~", R::kComplete, ext(0x3F), 5},  // F5
                                           Case{"\x1b[17~", R::kComplete, ext(0x40), 5},  // F6
                                           Case{"\x1b[21~", R::kComplete, ext(kScanF10), 5},
                                           Case{"\x1b[15;2~", R::kComplete, ext(0x3F), 7},
                                           Case{"\x1b[[A", R::kComplete, ext(kScanF1),
                                                4},  // Linux console
                                           Case{"\x1b[[E", R::kComplete, ext(0x3F), 4},
                                           Case{"\x1b[1;2P", R::kComplete, ext(kScanF1), 6}));

// The same cursor keys introduced by ESC O. P to S are F1 to F4, with scan codes rising by one up
// to 0x3E. A digit before the final letter is skipped but counted, hence 4 for "\x1bO5A".
INSTANTIATE_TEST_SUITE_P(Ss3, KeyDecoderTable,
                         ::testing::Values(Case{"\x1bOA", R::kComplete, ext(kScanUp), 3},
                                           Case{"\x1bOB", R::kComplete, ext(kScanDown), 3},
                                           Case{"\x1bOC", R::kComplete, ext(kScanRight), 3},
                                           Case{"\x1bOD", R::kComplete, ext(kScanLeft), 3},
                                           Case{"\x1bOH", R::kComplete, ext(kScanHome), 3},
                                           Case{"\x1bOF", R::kComplete, ext(kScanEnd), 3},
                                           Case{"\x1bOP", R::kComplete, ext(kScanF1), 3},
                                           Case{"\x1bOQ", R::kComplete, ext(0x3C), 3},
                                           Case{"\x1bOR", R::kComplete, ext(0x3D), 3},
                                           Case{"\x1bOS", R::kComplete, ext(0x3E), 3},
                                           Case{"\x1bO5A", R::kComplete, ext(kScanUp), 4}));

// Each row is the beginning of a sequence that decodes in the tables above, so a decision now
// could be wrong. A lone ESC belongs here too: the bytes alone cannot tell the Escape key from the
// start of a sequence.
INSTANTIATE_TEST_SUITE_P(Partial, KeyDecoderTable,
                         ::testing::Values(Case{"\x1b", R::kPartial, kNone, 0},
                                           Case{"\x1b[", R::kPartial, kNone, 0},
                                           Case{"\x1bO", R::kPartial, kNone, 0},
                                           Case{"\x1b[1", R::kPartial, kNone, 0},
                                           Case{"\x1b[1;5", R::kPartial, kNone, 0},
                                           Case{"\x1b[15", R::kPartial, kNone, 0},
                                           Case{"\x1b[[", R::kPartial, kNone, 0}));

// An unknown sequence is dropped whole, or its tail would be read as typing: dropping only the ESC
// of "\x1b[200~" would leave five characters. A control byte inside a sequence is not part of it,
// so "\x1b[1\x01" uses 3 bytes and leaves the fourth to decode as Ctrl-A. The row of 20 nines
// exceeds 64 bits; a wrapped value might land on an assigned number.
INSTANTIATE_TEST_SUITE_P(
    NoMatch, KeyDecoderTable,
    ::testing::Values(Case{"\x1b[9~", R::kNoMatch, kNone, 4},     // unassigned number
                      Case{"\x1b[16~", R::kNoMatch, kNone, 5},    // the gap between F5 and F6
                      Case{"\x1b[23~x", R::kNoMatch, kNone, 5},   // F11 is no key here
                      Case{"\x1b[200~", R::kNoMatch, kNone, 6},   // bracketed paste start
                      Case{"\x1b[Z", R::kNoMatch, kNone, 3},      // Shift-Tab
                      Case{"\x1b[?1;2c", R::kNoMatch, kNone, 7},  // a device report
                      Case{"\x1b[?5A", R::kNoMatch, kNone, 5},    // private parameters
                      Case{"\x1b[1\x01", R::kNoMatch, kNone, 3},  // broken off by a control byte
                      Case{"\x1bOZ", R::kNoMatch, kNone, 3},
                      Case{"\x1bx", R::kNoMatch, kNone, 2},  // Alt-x
                      Case{"\x1b[[Z", R::kNoMatch, kNone, 4},
                      Case{"\x1b[99999999999999999999~", R::kNoMatch, kNone,
                           23}));  // no overflow into a key

TEST(KeyDecoder, OverlongSequenceIsDroppedNotWaitedFor) {
  // 42 bytes with no final byte. If the decoder kept answering kPartial, a reader would collect
  // digits without end.
  std::string bytes = "\x1b[" + std::string(40, '1');
  Key key;
  size_t used = 0;
  EXPECT_EQ(decodeKey(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &key, &used),
            R::kNoMatch);
  // Only the bounds are checked, so the length at which the decoder gives up may change freely.
  EXPECT_GT(used, 0u);
  EXPECT_LE(used, bytes.size());
}

TEST(KeyDecoder, NoMatchAlwaysConsumesSomething) {
  // Every prefix of every byte pair after ESC either decodes, waits, or
  // drops at least one byte, so a reader can never spin on the same bytes.
  for (int a = 0; a < 256; ++a) {
    // Steps of 17 give 16 values from 0 to 255, both ends included. One of them is 51, the digit
    // '3', so with '[' before it the buffer holds the Delete sequence "\x1b[3~".
    for (int b = 0; b < 256; b += 17) {
      uint8_t bytes[4] = {27, uint8_t(a), uint8_t(b), '~'};
      // Starts at 1, because with no bytes there is nothing to consume.
      for (size_t n = 1; n <= 4; ++n) {
        Key key;
        size_t used = 0;
        R r = decodeKey(bytes, n, &key, &used);
        if (r != R::kPartial) {
          EXPECT_GE(used, 1u) << a << " " << b << " " << n;
          // A larger count would make the reader skip input that has not arrived yet.
          EXPECT_LE(used, n) << a << " " << b << " " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kv::platform
