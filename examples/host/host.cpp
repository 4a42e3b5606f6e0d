// The smallest complete host of the scanner plug-in: load it, point it at an arm library
// directory (and put the previous setting back at the end), connect, run one measurement with
// a sink of its own, stop, disconnect, unload, report.
//
//   host PLUGIN ARM_DIRECTORY [MILLISECONDS]
//
// Exit code 0 when the session worked (connected, AcquisitionBegin and at least one point
// arrived, the stop succeeded), 1 on a bad command line, 2 when the plug-in cannot be loaded
// or is inactive, 3 when the arm cannot be connected, 4 when the measurement fails.
//
// A 32-bit host loads the i686 KvoScannerCimcore.dll; a 64-bit host the x64 one, which
// reaches the arm maker's 32-bit WinRDS.dll through kvo-arm-bridge.exe beside it: the same
// source, the same calls, for both.
//
// Build (from the folder that holds include/ and examples/):
//   Microsoft's compiler, 32-bit or 64-bit (x64) developer prompt:
//     cl /EHsc /std:c++17 /I include examples\host\host.cpp advapi32.lib user32.lib
//   mingw-w64 (x86_64-w64-mingw32-g++-posix for the 64-bit host):
//     i686-w64-mingw32-g++-posix -std=c++17 -O2 -I include examples/host/host.cpp -o host.exe
//     -static
//   Linux (the native build; its registry lives in libkvo_platform.so, see posix_hooks.h):
//     g++ -std=c++17 -O2 -I . -I include examples/host/host.cpp -o host
//     build/linux/libkvo_platform.so -ldl -pthread -Wl,-rpath,build/linux
//
// It needs the C runtime and the system's API only, no C++ library, so that it builds with any
// compiler setup a host may have.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KvoScannerCimcore.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include "platform/posix_hooks.h"
#endif

namespace {

// ---- a lock and a pause --------------------------------------------------------------------

#ifdef _WIN32
class Lock {
  public:
    Lock() { InitializeCriticalSection(&m_section); }
    ~Lock() { DeleteCriticalSection(&m_section); }
    void lock() { EnterCriticalSection(&m_section); }
    void unlock() { LeaveCriticalSection(&m_section); }

  private:
    CRITICAL_SECTION m_section;
};
void sleepMs(int milliseconds) {
    Sleep(milliseconds);
}
#else
class Lock {
  public:
    Lock() { pthread_mutex_init(&m_mutex, nullptr); }
    ~Lock() { pthread_mutex_destroy(&m_mutex); }
    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

  private:
    pthread_mutex_t m_mutex;
};
void sleepMs(int milliseconds) {
    timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}
#endif

class Locked {
  public:
    explicit Locked(Lock& lock) : m_lock(lock) { m_lock.lock(); }
    ~Locked() { m_lock.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    Lock& m_lock;
};

// ---- the sink: counts what arrives and keeps the last position ----------------------------

// What the sink has seen so far.
struct Counts {
    int begins = 0, trackPoints = 0, strokePoints = 0, strokes = 0, buttons = 0;
    double last[3] = {0, 0, 0};
};

class CountingSink : public MeasureSink {
  public:
    void Unused() override {}
    void AcquisitionBegin() override {
        Locked locked(m_lock);
        ++m_counts.begins;
    }
    void TrackPoint(PointRecord* point) override {
        Locked locked(m_lock);
        keep(point);
        ++m_counts.trackPoints;
    }
    void StrokePoint(PointRecord* point) override {
        Locked locked(m_lock);
        keep(point);
        ++m_counts.strokePoints;
    }
    void StrokeBegin() override {
        Locked locked(m_lock);
        ++m_counts.strokes;
    }
    void StrokeEnd() override {}
    void ButtonDown(int32_t) override {
        Locked locked(m_lock);
        ++m_counts.buttons;
    }
    void ButtonClick() override {}
    void ButtonPress() override {}

    Counts counts() {
        Locked locked(m_lock);
        return m_counts;
    }

  private:
    // The record is valid during the call only: copy it. Calls come from the plug-in's
    // acquisition thread, so what the host's thread reads is guarded.
    void keep(const PointRecord* point) {
        memcpy(m_counts.last, point->position, sizeof m_counts.last);
    }
    Lock m_lock;
    Counts m_counts;
};

// ---- the platform: loading, the registry value, message boxes -----------------------------

const char* const kArmKey = "SOFTWARE\\Romer\\WinRDS\\General";
const char* const kArmValue = "InstallDirectory";

#ifdef _WIN32
void* loadLibrary(const char* path) {
    return LoadLibraryA(path);
}
void* symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void unloadLibrary(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

// The installer's value, to put back afterwards: a host that points the plug-in elsewhere for
// a test must not leave the user's arm library unfound.
struct SavedValue {
    bool existed = false;
    char bytes[1024];
    DWORD size = 0;
    DWORD type = REG_SZ;
};

SavedValue pointArmLibraryAt(const char* directory) {
    SavedValue saved;
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kArmKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return saved;
    }
    saved.size = sizeof saved.bytes;
    if (RegQueryValueExA(key, kArmValue, nullptr, &saved.type, reinterpret_cast<BYTE*>(saved.bytes),
                         &saved.size) == ERROR_SUCCESS) {
        saved.existed = true;
    }
    RegSetValueExA(key, kArmValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(directory),
                   static_cast<DWORD>(strlen(directory) + 1));
    RegCloseKey(key);
    return saved;
}

void restore(const SavedValue& saved) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kArmKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    if (saved.existed) {
        RegSetValueExA(key, kArmValue, 0, saved.type, reinterpret_cast<const BYTE*>(saved.bytes),
                       saved.size);
    } else {
        RegDeleteValueA(key, kArmValue);
    }
    RegCloseKey(key);
}

// The plug-in shows a message box (caption "KvoScannerCimcore", one OK button) when a
// connection fails, on the thread that called Connect, and waits for the user. An unattended
// host finds such boxes in its own process, logs their text and closes them. (Alternatively,
// set KVO_SCANNER_MESSAGES=debug: the texts then go to the debugger output, no box.)
class MessageWatcher {
  public:
    MessageWatcher() { m_thread = CreateThread(nullptr, 0, run, this, 0, nullptr); }
    ~MessageWatcher() {
        InterlockedExchange(&m_done, 1);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }
    MessageWatcher(const MessageWatcher&) = delete;
    MessageWatcher& operator=(const MessageWatcher&) = delete;

