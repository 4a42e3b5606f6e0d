// What the 64-bit plug-in's bridge costs, measured under Wine. The same source builds as an
// i686 program (the 32-bit plug-in, the arm library loaded in-process) and as an x64 program
// (the 64-bit plug-in, the arm library held by kvo-arm-bridge.exe); scripts/run-bench-wine.sh
// runs both against the same virtual arm in one Wine session and compares them.
//
//   kvo_bench_bridge PLUGIN ARM_DIRECTORY [--window-ms N] [--repeats N] [--calls N] [--stops N]
//   kvo_bench_bridge --transport ECHO_PROGRAM [--calls N]
//
// The second form takes the bridge's round trip apart: it starts ECHO_PROGRAM (this program's
// i686 build, run as "--echo ...") and times 320-byte messages, the size of the bridge's, sent
// there and back, five ways: over a pipe both ways, answered on the echo's reading thread (the
// transport alone); answered by two threads that take turns at reading (as the bridge's pool
// does with every call but a wait: the reader hands the reading on, then answers); each of
// these two again with the calling side as the 64-bit stub does it (the answer read by a thread
// of its own that wakes the caller through the caller's event, kept from call to call); and as
// a wait whose caller blocks goes: the message put in memory shared with the echo and an event
// set (the board and its bell), the answer back over the pipe to the stub's reader thread.
//
// The virtual arm must serve a moving sample on every wait: a trace of such samples replayed
// without pacing (KVO_ARM_TRACE=FILE, KVO_ARM_TRACE_FAST=1), since the x64 program cannot
// reach the arm's control calls in the bridge's process. Three measurements, each printed as a
// "[figure]" line and as a "result" line for the script:
// - wait: single RDS_WaitAndRecordOnProbeFunction calls through this program's own copy of the
//   arm library stub (the in-process stub on i686, the bridge client on x64), timed one by one,
//   and those longer than the measurement loop's 1 ms pause (which the loop cannot hide);
// - throughput: track points per second reaching a sink during measurements in button mode 1
//   (one per sample, as every sample moves), over a window of steady state, through the
//   plug-in DLL loaded as a host loads it;
// - stop: MeasureStop of a running measurement, timed.
// Exit code 0 when every measurement ran, 1 on a bad command line, 2 when something failed.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#define KVO_SCANNER_NO_PROTOTYPES
#include "KvoScannerCimcore.h"
#include "winrds/winrds_stub.h"

namespace {

const char* const kArch = sizeof(void*) == 8 ? "x64" : "i686";
const char* const kPath =
    sizeof(void*) == 8 ? "x64 plug-in through the bridge" : "i686 plug-in, arm library in-process";

double nowSeconds() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / frequency;
}

