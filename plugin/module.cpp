#include "plugin/module.h"

#include <new>

#include "driver/kvo_scan3d_cimcore.h"
#include "platform/platform.h"
#include "winrds/winrds_stub.h"

CKvoScannerCimcoreApp theApp;

CKvoScannerCimcoreApp::CKvoScannerCimcoreApp() {
    // This module's own file name: a renamed copy stays inactive even while a module named
    // KvoScannerCimcore.dll is loaded beside it.
    if (!platform::moduleHasFileName(&theApp, kPluginFileName)) return;
    m_driver = new (std::nothrow) KvoScan3DCimcore;
}

CKvoScannerCimcoreApp::~CKvoScannerCimcoreApp() {
    // At process exit the system has already ended every other thread, wherever it was (one
    // may have died holding a lock of ours or of the heap): take no lock, wait for nothing,
    // free nothing. The process is going; its memory and libraries go with it.
    if (platform::processExiting()) return;
    // A measurement still running uses the arm library, the driver object and the host's
    // sink: end it before any of them goes.
    if (m_driver && !m_driver->StopForTeardown()) {
        // A thread of ours could not be ended and may still run the plug-in's code, the arm
        // library's and the driver object: keep all three for the rest of the process.
        platform::pinModule(&theApp);
        winrds::UnloadWinRds(false);
        m_driver = nullptr;
        return;
    }
    winrds::UnloadWinRds();
    delete m_driver;
    m_driver = nullptr;
}
