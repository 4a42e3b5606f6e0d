// Starting and stopping the acquisition thread.
#include "acquisition/elapsed.h"
#include "acquisition/loops.h"
#include "driver/kvo_scan3d_cimcore.h"
#include "winrds/winrds_stub.h"

namespace {
constexpr int32_t kWaitLimitMs = 2500;
constexpr int32_t kForcedEndWaitMs = 500;
}  // namespace

int32_t KvoScan3DCimcore::MeasureStart(MeasureSink* sink) {
    if (m_thread) return 2;
    if (!m_connected.load()) return 2;
    winrds::RDS_ValidateCurrentProbe();
    m_sink.store(sink, std::memory_order_release);
    m_measuring.store(1);
    m_lastButton2 = 0;
    m_pressTime = 0;

    platform::ThreadProc loop = nullptr;
    switch (m_buttonMode.load()) {
        case 0:
            loop = SinglePointLoop;
            break;
        case 1:
            loop = HeldStrokeLoop;
            break;
        case 2:
            loop = ToggledStrokeLoop;
            break;
        default:
            break;
    }
    if (loop) {
        m_loopActive.store(1, std::memory_order_release);
        platform::raiseTimerResolution();
        m_timerRaised = true;
        m_thread = platform::startThread(loop, this);
        if (!m_thread) {
            m_loopActive.store(0);
            EndTimerResolution();
        }
    }
    return m_thread ? 0 : 2;
}

int32_t KvoScan3DCimcore::MeasureStop() {
    m_measuring.store(0);
    MouseSet(m_mouseMode.load());
    if (OnAcquisitionThread()) {
        // Called from inside a sink call: the loop ends as soon as that call returns. Waiting
        // here would make the thread wait for itself, so the handle stays held until the
        // host's next MeasureStop, which finds the thread ended and releases it.
        m_sink.store(nullptr, std::memory_order_release);
        return 0;
    }
    if (!m_thread) return 1;
    m_sink.store(nullptr, std::memory_order_release);
    BoundedWait();
    if (m_thread) {
        platform::forceEndThread(m_thread);
        BoundedWait();
    }
    if (m_thread) ReleaseThread();
    return 0;
}

void KvoScan3DCimcore::BoundedWait() {
    platform::Timestamp start = platform::now();
    int32_t counter = 0;
    for (;;) {
        int32_t elapsed = elapsedMs(start, platform::now());
        if (elapsed > counter) counter = elapsed;
        if (!m_thread) return;
        uint32_t code = 0;
        if (!platform::threadExitCode(m_thread, &code) || code == platform::kStillActive) {
            platform::sleepMs(1);
            ++counter;
            if (counter < kWaitLimitMs) continue;
            return;
        }
        ReleaseThread();
        return;
    }
}

void KvoScan3DCimcore::ReleaseThread() {
    platform::releaseThread(m_thread);
    m_thread = nullptr;
    // The thread is gone or was ended by force before it could say it left.
    m_loopActive.store(0);
    EndTimerResolution();
}

void KvoScan3DCimcore::EndTimerResolution() {
    if (!m_timerRaised) return;
    m_timerRaised = false;
    platform::restoreTimerResolution();
}

void KvoScan3DCimcore::StopForTeardown() {
    if (!m_thread) return;
    m_measuring.store(0);
    m_sink.store(nullptr, std::memory_order_release);
    if (!OnAcquisitionThread()) {
        // Wait for the loop to leave the plug-in's code, not for the thread to exit: while
        // the library is being unloaded a thread cannot finish exiting.
        platform::Timestamp start = platform::now();
        int32_t counter = 0;
        while (m_loopActive.load(std::memory_order_acquire) && counter < kWaitLimitMs) {
            platform::sleepMs(1);
            ++counter;
            int32_t elapsed = elapsedMs(start, platform::now());
            if (elapsed > counter) counter = elapsed;
        }
        if (m_loopActive.load(std::memory_order_acquire)) {
            // Blocked in the arm library: end it before the library and this object go.
            platform::forceEndThread(m_thread);
            uint32_t code = platform::kStillActive;
            for (int32_t i = 0; i < kForcedEndWaitMs; ++i) {
                if (platform::threadExitCode(m_thread, &code) && code != platform::kStillActive) {
                    break;
                }
                platform::sleepMs(1);
            }
        } else {
            // The loop has only its return left to run.
            platform::sleepMs(1);
        }
    }
    ReleaseThread();
}
