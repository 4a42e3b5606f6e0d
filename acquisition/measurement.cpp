// Starting and stopping the acquisition thread.
#include "acquisition/elapsed.h"
#include "acquisition/loops.h"
#include "driver/kvo_scan3d_cimcore.h"
#include "winrds/arm_call.h"
#include "winrds/winrds_stub.h"

namespace {
constexpr int32_t kWaitLimitMs = 2500;
// The whole of a stop, the mouse mode's call included.
constexpr int32_t kStopLimitMs = 5000;
// How long teardown gives a loop that has cleared its flag to leave the plug-in's code.
constexpr int32_t kLeaveWaitMs = 500;
// How long MeasureStart gives the new thread to get into its loop.
constexpr int32_t kEnterWaitMs = 1000;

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

// Polls every 1 ms until done() or the limit, pausing with `pause`; the time counts as the
// bounded wait counts it, on the monotonic clock.
template <typename Done>
bool pollFor(int32_t limitMs, void (*pause)(uint32_t), Done done) {
    platform::Timestamp start = platform::now();
    int32_t counter = 0;
    while (!done()) {
        if (counter >= limitMs) return false;
        pause(1);
        ++counter;
        int32_t elapsed = elapsedMs(start, platform::now());
        if (elapsed > counter) counter = elapsed;
    }
    return true;
}

// The host's thread in MeasureStop: the sink may be handing a point to a window of this very
// thread with SendMessage, which must get through for the loop to see the stop.
void hostPause(uint32_t milliseconds) {
    platform::pauseDeliveringSentMessages(milliseconds);
}

// True on a host thread while its MeasureStop waits for the loop. The messages it delivers
// meanwhile run the host's window procedure, which may call MeasureStart or MeasureStop again
// on this very thread: those must not wait for the lock this thread holds.
platform::ThreadSlot g_stopping;  // set while this thread runs MeasureStop

struct Stopping {
    Stopping() { g_stopping.setNumber(1); }
    ~Stopping() { g_stopping.setNumber(0); }
};

}  // namespace

int32_t KvoScan3DCimcore::MeasureStart(MeasureSink* sink) {
    // No sink is no measurement: the loop would have nothing to call.
    if (!sink) return 2;
    // From inside a sink call: this very thread is the one held. From a window procedure run
    // by this thread's own stop: the thread being stopped is still held.
    if (OnAcquisitionThread() || g_stopping.number()) return 2;
    platform::ThreadProc loop = loopFor(m_buttonMode.load());
    {
        std::lock_guard<platform::Mutex> lock(m_threadLock);
        if (m_thread) return 2;
    }
    if (!IsConnected()) return 2;
    // A button mode without a loop starts nothing, and a refused start changes nothing.
    if (!loop) return 2;
    // Outside the lock: an exception from the arm library must not leave it held.
    if (!winrds::armCall([] { winrds::RDS_ValidateCurrentProbe(); })) return 2;

    uint32_t run = 0;
    {
        std::lock_guard<platform::Mutex> lock(m_threadLock);
        if (m_thread) return 2;  // another host thread started one meanwhile
        run = m_run.fetch_add(1) + 1;
        m_sink.store(sink, std::memory_order_release);
        m_measuring.store(1);
        m_lastButton2 = 0;
        m_pressTime = 0;

        m_loopActive.store(LoopState(run, kLoopStarting), std::memory_order_release);
        platform::raiseTimerResolution();
        winrds::MeasurementTimer(true);
        m_timerRaised = true;
        m_thread = platform::startThread(loop, this);
        if (!m_thread) {
            m_loopActive.store(LoopState(run, kLoopNone));
            EndTimerResolution();
            m_sink.store(nullptr, std::memory_order_release);
            m_measuring.store(0);
            return 2;
        }
    }
    // The new thread's first steps are the system's, and its first turn of the loop does
    // set-up of its own (per-thread state of the runtime and of the arm library): on Windows
    // each may need the loader's lock, which an unload holds. Let the thread get through its
    // first turn before the host goes on, so that an unload right after this finds a loop that
    // can see the stop. No lock is held meanwhile, and the messages a sink sends to this
    // thread's windows get through, as in MeasureStop.
    pollFor(kEnterWaitMs, hostPause, [&] {
        return m_loopReady.load(std::memory_order_acquire) == run || m_run.load() != run ||
               StateOf(m_loopActive.load(std::memory_order_acquire)) == kLoopNone;
    });
    return 0;
}

