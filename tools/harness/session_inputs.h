// What a session will read, for the check that no output replaces it: the plug-in and its
// companion, the arm library the plug-in will load and what that library reads (the virtual
// arm's trace; the recording arm library's settings file, the real library it loads, that
// one's trace, and the recording it makes during the run).
#pragma once

#include <string>
#include <vector>

#include "tools/harness/output_file.h"

namespace harness {

struct SessionInputs {
    std::vector<NamedPath> files;  // existing or not; only existing ones can be overwritten
    // Folders where a recording arm library will make its recording-<time>.csv and .log.
    std::vector<std::string> recordingFolders;
};

// The inputs as the registry and the current directory are now: call it once --arm-dir has
// set InstallDirectory, so that the arm library is the one the plug-in will load.
SessionInputs sessionInputs(const std::string& pluginPath);

// Whether a file name is one the recording arm library gives its recordings:
// recording-YYYYMMDD-HHMMSS.csv or .log, or with -N before the extension.
bool isRecordingName(const std::string& name);

}  // namespace harness
