// Moved to core/settings_record.h; this forwarding header goes once every include names the new path.
#pragma once
#include "core/settings_record.h"
