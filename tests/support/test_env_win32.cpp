#include <windows.h>
// After windows.h, which it builds on.
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_env.h"
#include "tools/common/timer_calls_win32.h"

namespace testenv {

namespace {
constexpr const char* kArmKey = "SOFTWARE\\Romer\\WinRDS\\General";

// An exception that nothing in the process handles ends the test program at once, with a line
// saying so, instead of starting Wine's debugger (which waits for good under Xvfb). Frame
// handlers, the plug-in's among them, have all had their turn before this filter runs.
LONG WINAPI endOnUnhandledException(EXCEPTION_POINTERS* info) {
    DWORD code = info->ExceptionRecord->ExceptionCode;
    void* address = info->ExceptionRecord->ExceptionAddress;
    // Where it happened: the module and the offset in it, or no module (unloaded code).
    char module[MAX_PATH] = "no module";
    HMODULE base = nullptr;
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(address), &base)) {
        GetModuleFileNameA(base, module, sizeof module);
    }
    fflush(stdout);
    fprintf(stdout,
            "\n[ info ] unhandled exception 0x%08lX at %p (%s+0x%llx) on thread %lu: the process "
            "ends\n",
            static_cast<unsigned long>(code), address, module,
            static_cast<unsigned long long>(static_cast<char*>(address) -
                                            reinterpret_cast<char*>(base)),
            static_cast<unsigned long>(GetCurrentThreadId()));
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

const bool g_filterSet = (SetUnhandledExceptionFilter(endOnUnhandledException), true);
}  // namespace

std::string buildDir() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string exe(path, length);
    std::string dir = exe.substr(0, exe.find_last_of("\\/"));
    return dir.substr(0, dir.find_last_of("\\/"));
}

std::string joinPath(const std::string& a, const std::string& b) {
    return a + "\\" + b;
}
std::string libraryFile(const std::string& stem) {
    return stem + ".dll";
}

bool copyFile(const std::string& from, const std::string& to) {
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

void sleepMs(int milliseconds) {
    Sleep(milliseconds);
}

void deleteArmKey() {
    RegDeleteTreeA(HKEY_CURRENT_USER, kArmKey);
}

void createArmKey() {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kArmKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
        RegCloseKey(key);
    }
}

