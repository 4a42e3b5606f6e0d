// The harness's command line and its exit codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/harness/faults.h"

namespace harness {

// Exit codes, documented in docs/integration.md and in the usage text.
enum ExitCode {
    kExitOk = 0,
    kExitMeasurement = 1,  // the measurement could not be started, or sink calls went unrecorded
    kExitUsage = 2,        // bad command line, or an output that would overwrite an input
    kExitPlugin = 3,       // the plug-in cannot be loaded, lacks exports, or is inactive
    kExitArm = 4,          // the arm cannot be connected
    kExitOutput = 5,       // an output file cannot be written
    kExitTrace = 6,        // the virtual arm's trace cannot be used
};

enum class Plane { XY, XZ, YZ };

struct Options {
    std::string plugin;
    std::string armDir;  // empty: leave InstallDirectory as it is
    std::optional<int32_t> buttonMode;
    std::optional<int32_t> detect;
    std::optional<int32_t> sound;
    std::optional<int32_t> mouse;
    std::optional<int64_t> durationMs;
    std::optional<int64_t> points;  // stop once this many points have arrived
    std::string jsonl;
    std::string svg;
    Plane plane = Plane::XY;
    std::string unit = "mm";    // the arm library's length unit, as the drawing labels it
    bool keepMessages = false;  // Windows: leave the plug-in's message boxes to the user
    bool quiet = false;         // no live status line
    bool verbose = false;       // each step, and the plug-in's debugger output, on stderr

    ArmFaults faults;                // --fault, --arm-error-text: set on the virtual arm
    bool check = false;              // --check: diagnose the arm library's lookup, no session
    bool machineCheck = false;       // --machine-check: report on this machine, no session
    bool json = false;               // with --check or --machine-check: one JSON object
    std::vector<std::string> given;  // the options given, in order, each once
};

// Parses argv. On failure returns false with a message in `error`; with --help returns false
// and an empty error.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);
const char* usageText();
const char* planeName(Plane plane);

}  // namespace harness
