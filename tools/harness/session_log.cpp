#include "tools/harness/session_log.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace harness {

namespace {

// Shortest text that reads back as the same double; JSON has no NaN or infinity: null.
void appendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendTriple(std::string& out, const char* name, const double values[3]) {
    out += ",\"";
    out += name;
    out += "\":[";
    for (int c = 0; c < 3; ++c) {
        if (c) out += ',';
        appendNumber(out, values[c]);
    }
    out += ']';
}

}  // namespace

std::string jsonLine(const Event& event) {
    std::string line = "{\"kind\":\"";
    line += kindName(event.kind);
    line += "\",\"t_ms\":";
    char buffer[32];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, event.tMs, std::chars_format::fixed, 3);
    line.append(buffer, result.ptr);
    if (event.kind == EventKind::TrackPoint || event.kind == EventKind::StrokePoint) {
        appendTriple(line, "position", event.position);
        appendTriple(line, "direction", event.direction);
    } else if (event.kind == EventKind::ButtonDown) {
        line += ",\"value\":" + std::to_string(event.value);
    }
    line += '}';
    return line;
}

void SessionLog::add(const Event& event) {
    ++events_;
    ++counts_[static_cast<size_t>(event.kind)];
    if (jsonl_ && !writeFailed_) {
        std::string line = jsonLine(event);
        line += '\n';
        if (fwrite(line.data(), 1, line.size(), jsonl_) != line.size()) {
            writeFailed_ = true;
            writeError_ = strerror(errno);
        }
    }
    Point3 position = {event.position[0], event.position[1], event.position[2]};
    switch (event.kind) {
        case EventKind::StrokeBegin:
            strokes_.emplace_back();
            strokeOpen_ = true;
            break;
        case EventKind::StrokeEnd:
            strokeOpen_ = false;
            break;
        case EventKind::StrokePoint:
            // A point outside any stroke would be the plug-in's fault: give it a stroke of its
            // own rather than lose it.
            if (strokes_.empty() || !strokeOpen_) {
                strokes_.emplace_back();
                strokeOpen_ = true;
            }
            ++strokes_.back().pointCount;
            if (keepGeometry_) strokes_.back().points.push_back(position);
            break;
        case EventKind::TrackPoint:
            if (keepGeometry_) trackPoints_.push_back(position);
            break;
        default:
            break;
    }
}

}  // namespace harness
