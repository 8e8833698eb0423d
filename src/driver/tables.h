// Moved to core/tables.h; this forwarding header goes once every include names the new path.
#pragma once
#include "core/tables.h"
