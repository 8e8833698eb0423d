#include "search/matcher_setup.h"

#include "search/literal_matcher.h"
#include "search/regex_guide.h"
#include "search/search_context.h"

namespace kv {

void prepareMatchers(PatternTable& table) {
  for (PatternEntry& entry : table.entries()) {
    // The viewer's placeholder entry is never searched.
    if (!entry.findSource) continue;
    buildSkipTable(entry);
    if (entry.regexItems) prepareRegexGuide(entry);
  }
  prepareSearch(table);
}

}  // namespace kv
