// The machine probe on Windows (machine_probe.h). The trust provider (wintrust.dll, not a
// KnownDLL) and the shell's known folders (shell32, with ole32 to free what it returns) are
// loaded from the system folder only, never through the import table, so that no copy of them
// in the harness's folder is picked up.
#include <windows.h>
// After windows.h:
#include <softpub.h>
#include <wintrust.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "tools/harness/machine_probe.h"
#if defined(_WIN64)
#include "tools/harness/arm_bridge.h"
#endif

namespace harness::machine {

namespace {

// How long a window may take to reach a state before the timing goes on without it.
constexpr DWORD kStateLimitMs = 5000;
constexpr const wchar_t* kWindowClass = L"KvoHarnessMachineCheck";

std::string narrow(const std::wstring& text) {
    if (text.empty()) return "";
    int length = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return "";
    std::string out(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &out[0], length, nullptr, nullptr);
    out.resize(strlen(out.c_str()));
    return out;
}

std::wstring wide(const std::string& text) {
    int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 0) return L"";
    std::wstring out(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], length);
    out.resize(wcslen(out.c_str()));
    return out;
}

std::string hex(DWORD code) {
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return text;
}

std::string systemText(DWORD code) {
    wchar_t text[512] = L"";
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text / sizeof text[0], nullptr);
    std::string message = narrow(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

HMODULE systemLibrary(const wchar_t* name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Function>
Function systemFunction(HMODULE module, const char* name) {
    return module
               ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)))
               : nullptr;
}

std::wstring registryText(HKEY key, const wchar_t* name) {
    wchar_t value[256];
    DWORD type = 0, size = sizeof value - sizeof(wchar_t);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return L"";
    }
    value[size / sizeof(wchar_t)] = 0;
    return value;
}

// --- the pauses in the window's states ------------------------------------------------------

double counterMs(LONGLONG ticks) {
    static const double perMs = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<double>(frequency.QuadPart) / 1000.0;
    }();
    return static_cast<double>(ticks) / perMs;
}

// The measuring thread: it times one state each time `go` is set, and sets `done` after.
struct Timing {
    HANDLE go = nullptr;
    HANDLE done = nullptr;
    std::atomic<bool> quit{false};
    double seconds = 0;
    std::vector<double>* pauses = nullptr;

    void run() {
        for (;;) {
            WaitForSingleObject(go, INFINITE);
            if (quit.load()) return;
            // As the measurement does: the resolution raised for as long as it pauses.
            platform::raiseTimerResolution();
            LARGE_INTEGER start, before, after;
            QueryPerformanceCounter(&start);
            do {
                QueryPerformanceCounter(&before);
                platform::sleepMs(1);
                QueryPerformanceCounter(&after);
                pauses->push_back(counterMs(after.QuadPart - before.QuadPart));
            } while (counterMs(after.QuadPart - start.QuadPart) < seconds * 1000.0);
            platform::restoreTimerResolution();
            SetEvent(done);
        }
    }
};

// Dispatches this thread's messages until `event` is set or `limitMs` has passed; true when
// the event was set.
bool pumpUntilSet(HANDLE event, DWORD limitMs) {
    ULONGLONG until = GetTickCount64() + limitMs;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        ULONGLONG now = GetTickCount64();
        if (now >= until) return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        DWORD which = MsgWaitForMultipleObjects(1, &event, FALSE, static_cast<DWORD>(until - now),
                                                QS_ALLINPUT);
        if (which == WAIT_OBJECT_0) return true;
    }
}

