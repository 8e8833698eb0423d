// The text window over the whole text of the file, the row above the page,
// scrolling, re-layout and the text/hex toggle.
#include "screen/text_window.h"

#include <algorithm>

#include "core/globals.h"
#include "files/output_file.h"
#include "platform/file_commit.h"
#include "platform/text_encoding.h"
#include "screen/text_page.h"
#include "search/search_context.h"

namespace kv {

namespace {

// Segments are numbered in text order: 0 to n - 1 the flushed blocks, n the
// held text, n + 1 the search buffer from the match, n + 1 + k input block k.
// Window w holds segments n + w (earlier) and n + w + 1 (later).
int64_t heldSegment(const Screen& s) { return int64_t(s.blocksFlushed); }

// The segment that holds `position`, or -1 when no segment can.
int64_t segmentOf(const Screen& s, TextPos position) {
  const int64_t n = heldSegment(s);
  if (position < s.heldStart) {
    if (n == 0) return -1;
    int64_t g = int64_t(position / kWindowReadBlock);
    return g < n ? g : n - 1;
  }
  if (position < s.matchStart) return n;
  if (position < s.searchEnd) return n + 1;
  const int64_t k = int64_t((position - s.searchEnd) / kWindowReadBlock) + 1;
  if (k > s.windowLimit) return -1;
  return n + 1 + k;
}

uint8_t* half(const Screen& s, int i) { return s.output->transferBuffer + i * kTransferHalf; }

// Loads segment g into a buffer half other than `busyHalf` (or finds it
// there). False when its bytes cannot be had.
bool loadSegment(Screen& s, int64_t g, const Segment& other, Segment* out) {
  const int64_t n = heldSegment(s);
  const OutputFile& outFile = *s.output;
  out->block = g;
  if (g == n) {
    out->start = s.heldStart;
    out->end = s.matchStart;
    out->data = outFile.at(outFile.validStart);
    return true;
  }
  if (g == n + 1) {
    out->start = s.matchStart;
    out->end = s.searchEnd;
    out->data = s.context->at(s.context->matchPos);
    return true;
  }
  // The half the other segment does not use; when it uses neither, the half
  // that may hold the block already.
  int h;
  if (other.data == half(s, 0))
    h = 1;
  else if (other.data == half(s, 1))
    h = 0;
  else
    h = s.halfBlock[1] == g ? 1 : 0;
  TextPos start, end;
  if (g < n) {
    // Flushed block g + 1, cut where the held text begins.
    start = uint64_t(g) * kWindowReadBlock;
    end = std::min<uint64_t>(start + kWindowReadBlock, s.heldStart);
    if (end <= start) return false;
    if (s.halfBlock[h] != g) {
      s.halfBlock[h] = kNoHalfBlock;
      size_t got = s.output->readBack(start, half(s, h), size_t(end - start));
      if (got != size_t(end - start)) return false;
      s.halfBlock[h] = g;
      s.halfBytes[h] = got;
    }
  } else {
    const uint64_t k = uint64_t(g - n - 1);
    start = s.searchEnd + (k - 1) * kWindowReadBlock;
    if (s.halfBlock[h] != g) {
      s.halfBlock[h] = kNoHalfBlock;
      long got =
          readAhead(s.context->input, s.output->inputBase,
                    s.inputOffset + (k - 1) * kWindowReadBlock, half(s, h), kWindowReadBlock);
      if (got <= 0) return false;
      s.halfBlock[h] = g;
      s.halfBytes[h] = size_t(got);
    }
    end = start + s.halfBytes[h];
  }
  out->start = start;
  out->end = end;
  out->data = half(s, h);
  return true;
}

// Puts the window at w, reading what it does not hold yet.
bool loadWindow(Screen& s, int64_t w) {
  const int64_t n = heldSegment(s);
  Segment earlier, later;
  const int64_t ge = n + w, gl = n + w + 1;
  // A segment already in memory stays where it is, and the one read goes
  // into the half it does not use.
  bool haveEarlier = true, haveLater = true;
  if (s.earlier.block == ge)
    earlier = s.earlier;
  else if (s.later.block == ge)
    earlier = s.later;
  else
    haveEarlier = false;
  if (s.later.block == gl)
    later = s.later;
  else if (s.earlier.block == gl)
    later = s.earlier;
  else
    haveLater = false;
  if (!haveEarlier && !loadSegment(s, ge, haveLater ? later : Segment{}, &earlier)) return false;
  if (!haveLater && !loadSegment(s, gl, earlier, &later)) return false;
  s.earlier = earlier;
  s.later = later;
  if (w != 0) s.readerOpen = 1;
  s.window = w;
  return true;
}

}  // namespace

void openWindow(Screen& s) {
  const OutputFile& out = *s.output;
  const SearchContext& ctx = *s.context;
  s.readerOpen = 0;
  s.window = 0;
  s.lastMove = 0;
  s.blocksFlushed = out.blocksFlushed;
  s.heldStart = out.offsetOf(out.validStart);
  s.matchStart = out.streamOffset;
  s.searchEnd = s.matchStart + (ctx.dataEnd - ctx.matchPos);
  s.inputOffset = uint64_t(ctx.blockCount) * kBlockSize;
  // The input after what the search has read: a file up to its size, a
  // pipe as far as it goes (the read that returns nothing ends the text).
  if (ctx.lastBlock) {
    s.windowLimit = 0;
  } else if (!isSeekable(ctx.input)) {
    s.windowLimit = INT64_MAX / kWindowReadBlock;
  } else {
    const uint64_t size = s.file->size;
    uint64_t rest = size > s.inputOffset ? size - s.inputOffset : 0;
    s.windowLimit = int64_t(rest / kWindowReadBlock) + 1;
  }
  // The writer used the buffer halves since the last page.
  s.halfBlock[0] = s.halfBlock[1] = kNoHalfBlock;
  const int64_t n = heldSegment(s);
  s.earlier = Segment{s.heldStart, s.matchStart, out.at(out.validStart), n};
  s.later = Segment{s.matchStart, s.searchEnd, ctx.at(ctx.matchPos), n + 1};
}

int textByte(Screen& s, TextPos position) {
  if (position == kNoTextPos) return -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (position >= s.earlier.start && position < s.earlier.end)
      return s.earlier.data[position - s.earlier.start];
    if (position >= s.later.start && position < s.later.end)
      return s.later.data[position - s.later.start];
    const int64_t g = segmentOf(s, position);
    if (g < 0) return -1;
    const int64_t n = heldSegment(s);
    // Forward the segment becomes the later one, backward the earlier one,
    // so that a scroll goes on in the same direction with one read.
    int64_t w = position >= s.later.end ? g - n - 1 : g - n;
    w = std::max<int64_t>(w, -n);
    w = std::min<int64_t>(w, s.windowLimit);
    if (w == s.window && attempt > 0) return -1;
    const int16_t move = w > s.window ? 1 : -1;
    if (!loadWindow(s, w)) return -1;
    s.lastMove = move;
  }
  return -1;
}

