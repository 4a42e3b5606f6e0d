// Starting and stopping the acquisition thread.
#include "acquisition/elapsed.h"
#include "acquisition/loops.h"
#include "driver/kvo_scan3d_cimcore.h"
#include "winrds/winrds_stub.h"

namespace {
constexpr int32_t kWaitLimitMs = 2500;
// How long teardown gives a loop that has cleared its flag to leave the plug-in's code.
constexpr int32_t kLeaveWaitMs = 500;

platform::ThreadProc loopFor(int32_t buttonMode) {
    switch (buttonMode) {
        case 0:
            return SinglePointLoop;
        case 1:
            return HeldStrokeLoop;
        case 2:
            return ToggledStrokeLoop;
        default:
            return nullptr;
    }
}

bool threadEnded(platform::ThreadHandle thread) {
    uint32_t code = platform::kStillActive;
    return platform::threadExitCode(thread, &code) && code != platform::kStillActive;
}

// Polls every 1 ms until done() or the limit; the time counts as the bounded wait counts it.
template <typename Done>
bool pollFor(int32_t limitMs, Done done) {
    platform::Timestamp start = platform::now();
    int32_t counter = 0;
    while (!done()) {
        if (counter >= limitMs) return false;
        platform::sleepMs(1);
        ++counter;
        int32_t elapsed = elapsedMs(start, platform::now());
        if (elapsed > counter) counter = elapsed;
    }
    return true;
}

}  // namespace

int32_t KvoScan3DCimcore::MeasureStart(MeasureSink* sink) {
    // From inside a sink call: this very thread is the one held.
    if (OnAcquisitionThread()) return 2;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        if (m_thread) return 2;
    }
    if (!m_connected.load()) return 2;
    // Outside the lock: an exception from the arm library must not leave it held.
    winrds::RDS_ValidateCurrentProbe();

    std::lock_guard<std::mutex> lock(m_threadLock);
    if (m_thread) return 2;  // another host thread started one meanwhile
    m_run.fetch_add(1);
    m_sink.store(sink, std::memory_order_release);
    m_measuring.store(1);
    m_lastButton2 = 0;
    m_pressTime = 0;

    if (platform::ThreadProc loop = loopFor(m_buttonMode.load())) {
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
        // Called from inside a sink call: the loop makes no further sink call once this one
        // returns. Waiting here would make the thread wait for itself, so the handle stays
        // held until the host's next MeasureStop, which finds the thread ended and releases it.
        m_sink.store(nullptr, std::memory_order_release);
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (!m_thread) return 1;
    m_sink.store(nullptr, std::memory_order_release);
    BoundedWait();
    if (m_thread) {
        platform::forceEndThread(m_thread);
        BoundedWait();
    }
    if (m_thread) AbandonThread();
    return 0;
}

// Polls the thread's exit code every 1 ms for up to 2500 ms; releases the handle once the
// thread has ended.
void KvoScan3DCimcore::BoundedWait() {
    if (m_thread && pollFor(kWaitLimitMs, [&] { return threadEnded(m_thread); })) ReleaseThread();
}

void KvoScan3DCimcore::ReleaseThread() {
    platform::releaseThread(m_thread);
    m_thread = nullptr;
    // The thread is gone or was ended by force before it could say it left.
    m_loopActive.store(0);
    EndTimerResolution();
}

// The forced end has not taken effect yet. The loop serves only its own measurement, which
// has been withdrawn, so it makes no further sink call; keep its handle until it has ended.
void KvoScan3DCimcore::AbandonThread() {
    ReleaseEndingThread();
    m_endingThread = m_thread;
    m_thread = nullptr;
    m_loopActive.store(0);
    EndTimerResolution();
}

// Waits (bounded) for a thread given up on to end, then lets its handle go.
void KvoScan3DCimcore::ReleaseEndingThread() {
    if (!m_endingThread) return;
    WaitForEnd(m_endingThread, kWaitLimitMs);
    platform::releaseThread(m_endingThread);
    m_endingThread = nullptr;
}

void KvoScan3DCimcore::WaitForEnd(platform::ThreadHandle thread, int32_t limitMs) {
    pollFor(limitMs, [&] { return threadEnded(thread); });
}

void KvoScan3DCimcore::EndTimerResolution() {
    if (!m_timerRaised) return;
    m_timerRaised = false;
    platform::restoreTimerResolution();
}

void KvoScan3DCimcore::StopForTeardown() {
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (!m_thread && !m_endingThread) return;
    m_measuring.store(0);
    m_sink.store(nullptr, std::memory_order_release);
    if (platform::processExiting()) {
        // The system has ended every other thread already: nothing is left to wait for.
        if (m_endingThread) platform::releaseThread(m_endingThread);
        m_endingThread = nullptr;
        if (m_thread) ReleaseThread();
        return;
    }
    if (m_thread && !OnAcquisitionThread()) {
        platform::ThreadHandle thread = m_thread;
        // Wait for the loop to leave, or for the thread to be gone (at process exit the
        // system ends it before this runs). Not for its exit alone: while the library is
        // being unloaded a thread cannot finish exiting on Windows.
        pollFor(kWaitLimitMs, [&] {
            return !m_loopActive.load(std::memory_order_acquire) || threadEnded(thread);
        });
        // Once the loop has cleared its flag, the thread runs nothing of the plug-in's but
        // its way out: a few instructions back into the system's thread start. The handover
        // waits until the thread is provably past them (ended, or stopped outside this
        // module's image), so the library is never unmapped under a thread still in it.
        bool left = !m_loopActive.load(std::memory_order_acquire) &&
                    pollFor(kLeaveWaitMs, [&] { return platform::threadLeftModule(thread); });
        if (!left) {
            // Still inside the loop, blocked in the arm library or in a sink call: end it
            // before the library and this object go, and wait until that has taken effect
            // (on POSIX a cancellation waits for the thread's next cancellation point).
            platform::forceEndThread(thread);
            WaitForEnd(thread, kWaitLimitMs);
        }
    }
    if (m_thread) ReleaseThread();
    ReleaseEndingThread();
}
