// Opening, resetting and closing the connection to the arm.
#include <cstring>

#include "driver/kvo_scan3d_cimcore.h"
#include "platform/platform.h"
#include "plugin/module.h"
#include "winrds/arm_call.h"
#include "winrds/winrds_stub.h"

namespace {

constexpr const char* kNotInstalled =
    "WinRDS is not installed or is an older version. Use the CD to install ver 2.3.3 or higher";
constexpr const char* kVersionTooLow = "WinRDS version too low";
constexpr const char* kNoErrorText = "The arm reported an error without a description.";

// Only the calls into the arm library run under the guard (armCall): the message boxes run a
// message loop that dispatches the host's own window messages, and an exception the host's
// code throws there is the host's, not ours to swallow.

// The arm library's own error text, terminated whatever the library wrote; a fixed text stands
// in when it wrote nothing (or is not loaded). False when the library threw.
bool readArmError(char (&buffer)[260]) {
    memset(buffer, 0, sizeof buffer);
    if (!winrds::armCall([&] { winrds::RDS_GetErrorMessage(buffer, sizeof buffer); })) {
        return false;
    }
    buffer[sizeof buffer - 1] = 0;
    if (!buffer[0]) strcpy(buffer, kNoErrorText);
    return true;
}

// What Connect answers when the arm library threw: 2, no message, the connection state as it
// was at that moment.
constexpr int32_t kArmThrew = -1;

// The 64-bit plug-in's arm library lives in its bridge process: when that has gone, so has the
// connection, and the next Connect makes a new one.
void dropLostConnection(std::atomic<int32_t>& connected) {
    if (connected.load() && winrds::LinkLost()) connected.store(0);
}

// A bridge lost before or during a reset or a connection is named as such, never as an error
// of the arm's: true when it was, and its message has been shown.
bool showLostBridge() {
    char fault[1024];
    if (!winrds::LinkLost() || !winrds::BridgeFault(fault, sizeof fault)) return false;
    platform::messageBox(fault);
    return true;
}

}  // namespace

int32_t KvoScan3DCimcore::IsConnected() {
    dropLostConnection(m_connected);
    return m_connected.load();
}

int32_t KvoScan3DCimcore::ConnectArm() {
    int32_t result = ConnectArmSteps();
    return result == kArmThrew ? 1 : result;
}

// ConnectArm, telling an exception from the arm library (kArmThrew) apart from a refusal.
int32_t KvoScan3DCimcore::ConnectArmSteps() {
    dropLostConnection(m_connected);
    if (m_connected.load()) return 1;
    int32_t loaded = 1;
    if (!winrds::armCall([&] { loaded = winrds::LoadWinRds(0); })) return kArmThrew;
    switch (loaded) {
        case 0:
            break;
        case 1: {
            // The 64-bit plug-in's own bridge failing is no fault of the arm maker's software:
            // its message names the bridge.
            char fault[1024];
            platform::messageBox(winrds::BridgeFault(fault, sizeof fault) ? fault : kNotInstalled);
            return 0;
        }
        default:
            platform::messageBox(kVersionTooLow);
            return 0;
    }
    int32_t ok = 0;
    bool returned = winrds::armCall([&] {
        ok = winrds::RDS_InitializeAndConnect(0);
        if (ok) ok = winrds::RDS_ResetArm(0, 0, theApp.m_hWnd);
        if (ok && m_sound.load()) winrds::RDS_OutputSpeakerSound(100, 100);
    });
    if (!returned) {
        if (showLostBridge()) {
            m_connected.store(0);
            return 1;
        }
        return kArmThrew;
    }
    if (ok) {
        m_connected.store(1);
        return 0;
    }
    char text[260];
    if (!readArmError(text)) return kArmThrew;
    platform::messageBox(text);
    m_connected.store(0);
    return 1;
}

int32_t KvoScan3DCimcore::Connect(int32_t mode) {
    dropLostConnection(m_connected);
    switch (mode) {
        case 0:
            // A 64-bit plug-in's bridge lost, now or before: the arm's connection ended with
            // its process, which is what was asked.
            if (!winrds::armCall([] { winrds::RDS_Disconnect(); }) && !winrds::LinkLost()) {
                return 2;
            }
            m_connected.store(0);
            return 0;
        case 1:
            if (m_connected.load()) return 0;
            return ConnectArmSteps() == 0 ? 0 : 2;
        case 2: {
            if (showLostBridge()) {
                m_connected.store(0);
                return 2;
            }
            int32_t ok = 0;
            if (!winrds::armCall([&] { ok = winrds::RDS_ResetArm(1, 1, nullptr); })) {
                if (showLostBridge()) m_connected.store(0);
                return 2;
            }
            if (!ok) {
                char text[260];
                if (!readArmError(text)) return 2;
                platform::messageBox(text);
                m_connected.store(0);
                return 2;
            }
            return ConnectArmSteps() == 0 ? 0 : 2;
        }
        default:
            return 0;
    }
}

int32_t KvoScan3DCimcore::Reset() {
    if (m_connected.load()) Connect(2);
    return 0;
}