// Dispatches messages until `reached()` holds, at most kStateLimitMs; true when it did. The
// window's state changes with the messages it handles, so each message is a moment to look.
template <typename Reached>
bool pumpUntil(Reached reached) {
    ULONGLONG until = GetTickCount64() + kStateLimitMs;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (reached()) return true;
        ULONGLONG now = GetTickCount64();
        if (now >= until) return false;
        // Woken by the next message, or after a short while for a change no message tells.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

bool contains(const RECT& outer, const RECT& inner) {
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}

// The cover lies over the whole window: it is visible, its rectangle holds the window's, and at
// the window's corners and centre the system finds the cover, not the window.
bool covers(HWND cover, HWND window) {
    RECT outer, inner;
    if (!IsWindowVisible(cover) || !GetWindowRect(cover, &outer) ||
        !GetWindowRect(window, &inner) || !contains(outer, inner)) {
        return false;
    }
    const POINT points[] = {{inner.left, inner.top},
                            {inner.right - 1, inner.top},
                            {inner.left, inner.bottom - 1},
                            {inner.right - 1, inner.bottom - 1},
                            {(inner.left + inner.right) / 2, (inner.top + inner.bottom) / 2}};
    for (const POINT& point : points) {
        if (GetAncestor(WindowFromPoint(point), GA_ROOT) != cover) return false;
    }
    return true;
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

SystemVersion systemVersion() {
    SystemVersion version;
    version.windows = true;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    using GetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
    if (auto getVersion = systemFunction<GetVersionCall>(ntdll, "RtlGetVersion")) {
        OSVERSIONINFOW info;
        memset(&info, 0, sizeof info);
        info.dwOSVersionInfoSize = sizeof info;
        if (getVersion(&info) == 0) {
            version.major = info.dwMajorVersion;
            version.minor = info.dwMinorVersion;
            version.build = info.dwBuildNumber;
        }
    }
    using WineVersionCall = const char*(CDECL*)();
    if (auto wineVersion = systemFunction<WineVersionCall>(ntdll, "wine_get_version")) {
        const char* text = wineVersion();
        version.wine = text && *text ? text : "unknown version";
    }
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
        version.product = narrow(registryText(key, L"ProductName"));
        version.displayVersion = narrow(registryText(key, L"DisplayVersion"));
        if (version.displayVersion.empty()) {
            version.displayVersion = narrow(registryText(key, L"ReleaseId"));
        }
        RegCloseKey(key);
    }
    return version;
}

std::vector<PauseState> timePauses(double secondsPerState) {
    std::vector<PauseState> states = {
        {"shown", false, "", {}}, {"minimized", false, "", {}}, {"covered", false, "", {}}};
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kWindowClass;
    RegisterClassW(&windowClass);
    HWND window =
        CreateWindowExW(0, kWindowClass, L"kvo-harness machine check", WS_OVERLAPPEDWINDOW, 100,
                        100, 480, 320, nullptr, nullptr, instance, nullptr);
    if (!window) {
        std::string why = "no window: error " + std::to_string(GetLastError());
        for (PauseState& state : states) state.how = why;
        return states;
    }

    Timing timing;
    timing.go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    timing.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    timing.seconds = secondsPerState;
    std::thread measuring([&timing] { timing.run(); });
    // Each state's timing lasts secondsPerState; the rest is room for a busy machine.
    const DWORD timingLimitMs = static_cast<DWORD>(secondsPerState * 1000) + 60000;

    HWND cover = nullptr;
    for (PauseState& state : states) {
        if (state.name == "shown") {
            ShowWindow(window, SW_SHOWNORMAL);
            SetForegroundWindow(window);
            state.reached = pumpUntil([&] { return IsWindowVisible(window) && !IsIconic(window); });
            state.how = state.reached
                            ? "visible, not minimized"
                            : "not visible within " + std::to_string(kStateLimitMs / 1000) + " s";
        } else if (state.name == "minimized") {
            ShowWindow(window, SW_MINIMIZE);
            state.reached = pumpUntil([&] { return IsIconic(window) != FALSE; });
            state.how = state.reached
                            ? "minimized (IsIconic)"
                            : "not minimized within " + std::to_string(kStateLimitMs / 1000) + " s";
        } else {
            ShowWindow(window, SW_RESTORE);
            bool restored = pumpUntil([&] { return IsWindowVisible(window) && !IsIconic(window); });
            RECT under;
            GetWindowRect(window, &under);
            // Larger on every side, topmost, and a window of the same process.
            cover = CreateWindowExW(
                WS_EX_TOPMOST, kWindowClass, L"kvo-harness machine check: cover", WS_POPUP,
                under.left - 40, under.top - 40, under.right - under.left + 80,
                under.bottom - under.top + 80, nullptr, nullptr, instance, nullptr);
            if (cover) ShowWindow(cover, SW_SHOWNORMAL);
            state.reached = restored && cover && pumpUntil([&] { return covers(cover, window); });
            state.how = state.reached ? "visible, under a larger topmost window of its own"
                        : !restored   ? "not restored from minimized"
                        : !cover
                            ? "no covering window: error " + std::to_string(GetLastError())
                            : "not covered within " + std::to_string(kStateLimitMs / 1000) + " s";
        }
        timing.pauses = &state.pausesMs;
        SetEvent(timing.go);
        if (!pumpUntilSet(timing.done, timingLimitMs)) {
            state.how += "; the timing did not end";
            break;  // no further state; the join below waits for the thread to finish
        }
    }

    timing.quit.store(true);
    SetEvent(timing.go);
    measuring.join();
    if (cover) DestroyWindow(cover);
    DestroyWindow(window);
    UnregisterClassW(kWindowClass, instance);
    CloseHandle(timing.go);
    CloseHandle(timing.done);
    return states;
}

BridgeStart startBridge(const std::string& folder) {
    BridgeStart start;
#if defined(_WIN64)
    arm::BridgeStartTime timing = arm::timeBridgeStart(folder);
    start.path = timing.bridge;
    start.state = !timing.present   ? BridgeStart::State::Missing
                  : timing.answered ? BridgeStart::State::Answered
                                    : BridgeStart::State::NotStarted;
    start.error = timing.error;
    start.startMs = timing.ms;
    start.endedCleanly = timing.endedCleanly;
#else
    (void)folder;
#endif
    return start;
}

std::string ownPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) return "";
        if (length < path.size()) {
            path.resize(length);
            return narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

const char* signatureMethod() {
    return "WinVerifyTrust, WINTRUST_ACTION_GENERIC_VERIFY_V2, no UI, revocation not checked "
           "(WTD_REVOKE_NONE), no network retrieval (WTD_CACHE_ONLY_URL_RETRIEVAL)";
}

namespace {

// The signature's state by WinVerifyTrust, as application control would find it.
void checkSignature(const std::string& path, ShippedFile& file) {
    using VerifyCall = LONG(WINAPI*)(HWND, GUID*, void*);
    static HMODULE wintrust = systemLibrary(L"wintrust.dll");
    static VerifyCall verify = systemFunction<VerifyCall>(wintrust, "WinVerifyTrust");
    if (!verify) {
        file.signature = "not checked";
        file.signatureText = "wintrust.dll cannot be loaded from the system folder";
        return;
    }
    std::wstring widePath = wide(path);
    WINTRUST_FILE_INFO fileInfo;
    memset(&fileInfo, 0, sizeof fileInfo);
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = widePath.c_str();
    WINTRUST_DATA data;
    memset(&data, 0, sizeof data);
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG result = verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    DWORD code = static_cast<DWORD>(result);
    file.signatureCode = hex(code);
    switch (code) {
        case ERROR_SUCCESS:
            file.signature = "signed (valid)";
            file.signatureText = "the signature and its chain are trusted";
            return;
        case static_cast<DWORD>(TRUST_E_NOSIGNATURE):
        case static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN):
        case static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN):
            file.signature = "not signed";
            break;
        default:
            file.signature = "signed, not trusted";
            break;
    }
    switch (code) {
        case static_cast<DWORD>(TRUST_E_NOSIGNATURE):
            file.signatureText = "no signature";
            return;
        case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
            file.signatureText = "its chain ends in a root certificate this machine does not trust";
            return;
        case static_cast<DWORD>(CERT_E_CHAINING):
            file.signatureText = "its certificate chain cannot be built to a root";
            return;
        case static_cast<DWORD>(TRUST_E_BAD_DIGEST):
            file.signatureText = "the file was changed after it was signed";
            return;
        case static_cast<DWORD>(CERT_E_EXPIRED):
            file.signatureText = "the certificate had expired (and no time stamp covers it)";
            return;
        case static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST):
            file.signatureText = "its certificate is marked as not trusted";
            return;
        default:
            break;
    }
    std::string text = systemText(code);
    file.signatureText = text.empty() ? "WinVerifyTrust error " + file.signatureCode : text;
}

