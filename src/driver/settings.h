// Moved to core/settings.h; this forwarding header goes once every include names the new path.
#pragma once
#include "core/settings.h"
