// The harness's MeasureSink: every call the plug-in makes is recorded as an event. The calls
// come on the plug-in's acquisition thread; the main thread takes the recorded events away
// in batches. Nothing is dropped: each call appends under a mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "acquisition/measure_sink.h"

namespace harness {

enum class EventKind {
    AcquisitionBegin,
    TrackPoint,
    StrokeBegin,
    StrokePoint,
    StrokeEnd,
    ButtonDown,
    ButtonClick,
    ButtonPress,
};
const char* kindName(EventKind kind);

struct Event {
    EventKind kind;
    double tMs;  // since the start of the session
    double position[3];
    double direction[3];
    int32_t value;     // ButtonDown's argument
    bool hasPosition;  // point calls always; button calls once a point call has come
};

class RecordingSink final : public MeasureSink {
  public:
    using Clock = std::chrono::steady_clock;
    explicit RecordingSink(Clock::time_point start) : start_(start) {}

    // Moves the events recorded since the last call to the end of `out`.
    void takeEvents(std::vector<Event>& out);
    // TrackPoint and StrokePoint calls so far.
    int64_t points() const { return points_.load(); }
    // Calls that could not be recorded (out of memory); zero in any sane run.
    int64_t unrecorded() const { return unrecorded_.load(); }

    void Unused() override {}
    void ButtonClick() override { record(EventKind::ButtonClick, nullptr, 0); }
    void ButtonPress() override { record(EventKind::ButtonPress, nullptr, 0); }
    void AcquisitionBegin() override { record(EventKind::AcquisitionBegin, nullptr, 0); }
    void StrokePoint(PointRecord* point) override { record(EventKind::StrokePoint, point, 0); }
    void StrokeBegin() override { record(EventKind::StrokeBegin, nullptr, 0); }
    void StrokeEnd() override { record(EventKind::StrokeEnd, nullptr, 0); }
    void TrackPoint(PointRecord* point) override { record(EventKind::TrackPoint, point, 0); }
    void ButtonDown(int32_t value) override { record(EventKind::ButtonDown, nullptr, value); }

  private:
    // Never throws: an exception must not travel into the plug-in's thread.
    void record(EventKind kind, const PointRecord* point, int32_t value) noexcept;

    Clock::time_point start_;
    // The record the last point call handed over. The plug-in passes every point call the
    // address of one record of its own, which it overwrites with each sample before any sink
    // call for that sample; so at a button call it holds the probe's current position. Only
    // the acquisition thread (one sink call at a time) touches it.
    const PointRecord* lastPoint_ = nullptr;
    std::mutex mutex_;
    std::vector<Event> pending_;
    std::atomic<int64_t> points_{0};
    std::atomic<int64_t> unrecorded_{0};
};

}  // namespace harness