// The value below which the given fraction of the sorted values lies.
double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    size_t index = static_cast<size_t>(fraction * (sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

// ---- the registry value that points the stub at the arm library ---------------------------

struct SavedValue {
    bool existed = false;
    char bytes[1024];
    DWORD size = 0;
    DWORD type = REG_SZ;
};

bool pointArmLibraryAt(const char* directory, SavedValue& saved) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, winrds::kRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    saved.size = sizeof saved.bytes;
    saved.existed =
        RegQueryValueExA(key, winrds::kRegistryValue, nullptr, &saved.type,
                         reinterpret_cast<BYTE*>(saved.bytes), &saved.size) == ERROR_SUCCESS;
    bool ok = RegSetValueExA(key, winrds::kRegistryValue, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(directory),
                             static_cast<DWORD>(strlen(directory) + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

void restore(const SavedValue& saved) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, winrds::kRegistryKey, 0, KEY_ALL_ACCESS, &key) !=
        ERROR_SUCCESS) {
        return;
    }
    if (saved.existed) {
        RegSetValueExA(key, winrds::kRegistryValue, 0, saved.type,
                       reinterpret_cast<const BYTE*>(saved.bytes), saved.size);
    } else {
        RegDeleteValueA(key, winrds::kRegistryValue);
    }
    RegCloseKey(key);
}

// ---- wait calls through this program's stub -------------------------------------------------

bool benchWaits(int calls) {
    // The stub's own calls, as the plug-in's connection makes them.
    if (winrds::LoadWinRds(0) != 0) {
        fprintf(stderr, "bench: the arm library cannot be loaded\n");
        winrds::UnloadWinRds();
        return false;
    }
    bool ok = false;
    try {
        if (!winrds::RDS_InitializeAndConnect(0)) {
            fprintf(stderr, "bench: the arm does not connect\n");
        } else {
            ProbeSample sample;
            memset(&sample, 0, sizeof sample);
            sample.field48 = -1;
            sample.field4C = -1;
            const int warmUp = 50;
            std::vector<double> micros;
            micros.reserve(calls);
            int stale = 0;  // waits that served no new sample: the trace ran out, or none
            double previous = -1;
            for (int i = 0; i < warmUp + calls; ++i) {
                double start = nowSeconds();
                winrds::RDS_WaitAndRecordOnProbeFunction(&sample);
                double took = nowSeconds() - start;
                if (sample.position[0] == previous) ++stale;
                previous = sample.position[0];
                if (i >= warmUp) micros.push_back(took * 1e6);
            }
            winrds::RDS_Disconnect();
            std::sort(micros.begin(), micros.end());
            double median = percentile(micros, 0.5), p99 = percentile(micros, 0.99);
            printf(
                "[figure] %s wait call (%s): median %.1f us, p99 %.1f us, max %.1f us (%d calls)\n",
                kArch, kPath, median, p99, micros.back(), calls);
            printf("result %s wait_median_us=%.3f wait_p99_us=%.3f\n", kArch, median, p99);
            // The waits a measurement loop cannot hide behind its 1 ms pause: a turn of the
            // loop lasts that much longer.
            int over = 0;
            double beyond = 0;
            for (double us : micros) {
                if (us > 1000) {
                    ++over;
                    beyond += us - 1000;
                }
            }
            double share = 100.0 * over / calls, beyondMean = over ? beyond / over : 0;
            printf(
                "[figure] %s waits longer than the loop's 1 ms pause: %.1f%%, by %.0f us on "
                "average\n",
                kArch, share, beyondMean);
            printf("result %s over_pause_percent=%.3f over_pause_us=%.3f\n", kArch, share,
                   beyondMean);
            if (stale) {
                fprintf(stderr,
                        "bench: %d waits served no new sample: the arm must replay a moving trace "
                        "without pacing (KVO_ARM_TRACE, KVO_ARM_TRACE_FAST=1)\n",
                        stale);
            } else {
                ok = true;
            }
        }
    } catch (const winrds::ArmLibraryFault&) {
        fprintf(stderr, "bench: the arm library raised an exception (or its bridge went)\n");
    }
    winrds::UnloadWinRds();
    return ok;
}

// ---- measurements through the plug-in DLL --------------------------------------------------

class CountingSink : public MeasureSink {
  public:
    std::atomic<long> begins{0}, trackPoints{0}, others{0};
    void Unused() override {}
    void ButtonClick() override { ++others; }
    void ButtonPress() override { ++others; }
    void AcquisitionBegin() override { ++begins; }
    void StrokePoint(PointRecord*) override { ++others; }
    void StrokeBegin() override { ++others; }
    void StrokeEnd() override { ++others; }
    void TrackPoint(PointRecord*) override { ++trackPoints; }
    void ButtonDown(int32_t) override { ++others; }
};

struct Plugin {
    HMODULE module = nullptr;
    int32_t(KVO_CDECL* connect)(int32_t) = nullptr;
    int32_t(KVO_CDECL* isConnected)() = nullptr;
    int32_t(KVO_CDECL* buttonModeSet)(int32_t) = nullptr;
    int32_t(KVO_CDECL* measureStart)(MeasureSink*) = nullptr;
    int32_t(KVO_CDECL* measureStop)() = nullptr;

    template <typename Fn>
    bool bind(Fn& function, const char* name) {
        function = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        if (!function) fprintf(stderr, "bench: the plug-in lacks %s\n", name);
        return function != nullptr;
    }
    bool load(const char* path) {
        module = LoadLibraryA(path);
        if (!module) {
            fprintf(stderr, "bench: cannot load %s (error %lu)\n", path, GetLastError());
            return false;
        }
        return bind(connect, "Connect") && bind(isConnected, "IsConnected") &&
               bind(buttonModeSet, "ButtonModeSet") && bind(measureStart, "MeasureStart") &&
               bind(measureStop, "MeasureStop");
    }
    ~Plugin() {
        if (module) FreeLibrary(module);
    }
};

bool waitForBegin(const CountingSink& sink) {
    for (int i = 0; i < 10000 && sink.begins.load() == 0; ++i) Sleep(1);
    return sink.begins.load() != 0;
}

// Track points per second over `windowMs` of each of `repeats` measurements, after a settling
// time; the median of the repeats.
bool benchThroughput(Plugin& plugin, int windowMs, int repeats) {
    std::vector<double> rates;
    for (int r = 0; r < repeats; ++r) {
        CountingSink sink;
        if (plugin.measureStart(&sink) != KVO_OK || !waitForBegin(sink)) {
            fprintf(stderr, "bench: the measurement did not start\n");
            plugin.measureStop();
            return false;
        }
        Sleep(300);
        long points0 = sink.trackPoints.load();
        double start = nowSeconds();
        Sleep(static_cast<DWORD>(windowMs));
        long points = sink.trackPoints.load() - points0;
        double took = nowSeconds() - start;
        plugin.measureStop();
        if (sink.others.load() != 0) {
            fprintf(stderr, "bench: the trace must hold moving samples with no button down\n");
            return false;
        }
        rates.push_back(points / took);
    }
    // The loop's floor: it pauses 1 ms before every wait.
    long bare = 0;
    double start = nowSeconds();
    while (nowSeconds() - start < windowMs / 1000.0) {
        Sleep(1);
        ++bare;
    }
    double bareRate = bare / (nowSeconds() - start);

    std::vector<double> sorted = rates;
    std::sort(sorted.begin(), sorted.end());
    double median = percentile(sorted, 0.5);
    printf("[figure] %s throughput (%s): %.1f samples/s (median of %d windows of %d ms:", kArch,
           kPath, median, repeats, windowMs);
    for (double rate : rates) printf(" %.1f", rate);
    printf("); a bare Sleep(1) loop: %.1f/s\n", bareRate);
    printf("result %s samples_per_s=%.3f bare_sleep1_per_s=%.3f\n", kArch, median, bareRate);
    if (median <= 0) {
        fprintf(stderr, "bench: no sample arrived: the trace ran out, or none was served\n");
        return false;
    }
    return true;
}

// MeasureStop of a measurement that has run for 20 ms, `stops` times.
bool benchStops(Plugin& plugin, int stops) {
    std::vector<double> millis;
    for (int i = 0; i < stops; ++i) {
        CountingSink sink;
        if (plugin.measureStart(&sink) != KVO_OK || !waitForBegin(sink)) {
            fprintf(stderr, "bench: the measurement did not start\n");
            plugin.measureStop();
            return false;
        }
        Sleep(20);
        double start = nowSeconds();
        int32_t stopped = plugin.measureStop();
        millis.push_back((nowSeconds() - start) * 1000);
        if (stopped != KVO_OK) {
            fprintf(stderr, "bench: MeasureStop answered %d\n", stopped);
            return false;
        }
    }
    std::sort(millis.begin(), millis.end());
    double median = percentile(millis, 0.5);
    printf("[figure] %s MeasureStop (%s): median %.3f ms, min %.3f ms, max %.3f ms (%d stops)\n",
           kArch, kPath, median, millis.front(), millis.back(), stops);
    printf("result %s stop_median_ms=%.3f stop_max_ms=%.3f\n", kArch, median, millis.back());
    return true;
}

// ---- the transport, taken apart ----------------------------------------------------------

constexpr DWORD kMessageSize = 320;  // the bridge's messages (bridge/protocol.h)

bool readAll(HANDLE pipe, char* data, DWORD size) {
    while (size > 0) {
        DWORD done = 0;
        if (!ReadFile(pipe, data, size, &done, nullptr) || done == 0) return false;
        data += done;
        size -= done;
    }
    return true;
}

bool writeAll(HANDLE pipe, const char* data, DWORD size) {
    while (size > 0) {
        DWORD done = 0;
        if (!WriteFile(pipe, data, size, &done, nullptr) || done == 0) return false;
        data += done;
        size -= done;
    }
    return true;
}

// The echo's threads with HANDOFF 1, as the bridge's pool takes calls: one at a time reads,
// hands the reading on to the other (a slim lock, the turn) and then writes the answer.
struct EchoTurn {
    HANDLE in;
    HANDLE out;
    SRWLOCK turn = SRWLOCK_INIT;
    SRWLOCK writing = SRWLOCK_INIT;
};

DWORD WINAPI echoTakingTurns(void* argument) {
    auto& echo = *static_cast<EchoTurn*>(argument);
    char message[kMessageSize];
    for (;;) {
        AcquireSRWLockExclusive(&echo.turn);
        bool read = readAll(echo.in, message, kMessageSize);
        ReleaseSRWLockExclusive(&echo.turn);
        if (!read) return 0;
        AcquireSRWLockExclusive(&echo.writing);
        bool written = writeAll(echo.out, message, kMessageSize);
        ReleaseSRWLockExclusive(&echo.writing);
        if (!written) return 0;
    }
}

// The memory a bell-mode echo shares with its caller: the message, its number, written after
// it, and the caller's word to leave.
struct BellBlock {
    volatile LONG asked;
    volatile LONG leave;
    char message[kMessageSize];
};

enum EchoMode { kEchoPipe = 0, kEchoHandoff = 1, kEchoBell = 2 };

// --echo IN OUT MODE [MAPPING BELL]: sends back on OUT every message read from IN (kEchoPipe),
// with two threads taking turns at reading, as the bridge does (kEchoHandoff), or each
// message put in the mapping's BellBlock, the event BELL set after it (kEchoBell), until IN
// closes or the caller says leave.
int echo(HANDLE in, HANDLE out, EchoMode mode, HANDLE mapping, HANDLE bell) {
    static EchoTurn turns;
    turns.in = in;
    turns.out = out;
    if (mode == kEchoBell) {
        auto* block = static_cast<BellBlock*>(
            MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(BellBlock)));
        if (!block) return 2;
        LONG last = 0;
        char message[kMessageSize];
        while (WaitForSingleObject(bell, INFINITE) == WAIT_OBJECT_0 && !block->leave) {
            LONG asked = InterlockedCompareExchange(&block->asked, 0, 0);
            if (asked == last) continue;
            last = asked;
            memcpy(message, block->message, sizeof message);
            if (!writeAll(out, message, kMessageSize)) return 0;
        }
        return 0;
    }
    if (mode == kEchoHandoff) {
        CloseHandle(CreateThread(nullptr, 0, echoTakingTurns, &turns, 0, nullptr));
        return static_cast<int>(echoTakingTurns(&turns));
    }
    char message[kMessageSize];
    while (readAll(in, message, kMessageSize) && writeAll(out, message, kMessageSize)) {
    }
    return 0;
}

