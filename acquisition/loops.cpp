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

platform::ThreadSlot g_acquisitionThread;  // set on the loop's own thread

// Marks this thread as the acquisition thread while the loop runs, and clears the driver's
// loop flag as the loop's very last action on every way out, so that a teardown waiting for
// it knows the loop has left the plug-in's code. Only its own measurement's flag: a thread
// given up on may leave while a newer measurement runs.
struct LoopExit {
    KvoScan3DCimcore* driver;
    uint32_t run;
    LoopExit(KvoScan3DCimcore* d, uint32_t r) : driver(d), run(r) {
        g_acquisitionThread.setNumber(1);
    }
    ~LoopExit() {
        g_acquisitionThread.setNumber(0);
        uint32_t running = KvoScan3DCimcore::LoopState(run, KvoScan3DCimcore::kLoopRunning);
        driver->m_loopActive.compare_exchange_strong(
            running, KvoScan3DCimcore::LoopState(run, KvoScan3DCimcore::kLoopNone),
            std::memory_order_acq_rel);
    }
};

// The thread's way into the loop of measurement `run`: false when a teardown got there first
// (the thread was created but had not yet started; it is being ended and must touch nothing).
bool enterLoop(KvoScan3DCimcore& d, uint32_t run) {
    uint32_t starting = KvoScan3DCimcore::LoopState(run, KvoScan3DCimcore::kLoopStarting);
    return d.m_loopActive.compare_exchange_strong(
        starting, KvoScan3DCimcore::LoopState(run, KvoScan3DCimcore::kLoopRunning),
        std::memory_order_acq_rel);
}

// The sink's calls as the loop makes them. The stop signal is read before every call, so a
// MeasureStop made inside one call (or meanwhile on another thread) is honoured before the
// next call of the same sample; once stopped, nothing more is called.
class SinkCalls {
  public:
    SinkCalls(KvoScan3DCimcore& d, uint32_t run) : m_driver(d), m_run(run) {}

    MeasureSink* live() {
        if (m_stopped) return nullptr;
        MeasureSink* sink = m_driver.LiveSink(m_run);
        if (!sink) m_stopped = true;
        return sink;
    }
    bool stopped() const { return m_stopped; }

    void ButtonClick() {
        if (MeasureSink* s = live()) s->ButtonClick();
    }
    void ButtonPress() {
        if (MeasureSink* s = live()) s->ButtonPress();
    }
    void AcquisitionBegin() {
        if (MeasureSink* s = live()) s->AcquisitionBegin();
    }
    void StrokePoint() {
        if (MeasureSink* s = live()) s->StrokePoint(&m_driver.m_point);
    }
    void StrokeBegin() {
        if (MeasureSink* s = live()) s->StrokeBegin();
    }
    void StrokeEnd() {
        if (MeasureSink* s = live()) s->StrokeEnd();
    }
    void TrackPoint() {
        if (MeasureSink* s = live()) s->TrackPoint(&m_driver.m_point);
    }

  private:
    KvoScan3DCimcore& m_driver;
    uint32_t m_run;
    bool m_stopped = false;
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
void singlePointStep(SinkCalls& sink, LoopState& state, const double* position, int32_t button1) {
    if (button1 != 0 && !state.strokeOpen) {
        sink.StrokeBegin();
        sink.StrokePoint();
        state.strokeOpen = true;
    } else {
        if (!IsNear(state.reference, position, kMoveThreshold)) sink.TrackPoint();
        if (button1 == 0 && state.strokeOpen) {
            sink.StrokeEnd();
            state.strokeOpen = false;
        }
    }
    keepReference(state, position);
}

// Mode 1: every movement while button 1 is held goes into the stroke.
void heldStrokeStep(SinkCalls& sink, LoopState& state, const double* position, int32_t button1) {
    if (button1 != 0) {
        if (button1 != state.previousButton1) {
            state.reference[0] = kFarAway;
            sink.StrokeBegin();
        }
        if (!IsNear(state.reference, position, kMoveThreshold)) sink.StrokePoint();
    } else {
        if (state.previousButton1 != 0) sink.StrokeEnd();
        if (!IsNear(state.reference, position, kMoveThreshold)) sink.TrackPoint();
    }
    keepReference(state, position);
    state.previousButton1 = button1;
}

// Mode 2: one press of button 1 opens a stroke, the next closes it.
void toggledStrokeStep(SinkCalls& sink, LoopState& state, const double* position, int32_t button1) {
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
        sink.StrokePoint();
    } else {
        sink.TrackPoint();
    }
    keepReference(state, position);
}