TextPos previousRowStart(Screen& s, TextPos position, bool startCounts, uint64_t* stepped) {
  const uint8_t wasPartial = s.partialTop;
  s.partialTop = 0;
  const bool hex = settings.hexScreen != 0;
  uint64_t counter = 0;
  TextPos p = position;
  TextPos result;
  for (;;) {
    if (p == 0 || textByte(s, p - 1) < 0) {
      if (counter != 0 || startCounts) {
        result = p;  // the earliest text there is
        break;
      }
      s.partialTop = wasPartial;
      if (stepped) *stepped = 0;
      return kNoTextPos;
    }
    --p;
    if (!hex && textByte(s, p) == '\n' && (counter != 0 || startCounts)) {
      result = p + 1;
      break;
    }
    if (!hex && counter == kLineSearchLimit) {
      s.partialTop = 1;
      result = p + 1;
      // With UTF-8 text the row starts at the next character, not inside one.
      if (platform::utf8Text()) {
        for (int i = 1; i < platform::kMaxSequenceBytes && result < position; ++i) {
          const int b = textByte(s, result);
          if (b < 0x80 || b > 0xBF) break;
          ++result;
        }
      }
      break;
    }
    ++counter;
    if (hex && counter == kHexRowBytes) {
      result = p;
      break;
    }
  }
  if (wasPartial && !s.partialTop) s.relayoutNeeded = 1;
  if (stepped) *stepped = position - result;
  return result;
}

