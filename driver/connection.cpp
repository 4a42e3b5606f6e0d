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

namespace {

struct ConnectCall {
    KvoScan3DCimcore* driver;
    int32_t mode;
    int32_t result;
};

int32_t connectSteps(KvoScan3DCimcore& d, int32_t mode) {
    switch (mode) {
        case 0:
            winrds::RDS_Disconnect();
            d.m_connected.store(0);
            return 0;
        case 1:
            if (d.m_connected.load()) return 0;
            return d.ConnectArm() == 0 ? 0 : 2;
        case 2:
            if (!winrds::RDS_ResetArm(1, 1, nullptr)) {
                showArmError();
                d.m_connected.store(0);
                return 2;
            }
            return d.ConnectArm() == 0 ? 0 : 2;
        default:
            return 0;
    }
}

// Holds nothing that needs undoing (no lock, no owned memory), so that a foreign exception
// unwinding it through the guard below leaves nothing behind.
void connectBody(void* argument) {
    auto& call = *static_cast<ConnectCall*>(argument);
    try {
        call.result = connectSteps(*call.driver, call.mode);
    } catch (...) {
        KVO_RETHROW_FORCED_UNWIND();
        call.result = 2;
    }
}

}  // namespace

int32_t KvoScan3DCimcore::Connect(int32_t mode) {
    ConnectCall call{this, mode, 2};
    // An exception from the arm library ends the call with 2, no message, and the connection
    // state as it was at that moment: C++ exceptions of GCC-built code are caught inside,
    // those of code built with Microsoft's compiler by the guard.
    if (!platform::runGuarded(connectBody, &call)) return 2;
    return call.result;
}

int32_t KvoScan3DCimcore::Reset() {
    if (m_connected.load()) Connect(2);
    return 0;
}
