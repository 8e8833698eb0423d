// Moved to files/dearchiver_text.h; this forwarding header goes once every include names the new path.
#pragma once
#include "files/dearchiver_text.h"
