// Moved to screen/status_line.h; this forwarding header goes once every include names the new path.
#pragma once
#include "screen/status_line.h"
