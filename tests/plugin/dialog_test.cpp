// The settings dialog through the exported Config: on Windows the real dialog window, driven
// from a second thread; on POSIX the headless stand-in, scripted.
#include <atomic>
#include <chrono>
#include <thread>

#ifndef _WIN32
#include "platform/posix_hooks.h"
#endif

#include "tests/plugin/plugin_fixture.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#endif

namespace {

using Calls = std::vector<std::string>;

// Polls until done() holds; false when it still does not after half a minute (a dialog's
// thread under a loaded emulator can take seconds to get there).
template <class Condition>
bool waitUntil(Condition done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
#ifdef _WIN32
        Sleep(1);  // leaves the CPU to the dialog's thread, which Wine runs emulated
#else
        std::this_thread::yield();
#endif
    }
    return true;
}

// Two host threads that call body(0) and body(1) at the same moment: each spins until both
// have started, so neither is still being created when the other makes its call.
class TwoThreads {
  public:
    template <class Body>
    explicit TwoThreads(Body body) {
        for (int i = 0; i < 2; ++i) {
            m_threads[i] = std::thread([this, body, i] {
                m_started.fetch_add(1);
                while (m_started.load() < 2) {
                }
                body(i);
            });
        }
    }
    ~TwoThreads() { join(); }
    void join() {
        for (std::thread& t : m_threads) {
            if (t.joinable()) t.join();
        }
    }

  private:
    std::atomic<int> m_started{0};
    std::thread m_threads[2];
};

#ifdef _WIN32

// Generous: the first window of a fresh Wine prefix on a loaded machine takes seconds.
HWND waitForDialog() {
    DWORD start = GetTickCount();
    while (GetTickCount() - start < 30000) {
        HWND h = FindWindowA("#32770", "Cimcore Settings");
        if (h && IsWindowVisible(h)) return h;
        Sleep(1);
    }
    return nullptr;
}

BOOL CALLBACK collectSettingsDialog(HWND h, LPARAM p) {
    char title[64] = {0};
    GetWindowTextA(h, title, sizeof title);
    if (std::string(title) == "Cimcore Settings" && IsWindowVisible(h)) {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
    }
    return TRUE;
}

