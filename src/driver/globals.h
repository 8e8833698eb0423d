// Moved to core/globals.h; this forwarding header goes once every include names the new path.
#pragma once
#include "core/globals.h"
