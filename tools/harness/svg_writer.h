// Draws a session as SVG: each stroke one <path> with its start marked and an arrow for its
// direction, each tracked point a small circle, each button event that came with a position a
// marker of its kind, a scale bar in the arm library's unit, the axes of the plane, a title
// block with the session's settings and trace, and a legend. The probe positions are
// projected onto one of the three coordinate planes.
#pragma once

#include <cstdio>

#include "tools/harness/options.h"
#include "tools/harness/session_log.h"
#include "tools/harness/session_records.h"

namespace harness {

// Writes the whole document; false when the file could not be written.
bool writeSvg(FILE* file, const SessionLog& log, Plane plane, const SessionStart& session);

}  // namespace harness
