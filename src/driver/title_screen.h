// Setting the screen up at start-up and the title picture. setUpScreen takes
// the terminal in the video mode asked for (/v), sets the Screen up on its
// video memory and, when find strings were given, shows the title and waits
// for a key unless /q. In grep mode nothing happens: the Screen stays unset
// and the terminal is never opened. Without a terminal the Screen works on
// cells of its own, nothing is drawn and nothing is waited for.
#pragma once

#include <cstdint>

#include "screen/screen.h"

namespace kv {

// The title picture: 22 lines of at most 75 characters, each ended by a
// line feed, drawn in line-drawing characters and slashes (code page 437).
extern const char kTitlePicture[];
constexpr int kTitleLines = 22;
constexpr int kTitleWidth = 75;

constexpr char kPressAnyKeyToStart[] = "                            Press any key to start";
constexpr uint8_t kAttrTitle = 0x1F;
constexpr uint8_t kAttrPressAnyKey = 0x4E;

// Writes the title picture from the top row and the press-any-key line on
// the last row.
void drawTitle(Screen& screen);

void setUpScreen(Screen& screen);

// Gives the terminal back at every restore: the user's screen and cursor,
// or, after quit-and-keep-screen, the last page left in view.
void releaseTerminal();

}  // namespace kv
