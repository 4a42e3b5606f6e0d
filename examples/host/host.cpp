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
// Build (from the folder that holds include/ and examples/):
//   Microsoft's compiler, 32-bit developer prompt:
//     cl /EHsc /std:c++17 /I include examples\host\host.cpp advapi32.lib user32.lib
//   mingw-w64:
//     i686-w64-mingw32-g++-posix -std=c++17 -O2 -I include examples/host/host.cpp -o host.exe
//     -static
//   Linux (the native build; its registry lives in libkvo_platform.so, see posix_hooks.h):
//     g++ -std=c++17 -O2 -I . -I include examples/host/host.cpp -o host
//     build/linux/libkvo_platform.so -ldl -pthread -Wl,-rpath,build/linux
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "KvoScannerCimcore.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>

#include "platform/posix_hooks.h"
#endif

namespace {

// ---- the sink: counts what arrives and keeps the last position ----------------------------

class CountingSink : public MeasureSink {
  public:
    std::atomic<int> begins{0}, trackPoints{0}, strokePoints{0}, strokes{0}, buttons{0};

    void Unused() override {}
    void AcquisitionBegin() override { ++begins; }
    void TrackPoint(PointRecord* point) override {
        keep(point);
        ++trackPoints;
    }
    void StrokePoint(PointRecord* point) override {
        keep(point);
        ++strokePoints;
    }
    void StrokeBegin() override { ++strokes; }
    void StrokeEnd() override {}
    void ButtonDown(int32_t) override { ++buttons; }
    void ButtonClick() override {}
    void ButtonPress() override {}

    void last(double position[3]) {
        std::lock_guard<std::mutex> lock(m_mutex);
        memcpy(position, m_last, sizeof m_last);
    }

  private:
    // The record is valid during the call only: copy it. Calls come from the plug-in's
    // acquisition thread, so what the host's thread reads is guarded.
    void keep(const PointRecord* point) {
        std::lock_guard<std::mutex> lock(m_mutex);
        memcpy(m_last, point->position, sizeof m_last);
    }
    std::mutex m_mutex;
    double m_last[3] = {0, 0, 0};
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
    std::string bytes;
    DWORD type = REG_SZ;
};

SavedValue pointArmLibraryAt(const char* directory) {
    SavedValue saved;
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kArmKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return saved;
    }
    char buffer[1024];
    DWORD size = sizeof buffer;
    if (RegQueryValueExA(key, kArmValue, nullptr, &saved.type, reinterpret_cast<BYTE*>(buffer),
                         &size) == ERROR_SUCCESS) {
        saved.existed = true;
        saved.bytes.assign(buffer, size);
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
        RegSetValueExA(key, kArmValue, 0, saved.type,
                       reinterpret_cast<const BYTE*>(saved.bytes.data()),
                       static_cast<DWORD>(saved.bytes.size()));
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
    MessageWatcher() : m_thread([this] { run(); }) {}
    ~MessageWatcher() {
        m_done = true;
        m_thread.join();
    }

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
    void run() {
        while (!m_done) {
            EnumWindows(closeIfOurs, 0);
            Sleep(50);
        }
    }
    std::atomic<bool> m_done{false};
    std::thread m_thread;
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
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            int32_t stopped = measureStop();  // no sink call after it returns
            double position[3];
            sink.last(position);
            int points = sink.trackPoints + sink.strokePoints;
            printf(
                "measured: %d begin, %d tracked, %d stroke points in %d strokes, %d button "
                "presses; last position %g %g %g\n",
                sink.begins.load(), sink.trackPoints.load(), sink.strokePoints.load(),
                sink.strokes.load(), sink.buttons.load(), position[0], position[1], position[2]);
            if (stopped != KVO_OK || sink.begins != 1 || points < 1) result = 4;
        }
        connect(KVO_DISCONNECT);
    }
    restore(saved);
    unloadLibrary(library);
    printf("%s\n", result == 0 ? "session ok" : "session failed");
    return result;
}