// The calling side's reader thread: wakes the caller's event of the moment with each answer.
struct Reader {
    HANDLE in;
    std::atomic<HANDLE> wake{nullptr};
    char message[kMessageSize];
};

DWORD WINAPI readerMain(void* argument) {
    auto& reader = *static_cast<Reader*>(argument);
    while (readAll(reader.in, reader.message, kMessageSize)) SetEvent(reader.wake.load());
    return 0;
}

// Round trips through one echo process started in `mode`; false when it cannot be started.
// asStub: a reader thread reads each answer and wakes the caller through its event (made once);
// otherwise the caller reads its answer itself. A bell-mode echo is always called as the stub.
bool roundTrips(const char* program, EchoMode mode, bool asStub, int calls, const char* what,
                const char* key) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE toEchoRead, toEchoWrite, fromEchoRead, fromEchoWrite;
    if (!CreatePipe(&toEchoRead, &toEchoWrite, &inherit, 65536)) return false;
    if (!CreatePipe(&fromEchoRead, &fromEchoWrite, &inherit, 65536)) return false;
    SetHandleInformation(toEchoWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(fromEchoRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE mapping = nullptr, bell = nullptr;
    BellBlock* block = nullptr;
    if (mode == kEchoBell) {
        asStub = true;
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0,
                                     sizeof(BellBlock), nullptr);
        bell = CreateEventA(&inherit, FALSE, FALSE, nullptr);
        if (mapping) {
            block = static_cast<BellBlock*>(
                MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(BellBlock)));
        }
        if (!block || !bell) return false;
    }
    char command[1024];
    snprintf(command, sizeof command, "\"%s\" --echo %llu %llu %d %llu %llu", program,
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(toEchoRead)),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(fromEchoWrite)),
             static_cast<int>(mode),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mapping)),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bell)));
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
        fprintf(stderr, "bench: cannot start %s (error %lu)\n", program, GetLastError());
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(toEchoRead);
    CloseHandle(fromEchoWrite);

    static Reader reader;
    reader.in = fromEchoRead;
    HANDLE readerThread = nullptr;
    HANDLE wake = nullptr;
    if (asStub) {
        wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        reader.wake.store(wake);
        readerThread = CreateThread(nullptr, 0, readerMain, &reader, 0, nullptr);
    }

    char message[kMessageSize];
    memset(message, 0x5A, sizeof message);
    const int warmUp = 50;
    std::vector<double> micros;
    bool ok = true;
    for (int i = 0; ok && i < warmUp + calls; ++i) {
        double start = nowSeconds();
        if (block) {
            memcpy(block->message, message, sizeof message);
            InterlockedExchange(&block->asked, i + 1);
            ok = SetEvent(bell) && WaitForSingleObject(wake, 10000) == WAIT_OBJECT_0;
        } else if (asStub) {
            ok = writeAll(toEchoWrite, message, kMessageSize) &&
                 WaitForSingleObject(wake, 10000) == WAIT_OBJECT_0;
        } else {
            ok = writeAll(toEchoWrite, message, kMessageSize) &&
                 readAll(fromEchoRead, message, kMessageSize);
        }
        if (i >= warmUp) micros.push_back((nowSeconds() - start) * 1e6);
    }
    CloseHandle(toEchoWrite);  // the echo leaves
    if (block) {
        InterlockedExchange(&block->leave, 1);
        SetEvent(bell);
    }
    WaitForSingleObject(process.hProcess, 5000);
    CloseHandle(process.hProcess);
    CloseHandle(fromEchoRead);
    if (readerThread) {
        WaitForSingleObject(readerThread, 5000);
        CloseHandle(readerThread);
    }
    if (wake) CloseHandle(wake);
    if (block) UnmapViewOfFile(block);
    for (HANDLE handle : {mapping, bell}) {
        if (handle) CloseHandle(handle);
    }
    if (!ok) {
        fprintf(stderr, "bench: the echo stopped answering\n");
        return false;
    }
    std::sort(micros.begin(), micros.end());
    printf("[figure] %s round trip, %s: median %.1f us, p99 %.1f us (%d messages)\n", kArch, what,
           percentile(micros, 0.5), percentile(micros, 0.99), calls);
    printf("result %s %s_median_us=%.3f %s_p99_us=%.3f\n", kArch, key, percentile(micros, 0.5), key,
           percentile(micros, 0.99));
    return true;
}