// Every visible settings dialog, top to bottom.
std::vector<HWND> settingsDialogs() {
    std::vector<HWND> found;
    EnumWindows(collectSettingsDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

int countDialogs() {
    return static_cast<int>(settingsDialogs().size());
}

std::string controlText(HWND dialog, int id) {
    char text[64] = {0};
    GetDlgItemTextA(dialog, id, text, sizeof text);
    return text;
}

// Saves the dialog as a 24-bit BMP (the test script turns it into a PNG).
void saveScreenshot(HWND window, const std::string& path) {
    RECT r;
    GetWindowRect(window, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = w;
    info.biHeight = h;
    info.biPlanes = 1;
    info.biBitCount = 24;
    int stride = (w * 3 + 3) & ~3;
    std::string pixels(static_cast<size_t>(stride * h), '\0');
    GetDIBits(memory, bitmap, 0, h, &pixels[0], reinterpret_cast<BITMAPINFO*>(&info),
              DIB_RGB_COLORS);
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    if (FILE* out = fopen(path.c_str(), "wb")) {
        fwrite(&file, sizeof file, 1, out);
        fwrite(&info, sizeof info, 1, out);
        fwrite(pixels.data(), pixels.size(), 1, out);
        fclose(out);
    }
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}

enum class Close { Ok, CloseBox, Escape, Enter };

void closeDialog(HWND dialog, Close how) {
    switch (how) {
        case Close::Ok:
            SendMessageA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
            break;
        case Close::CloseBox:
            PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
            break;
        case Close::Escape:
            PostMessageA(GetDlgItem(dialog, IDOK), WM_KEYDOWN, VK_ESCAPE, 0);
            break;
        case Close::Enter:  // the dialog manager turns it into the default button's command
            PostMessageA(GetDlgItem(dialog, IDOK), WM_KEYDOWN, VK_RETURN, 0);
            break;
    }
}

TEST_F(PluginTest, SettingsDialogShowsOnceAndEndsEveryWay) {
    connect();
    for (Close how : {Close::Ok, Close::CloseBox, Close::Escape, Close::Enter}) {
        SCOPED_TRACE(static_cast<int>(how));
        int32_t result = -1;
        std::thread host([&] { result = plugin->Config(); });
        HWND dialog = waitForDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(controlText(dialog, IDOK), "OK");
        EXPECT_EQ(controlText(dialog, 1029), "Settings");
        EXPECT_EQ(controlText(dialog, 1030), "Special Functions");
        if (how == Close::Ok) {
            Sleep(200);
            saveScreenshot(dialog, testenv::joinPath(testenv::buildDir(), "settings-dialog.bmp"));
        }
        arm->logClear();
        SendMessageA(GetDlgItem(dialog, 1029), BM_CLICK, 0, 0);
        SendMessageA(GetDlgItem(dialog, 1030), BM_CLICK, 0, 0);
        EXPECT_EQ(arm->calls(),
                  (Calls{"RDS_EditProfileSettings(0,-1)", "RDS_SpecialFunctionsDialog(0)"}));
        // A second Config from another thread only raises the window.
        EXPECT_EQ(plugin->Config(), 0);
        EXPECT_EQ(countDialogs(), 1);
        closeDialog(dialog, how);
        host.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(countDialogs(), 0);
    }
}

// Whether `upper` lies above `lower` in the order of the top-level windows.
bool above(HWND upper, HWND lower) {
    for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT)) {
        if (w == upper) return true;
        if (w == lower) return false;
    }
    return false;
}

// The arm library's own dialogs, from the settings dialog's buttons: the 64-bit plug-in's
// bridge brings them up in front of the settings dialog (and so of the host), although they
// belong to another process.
TEST_F(PluginTest, ArmLibraryDialogsComeUpInFrontOfTheSettingsDialog) {
#if !defined(_WIN64)
    GTEST_SKIP() << "the 32-bit plug-in calls the arm library in its own process: the owner of "
                    "the library's windows is the library's business";
#endif
    SetEnvironmentVariableA("KVO_ARM_DIALOGS", "1");
    connect();
    int32_t result = -1;
    std::thread host([&] { result = plugin->Config(); });
    HWND dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    for (int button : {1029, 1030}) {
        SCOPED_TRACE(button);
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, button)));
        HWND box = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            box = FindWindowA("#32770", "Virtual arm");
            return box && IsWindowVisible(box);
        }));
        if (!box) break;
        EXPECT_TRUE(GetWindowLongA(box, GWL_EXSTYLE) & WS_EX_TOPMOST);
        EXPECT_TRUE(above(box, dialog));
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        EXPECT_TRUE(waitUntil([&] { return !IsWindow(box); }));
    }
    closeDialog(dialog, Close::Ok);
    host.join();
    SetEnvironmentVariableA("KVO_ARM_DIALOGS", nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(arm->calls(),
              (Calls{"RDS_EditProfileSettings(0,-1)", "RDS_SpecialFunctionsDialog(0)"}));
}