void setInstallDirectoryBytes(const void* data, uint32_t size, uint32_t type) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kArmKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    RegSetValueExA(key, "InstallDirectory", 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

void searchCurrentDirectoryForLibraries(bool searched) {
    // SetDllDirectory("") would do on Windows, but Wine keeps searching the current directory.
    using SetDefault = BOOL(WINAPI*)(DWORD);
    auto setDefault = reinterpret_cast<SetDefault>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories")));
    if (!searched && setDefault) setDefault(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    SetDllDirectoryA(searched ? nullptr : "");
}

namespace {
constexpr const char* kChildVariable = "KVO_TEST_CHILD";
}

bool inChildProcess() {
    char value[4] = {0};
    return GetEnvironmentVariableA(kChildVariable, value, sizeof value) > 0;
}

int runInChildProcess(const std::string& name) {
    char program[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    std::string command = "\"" + std::string(program) + "\" --gtest_filter=" + name;
    SetEnvironmentVariableA(kChildVariable, "1");
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    BOOL started = CreateProcessA(program, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &process);
    SetEnvironmentVariableA(kChildVariable, nullptr);
    if (!started) return -1;
    DWORD code = 1;
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
    }
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

void setInstallDirectory(const std::string& directory) {
    setInstallDirectoryBytes(directory.c_str(), static_cast<uint32_t>(directory.size() + 1),
                             REG_SZ);
}

TempDir::TempDir() {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    static std::atomic<int> counter{0};
    m_path = std::string(base) + "kvo-test-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(counter++);
    CreateDirectoryA(m_path.c_str(), nullptr);
}

TempDir::~TempDir() {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((m_path + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::string name = data.cFileName;
            if (name == "." || name == "..") continue;
            std::string full = m_path + "\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryA(full.c_str());
            } else {
                DeleteFileA(full.c_str());
            }
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    RemoveDirectoryA(m_path.c_str());
}

CurrentDirectory::CurrentDirectory(const std::string& path) {
    char previous[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, previous);
    m_previous = previous;
    SetCurrentDirectoryA(path.c_str());
}

CurrentDirectory::~CurrentDirectory() {
    SetCurrentDirectoryA(m_previous.c_str());
}

// Message boxes are real windows here: a watcher finds each by its class and caption, reads
// its text (the static control 0xFFFF) and presses OK.
struct MessageCapture::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> texts;
    std::atomic<bool> stop{false};
    std::thread watcher;

    void watch() {
        while (!stop.load()) {
            HWND box = FindWindowA("#32770", "KvoScannerCimcore");
            if (box) {
                char text[1024] = {0};
                GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    texts.emplace_back(text);
                }
                SendMessageA(box, WM_COMMAND, IDOK, 0);
                for (int i = 0; i < 500 && IsWindow(box); ++i) Sleep(2);
            }
            Sleep(2);
        }
    }
};

MessageCapture::MessageCapture() : m_impl(new Impl) {
    m_impl->watcher = std::thread([this] { m_impl->watch(); });
}

MessageCapture::~MessageCapture() {
    m_impl->stop.store(true);
    m_impl->watcher.join();
    delete m_impl;
}

std::vector<std::string> MessageCapture::texts() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->texts;
}

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C; a vectored handler sees the text first.
struct DebugCapture::Impl {
    static std::mutex mutex;
    static std::vector<std::string>* lines;
    PVOID handler = nullptr;

    static LONG CALLBACK onException(EXCEPTION_POINTERS* info) {
        EXCEPTION_RECORD* record = info->ExceptionRecord;
        if (record->ExceptionCode == 0x40010006 && record->NumberParameters >= 2) {
            std::lock_guard<std::mutex> lock(mutex);
            if (lines) {
                lines->emplace_back(reinterpret_cast<const char*>(record->ExceptionInformation[1]));
            }
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
};
std::mutex DebugCapture::Impl::mutex;
std::vector<std::string>* DebugCapture::Impl::lines = nullptr;

DebugCapture::DebugCapture() : m_impl(new Impl) {
    std::lock_guard<std::mutex> lock(Impl::mutex);
    Impl::lines = new std::vector<std::string>;
    m_impl->handler = AddVectoredExceptionHandler(1, Impl::onException);
}

DebugCapture::~DebugCapture() {
    RemoveVectoredExceptionHandler(m_impl->handler);
    std::lock_guard<std::mutex> lock(Impl::mutex);
    delete Impl::lines;
    Impl::lines = nullptr;
    delete m_impl;
}

std::vector<std::string> DebugCapture::lines() const {
    std::lock_guard<std::mutex> lock(Impl::mutex);
    return Impl::lines ? *Impl::lines : std::vector<std::string>();
}

bool Library::load(const std::string& path) {
    unload();
    m_handle = LoadLibraryA(path.c_str());
    return m_handle != nullptr;
}

void Library::unload() {
    if (m_handle) FreeLibrary(static_cast<HMODULE>(m_handle));
    m_handle = nullptr;
}

void* Library::symbol(const char* name) const {
    return m_handle ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name))
                    : nullptr;
}

bool libraryLoaded(const std::string& path) {
    return GetModuleHandleA(path.c_str()) != nullptr;
}

// The watch replaces two entries of the module's import table, so that the module's own calls
// of LoadLibraryExA and TerminateThread come here first and then go on to the system.
namespace {

struct WatchState {
    std::mutex mutex;
    std::vector<std::string> loadPaths;
    std::atomic<int> forcedThreadEnds{0};
    std::atomic<decltype(&LoadLibraryExA)> load{nullptr};
    std::atomic<decltype(&TerminateThread)> terminate{nullptr};
};

WatchState& watchState() {
    static WatchState* state = new WatchState;  // a patched module may call in at any time
    return *state;
}

HMODULE WINAPI watchedLoadLibraryExA(LPCSTR path, HANDLE file, DWORD flags) {
    WatchState& state = watchState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.loadPaths.emplace_back(path ? path : "");
    }
    return state.load.load()(path, file, flags);
}

BOOL WINAPI watchedTerminateThread(HANDLE thread, DWORD code) {
    WatchState& state = watchState();
    state.forcedThreadEnds.fetch_add(1);
    return state.terminate.load()(thread, code);
}

using timercalls::importSlot;

void writeSlot(void** slot, void* value) {
    timercalls::writeSlot(slot, value);
}

}  // namespace

struct SystemWatch::Impl {
    HMODULE module = nullptr;
    void** loadSlot = nullptr;
    void** terminateSlot = nullptr;
    void* realLoad = nullptr;
    void* realTerminate = nullptr;
};