// Everything of a loop after its first check. Holds nothing that needs undoing: when a
// foreign exception unwinds it (see runLoop), no cleanup of these frames is missed.
struct LoopContext {
    KvoScan3DCimcore* driver;
    uint32_t run;  // the measurement this thread serves
};

template <typename Record, int Mode>
void loopBody(void* argument) {
    auto& context = *static_cast<LoopContext*>(argument);
    auto& d = *context.driver;
    uint32_t run = context.run;
    try {
        SinkCalls sink(d, run);
        sink.AcquisitionBegin();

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

        while (sink.live()) {
            if (Mode == 2) sample.field00 = 0;
            // 1 ms before each wait. The 64-bit plug-in's wait goes to its bridge process and
            // back: it starts with the pause and runs during it.
            winrds::PauseStartingWait(&record, 1);
            waitForSample(record);
            // A thread given up on by its stop may come back from the wait long after (its
            // forced end pending): then it writes nothing the next measurement uses.
            if (!sink.live()) return;
            // The first turn has done the thread's own set-up: MeasureStart may return.
            d.m_loopReady.store(run, std::memory_order_release);

            memcpy(d.m_point.positionValues, sample.position, sizeof sample.position);
            memcpy(d.m_point.directionValues, sample.direction, sizeof sample.direction);
            d.m_button1.store(sample.button1State, std::memory_order_relaxed);
            d.m_button2.store(sample.button2State, std::memory_order_relaxed);

            switch (d.ClassifyPress(run)) {
                case 1:
                    continue;
                case 2:
                    sink.ButtonClick();
                    continue;
                case 3:
                    sink.ButtonPress();
                    continue;
                default:
                    break;
            }

            if (!sink.live()) return;
            // The step reads the sample from this thread's own record, never the shared one
            // again: once a sink call has returned, the measurement may be over, and a newer
            // one's thread writing the shared record.
            int32_t button1 = d.m_button1.load(std::memory_order_relaxed);
            if (Mode == 0) singlePointStep(sink, state, sample.position, button1);
            if (Mode == 1) heldStrokeStep(sink, state, sample.position, button1);
            if (Mode == 2) toggledStrokeStep(sink, state, sample.position, button1);
        }
    } catch (...) {
        KVO_RETHROW_FORCED_UNWIND();
        // A sink or the arm library threw: the measurement ends quietly.
    }
}

template <typename Record, int Mode>
uint32_t runLoop(void* argument) {
    auto& d = *static_cast<KvoScan3DCimcore*>(argument);
    // MeasureStart counted this measurement before it created the thread, and counts no other
    // while the thread is held.
    LoopContext context{&d, d.m_run.load(std::memory_order_acquire)};
    if (!enterLoop(d, context.run)) return 0;
    LoopExit exit(&d, context.run);
    if (!d.m_sink.load(std::memory_order_acquire)) return 0;
    // A C++ exception from a sink or an arm library built with Microsoft's compiler ends the
    // measurement just as quietly; the guard returns here with the loop's frames unwound.
    platform::runGuarded(loopBody<Record, Mode>, &context);
    return 0;
}

}  // namespace

bool OnAcquisitionThread() {
    return g_acquisitionThread.number() != 0;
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
