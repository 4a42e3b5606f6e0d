/*
 * Sets up the driver object with a cleared point record, and forwards the settings dialog's calls
 * to the dialog. When a host's exception has unwound a call, it drops the state that call had
 * taken.
 */
#include "driver/kvo_scan3d_cimcore.h"

#include <cstring>

#include "winrds/arm_call.h"
#include "winrds/winrds_stub.h"

KvoScan3DCimcore::KvoScan3DCimcore() {
    m_button1.store(0);
    m_button2.store(0);
    m_pressStart = platform::Timestamp{0, 0};
    memset(&m_probeInfo, 0, sizeof m_probeInfo);
    // The record's position and direction pointers aim at its own arrays, so its values travel
    // with it.
    m_point.position = m_point.positionValues;
    m_point.direction = m_point.directionValues;
    m_point.reserved08 = 0;
    m_point.reserved0C = 0;
    for (int i = 0; i < 3; ++i) {
        m_point.positionValues[i] = 0.0;
        m_point.directionValues[i] = 0.0;
    }
    // The direction starts as the unit vector (0, 0, 1).
    m_point.directionValues[2] = 1.0;
}

KvoScan3DCimcore::~KvoScan3DCimcore() {
    StopForTeardown();
    winrds::armCall([] { winrds::RDS_Disconnect(); });
}

int32_t KvoScan3DCimcore::Config() {
    return m_settingsDialog.Config();
}

int32_t KvoScan3DCimcore::ConfigNested() {
    return m_settingsDialog.BringUpIfShown();
}

void KvoScan3DCimcore::CallUnwound() {
    winrds::CallUnwound();
    m_settingsDialog.ShownHereUnwound();
    std::lock_guard<platform::Mutex> lock(m_threadLock);
    // Only the thread whose MeasureStop was under way drops the stopper; an unwound call on any
    // other thread leaves it held.
    if (m_stopper != platform::currentThreadId()) return;
    if (m_stopperHandle) platform::releaseThread(m_stopperHandle);
    m_stopperHandle = nullptr;
    m_stopper = 0;
}