SystemWatch::SystemWatch(const Library* module) : m_impl(new Impl) {
    m_impl->module = static_cast<HMODULE>(module ? module->handle() : GetModuleHandleA(nullptr));
    m_impl->loadSlot = importSlot(m_impl->module, "LoadLibraryExA");
    m_impl->terminateSlot = importSlot(m_impl->module, "TerminateThread");
    // A watch that sees nothing would let every check of it pass.
    if (!m_impl->loadSlot || !m_impl->terminateSlot) {
        delete m_impl;
        throw std::runtime_error("the module does not import LoadLibraryExA and TerminateThread");
    }
    WatchState& state = watchState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.loadPaths.clear();
    }
    state.forcedThreadEnds.store(0);
    m_impl->realLoad = *m_impl->loadSlot;
    m_impl->realTerminate = *m_impl->terminateSlot;
    state.load.store(reinterpret_cast<decltype(&LoadLibraryExA)>(m_impl->realLoad));
    state.terminate.store(reinterpret_cast<decltype(&TerminateThread)>(m_impl->realTerminate));
    writeSlot(m_impl->loadSlot, reinterpret_cast<void*>(watchedLoadLibraryExA));
    writeSlot(m_impl->terminateSlot, reinterpret_cast<void*>(watchedTerminateThread));
}

SystemWatch::~SystemWatch() {
    // Only while the module is still loaded: a test may have unloaded the plug-in meanwhile.
    HMODULE still = nullptr;
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(m_impl->loadSlot), &still) &&
        still == m_impl->module) {
        writeSlot(m_impl->loadSlot, m_impl->realLoad);
        writeSlot(m_impl->terminateSlot, m_impl->realTerminate);
    }
    delete m_impl;
}

std::vector<std::string> SystemWatch::loadPaths() const {
    WatchState& state = watchState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.loadPaths;
}

int SystemWatch::forcedThreadEnds() const {
    return watchState().forcedThreadEnds.load();
}

// ---- the timer resolution calls ------------------------------------------------------------

namespace {

struct TimerCallState {
    std::mutex mutex;
    std::vector<std::string> calls;
};

TimerCallState& timerCallState() {
    static TimerCallState* state = new TimerCallState;  // a patched module may call in at exit
    return *state;
}

void recordTimerCall(const char* line) {
    TimerCallState& state = timerCallState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.calls.emplace_back(line);
}

}  // namespace

struct TimerCallLog::Impl {
    HMODULE module = nullptr;
    void** slot = nullptr;
    void* real = nullptr;
};

TimerCallLog::TimerCallLog(const Library& module, bool readable, unsigned controlMask,
                           unsigned stateMask)
    : m_impl(new Impl) {
    m_impl->module = static_cast<HMODULE>(module.handle());
    m_impl->slot = m_impl->module ? importSlot(m_impl->module, "GetProcAddress") : nullptr;
    if (!m_impl->slot) {
        delete m_impl;
        throw std::runtime_error("the module does not import GetProcAddress");
    }
    {
        std::lock_guard<std::mutex> lock(timerCallState().mutex);
        timerCallState().calls.clear();
    }
    timercalls::Log& log = timercalls::log();
    log.readable = readable;
    log.controlMask = controlMask;
    log.stateMask = stateMask;
    log.sink = recordTimerCall;
    m_impl->real = timercalls::writeSlot(m_impl->slot,
                                         reinterpret_cast<void*>(timercalls::loggedGetProcAddress));
}

TimerCallLog::~TimerCallLog() {
    HMODULE still = nullptr;
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(m_impl->slot), &still) &&
        still == m_impl->module) {
        writeSlot(m_impl->slot, m_impl->real);
    }
    timercalls::log().sink = nullptr;
    delete m_impl;
}

std::vector<std::string> TimerCallLog::calls() const {
    std::lock_guard<std::mutex> lock(timerCallState().mutex);
    return timerCallState().calls;
}

unsigned TimerCallLog::controlMask() const {
    return timercalls::log().controlMask;
}

unsigned TimerCallLog::stateMask() const {
    return timercalls::log().stateMask;
}

// ---- the wall clock, jumping ----------------------------------------------------------------

namespace {

struct WallClockState {
    std::atomic<int64_t> jumpMs{0};
    std::atomic<int> reads{0};
};

WallClockState& wallClock() {
    static WallClockState state;
    return state;
}

// The offset of this read, in milliseconds: one more jump than the read before.
int64_t nextOffsetMs() {
    WallClockState& w = wallClock();
    return w.jumpMs.load() * (w.reads.fetch_add(1) + 1);
}

// FILETIME counts 100 ns units.
void shiftFileTime(FILETIME* time, int64_t offsetMs) {
    ULARGE_INTEGER value;
    value.LowPart = time->dwLowDateTime;
    value.HighPart = time->dwHighDateTime;
    value.QuadPart += static_cast<uint64_t>(offsetMs * 10000);
    time->dwLowDateTime = value.LowPart;
    time->dwHighDateTime = value.HighPart;
}

void WINAPI jumpingGetSystemTimeAsFileTime(FILETIME* time) {
    GetSystemTimeAsFileTime(time);
    shiftFileTime(time, nextOffsetMs());
}

struct Timeb64 {  // msvcrt's __timeb64
    int64_t time;
    unsigned short millitm;
    short timezone;
    short dstflag;
};
struct Timeb32 {  // msvcrt's _timeb, 32-bit time
    int32_t time;
    unsigned short millitm;
    short timezone;
    short dstflag;
};

// Milliseconds since 1970 of the jumping clock.
int64_t jumpingUnixMs() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER value;
    value.LowPart = now.dwLowDateTime;
    value.HighPart = now.dwHighDateTime;
    const uint64_t kEpoch = 116444736000000000ull;  // 1970-01-01 in FILETIME units
    return static_cast<int64_t>((value.QuadPart - kEpoch) / 10000) + nextOffsetMs();
}