  private:
    static BOOL CALLBACK closeIfOurs(HWND window, LPARAM) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        char className[16] = {0}, caption[64] = {0};
        GetClassNameA(window, className, sizeof className);
        GetWindowTextA(window, caption, sizeof caption);
        if (process != GetCurrentProcessId() || strcmp(className, "#32770") != 0 ||
            strcmp(caption, "KvoScannerCimcore") != 0 || !IsWindowVisible(window)) {
            return TRUE;
        }
        char text[512] = {0};
        GetDlgItemTextA(window, 0xFFFF, text, sizeof text);  // the box's static text
        printf("plug-in message: %s\n", text);
        fflush(stdout);
        PostMessageA(window, WM_COMMAND, IDOK, 0);
        return TRUE;
    }
    static DWORD WINAPI run(void* self) {
        MessageWatcher* watcher = static_cast<MessageWatcher*>(self);
        while (!InterlockedCompareExchange(&watcher->m_done, 0, 0)) {
            EnumWindows(closeIfOurs, 0);
            Sleep(50);
        }
        return 0;
    }
    volatile LONG m_done = 0;
    HANDLE m_thread;
};
#else
void* loadLibrary(const char* path) {
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
void* symbol(void* library, const char* name) {
    return dlsym(library, name);
}
void unloadLibrary(void* library) {
    dlclose(library);
}

// Linux: the plug-in's registry lives in memory, empty at start; nothing to restore.
struct SavedValue {};
SavedValue pointArmLibraryAt(const char* directory) {
    platform::posix::registrySetValue(kArmKey, kArmValue, directory,
                                      static_cast<uint32_t>(strlen(directory) + 1));
    return SavedValue{};
}
void restore(const SavedValue&) {
    platform::posix::registryDeleteKey(kArmKey);
}
// Linux: messages go to a handler (stderr by default): nothing waits for a user.
struct MessageWatcher {
    MessageWatcher() {}
};
#endif

template <typename Fn>
bool bind(void* library, Fn& function, const char* name) {
    function = reinterpret_cast<Fn>(symbol(library, name));
    if (!function) fprintf(stderr, "host: the plug-in lacks %s\n", name);
    return function != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: host PLUGIN ARM_DIRECTORY [MILLISECONDS]\n");
        return 1;
    }
    const int milliseconds = argc == 4 ? atoi(argv[3]) : 500;
    MessageWatcher watcher;

    void* library = loadLibrary(argv[1]);
    if (!library) {
        fprintf(stderr, "host: cannot load %s\n", argv[1]);
        return 2;
    }
    decltype(&ButtonModeAvailable) buttonModeAvailable;
    decltype(&ButtonModeSet) buttonModeSet;
    decltype(&Connect) connect;
    decltype(&IsConnected) isConnected;
    decltype(&MeasureStart) measureStart;
    decltype(&MeasureStop) measureStop;
    decltype(&SensorGet) sensorGet;
    if (!bind(library, buttonModeAvailable, "ButtonModeAvailable") ||
        !bind(library, buttonModeSet, "ButtonModeSet") || !bind(library, connect, "Connect") ||
        !bind(library, isConnected, "IsConnected") ||
        !bind(library, measureStart, "MeasureStart") ||
        !bind(library, measureStop, "MeasureStop") || !bind(library, sensorGet, "SensorGet")) {
        unloadLibrary(library);
        return 2;
    }
    if (buttonModeAvailable() == KVO_INACTIVE_BUTTON_MODES) {
        fprintf(stderr,
                "host: the plug-in is inactive: its file must be named "
                "KvoScannerCimcore.dll\n");
        unloadLibrary(library);
        return 2;
    }

    SavedValue saved = pointArmLibraryAt(argv[2]);
    int result = 0;
    connect(KVO_CONNECT);  // 0 also when the arm library was not found: ask IsConnected
    if (!isConnected()) {
        printf("not connected\n");
        result = 3;
    } else {
        int32_t sensor = 0, third = 0;
        double radius = 0;
        sensorGet(&sensor, &radius, &third);
        printf("connected; probe radius %g\n", radius);

        CountingSink sink;
        buttonModeSet(KVO_HELD_STROKES);
        if (measureStart(&sink) != KVO_OK) {
            printf("measurement refused\n");
            result = 4;
        } else {
            sleepMs(milliseconds);
            int32_t stopped = measureStop();  // no sink call after it returns
            Counts c = sink.counts();
            printf(
                "measured: %d begin, %d tracked, %d stroke points in %d strokes, %d button "
                "presses; last position %g %g %g\n",
                c.begins, c.trackPoints, c.strokePoints, c.strokes, c.buttons, c.last[0], c.last[1],
                c.last[2]);
            if (stopped != KVO_OK || c.begins != 1 || c.trackPoints + c.strokePoints < 1) {
                result = 4;
            }
        }
        connect(KVO_DISCONNECT);
    }
    restore(saved);
    unloadLibrary(library);
    printf("%s\n", result == 0 ? "session ok" : "session failed");
    return result;
}