int transport(const char* program, int calls) {
    // What an event made and closed for each call would cost (the stub keeps its events).
    const int events = 20000;
    double start = nowSeconds();
    for (int i = 0; i < events; ++i) CloseHandle(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    double eventMicros = (nowSeconds() - start) * 1e6 / events;
    printf("[figure] %s CreateEvent + CloseHandle: %.2f us each\n", kArch, eventMicros);
    printf("result %s create_event_us=%.3f\n", kArch, eventMicros);
    bool ok =
        roundTrips(program, kEchoPipe, false, calls, "echo answers on its reading thread",
                   "pipe") &&
        roundTrips(program, kEchoHandoff, false, calls, "echo threads take turns at reading",
                   "handoff") &&
        roundTrips(program, kEchoHandoff, true, calls,
                   "turns taken, caller woken by a reader thread", "stub") &&
        roundTrips(program, kEchoPipe, true, calls,
                   "answered on the reading thread, caller woken by a reader thread", "woken") &&
        roundTrips(program, kEchoBell, true, calls,
                   "asked through shared memory and an event, caller woken by a reader thread",
                   "bell");
    return ok ? 0 : 2;
}

int usage() {
    fprintf(stderr,
            "usage: kvo_bench_bridge PLUGIN ARM_DIRECTORY [--window-ms N] [--repeats N] "
            "[--calls N] [--stops N]\n"
            "       kvo_bench_bridge --transport ECHO_PROGRAM [--calls N]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && strcmp(argv[1], "--echo") == 0) {
        auto handle = [&](int i) {
            return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(argv[i], nullptr, 10)));
        };
        return echo(handle(2), handle(3), static_cast<EchoMode>(atoi(argv[4])), handle(5),
                    handle(6));
    }
    if (argc < 3) return usage();
    if (strcmp(argv[1], "--transport") == 0) {
        int calls = argc == 5 && strcmp(argv[3], "--calls") == 0 ? atoi(argv[4]) : 2000;
        if (calls <= 0 || (argc != 3 && argc != 5)) return usage();
        setvbuf(stdout, nullptr, _IONBF, 0);
        return transport(argv[2], calls);
    }
    int windowMs = 2000, repeats = 3, calls = 5000, stops = 20;
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        int value = atoi(argv[i + 1]);
        if (value <= 0) return usage();
        if (strcmp(argv[i], "--window-ms") == 0) {
            windowMs = value;
        } else if (strcmp(argv[i], "--repeats") == 0) {
            repeats = value;
        } else if (strcmp(argv[i], "--calls") == 0) {
            calls = value;
        } else if (strcmp(argv[i], "--stops") == 0) {
            stops = value;
        } else {
            return usage();
        }
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    // A failed connection's message goes to the debugger output: no box waits for a user.
    SetEnvironmentVariableA("KVO_SCANNER_MESSAGES", "debug");

    SavedValue saved;
    if (!pointArmLibraryAt(argv[2], saved)) {
        fprintf(stderr, "bench: cannot write the arm library's registry value\n");
        return 2;
    }
    // Each part loads the arm library afresh (the stub here, then the plug-in's own), so each
    // replays the trace from its start.
    bool ok = benchWaits(calls);
    {
        Plugin plugin;
        if (ok && plugin.load(argv[1])) {
            plugin.connect(KVO_CONNECT);
            if (!plugin.isConnected()) {
                fprintf(stderr, "bench: the plug-in does not connect\n");
                ok = false;
            } else {
                plugin.buttonModeSet(KVO_HELD_STROKES);
                ok = benchThroughput(plugin, windowMs, repeats) && benchStops(plugin, stops);
                plugin.connect(KVO_DISCONNECT);
            }
        } else {
            ok = false;
        }
    }
    restore(saved);
    return ok ? 0 : 2;
}
