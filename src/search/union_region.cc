#include "search/union_region.h"

#include "core/globals.h"

namespace kv {

BufferPos unionRegionStart(const OutputFile& writer) {
  if (settings.unionLines != 0) {
    // The line unionLines - 1 before the current one. A line before the first
    // line of the file, or one whose start has left the window, has no start
    // in the ring: the region then reaches back to the start of the buffer.
    if (writer.row < settings.unionLines) return writer.bufStart;
    const uint64_t first = writer.row - settings.unionLines + 1;
    const BufferPos start = writer.lineRing[first % kLineRingSize];
    return start != kNoPos ? start : writer.bufStart;
  }
  if (settings.unionBytes != 0) {
    const int start = int(writer.writePos) - int(settings.unionBytes);
    return start < int(writer.bufStart) ? writer.bufStart : BufferPos(start);
  }
  // Every member matched earlier in the file, also those whose position has
  // left the window.
  return BufferPos(writer.bufStart - 1);
}

bool unionTest(SearchContext& context, const OutputFile& writer, const PatternEntry& entry) {
  const BufferPos regionStart = unionRegionStart(writer);
  const PatternEntry* member = &entry - (entry.unionIndex - 1);
  int inRegion = 0;
  for (int i = 0; i < entry.unionSize; ++i, ++member) {
    EntryState& state = context.state(*member);
    // 0 (no match in this file yet) is below every region start.
    state.unionSeen = state.matchOutPos != kNoPos && state.matchOutPos >= regionStart;
    inRegion += state.unionSeen;
  }
  const int wanted = settings.unionMinStrings > 0 ? settings.unionMinStrings : entry.unionSize;
  if (inRegion >= wanted || inRegion == entry.unionSize) return true;
  --context.count(entry).findCount;
  return false;
}

}  // namespace kv
