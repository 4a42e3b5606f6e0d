// Draws a session as SVG: each stroke one <path>, each tracked point a small circle, and a
// legend. The probe positions are projected onto one of the three coordinate planes.
#pragma once

#include <cstdio>

#include "tools/harness/options.h"
#include "tools/harness/session_log.h"

namespace harness {

// Writes the whole document; false when the file could not be written.
bool writeSvg(FILE* file, const SessionLog& log, Plane plane);

}  // namespace harness
