// The settings dialog through the exported Config: on Windows the real dialog window, driven
// from a second thread; on POSIX the headless stand-in, scripted.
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

#ifdef _WIN32

HWND waitForDialog() {
    for (int i = 0; i < 5000; ++i) {
        HWND h = FindWindowA("#32770", "Cimcore Settings");
        if (h && IsWindowVisible(h)) return h;
        Sleep(1);
    }
    return nullptr;
}

BOOL CALLBACK countSettingsDialog(HWND h, LPARAM p) {
    char title[64] = {0};
    GetWindowTextA(h, title, sizeof title);
    if (std::string(title) == "Cimcore Settings" && IsWindowVisible(h)) {
        ++*reinterpret_cast<int*>(p);
    }
    return TRUE;
}

int countDialogs() {
    int count = 0;
    EnumWindows(countSettingsDialog, reinterpret_cast<LPARAM>(&count));
    return count;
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

enum class Close { Ok, CloseBox, Escape };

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
    }
}

TEST_F(PluginTest, SettingsDialogShowsOnceAndEndsEveryWay) {
    connect();
    for (Close how : {Close::Ok, Close::CloseBox, Close::Escape}) {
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

    // Ended by the close box (default processing: Cancel) it shows again next time.
    int runs = 0;
    platform::posix::setDialogScript([&](platform::WindowHandle w, platform::DialogEvents& events) {
        ++runs;
        if (!events.onClose(w)) events.onCommand(w, platform::kIdCancel);
    });
    EXPECT_EQ(plugin->Config(), 0);
    EXPECT_EQ(plugin->Config(), 0);
    EXPECT_EQ(runs, 2);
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

#endif

}  // namespace
