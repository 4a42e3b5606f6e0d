#include "plugin/module.h"

#include <new>

#include "driver/kvo_scan3d_cimcore.h"
#include "platform/platform.h"
#include "winrds/winrds_stub.h"

CKvoScannerCimcoreApp theApp;

CKvoScannerCimcoreApp::CKvoScannerCimcoreApp() {
    if (!platform::isModuleLoaded(kPluginFileName)) return;
    m_driver = new (std::nothrow) KvoScan3DCimcore;
}

CKvoScannerCimcoreApp::~CKvoScannerCimcoreApp() {
    // A measurement still running uses the arm library, the driver object and the host's
    // sink: end it before any of them goes.
    if (m_driver) m_driver->StopForTeardown();
    winrds::UnloadWinRds();
    delete m_driver;
    m_driver = nullptr;
}
