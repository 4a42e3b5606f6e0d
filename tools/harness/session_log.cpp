/*
 * Turns each sink call into one JSON line and keeps the session's tallies. add counts the call,
 * follows which stroke is open and keeps geometry when asked, then passes the line from jsonLine
 * to writeLine. Stroke numbers are the size of strokes_, so a stroke call carries the number of
 * the stroke it falls in.
 */
#include "tools/harness/session_log.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "tools/harness/text_format.h"

namespace harness {

namespace {

// Appends ,"name":[a,b,c], so it must follow an earlier field in the object.
void appendTriple(std::string& out, const char* name, const double values[3]) {
    out += ",\"";
    out += name;
    out += "\":[";
    for (int c = 0; c < 3; ++c) {
        if (c) out += ',';
        out += jsonNumber(values[c]);
    }
    out += ']';
}

bool isButton(EventKind kind) {
    return kind == EventKind::ButtonDown || kind == EventKind::ButtonClick ||
           kind == EventKind::ButtonPress;
}

bool isStrokeCall(EventKind kind) {
    return kind == EventKind::StrokeBegin || kind == EventKind::StrokePoint ||
           kind == EventKind::StrokeEnd;
}

}  // namespace

std::string jsonLine(const Event& event, int64_t stroke) {
    std::string line = "{\"kind\":\"";
    line += kindName(event.kind);
    line += "\",\"t_ms\":";
    char buffer[32];
    // Milliseconds with exactly three decimals: 12.5 gives 12.500.
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, event.tMs, std::chars_format::fixed, 3);
    line.append(buffer, result.ptr);
    if (isStrokeCall(event.kind)) {
        // Only stroke calls get this field; 0 means no open stroke, as for a StrokeEnd after no
        // StrokeBegin, and is written null.
        line += ",\"stroke\":" + (stroke > 0 ? std::to_string(stroke) : std::string("null"));
    }
    if (event.kind == EventKind::ButtonDown) {
        line += ",\"value\":" + std::to_string(event.value);
    }
    // Point calls always carry position and direction, button calls a position only with
    // hasPosition, other kinds neither.
    if (event.kind == EventKind::TrackPoint || event.kind == EventKind::StrokePoint) {
        appendTriple(line, "position", event.position);
        appendTriple(line, "direction", event.direction);
    } else if (isButton(event.kind) && event.hasPosition) {
        appendTriple(line, "position", event.position);
    }
    line += '}';
    return line;
}

void SessionLog::writeLine(const std::string& line) {
    // Without a file, or after a short write, lines are dropped, so writeError keeps the first
    // failure.
    if (!jsonl_ || writeFailed_) return;
    std::string text = line + '\n';
    if (fwrite(text.data(), 1, text.size(), jsonl_) != text.size()) {
        writeFailed_ = true;
        writeError_ = strerror(errno);
    }
}

void SessionLog::add(const Event& event) {
    ++events_;
    ++counts_[static_cast<size_t>(event.kind)];
    Point3 position = {event.position[0], event.position[1], event.position[2]};
    // The stroke a stroke call belongs to: 1 for the first StrokeBegin, and so on.
    int64_t stroke = strokeOpen_ ? static_cast<int64_t>(strokes_.size()) : 0;
    switch (event.kind) {
        case EventKind::StrokeBegin:
            strokes_.emplace_back();
            strokeOpen_ = true;
            stroke = static_cast<int64_t>(strokes_.size());
            break;
        // StrokeEnd keeps the number computed above while its stroke was still open.
        case EventKind::StrokeEnd:
            strokeOpen_ = false;
            break;
        case EventKind::StrokePoint:
            // A point outside any stroke would be the plug-in's fault: give it a stroke of its
            // own rather than lose it.
            if (!strokeOpen_) {
                strokes_.emplace_back();
                strokeOpen_ = true;
                stroke = static_cast<int64_t>(strokes_.size());
            }
            // back() is the open stroke here: either one was open or the branch above just made
            // one.
            ++strokes_.back().pointCount;
            if (keepGeometry_) strokes_.back().points.push_back(position);
            break;
        case EventKind::TrackPoint:
            if (keepGeometry_) trackPoints_.push_back(position);
            break;
        default:
            if (keepGeometry_ && isButton(event.kind) && event.hasPosition) {
                buttonMarks_.push_back({event.kind, position});
            }
            break;
    }
    // Written after the state change, so a StrokeBegin carries its new number.
    writeLine(jsonLine(event, stroke));
}

}  // namespace harness
