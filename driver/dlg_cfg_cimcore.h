// The "Cimcore Settings" dialog (template 1003): two buttons open the arm library's own
// dialogs, OK closes it. m_open keeps a second Config from opening a second dialog.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

constexpr int kSettingsDialogTemplate = 1003;
constexpr int kSettingsButton = 1029;
constexpr int kSpecialFunctionsButton = 1030;

class DlgCfgCimcore : private platform::DialogEvents {
  public:
    DlgCfgCimcore() = default;
    DlgCfgCimcore(const DlgCfgCimcore&) = delete;
    DlgCfgCimcore& operator=(const DlgCfgCimcore&) = delete;
    virtual ~DlgCfgCimcore() = default;

    // Shows the dialog modally in the calling thread, or raises the one already showing.
    int32_t Config();

    // 1 while the dialog is showing.
    std::atomic<int32_t> m_open{0};

  private:
    void onInitDialog(platform::WindowHandle window) override;
    void onCommand(platform::WindowHandle window, int id) override;
    bool onClose(platform::WindowHandle window) override;

    std::atomic<platform::WindowHandle> m_window{nullptr};
};