// The bridge ended while the arm library's dialog is up: the button's call comes back at once
// (the settings dialog is usable again), the connection reads lost, and the next Connect(1)
// starts a fresh bridge.
TEST_F(PluginTest, BridgeEndedWhileAnArmDialogIsUpGivesTheSettingsDialogBack) {
#if !defined(_WIN64)
    GTEST_SKIP() << "the 32-bit plug-in has no bridge";
#else
    SetEnvironmentVariableA("KVO_ARM_DIALOGS", "1");
    connect();
    int32_t result = -1;
    std::thread host([&] { result = plugin->Config(); });
    HWND dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(1029, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, 1029)));
    HWND box = nullptr;
    EXPECT_TRUE(waitUntil([&] {
        box = FindWindowA("#32770", "Virtual arm");
        return box && IsWindowVisible(box);
    }));
    // Up for longer than any call's limit would allow, had the dialog not been the user's time.
    testenv::sleepMs(6000);
    EXPECT_TRUE(IsWindow(box));
    EXPECT_EQ(plugin->IsConnected(), 1);
    EXPECT_FALSE(IsWindowEnabled(dialog)) << "the settings dialog is off while the arm's is up";
    std::vector<uint32_t> bridges = testenv::bridgeProcessesOf(GetCurrentProcessId());
    ASSERT_EQ(bridges.size(), 1u);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, bridges[0]);
    ASSERT_NE(process, nullptr);
    DWORD start = GetTickCount();
    TerminateProcess(process, 1);
    EXPECT_TRUE(waitUntil([&] { return IsWindowEnabled(dialog) != 0; }));
    DWORD took = GetTickCount() - start;
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
    printf("[ info ] the button's call came back %lu ms after the bridge was ended\n", took);
    EXPECT_LT(took, 2000u);
    for (int i = 0; i < 1000 && plugin->IsConnected(); ++i) testenv::sleepMs(1);
    EXPECT_EQ(plugin->IsConnected(), 0);
    closeDialog(dialog, Close::Ok);
    host.join();
    SetEnvironmentVariableA("KVO_ARM_DIALOGS", nullptr);
    // The button's call failed with its bridge: Config reports it, as when the library throws.
    EXPECT_EQ(result, 1);
    std::vector<std::string> texts = messages.texts();
    EXPECT_TRUE(texts.empty()) << texts[0];
    arm->logClear();
    EXPECT_EQ(plugin->Connect(1), 0);
    EXPECT_EQ(plugin->IsConnected(), 1);
    EXPECT_EQ(arm->calls(),
              (Calls{"RDS_GetVersion()", "RDS_InitializeAndConnect(0)", "RDS_ResetArm(0,0,0)"}));
#endif
}

TEST_F(PluginTest, SettingsButtonsDoNothingBeforeAnyConnection) {
    int32_t result = -1;
    std::thread host([&] { result = plugin->Config(); });
    HWND dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    SendMessageA(GetDlgItem(dialog, 1029), BM_CLICK, 0, 0);
    SendMessageA(GetDlgItem(dialog, 1030), BM_CLICK, 0, 0);
    closeDialog(dialog, Close::Ok);
    host.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(arm->calls().empty());
}

TEST_F(PluginTest, TwoThreadsCallingConfigAtOnceShowOneDialog) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> returned{0};
        int32_t results[2] = {-1, -1};
        TwoThreads callers([&](int i) {
            results[i] = plugin->Config();
            returned.fetch_add(1);
        });
        EXPECT_NE(waitForDialog(), nullptr);
        // The call that found the dialog open is back while the dialog is still up (and not
        // showing a second one).
        waitUntil([&] { return returned.load() == 1 || countDialogs() > 1; });
        EXPECT_EQ(returned.load(), 1);
        EXPECT_EQ(countDialogs(), 1);
        // OK on whatever is showing until both calls are back (a wrong second dialog too).
        waitUntil([&] {
            for (HWND dialog : settingsDialogs()) closeDialog(dialog, Close::Ok);
            return returned.load() == 2;
        });
        callers.join();
        EXPECT_EQ(results[0], 0);
        EXPECT_EQ(results[1], 0);
        EXPECT_EQ(countDialogs(), 0);
    }
}

// True when window `upper` is above `lower` in the window order.
bool isAbove(HWND upper, HWND lower) {
    for (HWND h = GetWindow(lower, GW_HWNDPREV); h; h = GetWindow(h, GW_HWNDPREV)) {
        if (h == upper) return true;
    }
    return false;
}

