#include "driver/dlg_cfg_cimcore.h"

#include "winrds/arm_call.h"
#include "winrds/winrds_stub.h"

namespace {
// The window of the dialog this thread is showing (set when it is created).
platform::ThreadSlot g_shownWindow;  // the settings dialog this thread shows
}  // namespace

void (*DlgCfgCimcore::s_takingOpenFlag)() = nullptr;

DlgCfgCimcore::~DlgCfgCimcore() {
    if (m_shower) platform::releaseThread(m_shower);
}

// Clears the flag on every way out of the modal run: ended by a button, by WM_QUIT, by a
// forced thread end that unwinds (POSIX). A thread ended on Windows unwinds nothing: the next
// Config finds it gone. Only this run's state: once its dialog was closed, another thread may
// be showing the next one.
struct DlgCfgCimcore::Showing {
    DlgCfgCimcore& dialog;
    uint32_t run;
    ~Showing() {
        platform::WindowHandle shown = static_cast<platform::WindowHandle>(g_shownWindow.get());
        if (shown) dialog.m_window.compare_exchange_strong(shown, nullptr);
        g_shownWindow.set(nullptr);
        std::lock_guard<platform::Mutex> lock(dialog.m_showerLock);
        if (dialog.m_run != run) return;
        if (dialog.m_shower) platform::releaseThread(dialog.m_shower);
        dialog.m_shower = nullptr;
        dialog.m_open.store(0);
    }
};

// Takes the flag for a new run, under the lock. The flag stays 1 after the thread showing the
// dialog was ended by force inside the modal run (TerminateThread runs no cleanup); once that
// thread is gone, so is its dialog, and the flag is taken over.
bool DlgCfgCimcore::BeginShowing(uint32_t& run) {
    std::lock_guard<platform::Mutex> lock(m_showerLock);
    uint32_t code = platform::kStillActive;
    if (m_open.load() && m_shower && platform::threadExitCode(m_shower, &code) &&
        code != platform::kStillActive) {
        platform::releaseThread(m_shower);
        m_shower = nullptr;
        m_window.store(nullptr);
        m_open.store(0);
    }
    if (s_takingOpenFlag) s_takingOpenFlag();
    int32_t closed = 0;
    // One step, so that of two threads calling at the same moment only one shows the dialog.
    if (!m_open.compare_exchange_strong(closed, 1)) return false;
    if (m_shower) platform::releaseThread(m_shower);
    m_shower = platform::currentThread();
    m_showerId = platform::currentThreadId();
    run = ++m_run;
    return true;
}

int32_t DlgCfgCimcore::Config() {
    uint32_t run = 0;
    if (BeginShowing(run)) {
        g_shownWindow.set(nullptr);
        m_armFailed.store(false);
        {
            Showing showing{*this, run};
            platform::runModalDialog(kSettingsDialogTemplate, *this);
        }
        return m_armFailed.load() ? 1 : 0;
    }
    if (platform::WindowHandle window = m_window.load()) platform::bringWindowToTop(window);
    return 0;
}

void DlgCfgCimcore::ShownHereUnwound() {
    uint32_t run = 0;
    {
        std::lock_guard<platform::Mutex> lock(m_showerLock);
        // Only a run of this thread's.
        if (!m_open.load() || !m_shower || m_showerId != platform::currentThreadId()) return;
        run = m_run;
    }
    Showing{*this, run};
}

int32_t DlgCfgCimcore::BringUpIfShown() {
    platform::WindowHandle window = m_window.load();
    if (!m_open.load() || !window) return 1;
    platform::bringWindowToTop(window);
    return 0;
}

void DlgCfgCimcore::onInitDialog(platform::WindowHandle window) {
    g_shownWindow.set(window);
    m_window.store(window);
}

void DlgCfgCimcore::onCommand(platform::WindowHandle window, int id) {
    switch (id) {
        case kSettingsButton:
            // The arm library's own dialogs: an exception from them stops here, the settings
            // dialog stays, and Config reports the failure when it ends.
            if (!winrds::armCall([] { winrds::RDS_EditProfileSettings(0, -1); })) {
                m_armFailed.store(true);
            }
            break;
        case kSpecialFunctionsButton:
            if (!winrds::armCall([] { winrds::RDS_SpecialFunctionsDialog(0); })) {
                m_armFailed.store(true);
            }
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