// The program folders: the shell's known folders (ProgramFiles and ProgramFilesX86; a 32-bit
// process on 64-bit Windows gets "Program Files (x86)" for both) and the environment's
// ProgramFiles, ProgramFiles(x86) and ProgramW6432.
std::vector<std::wstring> programFolders() {
    std::vector<std::wstring> folders;
    using KnownFolderCall = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, wchar_t**);
    using FreeCall = void(WINAPI*)(void*);
    static HMODULE shell32 = systemLibrary(L"shell32.dll");
    static HMODULE ole32 = systemLibrary(L"ole32.dll");
    auto knownFolder = systemFunction<KnownFolderCall>(shell32, "SHGetKnownFolderPath");
    auto release = systemFunction<FreeCall>(ole32, "CoTaskMemFree");
    static const GUID kProgramFiles = {
        0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}};
    static const GUID kProgramFilesX86 = {
        0x7c5a40ef, 0xa0fb, 0x4bfc, {0x87, 0x4a, 0xc0, 0xf2, 0xe0, 0xb9, 0xfa, 0x8e}};
    for (const GUID* id : {&kProgramFiles, &kProgramFilesX86}) {
        wchar_t* path = nullptr;
        if (knownFolder && knownFolder(*id, 0, nullptr, &path) == S_OK && path) {
            folders.push_back(path);
        }
        if (path && release) release(path);
    }
    for (const wchar_t* name : {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432"}) {
        wchar_t value[MAX_PATH];
        DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
        if (length > 0 && length < MAX_PATH) folders.push_back(value);
    }
    return folders;
}

