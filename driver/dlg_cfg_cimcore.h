// The "Cimcore Settings" dialog (template 1003): two buttons open the arm library's own
// dialogs, OK closes it. m_open keeps a second Config from opening a second dialog.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

constexpr int kSettingsDialogTemplate = 1003;
constexpr int kSettingsButton = 1029;
constexpr int kSpecialFunctionsButton = 1030;

class DlgCfgCimcore : private platform::DialogEvents {
  public:
    DlgCfgCimcore() = default;
    DlgCfgCimcore(const DlgCfgCimcore&) = delete;
    DlgCfgCimcore& operator=(const DlgCfgCimcore&) = delete;
    virtual ~DlgCfgCimcore();

    // Shows the dialog modally in the calling thread, or raises the one already showing.
    // 0, or 1 when a call into the arm library from one of its buttons threw.
    int32_t Config();
    // Config asked for from inside another call of the host's on this thread: brings a dialog
    // already shown to the top (0), opens none (1).
    int32_t BringUpIfShown();
    // The modal run of this thread's was unwound by a host's exception without its cleanup:
    // the flag is dropped as the run's end would drop it.
    void ShownHereUnwound();

    // 1 while the dialog is showing.
    std::atomic<int32_t> m_open{0};

    // Called by every Config where it takes m_open, just before; null but in tests, which
    // hold a caller there to make a second one arrive at that very moment.
    static void (*s_takingOpenFlag)();

  private:
    struct Showing;
    bool BeginShowing(uint32_t& run);
    void onInitDialog(platform::WindowHandle window) override;
    void onCommand(platform::WindowHandle window, int id) override;
    bool onClose(platform::WindowHandle window) override;

    std::atomic<platform::WindowHandle> m_window{nullptr};
    std::atomic<bool> m_armFailed{false};
    // The thread running the modal loop (null where that cannot be told), guarded by the lock.
    platform::ThreadHandle m_shower = nullptr;
    uintptr_t m_showerId = 0;  // the id of the thread m_shower is
    uint32_t m_run = 0;        // counts the dialog's modal runs
    platform::Mutex m_showerLock;
};
