// The driver object: everything the plug-in keeps about the arm, the host's settings and the
// running measurement. One instance per process, owned by the module object; every exported
// function forwards to the operation of the same name.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "acquisition/measure_sink.h"
#include "driver/dlg_cfg_cimcore.h"
#include "platform/platform.h"
#include "winrds/rds_records.h"

struct SensorEntry;

class KvoScan3DCimcore {
  public:
    KvoScan3DCimcore();
    KvoScan3DCimcore(const KvoScan3DCimcore&) = delete;
    KvoScan3DCimcore& operator=(const KvoScan3DCimcore&) = delete;
    // Stops a running measurement first, then disconnects through the stub (a no-op once the
    // arm library is unloaded).
    virtual ~KvoScan3DCimcore();

    // Connection.
    int32_t IsConnected();
    int32_t Connect(int32_t mode);
    int32_t Reset();
    int32_t ConnectArm();
    int32_t ConnectArmSteps();

    // Probe selection and settings.
    int32_t SensorGetList(SensorEntry* list, int32_t unused, int32_t* count);
    int32_t SensorSet(int32_t sensor);
    int32_t SensorGet(int32_t* sensor, double* radius, int32_t* third);
    int32_t SetDiameter(float diameter);
    int32_t DetectSet(int32_t mode);
    int32_t DetectGet();
    int32_t SoundSet(int32_t on);
    int32_t SoundGet();
    int32_t MouseSet(int32_t mode);
    int32_t MouseGet();
    int32_t ButtonModeSet(int32_t mode);
    int32_t ButtonModeGet();
    int32_t ButtonModeAvailable();
    int32_t GetPluginVersion(int32_t a, int32_t b);

    // Settings dialog.
    int32_t Config();
    // What Config answers inside another call of the host's on the same thread.
    int32_t ConfigNested();
    // A host's exception, from a window procedure run inside a call of this thread's, has
    // unwound that call past frames that undo nothing: drops what the call had taken (a stop
    // under way, the settings dialog's flag).
    void CallUnwound();

    // Measurement.
    int32_t MeasureStart(MeasureSink* sink);
    int32_t MeasureStop();
    // What MeasureStop answers inside another call of the host's on the same thread: the sink
    // is withdrawn (no sink call begins after this) and nothing is waited for; 0 when a
    // measurement is held, 1 when there is none. The host's next MeasureStop releases it.
    int32_t WithdrawSink();
    // Ends a running measurement before the plug-in goes away: withdraws the sink, waits for
    // the loop to leave the plug-in's code, ends the thread by force only if it does not.
    // Safe while the loader lock is held (never waits for a thread to finish exiting). False
    // when a thread of ours may still run (its forced end has not taken effect): then the
    // plug-in's code, the arm library and this object must stay.
    bool StopForTeardown();

    // The sink the acquisition loop of measurement `run` may call now: null once that
    // measurement was stopped or a newer one started.
    MeasureSink* LiveSink(uint32_t run) const {
        MeasureSink* sink = m_sink.load(std::memory_order_acquire);
        return m_run.load(std::memory_order_acquire) == run ? sink : nullptr;
    }

    // Button press classifier: 0 nothing, 1 button 2 down, 2 click ended, 3 press ended.
    // `run` is the measurement whose sink hears ButtonDown; without it, the current one.
    int32_t ClassifyPress(uint32_t run);
    int32_t ClassifyPress();

    std::atomic<int32_t> m_connected{0};
    std::atomic<int32_t> m_autoDetect{1};
    std::atomic<int32_t> m_measuring{0};
    platform::ThreadHandle m_thread = nullptr;
    ProbeInfo m_probeInfo;
    std::atomic<MeasureSink*> m_sink{nullptr};
    DlgCfgCimcore m_settingsDialog;
    std::atomic<int32_t> m_button1;
    std::atomic<int32_t> m_button2;
    std::atomic<int32_t> m_buttonMode{0};
    std::atomic<int32_t> m_mouseMode{3};
    std::atomic<int32_t> m_detectMode{0};
    int32_t m_pressTime = 0;
    int32_t m_lastButton2 = 0;
    platform::Timestamp m_pressStart;
    std::atomic<int32_t> m_sensorIndex{1};
    std::atomic<int32_t> m_sound{0};
    std::atomic<double> m_diameter{0.0};
    PointRecord m_point;

    // Where the acquisition thread of measurement `run` is, as LoopState(run, state): kLoopNone,
    // kLoopStarting (created, not yet in the loop: it holds nothing of ours), kLoopRunning
    // (until it has left the plug-in's code for good). The run keeps a thread given up on,
    // leaving late, from touching a newer measurement's state.
    static constexpr uint32_t kLoopNone = 0;
    static constexpr uint32_t kLoopStarting = 1;
    static constexpr uint32_t kLoopRunning = 2;
    static constexpr uint32_t LoopState(uint32_t run, uint32_t state) { return run << 2 | state; }
    static constexpr uint32_t StateOf(uint32_t loop) { return loop & 3; }
    std::atomic<uint32_t> m_loopActive{kLoopNone};
    // The last measurement whose thread has been through its first wait for a sample.
    std::atomic<uint32_t> m_loopReady{0};
    // Counts measurements started; a loop serves only the one it was started for.
    std::atomic<uint32_t> m_run{0};

  private:
    bool TakeStop(platform::ThreadHandle& thread);
    bool StopperGone() const;
    void FinishStop(platform::ThreadHandle thread, bool ended);
    bool EndForTeardown(platform::ThreadHandle thread);
    void ReleaseThread();
    void AbandonThread();
    bool ReleaseEndingThread(void (*pause)(uint32_t) = platform::sleepMs);
    void EndTimerResolution();
    bool WaitForEnd(platform::ThreadHandle thread, int32_t limitMs,
                    void (*pause)(uint32_t) = platform::sleepMs);
    void ApplyMouseMode();
    bool m_timerRaised = false;
    // Guards m_thread, m_endingThread and the timer resolution between host threads. Never
    // held across a call into the arm library or the sink.
    platform::Mutex m_threadLock;
    // A thread ended by force whose end had not yet taken effect when MeasureStop gave up on
    // it (POSIX: a cancellation waits for the thread to reach a cancellation point). It makes
    // no further sink call; teardown waits for it before the plug-in's code goes.
    platform::ThreadHandle m_endingThread = nullptr;
    // The host thread whose MeasureStop is under way (its id, and a handle that tells whether it
    // still runs; null on POSIX, where a forced end unwinds): none is held while that stop
    // waits. Under m_threadLock.
    uintptr_t m_stopper = 0;
    platform::ThreadHandle m_stopperHandle = nullptr;
    // Guards m_probeInfo between host threads.
    platform::Mutex m_probeLock;
};
