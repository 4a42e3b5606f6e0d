#include "driver/dlg_cfg_cimcore.h"

#include "winrds/winrds_stub.h"

namespace {
// The window of the dialog this thread is showing (set when it is created).
thread_local platform::WindowHandle t_shownWindow = nullptr;
}  // namespace

int32_t DlgCfgCimcore::Config() {
    int32_t closed = 0;
    // One step, so that of two threads calling at the same moment only one shows the dialog.
    if (m_open.compare_exchange_strong(closed, 1)) {
        t_shownWindow = nullptr;
        if (platform::runModalDialog(kSettingsDialogTemplate, *this) == -1) {
            // The dialog could not be created, so no handler will ever clear the flag.
            m_open.store(0);
        }
        // Only this dialog's window: once it was closed, another thread's may be stored.
        platform::WindowHandle shown = t_shownWindow;
        if (shown) m_window.compare_exchange_strong(shown, nullptr);
        t_shownWindow = nullptr;
        return 0;
    }
    if (platform::WindowHandle window = m_window.load()) platform::bringWindowToTop(window);
    return 0;
}

void DlgCfgCimcore::onInitDialog(platform::WindowHandle window) {
    t_shownWindow = window;
    m_window.store(window);
}

void DlgCfgCimcore::onCommand(platform::WindowHandle window, int id) {
    switch (id) {
        case kSettingsButton:
            winrds::RDS_EditProfileSettings(0, -1);
            break;
        case kSpecialFunctionsButton:
            winrds::RDS_SpecialFunctionsDialog(0);
            break;
        case platform::kIdOk:
        case platform::kIdCancel:
            m_open.store(0);
            platform::endDialog(window, id);
            break;
        default:
            break;
    }
}

bool DlgCfgCimcore::onClose(platform::WindowHandle /*window*/) {
    m_open.store(0);
    return false;  // the default processing turns the close into the Cancel command
}
