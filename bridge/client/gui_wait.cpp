// What a host's thread with windows does while it waits for the bridge, as a modal loop does:
// its messages delivered (and dispatched once the wait takes long), its window disabled while
// a window of the arm library's is up. finishCall (calls.cpp) and the start wait with these.
#include <windows.h>

#include "bridge/client/client_internal.h"

namespace winrds {
namespace client {

// After a GUI thread's wait for the bridge woke for its messages: the messages other threads
// send have been delivered by the peek; with `dispatch` the rest are dispatched too, as a modal
// loop does. A WM_QUIT is kept for the host's own loop, to be posted again once the call is
// done (`quit`, `quitCode`).
void deliverMessages(bool dispatch, bool& quit, int& quitCode) {
    MSG message;
    if (!dispatch) {
        if (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) platform::noteHostMessages();
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        return;
    }
    // Whatever comes now is the host's to handle: it may unload the plug-in.
    platform::noteHostMessages();
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            quit = true;
            quitCode = static_cast<int>(message.wParam);
            return;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void HostWindowOff::set(bool off) {
    if (off && !m_window) {
        HWND root = m_active && IsWindow(m_active) ? GetAncestor(m_active, GA_ROOT) : nullptr;
        if (root && IsWindowEnabled(root)) {
            EnableWindow(root, FALSE);
            m_window = root;
            g_disabledWindow.set(root);
        }
    } else if (!off && m_window) {
        EnableWindow(m_window, TRUE);
        m_window = nullptr;
        g_disabledWindow.set(nullptr);
    }
}

platform::ThreadSlot g_disabledWindow;

// The bridge's start, waited for on a GUI thread as every call is (see finishCall): sent
// messages delivered, the rest dispatched once the wait has taken kDispatchAfterMs.
DWORD waitForStart(DWORD count, const HANDLE* handles, DWORD limitMs) {
    if (!IsGUIThread(FALSE)) return WaitForMultipleObjects(count, handles, FALSE, limitMs);
    platform::Timestamp begun = platform::now();
    bool quit = false;
    int quitCode = 0;
    DWORD which = WAIT_TIMEOUT;
    HostWindowOff hostWindow(GetActiveWindow());
    for (;;) {
        int64_t elapsed = msSince(begun);
        if (limitMs != INFINITE && elapsed >= limitMs) break;
        DWORD wait = limitMs == INFINITE ? INFINITE : static_cast<DWORD>(limitMs - elapsed);
        bool dispatch = elapsed >= kDispatchAfterMs;
        // As a modal dialog disables its owner while it dispatches.
        hostWindow.set(dispatch);
        if (!dispatch && wait > kDispatchAfterMs) wait = kDispatchAfterMs;
        which = MsgWaitForMultipleObjectsEx(
            count, handles, wait, dispatch ? QS_ALLINPUT : QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
        if (which < WAIT_OBJECT_0 + count) break;
        deliverMessages(dispatch, quit, quitCode);
        which = WAIT_TIMEOUT;
    }
    hostWindow.set(false);
    if (quit) PostQuitMessage(quitCode);
    return which;
}

}  // namespace client
}  // namespace winrds