int32_t KvoScan3DCimcore::MeasureStop() {
    m_measuring.store(0);
    if (OnAcquisitionThread()) {
        // Called from inside a sink call: the loop makes no further sink call once this one
        // returns. Waiting here would make the thread wait for itself, so the handle stays
        // held until the host's next MeasureStop, which finds the thread ended and releases it.
        m_sink.store(nullptr, std::memory_order_release);
        ApplyMouseMode();
        return 0;
    }
    if (g_stopping.number()) {
        // Called again from a window procedure that the outer stop's wait let run: the outer
        // call is stopping this measurement and applies the mouse mode when it is done.
        m_sink.store(nullptr, std::memory_order_release);
        return 0;
    }
    // From the window procedure that handles the sink's SendMessage: the loop is inside that
    // very call, and sees the stop only once it returns. Let it return before waiting for it.
    platform::answerSentMessage();
    platform::Timestamp begun = platform::now();
    int32_t result = 0;
    platform::ThreadHandle thread = nullptr;
    if (!TakeStop(thread)) {
        result = 1;
    } else {
        // No lock is held while this thread waits: the messages it delivers meanwhile run the
        // host's window procedure, which may throw past these frames or never come back, and
        // a thread ended by force here leaves nothing held (the next stop takes over).
        Stopping stopping;
        bool ended = WaitForEnd(thread, kWaitLimitMs, hostPause);
        // The 64-bit plug-in's wait for a sample is an answer from the bridge: given up on,
        // the loop sees the withdrawn sink and leaves by itself.
        if (!ended && winrds::AbandonWaits()) ended = WaitForEnd(thread, kWaitLimitMs, hostPause);
        if (!ended) {
            platform::forceEndThread(thread);
            ended = WaitForEnd(thread, kWaitLimitMs, hostPause);
        }
        FinishStop(thread, ended);
    }
    // Only now, with the sink withdrawn and the thread gone: a call into the arm library that
    // throws or never returns must not keep the measurement going. Within what is left of the
    // stop's 5 s (a second at least), where the library's calls can be bounded.
    int32_t spent = elapsedMs(begun, platform::now());
    winrds::CallBound bound(
        static_cast<uint32_t>(spent < kStopLimitMs - 1000 ? kStopLimitMs - spent : 1000));
    ApplyMouseMode();
    return result;
}

// The host's mouse mode, applied again at the end of a measurement (the loops turn the arm's
// remote mouse off). An exception from the arm library here ends no more than this call.
void KvoScan3DCimcore::ApplyMouseMode() {
    MouseSet(m_mouseMode.load());
}

int32_t KvoScan3DCimcore::WithdrawSink() {
    m_measuring.store(0);
    std::lock_guard<platform::Mutex> lock(m_threadLock);
    if (!m_thread) return 1;
    m_sink.store(nullptr, std::memory_order_release);
    return 0;
}

// True when the stop under way (m_stopper) can no longer finish: its thread has ended (by
// force, say), or it is this very thread, which is not inside a stop of its own (that case is
// answered before), so a host's exception unwound its earlier stop. Under m_threadLock.
bool KvoScan3DCimcore::StopperGone() const {
    if (m_stopper == platform::currentThreadId()) return true;
    uint32_t code = platform::kStillActive;
    return m_stopperHandle && platform::threadExitCode(m_stopperHandle, &code) &&
           code != platform::kStillActive;
}

// Takes the stop of the held measurement for this thread, withdrawing its sink: false when
// there is none. Another thread's stop under way is waited for (bounded by a whole stop's
// time, twice) and, once it is done, there is nothing left to stop; one that can no longer
// finish is taken over.
bool KvoScan3DCimcore::TakeStop(platform::ThreadHandle& thread) {
    platform::Timestamp start = platform::now();
    for (;;) {
        {
            std::lock_guard<platform::Mutex> lock(m_threadLock);
            if (!m_thread) return false;
            if (!m_stopper || StopperGone()) {
                if (m_stopperHandle) platform::releaseThread(m_stopperHandle);
                m_stopper = platform::currentThreadId();
                m_stopperHandle = platform::currentThread();
                m_sink.store(nullptr, std::memory_order_release);
                thread = m_thread;
                return true;
            }
        }
        if (elapsedMs(start, platform::now()) > 2 * kStopLimitMs) return false;
        hostPause(1);
    }
}

// The end of a stop taken with TakeStop: the thread released, or given up on.
void KvoScan3DCimcore::FinishStop(platform::ThreadHandle thread, bool ended) {
    std::lock_guard<platform::Mutex> lock(m_threadLock);
    if (m_thread == thread) {
        if (ended) {
            ReleaseThread();
        } else {
            AbandonThread();
        }
    }
    if (m_stopperHandle) platform::releaseThread(m_stopperHandle);
    m_stopperHandle = nullptr;
    m_stopper = 0;
}

void KvoScan3DCimcore::ReleaseThread() {
    platform::releaseThread(m_thread);
    m_thread = nullptr;
    // The thread is gone or was ended by force before it could say it left.
    m_loopActive.store(LoopState(m_run.load(), kLoopNone));
    EndTimerResolution();
}

