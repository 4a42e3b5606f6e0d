// Times the presses of arm button 2 and tells down, click and long press apart.
#include "acquisition/elapsed.h"
#include "driver/kvo_scan3d_cimcore.h"

namespace {
constexpr int32_t kClickLimitMs = 1000;
}

int32_t KvoScan3DCimcore::ClassifyPress() {
    return ClassifyPress(m_run.load(std::memory_order_acquire));
}

int32_t KvoScan3DCimcore::ClassifyPress(uint32_t run) {
    int32_t detect = m_detectMode.load(std::memory_order_relaxed);
    if (detect == 0) return 0;

    // Readings other than 0 and 1 are no valid reading: the last valid one stands.
    int32_t button2 = m_button2.load(std::memory_order_relaxed);
    if (button2 == 0 || button2 == 1) m_lastButton2 = button2;
    int32_t reading = m_lastButton2;

    if (reading == 1) {
        if (m_pressTime == 0) {
            if (MeasureSink* sink = LiveSink(run)) sink->ButtonDown(1);
            // A newer measurement may have begun while the sink ran (this thread given up on
            // inside the call): the press state is that measurement's now.
            if (m_run.load(std::memory_order_acquire) != run) return 1;
            m_pressStart = platform::now();
            m_pressTime = 1;
            return 1;
        }
        int32_t elapsed = elapsedMs(m_pressStart, platform::now());
        m_pressTime = elapsed > 1 ? elapsed : 1;
        return 1;
    }

    if (m_pressTime == 0) return 0;
    bool click = m_pressTime < kClickLimitMs && (detect & 1) != 0;
    m_pressTime = 0;
    return click ? 2 : 3;
}
