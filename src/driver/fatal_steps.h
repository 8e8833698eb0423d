// The steps of a fatal exit that belong to the spine: giving the user's
// screen back, the help pages and the orderly exit. registerFatalSteps hands
// them to the fatal-error routine; the run calls it first thing at start-up.
#pragma once

namespace kv {

void registerFatalSteps();

// Shows help page `page` and the menu after it, then the page whose number is
// pressed, until a key other than 1 to kHelpPageCount is pressed. Without a
// terminal it shows the one page and says there is no key to read. Any
// other page number shows nothing.
void showHelpPages(int page);

}  // namespace kv
