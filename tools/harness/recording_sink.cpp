#include "tools/harness/recording_sink.h"

#include <cstring>

namespace harness {

const char* kindName(EventKind kind) {
    switch (kind) {
        case EventKind::AcquisitionBegin:
            return "AcquisitionBegin";
        case EventKind::TrackPoint:
            return "TrackPoint";
        case EventKind::StrokeBegin:
            return "StrokeBegin";
        case EventKind::StrokePoint:
            return "StrokePoint";
        case EventKind::StrokeEnd:
            return "StrokeEnd";
        case EventKind::ButtonDown:
            return "ButtonDown";
        case EventKind::ButtonClick:
            return "ButtonClick";
        case EventKind::ButtonPress:
            return "ButtonPress";
    }
    return "?";
}

void RecordingSink::takeEvents(std::vector<Event>& out) {
    std::vector<Event> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(pending_);
    }
    out.insert(out.end(), batch.begin(), batch.end());
}

void RecordingSink::record(EventKind kind, const PointRecord* point, int32_t value) noexcept {
    Event event{};
    event.kind = kind;
    event.tMs = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    event.value = value;
    if (point) {
        lastPoint_ = point;
    } else if (kind == EventKind::ButtonDown || kind == EventKind::ButtonClick ||
               kind == EventKind::ButtonPress) {
        point = lastPoint_;  // the sample this button call belongs to; none before a point
    }
    if (point) {
        event.hasPosition = true;
        // Read the record the way a host does: through its two pointers. It is overwritten by
        // the next sample, so the values are copied now.
        const double* position = point->position ? point->position : point->positionValues;
        const double* direction = point->direction ? point->direction : point->directionValues;
        memcpy(event.position, position, sizeof event.position);
        memcpy(event.direction, direction, sizeof event.direction);
    }
    if (kind == EventKind::TrackPoint || kind == EventKind::StrokePoint) points_.fetch_add(1);
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(event);
    } catch (...) {
        unrecorded_.fetch_add(1);
    }
}

}  // namespace harness