void scrollRows(Screen& s, int n) {
  const int t = s.textRows();
  int shown = 1;
  for (RingIndex r = s.shownTop; r != s.shownBottom && shown <= s.ringSize; r = nextRow(s, r))
    ++shown;
  for (int i = 0; i < -n; ++i) {
    if (s.shownTop == s.heldFirst) {
      uint64_t stepped;
      TextPos p = previousRowStart(s, s.record(s.shownTop).start, false, &stepped);
      if (p == kNoTextPos) break;
      armSpans(s, p);
      RingIndex before = s.heldFirst;
      renderRow(s, p, kDirBackward);
      if (s.heldFirst == before) break;  // no row could be had
    }
    s.shownTop = prevRow(s, s.shownTop);
    s.highlightRow = prevRow(s, s.highlightRow);
    s.lineNumber -= s.record(s.highlightRow).endsLine;
    if (shown == t) {
      s.matchToPageEnd -= int64_t(s.record(s.shownBottom).length);
      s.shownBottom = prevRow(s, s.shownBottom);
    } else {
      ++shown;
    }
  }
  for (int i = 0; i < n; ++i) {
    if (s.shownBottom == s.heldLast) {
      if (s.nextPos == kNoTextPos) break;
      armSpans(s, s.nextPos);
      RingIndex before = s.heldLast;
      s.nextPos = renderRow(s, s.nextPos, kDirForward);
      if (s.heldLast == before) break;
    }
    s.shownTop = nextRow(s, s.shownTop);
    s.lineNumber += s.record(s.highlightRow).endsLine;
    s.highlightRow = nextRow(s, s.highlightRow);
    s.shownBottom = nextRow(s, s.shownBottom);
    s.matchToPageEnd += int64_t(s.record(s.shownBottom).length);
  }
  if (s.relayoutNeeded) {
    int k = prepareRelayout(s);
    relayout(s, s.record(s.shownTop).start, k);
    s.relayoutNeeded = 0;
  }
  showPage(s);
}

int prepareRelayout(Screen& s) {
  int k = 0;
  bool reached = false;
  RingIndex r = s.shownBottom;
  for (int n = 0; n < s.ringSize; ++n) {
    s.matchToPageEnd -= int64_t(s.record(r).length);
    if (r == s.highlightRow && !reached) {
      reached = true;
    } else if (reached) {
      s.highlightRow = r;
      s.lineNumber -= s.record(r).endsLine;
      ++k;
    }
    if (r == s.shownTop) break;
    r = prevRow(s, r);
  }
  return k;
}

void relayout(Screen& s, TextPos position, int k) {
  resetRing(s);
  s.heldFirst = s.shownTop = s.heldLast = s.highlightRow = 0;
  s.pageLimit = RingIndex(std::max(0, s.textRows() - 1));
  s.firstAddress = s.lastAddress = s.matchStart + s.matchToPageEnd;
  s.freshPage = 1;
  s.pageFull = 0;
  armSpans(s, position);
  TextPos pos = position;
  while (!s.pageFull && pos != kNoTextPos) {
    TextPos next = renderRow(s, pos, kDirForward);
    if (next == pos) break;
    pos = next;
  }
  if (!s.pageFull) s.shownBottom = s.heldLast;
  s.nextPos = pos;
  RingIndex r = s.shownTop;
  for (int i = 0; i < s.ringSize; ++i) {
    s.matchToPageEnd += int64_t(s.record(r).length);
    if (i < k && r != s.shownBottom) {
      s.lineNumber += s.record(s.highlightRow).endsLine;
      s.highlightRow = nextRow(s, s.highlightRow);
    }
    if (r == s.shownBottom) break;
    r = nextRow(s, r);
  }
}

void toggleHex(Screen& s) {
  settings.hexScreen = settings.hexScreen ? 0 : 1;
  s.partialTop = 0;
  const int k = prepareRelayout(s);
  TextPos p = s.record(s.shownTop).start;
  if (settings.hexScreen) {
    // Down to the next offset divisible by 16.
    const uint64_t r = p % kHexRowBytes;
    if (r != 0) {
      for (uint64_t i = 0; i < kHexRowBytes - r; ++i) {
        if (textByte(s, p) < 0) break;
        if (textByte(s, p) == '\n') ++s.lineNumber;
        ++p;
        ++s.matchToPageEnd;
      }
    }
  } else {
    // Up to the start of the top row's text line.
    uint64_t stepped = 0;
    TextPos q = previousRowStart(s, p, true, &stepped);
    if (q != kNoTextPos) {
      p = q;
      s.matchToPageEnd -= int64_t(stepped);
    }
  }
  relayout(s, p, k);
  showPage(s);
}

void releaseReader(Screen& s) {
  // Blocks are read at their offsets, through the writer or with positioned
  // reads of the input, so neither the input's nor the changed copy's file
  // position has moved.
  s.readerOpen = 0;
}

}  // namespace kv
