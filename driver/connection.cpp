// Opening, resetting and closing the connection to the arm.
#include <cstring>

#include "driver/kvo_scan3d_cimcore.h"
#include "platform/platform.h"
#include "plugin/module.h"
#include "winrds/winrds_stub.h"

namespace {

constexpr const char* kNotInstalled =
    "WinRDS is not installed or is an older version. Use the CD to install ver 2.3.3 or higher";
constexpr const char* kVersionTooLow = "WinRDS version too low";
constexpr const char* kNoErrorText = "The arm reported an error without a description.";

// Shows the arm library's own error text. The buffer is terminated whatever the library
// wrote, and a fixed text stands in when it wrote nothing (or is not loaded).
void showArmError() {
    char buffer[260];
    memset(buffer, 0, sizeof buffer);
    winrds::RDS_GetErrorMessage(buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = 0;
    platform::messageBox(buffer[0] ? buffer : kNoErrorText);
}

}  // namespace

int32_t KvoScan3DCimcore::IsConnected() {
    return m_connected.load();
}

int32_t KvoScan3DCimcore::ConnectArm() {
    if (m_connected.load()) return 1;
    switch (winrds::LoadWinRds(0)) {
        case 0:
            break;
        case 1:
            platform::messageBox(kNotInstalled);
            return 0;
        default:
            platform::messageBox(kVersionTooLow);
            return 0;
    }
    int32_t ok = winrds::RDS_InitializeAndConnect(0);
    if (ok) ok = winrds::RDS_ResetArm(0, 0, theApp.m_hWnd);
    if (ok) {
        if (m_sound.load()) winrds::RDS_OutputSpeakerSound(100, 100);
        m_connected.store(1);
        return 0;
    }
    showArmError();
    m_connected.store(0);
    return 1;
}

int32_t KvoScan3DCimcore::Connect(int32_t mode) {
    try {
        switch (mode) {
            case 0:
                winrds::RDS_Disconnect();
                m_connected.store(0);
                return 0;
            case 1:
                if (m_connected.load()) return 0;
                return ConnectArm() == 0 ? 0 : 2;
            case 2:
                if (!winrds::RDS_ResetArm(1, 1, nullptr)) {
                    showArmError();
                    m_connected.store(0);
                    return 2;
                }
                return ConnectArm() == 0 ? 0 : 2;
            default:
                return 0;
        }
    } catch (...) {
        KVO_RETHROW_FORCED_UNWIND();
        return 2;
    }
}

int32_t KvoScan3DCimcore::Reset() {
    if (m_connected.load()) Connect(2);
    return 0;
}
