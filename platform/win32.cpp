// Win32 implementation of the platform services.
#include <windows.h>
// windows.h first: mmsystem.h needs its types.
#include <mmsystem.h>
#include <sys/timeb.h>

#include <atomic>

#include "platform/platform.h"

namespace platform {

namespace {

std::atomic<ClockSource> g_clockSource{nullptr};
std::atomic<int> g_timerRaises{0};

// The module that holds this code: the plug-in DLL, or the program a test links it into.
HINSTANCE ownInstance() {
    HMODULE module = nullptr;
    GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&ownInstance), &module);
    return module;
}

Timestamp realNow() {
    __timeb64 t;
    _ftime64(&t);
    return Timestamp{t.time, t.millitm};
}

INT_PTR CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* events = reinterpret_cast<DialogEvents*>(GetWindowLongPtrA(window, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG:
            SetWindowLongPtrA(window, DWLP_USER, lParam);
            reinterpret_cast<DialogEvents*>(lParam)->onInitDialog(window);
            return TRUE;
        case WM_COMMAND:
            if (events && HIWORD(wParam) == BN_CLICKED) {
                events->onCommand(window, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        case WM_CLOSE:
            // FALSE hands the message to the default processing, which sends IDCANCEL.
            return events && events->onClose(window) ? TRUE : FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

bool isModuleLoaded(const char* fileName) {
    return GetModuleHandleA(fileName) != nullptr;
}

LibraryHandle loadLibrary(const char* path) {
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void* findSymbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void freeLibrary(LibraryHandle library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

RegistryRead readCurrentUserValue(const char* subKey, const char* name, char* buffer,
                                  uint32_t size) {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_CURRENT_USER, subKey, &key) != ERROR_SUCCESS) {
        return RegistryRead::KeyMissing;
    }
    DWORD length = size;
    LONG status =
        RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &length);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? RegistryRead::Read : RegistryRead::ReadFailed;
}

bool existsInCurrentDirectory(const char* name) {
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

void debugOutput(const char* text) {
    OutputDebugStringA(text);
}

void messageBox(const char* text) {
    MessageBoxA(nullptr, text, "KvoScannerCimcore", MB_OK);
}

ThreadHandle startThread(ThreadProc proc, void* argument) {
    HANDLE handle = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(proc),
                                 argument, 0, nullptr);
    return reinterpret_cast<ThreadHandle>(handle);
}

bool threadExitCode(ThreadHandle thread, uint32_t* code) {
    DWORD value = 0;
    if (!GetExitCodeThread(reinterpret_cast<HANDLE>(thread), &value)) return false;
    *code = value;
    return true;
}

void forceEndThread(ThreadHandle thread) {
    TerminateThread(reinterpret_cast<HANDLE>(thread), 0);
}

void releaseThread(ThreadHandle thread) {
    CloseHandle(reinterpret_cast<HANDLE>(thread));
}

void sleepMs(uint32_t milliseconds) {
    Sleep(milliseconds);
}

Timestamp now() {
    ClockSource source = g_clockSource.load(std::memory_order_acquire);
    return source ? source() : realNow();
}

void setClockSource(ClockSource source) {
    g_clockSource.store(source, std::memory_order_release);
}

void raiseTimerResolution() {
    timeBeginPeriod(1);
    g_timerRaises.fetch_add(1);
}

void restoreTimerResolution() {
    timeEndPeriod(1);
    g_timerRaises.fetch_sub(1);
}

int timerResolutionRaises() {
    return g_timerRaises.load();
}

int runModalDialog(int templateId, DialogEvents& events) {
    INT_PTR result = DialogBoxParamA(ownInstance(), MAKEINTRESOURCEA(templateId), nullptr,
                                     dialogProc, reinterpret_cast<LPARAM>(&events));
    return static_cast<int>(result);
}

void endDialog(WindowHandle window, int result) {
    EndDialog(static_cast<HWND>(window), result);
}

void bringWindowToTop(WindowHandle window) {
    BringWindowToTop(static_cast<HWND>(window));
}

}  // namespace platform
