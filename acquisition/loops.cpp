// The acquisition loops: wait for a probe sample, keep it in the driver, let the classifier
// see button 2, and turn movement and button 1 into the sink's calls. Nothing is allocated
// while a loop runs; the sink always gets the address of the driver's one PointRecord.
#include "acquisition/loops.h"

#include <cstring>

#include "driver/kvo_scan3d_cimcore.h"
#include "plugin/module.h"
#include "winrds/winrds_stub.h"

namespace {

constexpr double kMoveThreshold = 0.5;
constexpr double kFarAway = 1e38;  // in the reference x: the next sample counts as moved

struct LoopState {
    double reference[3] = {kFarAway, 0.0, 0.0};
    bool strokeOpen = false;
    int32_t previousButton1 = 0;  // mode 1
    bool button1WasUp = false;    // mode 2: at the start button 1 counts as held
};

thread_local bool t_acquisitionThread = false;

// Marks this thread as the acquisition thread while the loop runs, and clears the driver's
// loop flag as the loop's very last action on every way out, so that a teardown waiting for
// it knows the loop has left the plug-in's code.
struct LoopExit {
    KvoScan3DCimcore* driver;
    explicit LoopExit(KvoScan3DCimcore* d) : driver(d) { t_acquisitionThread = true; }
    ~LoopExit() {
        t_acquisitionThread = false;
        driver->m_loopActive.store(0, std::memory_order_release);
    }
};

int32_t waitForSample(ProbeSample& record) {
    return winrds::RDS_WaitAndRecordOnProbeFunction(&record);
}

int32_t waitForSample(ProbeSampleEx& record) {
    return winrds::RDS_WaitAndRecordOnProbeFunctionEx(&record);
}

ProbeSample& sampleOf(ProbeSample& record) {
    return record;
}
ProbeSample& sampleOf(ProbeSampleEx& record) {
    return record.sample;
}

void keepReference(LoopState& state, const double position[3]) {
    memcpy(state.reference, position, sizeof state.reference);
}

// Mode 0: each press of button 1 takes one point into a stroke of its own.
void singlePointStep(KvoScan3DCimcore& d, MeasureSink& sink, LoopState& state) {
    const double* position = d.m_point.positionValues;
    int32_t button1 = d.m_button1.load(std::memory_order_relaxed);
    if (button1 != 0 && !state.strokeOpen) {
        sink.StrokeBegin();
        sink.StrokePoint(&d.m_point);
        state.strokeOpen = true;
    } else {
        if (!IsNear(state.reference, position, kMoveThreshold)) sink.TrackPoint(&d.m_point);
        if (button1 == 0 && state.strokeOpen) {
            sink.StrokeEnd();
            state.strokeOpen = false;
        }
    }
    keepReference(state, position);
}

// Mode 1: every movement while button 1 is held goes into the stroke.
void heldStrokeStep(KvoScan3DCimcore& d, MeasureSink& sink, LoopState& state) {
    const double* position = d.m_point.positionValues;
    int32_t button1 = d.m_button1.load(std::memory_order_relaxed);
    if (button1 != 0) {
        if (button1 != state.previousButton1) {
            state.reference[0] = kFarAway;
            sink.StrokeBegin();
        }
        if (!IsNear(state.reference, position, kMoveThreshold)) sink.StrokePoint(&d.m_point);
    } else {
        if (state.previousButton1 != 0) sink.StrokeEnd();
        if (!IsNear(state.reference, position, kMoveThreshold)) sink.TrackPoint(&d.m_point);
    }
    keepReference(state, position);
    state.previousButton1 = button1;
}

// Mode 2: one press of button 1 opens a stroke, the next closes it.
void toggledStrokeStep(KvoScan3DCimcore& d, MeasureSink& sink, LoopState& state) {
    const double* position = d.m_point.positionValues;
    int32_t button1 = d.m_button1.load(std::memory_order_relaxed);
    if (button1 == 1) {
        if (state.button1WasUp) {
            if (state.strokeOpen) {
                sink.StrokeEnd();
                state.strokeOpen = false;
            } else {
                sink.StrokeBegin();
                state.reference[0] = kFarAway;
                state.strokeOpen = true;
            }
        }
        state.button1WasUp = false;
    } else {
        state.button1WasUp = true;
    }
    if (IsNear(state.reference, position, kMoveThreshold)) return;
    if (state.strokeOpen) {
        sink.StrokePoint(&d.m_point);
    } else {
        sink.TrackPoint(&d.m_point);
    }
    keepReference(state, position);
}

template <typename Record, int Mode>
uint32_t runLoop(void* argument) {
    auto& d = *static_cast<KvoScan3DCimcore*>(argument);
    LoopExit exit(&d);
    MeasureSink* sink = d.m_sink.load(std::memory_order_acquire);
    if (!sink) return 0;
    try {
        sink->AcquisitionBegin();

        Record record;
        memset(&record, 0, sizeof record);
        ProbeSample& sample = sampleOf(record);
        sample.field48 = -1;
        sample.field4C = -1;
        sample.context = &d;
        if (Mode != 0) sample.buttonCallback = ButtonEventCallback;

        winrds::RDS_RemoteMouseFunction(0);
        sample.field00 = 0;
        LoopState state;

        while (d.m_sink.load(std::memory_order_acquire)) {
            platform::sleepMs(1);
            if (Mode == 2) sample.field00 = 0;
            waitForSample(record);

            memcpy(d.m_point.positionValues, sample.position, sizeof sample.position);
            memcpy(d.m_point.directionValues, sample.direction, sizeof sample.direction);
            d.m_button1.store(sample.button1State, std::memory_order_relaxed);
            d.m_button2.store(sample.button2State, std::memory_order_relaxed);

            switch (d.ClassifyPress()) {
                case 1:
                    continue;
                case 2:
                    if (MeasureSink* s = d.m_sink.load(std::memory_order_acquire)) s->ButtonClick();
                    continue;
                case 3:
                    if (MeasureSink* s = d.m_sink.load(std::memory_order_acquire)) s->ButtonPress();
                    continue;
                default:
                    break;
            }

            MeasureSink* current = d.m_sink.load(std::memory_order_acquire);
            if (!current) return 0;
            if (Mode == 0) singlePointStep(d, *current, state);
            if (Mode == 1) heldStrokeStep(d, *current, state);
            if (Mode == 2) toggledStrokeStep(d, *current, state);
        }
    } catch (...) {
        KVO_RETHROW_FORCED_UNWIND();
        // A sink or the arm library threw: the measurement ends quietly.
    }
    return 0;
}

}  // namespace

bool OnAcquisitionThread() {
    return t_acquisitionThread;
}

int32_t IsNear(const double a[3], const double b[3], double threshold) {
    double dx = a[0] - b[0];
    double dy = a[1] - b[1];
    double dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz < threshold * threshold ? 1 : 0;
}

int32_t KVO_STDCALL ButtonEventCallback(ButtonEvent* event) {
    // The module object's driver, not the record's context: there is only one.
    KvoScan3DCimcore* driver = theApp.m_driver;
    if (driver && event) {
        driver->m_button1.store(event->button1State, std::memory_order_relaxed);
        driver->m_button2.store(event->button2State, std::memory_order_relaxed);
    }
    platform::sleepMs(1);
    return 1;
}

uint32_t KVO_STDCALL SinglePointLoop(void* driver) {
    return runLoop<ProbeSample, 0>(driver);
}
uint32_t KVO_STDCALL HeldStrokeLoop(void* driver) {
    return runLoop<ProbeSampleEx, 1>(driver);
}
uint32_t KVO_STDCALL ToggledStrokeLoop(void* driver) {
    return runLoop<ProbeSampleEx, 2>(driver);
}
