// The x64 plug-in loads the 32-bit arm library in its bridge, kvo-arm-bridge.exe beside it:
// the check asks that program what the plug-in would hear from it. Windows x64 builds only.
#pragma once

#include <cstdint>
#include <string>

#include "winrds/rds_records.h"

namespace harness::arm {

struct BridgeAnswer {
    enum class State {
        Missing,     // no bridge beside the plug-in
        NotStarted,  // it would not start
        NoAnswer,    // it ended or said nothing in time
        Threw,       // the arm library raised an exception as it was loaded
        Answered,
    };
    State state = State::Missing;
    std::string bridge;  // the program's path
    std::string error;   // NotStarted, NoAnswer: why
    // The plug-in's LoadWinRds, run there: 0 loaded and complete, 1 not loaded, 2 a name
    // missing (or the version too low).
    int32_t loadResult = 1;
    uint32_t entryPoints = 0;  // bit i: entry point i (in the plug-in's order) is there
    bool hasVersion = false;   // RDS_GetVersion is there; `version` is its record
    RdsVersion version{};
    std::string loadedFile;  // the library the bridge loaded ("" when none or not told)
};

// Starts the bridge found in `pluginFolder` (with a trailing separator or not) as the plug-in
// starts it, has it load the arm library and describe it, then lets it go. Bounded in time.
BridgeAnswer askBridge(const std::string& pluginFolder);

// The bridge's start as the plug-in sees it: started the same way, greeted with the first
// request of every session, then told to quit.
struct BridgeStartTime {
    bool present = false;       // the bridge is in the folder
    bool answered = false;      // it answered the greeting
    std::string bridge;         // the program's path
    std::string error;          // why it did not answer
    double ms = 0;              // from its start to the answer
    bool endedCleanly = false;  // it quit when told, not ended by force
};
BridgeStartTime timeBridgeStart(const std::string& pluginFolder);

}  // namespace harness::arm
