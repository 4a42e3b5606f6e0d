// The one module object of the plug-in. It decides at load whether the plug-in is active (its
// file must be named "KvoScannerCimcore.dll") and owns the driver object.
#pragma once

class KvoScan3DCimcore;

class CKvoScannerCimcoreApp {
  public:
    CKvoScannerCimcoreApp();
    ~CKvoScannerCimcoreApp();
    CKvoScannerCimcoreApp(const CKvoScannerCimcoreApp&) = delete;
    CKvoScannerCimcoreApp& operator=(const CKvoScannerCimcoreApp&) = delete;

    // The driver object; empty when the plug-in is inactive. Set only while loading.
    KvoScan3DCimcore* m_driver = nullptr;
    // The module object never opens a window.
    void* m_hWnd = nullptr;
};

extern CKvoScannerCimcoreApp theApp;

constexpr const char* kPluginFileName = "KvoScannerCimcore.dll";