TEST_F(PluginTest, SecondConfigBringsTheDialogAboveAnotherWindow) {
    int32_t result = -1;
    std::thread host([&] { result = plugin->Config(); });
    HWND dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    RECT r;
    GetWindowRect(dialog, &r);
    // A window of the test's own over the dialog, twice: it must drop below both times.
    HWND cover = CreateWindowExA(0, "STATIC", "cover", WS_POPUP | WS_VISIBLE, r.left - 10,
                                 r.top - 10, r.right - r.left + 20, r.bottom - r.top + 20, nullptr,
                                 nullptr, GetModuleHandleA(nullptr), nullptr);
    EXPECT_NE(cover, nullptr);
    for (int i = 0; cover && i < 2; ++i) {
        // The dialog may still be settling after its creation (its own activation puts it on
        // top): cover it until it stays covered.
        for (int t = 0; t < 50; ++t) {
            SetWindowPos(cover, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            if (isAbove(cover, dialog)) break;
            Sleep(20);
        }
        EXPECT_TRUE(isAbove(cover, dialog));
        EXPECT_EQ(plugin->Config(), 0);
        EXPECT_TRUE(isAbove(dialog, cover));
        EXPECT_EQ(countDialogs(), 1);
    }
    DestroyWindow(cover);
    closeDialog(dialog, Close::Ok);
    host.join();
    EXPECT_EQ(result, 0);
}

// However the modal run ends, by the dialog's buttons or not, the next Config shows the
// dialog again: a WM_QUIT reaching its loop, the thread showing it ended by force. An
// exception from the arm library's own dialog stays inside: the settings dialog goes on, and
// Config reports the failure with 1 when it ends.
TEST_F(PluginTest, DialogEndedAnyWayLetsTheNextConfigShowIt) {
    enum class End { Quit, ArmThrows, ThreadEnded };
    const struct {
        const char* name;
        End end;
        int32_t result;  // Config's, where it returns
    } cases[] = {{"WM_QUIT", End::Quit, 0},
                 {"arm library throws", End::ArmThrows, 1},
                 {"thread ended by force", End::ThreadEnded, -1}};
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t result = -1;
        std::atomic<DWORD> hostId{0};
        std::atomic<HANDLE> hostHandle{nullptr};
        std::thread host([&] {
            HANDLE self = nullptr;
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                            FALSE, DUPLICATE_SAME_ACCESS);
            hostHandle.store(self);
            hostId.store(GetCurrentThreadId());
            result = plugin->Config();
        });
        HWND dialog = waitForDialog();
        ASSERT_NE(dialog, nullptr);
        switch (c.end) {
            case End::Quit:
                PostThreadMessageA(hostId.load(), WM_QUIT, 0, 0);
                break;
            case End::ArmThrows:
                arm->setRaise("RDS_EditProfileSettings");
                SendMessageA(GetDlgItem(dialog, 1029), BM_CLICK, 0, 0);
                EXPECT_TRUE(IsWindow(dialog));
                closeDialog(dialog, Close::Ok);
                break;
            case End::ThreadEnded:
                // Once its modal loop idles in its wait for messages: a thread ended in the
                // middle of the system's window code may leave that code's locks held.
                Sleep(500);
                TerminateThread(hostHandle.load(), 0);
                break;
        }
        host.join();
        CloseHandle(hostHandle.load());
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(waitUntil([] { return countDialogs() == 0; }));
        // The next Config shows the dialog.
        std::thread next([&] { result = plugin->Config(); });
        HWND again = waitForDialog();
        EXPECT_NE(again, nullptr);
        if (again) closeDialog(again, Close::Ok);
        next.join();
        EXPECT_EQ(result, 0);
    }
}

#else

