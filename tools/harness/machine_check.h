// kvo-harness --machine-check: what the machine it runs on means for a session, reported
// without one: the system's version, the pause the measurement loop reaches with the harness's
// window shown, minimized and covered, the x64 build's bridge start, the shipped files'
// signatures and folders, and the arm library the plug-in's lookup finds.
#pragma once

#include "tools/harness/options.h"

namespace harness {

// How long the pauses are timed in each of the window's states.
constexpr double kPauseSecondsPerState = 2.0;

// Runs the check for `options` (--json, an optional plug-in), prints the report and returns the
// exit code: 0 when nothing found would stop a session; kExitPlugin when the plug-in given is
// not there; kExitArm when the arm library is not found or (x64) the bridge does not start.
// The pauses are reported, never judged.
int runMachineCheck(const Options& options);

}  // namespace harness
