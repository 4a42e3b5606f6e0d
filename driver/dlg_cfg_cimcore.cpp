#include "driver/dlg_cfg_cimcore.h"

#include "winrds/winrds_stub.h"

int32_t DlgCfgCimcore::Config() {
    if (m_open.load() == 0) {
        m_open.store(1);
        if (platform::runModalDialog(kSettingsDialogTemplate, *this) == -1) {
            // The dialog could not be created, so no handler will ever clear the flag.
            m_open.store(0);
        }
        m_window.store(nullptr);
        return 0;
    }
    if (platform::WindowHandle window = m_window.load()) platform::bringWindowToTop(window);
    return 0;
}

void DlgCfgCimcore::onInitDialog(platform::WindowHandle window) {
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