TEST_F(PluginTest, SettingsDialogButtonsReachTheArmAndASecondConfigOnlyRaisesIt) {
    connect();
    int32_t nested = -1;
    int raisedBefore = platform::posix::bringToTopCount();
    platform::posix::setDialogScript([&](platform::WindowHandle w, platform::DialogEvents& events) {
        events.onCommand(w, 1029);
        events.onCommand(w, 1030);
        nested = plugin->Config();
        events.onCommand(w, platform::kIdOk);
    });
    EXPECT_EQ(plugin->Config(), 0);
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(platform::posix::bringToTopCount(), raisedBefore + 1);
    EXPECT_EQ(arm->calls(),
              (Calls{"RDS_EditProfileSettings(0,-1)", "RDS_SpecialFunctionsDialog(0)"}));

    platform::posix::setDialogScript(nullptr);
}

// However the dialog ends, the next Config shows it again. What the dialog manager makes of
// each way: the close box is WM_CLOSE, whose default processing sends Cancel; Escape is the
// Cancel command; Enter the default button's, OK.
TEST_F(PluginTest, EveryWayOfClosingLetsTheNextConfigShowTheDialog) {
    struct Way {
        const char* name;
        void (*close)(platform::WindowHandle, platform::DialogEvents&);
    };
    const Way ways[] = {
        {"close box",
         [](platform::WindowHandle w, platform::DialogEvents& events) {
             if (!events.onClose(w)) events.onCommand(w, platform::kIdCancel);
         }},
        {"Escape",
         [](platform::WindowHandle w, platform::DialogEvents& events) {
             events.onCommand(w, platform::kIdCancel);
         }},
        {"Enter", [](platform::WindowHandle w,
                     platform::DialogEvents& events) { events.onCommand(w, platform::kIdOk); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        int runs = 0;
        auto close = way.close;
        platform::posix::setDialogScript(
            [&](platform::WindowHandle w, platform::DialogEvents& events) {
                ++runs;
                close(w, events);
            });
        EXPECT_EQ(plugin->Config(), 0);
        EXPECT_EQ(plugin->Config(), 0);
        EXPECT_EQ(runs, 2);
    }
    platform::posix::setDialogScript(nullptr);
}

// Before any connection the stub has resolved nothing: the buttons reach no arm library,
// although the virtual arm is loaded in this process (by the test) and would log a call.
TEST_F(PluginTest, SettingsButtonsDoNothingBeforeAnyConnection) {
    ASSERT_TRUE(arm->library.loaded());
    platform::posix::setDialogScript([&](platform::WindowHandle w, platform::DialogEvents& events) {
        events.onCommand(w, 1029);
        events.onCommand(w, 1030);
        events.onCommand(w, platform::kIdOk);
    });
    EXPECT_EQ(plugin->Config(), 0);
    platform::posix::setDialogScript(nullptr);
    EXPECT_TRUE(arm->calls().empty());
    // Once connected, the same clicks reach it: the log above could have shown them.
    connect();
    platform::posix::setDialogScript([&](platform::WindowHandle w, platform::DialogEvents& events) {
        events.onCommand(w, 1029);
        events.onCommand(w, platform::kIdOk);
    });
    EXPECT_EQ(plugin->Config(), 0);
    platform::posix::setDialogScript(nullptr);
    EXPECT_EQ(arm->calls(), (Calls{"RDS_EditProfileSettings(0,-1)"}));
}

// An exception from the arm library's own dialogs stays inside: the settings dialog goes on
// (its next button still works), and Config reports the failure with 1 when it ends.
TEST_F(PluginTest, ArmLibraryThrowingFromADialogButtonStaysInside) {
    connect();
    for (int button : {1029, 1030}) {
        SCOPED_TRACE(button);
        arm->setRaise(button == 1029 ? "RDS_EditProfileSettings" : "RDS_SpecialFunctionsDialog");
        arm->logClear();
        platform::posix::setDialogScript(
            [&](platform::WindowHandle w, platform::DialogEvents& events) {
                events.onCommand(w, button);
                events.onCommand(w, button);
                events.onCommand(w, platform::kIdOk);
            });
        EXPECT_EQ(plugin->Config(), 1);
        EXPECT_EQ(arm->calls().size(), 3u);  // the throwing call, its raise, the next call
        // A dialog ended without trouble reports none.
        platform::posix::setDialogScript(
            [&](platform::WindowHandle w, platform::DialogEvents& events) {
                events.onCommand(w, platform::kIdOk);
            });
        EXPECT_EQ(plugin->Config(), 0);
    }
    platform::posix::setDialogScript(nullptr);
}

TEST_F(PluginTest, DialogThatCannotBeCreatedDoesNotStayOpen) {
    platform::posix::setDialogsCreatable(false);
    EXPECT_EQ(plugin->Config(), 0);
    platform::posix::setDialogsCreatable(true);
    int runs = 0;
    platform::posix::setDialogScript([&](platform::WindowHandle w, platform::DialogEvents& events) {
        ++runs;
        events.onCommand(w, platform::kIdOk);
    });
    EXPECT_EQ(plugin->Config(), 0);
    EXPECT_EQ(runs, 1);
    platform::posix::setDialogScript(nullptr);
}

TEST_F(PluginTest, TwoThreadsCallingConfigAtOnceShowOneDialog) {
    std::atomic<int> shown{0}, returned{0};
    std::atomic<bool> otherReturnedWhileOpen{false};
    platform::posix::setDialogScript([&](platform::WindowHandle w, platform::DialogEvents& events) {
        shown.fetch_add(1);
        // Open until the other caller has come and gone, or has wrongly shown a second dialog.
        waitUntil([&] { return returned.load() > 0 || shown.load() > 1; });
        otherReturnedWhileOpen.store(returned.load() > 0);
        events.onCommand(w, platform::kIdOk);
    });
    for (int round = 0; round < 1000; ++round) {
        shown = 0;
        returned = 0;
        otherReturnedWhileOpen = false;
        int32_t results[2] = {-1, -1};
        TwoThreads callers([&](int i) {
            results[i] = plugin->Config();
            returned.fetch_add(1);
        });
        callers.join();
        // One shown in every round: also proves the previous round's OK closed it for good.
        ASSERT_EQ(shown.load(), 1) << "round " << round;
        ASSERT_TRUE(otherReturnedWhileOpen.load()) << "round " << round;
        ASSERT_EQ(results[0], 0);
        ASSERT_EQ(results[1], 0);
    }
    platform::posix::setDialogScript(nullptr);
}

// A one-shot flag one thread waits on (a few seconds at most) until another raises it.
struct Flag {
    std::atomic<bool> raised{false};
    void raise() { raised.store(true); }
    bool wait() const {
        return waitUntil([this] { return raised.load(); });
    }
};

TEST_F(PluginTest, DialogEndingAfterTheNextOneOpenedKeepsTheNewerWindow) {
    // A's dialog ends by OK, but A's modal run returns only once B's dialog is up; a Config
    // made then must still find B's window to raise.
    std::atomic<int> dialogs{0};
    Flag aClosed, bShown, raised;
    platform::posix::setDialogScript([&](platform::WindowHandle w, platform::DialogEvents& events) {
        if (dialogs.fetch_add(1) == 0) {
            events.onCommand(w, platform::kIdOk);
            aClosed.raise();
            EXPECT_TRUE(bShown.wait());
        } else {
            bShown.raise();
            EXPECT_TRUE(raised.wait());
            events.onCommand(w, platform::kIdOk);
        }
    });
    int32_t resultA = -1, resultB = -1;
    std::thread a([&] { resultA = plugin->Config(); });
    EXPECT_TRUE(aClosed.wait());
    std::thread b([&] { resultB = plugin->Config(); });
    a.join();
    int raisedBefore = platform::posix::bringToTopCount();
    EXPECT_EQ(plugin->Config(), 0);
    EXPECT_EQ(platform::posix::bringToTopCount(), raisedBefore + 1);
    raised.raise();
    b.join();
    EXPECT_EQ(dialogs.load(), 2);
    EXPECT_EQ(resultA, 0);
    EXPECT_EQ(resultB, 0);
    platform::posix::setDialogScript(nullptr);
}

#endif

}  // namespace
