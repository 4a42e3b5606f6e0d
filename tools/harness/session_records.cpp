/*
 * Builds the first and last JSON lines of a session and the UTC start time. sessionStartLine
 * writes null for an empty plug-in version, arm path or trace path and for a missing arm version.
 * sessionEndLine reads its counts from a SessionLog after the last sink call and lists every kind
 * in kAllKinds in a fixed order, zeros included. utcNow formats the system clock to the
 * millisecond with a trailing Z.
 */
#include "tools/harness/session_records.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "tools/harness/text_format.h"

namespace harness {

namespace {

// Three fixed decimals, as t_ms in the event lines: 1500.25 gives 1500.250.
std::string fixed3(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    return std::string(buffer, result.ptr);
}

// The order of the counts object; a kind left out here would be counted but never reported.
constexpr EventKind kAllKinds[] = {
    EventKind::AcquisitionBegin, EventKind::TrackPoint,  EventKind::StrokeBegin,
    EventKind::StrokePoint,      EventKind::StrokeEnd,   EventKind::ButtonDown,
    EventKind::ButtonClick,      EventKind::ButtonPress,
};

}  // namespace

std::string sessionStartLine(const SessionStart& s) {
    std::string line = "{\"kind\":\"SessionStart\",\"format\":" + std::to_string(kJsonLinesFormat);
    line += ",\"start_utc\":" + jsonString(s.startUtc);
    line += ",\"plugin\":{\"path\":" + jsonString(s.pluginPath) + ",\"version\":" +
            (s.pluginVersion.empty() ? std::string("null") : jsonString(s.pluginVersion)) + "}";
    line += ",\"settings\":{\"button_mode\":" + std::to_string(s.buttonMode) +
            ",\"detect\":" + std::to_string(s.detect) + ",\"mouse\":" + std::to_string(s.mouse) +
            ",\"sound\":" + (s.sound ? "true" : "false") + "}";
    line += ",\"probe\":{\"sensor\":" + std::to_string(s.sensor) +
            ",\"radius\":" + jsonNumber(s.radius) + ",\"third\":" + std::to_string(s.third) + "}";
    line += ",\"arm_library\":{\"path\":" +
            (s.armPath.empty() ? std::string("null") : jsonString(s.armPath)) + ",\"version\":";
    if (s.armVersion) {
        line += "{\"major\":" + std::to_string(s.armVersion->major) +
                ",\"minor\":" + std::to_string(s.armVersion->minor) +
                ",\"build\":" + std::to_string(s.armVersion->build) + "}";
    } else {
        line += "null";
    }
    // Closes arm_library, then trace is null or an object with its path and sample count.
    line += "},\"trace\":";
    if (s.tracePath.empty()) {
        line += "null";
    } else {
        line += "{\"path\":" + jsonString(s.tracePath) +
                ",\"samples\":" + std::to_string(s.traceSamples) + "}";
    }
    line += ",\"unit\":" + jsonString(s.unit) + "}";
    return line;
}

std::string sessionEndLine(const SessionEnd& end, const SessionLog& log) {
    std::string line = "{\"kind\":\"SessionEnd\",\"stopped\":" + jsonString(end.stopped);
    line += ",\"duration_ms\":" + fixed3(end.durationMs);
    line += ",\"sink_calls\":" + std::to_string(log.events()) + ",\"counts\":{";
    bool first = true;
    for (EventKind kind : kAllKinds) {
        // Every key but the first is preceded by a comma.
        line += first ? "\"" : ",\"";
        line += kindName(kind);
        line += "\":" + std::to_string(log.count(kind));
        first = false;
    }
    line += "},\"points\":" + std::to_string(log.points());
    // Counts every stroke begun, including one opened for a stray StrokePoint; stroke_open shows
    // the last one never ended.
    line += ",\"strokes\":" + std::to_string(log.strokes().size());
    line += std::string(",\"stroke_open\":") + (log.strokeOpen() ? "true" : "false") + "}";
    return line;
}

std::string utcNow() {
    using namespace std::chrono;
    system_clock::time_point now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    // A negative remainder, possible before the epoch, is folded back into 0..999 on the next
    // line.
    long long ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    std::tm parts{};
#if defined(_WIN32)
    // Both calls fill parts in UTC; they take their arguments in opposite orders.
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions, giving e.g.
    // 2024-05-17T09:31:02.125Z.
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    return text;
}

}  // namespace harness
