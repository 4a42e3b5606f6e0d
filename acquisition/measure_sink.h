// The host's sink for a measurement and the point record handed to it. The host builds the
// sink with MSVC, so its table of virtual functions must match MSVC's layout: slot 0 is a
// placeholder, then the eight called slots in this order; no virtual destructor (GCC would
// give it two slots), no overloads, nothing returned by value.
#pragma once

#include <cstddef>
#include <cstdint>

// The current probe position and direction; the host reads it inside TrackPoint/StrokePoint.
struct PointRecord {
    double* position;   // -> positionValues
    double* direction;  // -> directionValues
    int32_t reserved08;
    int32_t reserved0C;
    double positionValues[3];
    double directionValues[3];
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(PointRecord, positionValues) == 0x10, "PointRecord position");
static_assert(offsetof(PointRecord, directionValues) == 0x28, "PointRecord direction");
static_assert(sizeof(PointRecord) == 64, "PointRecord size");
#endif

class MeasureSink {
  public:
    virtual void Unused() = 0;  // slot 0, never called
    virtual void ButtonClick() = 0;
    virtual void ButtonPress() = 0;
    virtual void AcquisitionBegin() = 0;
    virtual void StrokePoint(PointRecord* point) = 0;
    virtual void StrokeBegin() = 0;
    virtual void StrokeEnd() = 0;
    virtual void TrackPoint(PointRecord* point) = 0;
    virtual void ButtonDown(int32_t value) = 0;

  protected:
    ~MeasureSink() = default;  // the plug-in never deletes a sink
};
