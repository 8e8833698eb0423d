// Moved to core/fatal.h; this forwarding header goes once every include names the new path.
#pragma once
#include "core/fatal.h"