// The forced end has not taken effect yet (POSIX: a cancellation waits for the thread to
// reach a cancellation point). The loop serves only its own measurement, which has been
// withdrawn, so it makes no further sink call; keep its handle until it has ended, and keep
// the plug-in's code mapped, since the thread may still return into it after an unload.
void KvoScan3DCimcore::AbandonThread() {
    platform::pinModule(reinterpret_cast<const void*>(&SinglePointLoop));
    // An earlier thread given up on has had a whole stop's time; if it still runs, its handle
    // goes (the thread itself goes on, and ends at its next cancellation point).
    if (!ReleaseEndingThread(hostPause)) platform::releaseThread(m_endingThread);
    m_endingThread = m_thread;
    m_thread = nullptr;
    m_loopActive.store(LoopState(m_run.load(), kLoopNone));
    EndTimerResolution();
}

// Waits (bounded) for a thread given up on to end, then lets its handle go. Keeps the handle
// while the thread still runs.
bool KvoScan3DCimcore::ReleaseEndingThread(void (*pause)(uint32_t)) {
    if (!m_endingThread) return true;
    if (!WaitForEnd(m_endingThread, kWaitLimitMs, pause)) return false;
    platform::releaseThread(m_endingThread);
    m_endingThread = nullptr;
    return true;
}

bool KvoScan3DCimcore::WaitForEnd(platform::ThreadHandle thread, int32_t limitMs,
                                  void (*pause)(uint32_t)) {
    return pollFor(limitMs, pause, [&] { return threadEnded(thread); });
}

void KvoScan3DCimcore::EndTimerResolution() {
    if (!m_timerRaised) return;
    m_timerRaised = false;
    platform::restoreTimerResolution();
    winrds::MeasurementTimer(false);
}

// Ends a thread by force for the teardown; true once it runs nothing of the plug-in's any
// more: it has ended, or the system guarantees it runs no code of its own from its forced end
// on (Windows), even while that end still waits for the loader's lock this unload holds.
bool KvoScan3DCimcore::EndForTeardown(platform::ThreadHandle thread) {
    bool final = platform::forceEndThread(thread) && platform::forcedEndIsFinal();
    return WaitForEnd(thread, final ? kLeaveWaitMs : kWaitLimitMs) || final;
}

bool KvoScan3DCimcore::StopForTeardown() {
    std::lock_guard<platform::Mutex> lock(m_threadLock);
    if (!m_thread && !m_endingThread) return true;
    m_measuring.store(0);
    m_sink.store(nullptr, std::memory_order_release);
    bool stopped = true;
    if (m_thread && !OnAcquisitionThread()) {
        platform::ThreadHandle thread = m_thread;
        uint32_t run = m_run.load();
        uint32_t starting = LoopState(run, kLoopStarting);
        if (m_loopActive.compare_exchange_strong(starting, LoopState(run, kLoopNone))) {
            // Created but not yet in the loop (MeasureStart was called where the thread could
            // not start, under the loader lock, say; on Windows it cannot get there while this
            // thread holds that lock): it holds nothing of ours, and now never will. End it
            // rather than wait for it, once it has had a moment to settle into the system's
            // wait for the lock.
            platform::sleepMs(20);
            stopped = EndForTeardown(thread);
        } else {
            // Wait for the loop to leave, or for the thread to be gone. Not for its exit
            // alone: while the library is being unloaded a thread cannot finish exiting on
            // Windows.
            pollFor(kWaitLimitMs, platform::sleepMs, [&] {
                return StateOf(m_loopActive.load(std::memory_order_acquire)) == kLoopNone ||
                       threadEnded(thread);
            });
            // Once the loop has cleared its flag, the thread runs nothing of the plug-in's
            // but its way out: a few instructions back into the system's thread start. The
            // handover waits until the thread is provably past them (ended, or stopped
            // outside this module's image), so the library is never unmapped under a thread
            // still in it.
            auto leftModule = [&] {
                return StateOf(m_loopActive.load(std::memory_order_acquire)) == kLoopNone &&
                       pollFor(kLeaveWaitMs, platform::sleepMs,
                               [&] { return platform::threadLeftModule(thread); });
            };
            bool left = leftModule();
            if (!left && winrds::AbandonWaits()) {
                // A wait for the bridge's answer, given up on: the loop leaves by itself.
                pollFor(kWaitLimitMs, platform::sleepMs, [&] {
                    return StateOf(m_loopActive.load(std::memory_order_acquire)) == kLoopNone ||
                           threadEnded(thread);
                });
                left = leftModule();
            }
            if (!left) {
                // Still inside the loop, blocked in the arm library or in a sink call: end it
                // before the library and this object go, and wait until that has taken
                // effect (on POSIX a cancellation waits for the thread's next cancellation
                // point).
                stopped = EndForTeardown(thread);
            }
        }
    }
    // A thread whose forced end has not taken effect keeps its handle: nothing more is done
    // with it, and the caller keeps what it may still use.
    if (!stopped) return false;
    if (m_thread) ReleaseThread();
    return ReleaseEndingThread();
}