// A path in its long form, so that "C:\PROGRA~1" compares as "C:\Program Files".
std::wstring longForm(const std::wstring& path) {
    wchar_t full[1024];
    DWORD length = GetFullPathNameW(path.c_str(), 1024, full, nullptr);
    std::wstring out = length > 0 && length < 1024 ? full : path;
    wchar_t longer[1024];
    length = GetLongPathNameW(out.c_str(), longer, 1024);
    if (length > 0 && length < 1024) out = longer;
    while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
    return out;
}

bool underFolder(const std::wstring& path, const std::wstring& folder) {
    if (folder.empty() || path.size() <= folder.size()) return false;
    if (path[folder.size()] != L'\\' && path[folder.size()] != L'/' && folder.back() != L'\\') {
        return false;
    }
    return CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                                static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

bool inProgramFiles(const std::string& path) {
    std::wstring file = longForm(wide(path));
    for (const std::wstring& folder : programFolders()) {
        if (underFolder(file, longForm(folder))) return true;
    }
    return false;
}

}  // namespace

std::vector<ShippedFile> shippedFiles(const std::string& folder,
                                      const std::vector<std::string>& names,
                                      const std::vector<std::string>& extra) {
    std::vector<std::string> paths;
    std::string base = folder;
    if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
    for (const std::string& name : names) {
        std::string path = base + name;
        DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            paths.push_back(path);
        }
    }
    for (const std::string& path : extra) paths.push_back(path);
    std::vector<ShippedFile> files;
    for (const std::string& path : paths) {
        ShippedFile file;
        file.path = path;
        checkSignature(path, file);
        file.underProgramFiles = inProgramFiles(path);
        files.push_back(file);
    }
    return files;
}

}  // namespace harness::machine
