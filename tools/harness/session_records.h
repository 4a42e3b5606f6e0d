// The first and the last line of the JSON lines: what the session ran with, and how it ended.
// They carry kinds that no sink call has ("SessionStart", "SessionEnd").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/harness/session_log.h"

namespace harness {

// The version of the JSON lines format. 1 had the sink calls alone; 2 adds the session
// records, stroke numbers and the positions of button calls.
constexpr int kJsonLinesFormat = 2;

struct ArmVersion {
    int32_t major = 0, minor = 0, build = 0;
};

struct SessionStart {
    std::string startUtc;  // ISO 8601, e.g. 2024-05-17T09:31:02.125Z
    std::string pluginPath;
    std::string pluginVersion;  // empty: the plug-in reports none
    int32_t buttonMode = 0, detect = 0, mouse = 0;
    bool sound = false;
    int32_t sensor = 0;  // SensorGet
    double radius = 0;
    int32_t third = 0;
    std::string armPath;  // the arm library the plug-in loaded; empty when not found
    std::optional<ArmVersion> armVersion;  // none when it has no RDS_GetVersion
    std::string tracePath;                 // empty without a trace
    int traceSamples = 0;
    std::string unit;
};

struct SessionEnd {
    std::string stopped;  // why the measurement stopped
    double durationMs = 0;
};

std::string sessionStartLine(const SessionStart& start);
// The counts come from the log, after the last sink call.
std::string sessionEndLine(const SessionEnd& end, const SessionLog& log);

// The current time in UTC as ISO 8601 with milliseconds.
std::string utcNow();

}  // namespace harness
