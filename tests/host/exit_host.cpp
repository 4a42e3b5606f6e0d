// A host that ends its process in the middle of a measurement: it loads the plug-in by path,
// connects (the arm library's registry value is set by whoever starts it), measures in button
// mode 1 with a sink of the host compiler's layout, and once the loop is waiting on the arm it
// signals the named event and calls ExitProcess(0): no MeasureStop, no FreeLibrary.
//
// Usage: kvo_exit_host PLUGIN_DLL ARM_DLL running|blocked|churning EVENT_NAME
// "blocked" first makes the virtual arm (ARM_DLL, the library the plug-in loads) hold every
// wait, so that the loop is stuck inside the arm library when the process exits. "churning"
// exits while other threads keep starting and ending threads of the plug-in's and of their
// own that call it (each start and end passes the MinGW thread library's lock in the
// plug-in): one of them is ended wherever it is, perhaps holding that lock. The x64
// plug-in loads ARM_DLL in its 32-bit bridge: there the host drives that arm through the
// arm's control channel, opened before Connect so that the bridge inherits it.
// Exit codes other than 0: 2 usage, 3 a library or name missing, 4 no connection, 5 start
// refused, 6 the measurement did not get going, 7 no event to signal.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/host/msvc_sink.h"
#ifdef _WIN64
#include <memory>
#include <string>

#include "tools/virtual-arm/arm_channel_client.h"
#endif

namespace {

template <typename Fn>
Fn entry(HMODULE module, const char* name) {
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                  : nullptr;
}

// Polls for up to ten seconds.
template <typename Condition>
bool within10s(Condition condition) {
    for (int i = 0; i < 10000; ++i) {
        if (condition()) return true;
        Sleep(1);
    }
    return false;
}

using Stop = int32_t (*)();
using Start = int32_t (*)(void*);
using Get = int32_t (*)(int32_t*, double*, int32_t*);
Stop g_measureStop;
Start g_measureStart;
Get g_sensorGet;
volatile LONG g_turns = 0;

// Stops and starts the measurement again and again: the plug-in's thread ends and starts.
DWORD WINAPI restartForever(void* sink) {
    for (;;) {
        g_measureStop();
        g_measureStart(sink);
        InterlockedIncrement(&g_turns);
    }
}

DWORD WINAPI askOnce(void*) {
    int32_t sensor = 0, third = 0;
    double radius = 0;
    g_sensorGet(&sensor, &radius, &third);
    return 0;
}

// Starts short-lived threads that call the plug-in, one after the other.
DWORD WINAPI churnThreads(void*) {
    for (;;) {
        HANDLE thread = CreateThread(nullptr, 0, askOnce, nullptr, 0, nullptr);
        if (thread) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        InterlockedIncrement(&g_turns);
    }
}

// Loads a library from this program's folder; it stays for the rest of the process.
void loadMarker(const char* name) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    std::string file(path, length);
    file = file.substr(0, file.find_last_of('\\') + 1) + name;
    LoadLibraryA(file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr,
                "usage: kvo_exit_host PLUGIN_DLL ARM_DLL running|blocked|churning EVENT_NAME\n");
        return 2;
    }
    bool blocked = strcmp(argv[3], "blocked") == 0;

    // The markers of the process's detach around the plug-in's (exit_marker.cpp): "done" goes
    // after the plug-in's detach, "begun" before it.
    loadMarker("kvo_exit_marker_done.dll");
    HMODULE plugin = LoadLibraryA(argv[1]);
    loadMarker("kvo_exit_marker_begun.dll");
    auto connect = entry<int32_t (*)(int32_t)>(plugin, "Connect");
    auto isConnected = entry<int32_t (*)()>(plugin, "IsConnected");
    auto buttonModeSet = entry<int32_t (*)(int32_t)>(plugin, "ButtonModeSet");
    auto measureStart = entry<int32_t (*)(void*)>(plugin, "MeasureStart");
    g_measureStart = measureStart;
    g_measureStop = entry<Stop>(plugin, "MeasureStop");
    g_sensorGet = entry<Get>(plugin, "SensorGet");
#ifdef _WIN64
    std::string armDll = argv[2];
    size_t slash = armDll.find_last_of("\\/");
    static std::shared_ptr<armchannel::ArmControl> arm = armchannel::ArmControl::forDirectory(
        slash == std::string::npos ? std::string(".") : armDll.substr(0, slash));
    auto waitsInProgress = [] { return arm->waitsInProgress(); };
    auto setBlocking = [](int on) { arm->setBlocking(on); };
#else
    HMODULE arm = LoadLibraryA(argv[2]);
    auto waitsInProgress = entry<int (*)()>(arm, "va_waits_in_progress");
    auto setBlocking = entry<void (*)(int)>(arm, "va_set_blocking");
    if (!waitsInProgress || !setBlocking) return 3;
#endif
    if (!connect || !isConnected || !buttonModeSet || !measureStart || !g_measureStop ||
        !g_sensorGet) {
        return 3;
    }

    if (connect(1) != 0 || isConnected() != 1) return 4;
    buttonModeSet(1);
    static msvc_host::Sink sink;  // never destroyed: the process ends under it
    if (measureStart(sink.object()) != 0) return 5;
    if (!within10s([&] { return sink.count() > 0 && waitsInProgress() > 0; })) return 6;
    if (blocked) {
        setBlocking(1);
        Sleep(50);  // every wait begun from now on is held; the loop is in one
        if (!within10s([&] { return waitsInProgress() > 0; })) return 6;
    }

    if (strcmp(argv[3], "churning") == 0) {
        CreateThread(nullptr, 0, restartForever, sink.object(), 0, nullptr);
        for (int i = 0; i < 3; ++i) CreateThread(nullptr, 0, churnThreads, nullptr, 0, nullptr);
        if (!within10s([] { return g_turns > 200; })) return 6;
    }

    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[4]);
    if (!ready || !SetEvent(ready)) return 7;
    ExitProcess(0);
}
