// kvo-harness --check: walks the plug-in's search for the arm library step by step, as the
// plug-in does it at Connect(1), and says for each step whether the plug-in gets past it.
#pragma once

#include <string>

#include "tools/harness/host_os.h"
#include "tools/harness/options.h"

namespace harness {

// The path the plug-in will hand to the loader for the arm library, from the registry and the
// current directory as they are now. Empty, with the reason in `why`, when the plug-in would
// stop before loading.
std::string armLibraryPathAsPlugin(std::string& why);

// Runs the check for `options` (--arm-dir, --json, an optional plug-in), prints the steps and
// returns the exit code: 0 when the plug-in would load a complete arm library, kExitPlugin when
// the given plug-in fails its checks, kExitArm when the arm library would not do. `origin`:
// what recoverInstallDirectory found, which the value's step names.
int runCheck(const Options& options, const host::InstallDirectoryOrigin& origin);

}  // namespace harness
