// What the harness keeps of a session: the JSON lines file, the counts for the summary and,
// when a drawing is wanted, the points of every stroke, every tracked point and the button
// events with their positions.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/harness/recording_sink.h"

namespace harness {

using Point3 = std::array<double, 3>;

struct Stroke {
    int64_t pointCount = 0;
    std::vector<Point3> points;  // kept only with geometry
};

// A button call that came with the probe position (kept only with geometry).
struct ButtonMark {
    EventKind kind;
    Point3 position;
};

// One sink call as a JSON object on one line (without the line feed), e.g.
// {"kind":"StrokePoint","t_ms":12.345,"stroke":1,"position":[1,2,3],"direction":[0,0,1]}
// `stroke` is the number of the stroke a stroke call belongs to, 0 for none (written null).
std::string jsonLine(const Event& event, int64_t stroke);

class SessionLog {
  public:
    // jsonl may be null (no file); keepGeometry keeps the points for a drawing.
    SessionLog(FILE* jsonl, bool keepGeometry) : jsonl_(jsonl), keepGeometry_(keepGeometry) {}

    // One sink call: counted, written as a line, its geometry kept.
    void add(const Event& event);
    // A line of the harness's own (the session records), written as it is.
    void writeLine(const std::string& line);

    int64_t count(EventKind kind) const { return counts_[static_cast<size_t>(kind)]; }
    int64_t events() const { return events_; }
    // Points delivered to the sink: TrackPoint and StrokePoint calls.
    int64_t points() const { return count(EventKind::TrackPoint) + count(EventKind::StrokePoint); }
    const std::vector<Stroke>& strokes() const { return strokes_; }
    const std::vector<Point3>& trackPoints() const { return trackPoints_; }
    const std::vector<ButtonMark>& buttonMarks() const { return buttonMarks_; }
    bool strokeOpen() const { return strokeOpen_; }
    bool writeFailed() const { return writeFailed_; }
    // Why the JSON lines could not be written, once writeFailed().
    const std::string& writeError() const { return writeError_; }

  private:
    FILE* jsonl_;
    bool keepGeometry_;
    std::array<int64_t, 8> counts_{};
    int64_t events_ = 0;
    std::vector<Stroke> strokes_;
    std::vector<Point3> trackPoints_;
    std::vector<ButtonMark> buttonMarks_;
    bool strokeOpen_ = false;
    bool writeFailed_ = false;
    std::string writeError_;
};

}  // namespace harness