void __cdecl jumpingFtime64(Timeb64* t) {
    int64_t ms = jumpingUnixMs();
    t->time = ms / 1000;
    t->millitm = static_cast<unsigned short>(ms % 1000);
    t->timezone = 0;
    t->dstflag = 0;
}

void __cdecl jumpingFtime32(Timeb32* t) {
    int64_t ms = jumpingUnixMs();
    t->time = static_cast<int32_t>(ms / 1000);
    t->millitm = static_cast<unsigned short>(ms % 1000);
    t->timezone = 0;
    t->dstflag = 0;
}

int64_t __cdecl jumpingTime64(int64_t* out) {
    int64_t seconds = jumpingUnixMs() / 1000;
    if (out) *out = seconds;
    return seconds;
}

int32_t __cdecl jumpingTime32(int32_t* out) {
    auto seconds = static_cast<int32_t>(jumpingUnixMs() / 1000);
    if (out) *out = seconds;
    return seconds;
}

struct ClockImport {
    const char* dll;
    const char* name;
    void* replacement;
};

const ClockImport kClockImports[] = {
    {"kernel32.dll", "GetSystemTimeAsFileTime",
     reinterpret_cast<void*>(jumpingGetSystemTimeAsFileTime)},
    {"kernel32.dll", "GetSystemTimePreciseAsFileTime",
     reinterpret_cast<void*>(jumpingGetSystemTimeAsFileTime)},
    {"msvcrt.dll", "_ftime64", reinterpret_cast<void*>(jumpingFtime64)},
    {"msvcrt.dll", "_ftime", reinterpret_cast<void*>(jumpingFtime32)},
    {"msvcrt.dll", "_ftime32", reinterpret_cast<void*>(jumpingFtime32)},
    {"msvcrt.dll", "_time64", reinterpret_cast<void*>(jumpingTime64)},
    {"msvcrt.dll", "_time32", reinterpret_cast<void*>(jumpingTime32)},
    {"msvcrt.dll", "time", reinterpret_cast<void*>(jumpingTime32)},
};

}  // namespace

struct WallClockJumps::Impl {
    HMODULE module = nullptr;
    std::vector<std::pair<void**, void*>> patched;  // slot, original
};

WallClockJumps::WallClockJumps(const Library* module, int64_t jumpMs) : m_impl(new Impl) {
    m_impl->module = static_cast<HMODULE>(module ? module->handle() : GetModuleHandleA(nullptr));
    wallClock().reads.store(0);
    wallClock().jumpMs.store(jumpMs);
    for (const ClockImport& c : kClockImports) {
        if (void** slot = importSlot(m_impl->module, c.name, c.dll)) {
            m_impl->patched.emplace_back(slot, *slot);
            writeSlot(slot, c.replacement);
        }
    }
}

WallClockJumps::~WallClockJumps() {
    HMODULE still = nullptr;
    for (auto& p : m_impl->patched) {
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCSTR>(p.first), &still) &&
            still == m_impl->module) {
            writeSlot(p.first, p.second);
        }
    }
    delete m_impl;
}

bool WallClockJumps::supported() {
    return true;
}

int WallClockJumps::reads() const {
    return wallClock().reads.load();
}

bool bridgesEnded(uint32_t limitMs) {
    ULONGLONG until = GetTickCount64() + limitMs;
    while (!bridgeProcessesOf(GetCurrentProcessId()).empty()) {
        if (GetTickCount64() >= until) return false;
        Sleep(10);
    }
    return true;
}

std::vector<uint32_t> bridgeProcessesOf(uint32_t parent) {
    std::vector<uint32_t> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parent &&
            _stricmp(entry.szExeFile, "kvo-arm-bridge.exe") == 0) {
            found.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return found;
}

}  // namespace testenv
