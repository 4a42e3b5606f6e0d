// The virtual arm: a WinRDS.dll of our own for tests, demos and integrators without an arm.
// It exports the arm library's 26 entry points (stdcall, undecorated) and a control API.
// Variants built with KVO_VA_OMIT_<NAME> lack that one entry point. On Windows the control
// API can also be driven from another process (arm_channel_server.h).
#include "tools/virtual-arm/virtual_arm.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/virtual-arm/arm_channel_server.h"
#include "tools/virtual-arm/trace_replay.h"
#include "winrds/rds_records.h"

#if defined(_WIN32)
#include <windows.h>

#include "tools/common/timer_calls_win32.h"
#include "tools/virtual-arm/msvc_throw.h"
#define VA_EXPORT extern "C" __declspec(dllexport)
#else
#define VA_EXPORT extern "C" __attribute__((visibility("default")))
#endif
#define VA_API(result) VA_EXPORT result KVO_STDCALL

namespace {

struct Item {
    bool isEvent = false;
    double position[3] = {0, 0, 0};
    double direction[3] = {0, 0, 1};
    int button1 = 0;
    int button2 = 0;
};

struct State {
    std::mutex mutex;
    int major = 5, minor = 1, build = 3;
    int connectResult = 1;
    int resetResult = 1;
    bool errorTextSet = true;
    std::string errorText = "Arm not responding";
    bool errorUnterminated = false;
    double ballDiameter = 6.0;
    int probeDataResult = 0;
    double probeDataDiameter = 0.0;
    std::deque<Item> queue;
    int waitsAfterEmpty = 0;  // waits begun after the last item was taken
    std::vector<std::string> log;
    int samplesDelivered = 0;
    int64_t samplesServed = 0;  // script and trace samples, for the sample limit
    int64_t servedLimit = -1;   // samplesServed at which waits stop serving; -1: no limit
    ButtonCallback lastCallback = nullptr;
    std::string raiseEntry;  // the entry point one of whose calls raises instead of returning
    int raiseAfter = 0;      // its calls still to return before the one that raises
    std::vector<std::string> hangEntries;  // entry points whose calls do not return meanwhile
};

constexpr size_t kLogLimit = 200000;

State& state() {
    static State* s = new State;  // outlives every caller, static termination included
    return *s;
}

std::atomic<int> g_blocking{0};
std::atomic<int> g_waitsInProgress{0};

// KVO_ARM_CALL_LOG names a file that gets every log line as well, as it happens: what a
// process hosting the arm did stays readable after it has gone (the 64-bit plug-in's bridge).
// Read from the process's environment as the system keeps it, so a host that sets it with
// SetEnvironmentVariable is heard.
std::string callLogFile() {
#if defined(_WIN32)
    char path[1024];
    DWORD length = GetEnvironmentVariableA("KVO_ARM_CALL_LOG", path, sizeof path);
    return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
#else
    const char* path = getenv("KVO_ARM_CALL_LOG");
    return path ? std::string(path) : std::string();
#endif
}

// A line of the call log: the arm's own, or its controller's while one is connected; and the
// file's, with KVO_ARM_CALL_LOG.
void logLocked(State& s, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (!armchannel::server::sendLog(line)) {
        if (s.log.size() >= kLogLimit) return;
        s.log.emplace_back(line);
    }
    static const std::string file = callLogFile();
    if (!file.empty()) {
        if (FILE* f = fopen(file.c_str(), "a")) {
            fprintf(f, "%s\n", line);
            fclose(f);
        }
    }
}

#define VA_LOG(...)                                      \
    do {                                                 \
        std::lock_guard<std::mutex> lock(state().mutex); \
        logLocked(state(), __VA_ARGS__);                 \
    } while (0)

// True once for the entry point armed by va_set_raise: the call is logged and disarmed.
bool raiseArmed(const char* name) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.raiseEntry.empty() || s.raiseEntry != name) return false;
    if (s.raiseAfter > 0) {
        --s.raiseAfter;
        return false;
    }
    s.raiseEntry.clear();
    logLocked(s, "raise(%s)", name);
    return true;
}

// Throws as the arm maker's library would: on Windows the way its compiler throws (a
// structured exception, which unwinds no GCC-built frame, hence no lock and nothing to
// destroy may be in scope here), elsewhere a C++ exception.
[[noreturn]] void raiseFrom(const char* name) {
#if defined(_WIN32)
    (void)name;
    msvc_throw::raise();
#else
    throw std::runtime_error(std::string(name) + " failed");
#endif
}

bool hangArmed(const char* name) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const std::string& entry : s.hangEntries) {
        if (entry == name) return true;
    }
    return false;
}

// In an entry point, after its own log line and with no lock held. A hung call spins, never
// at a point where its thread could be cancelled.
#define VA_RAISE_POINT()                                       \
    do {                                                       \
        while (hangArmed(__func__)) std::this_thread::yield(); \
        if (raiseArmed(__func__)) raiseFrom(__func__);         \
    } while (0)

void pause1ms() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct InWait {
    InWait() { g_waitsInProgress.fetch_add(1); }
    ~InWait() { g_waitsInProgress.fetch_sub(1); }
};

bool limitReachedLocked(const State& s) {
    return s.servedLimit >= 0 && s.samplesServed >= s.servedLimit;
}

// A button event of the script or the trace: the record's callback (modes 1 and 2) is called
// with it, holding no lock; without a callback nothing happens but the log line.
void deliverEvent(ButtonCallback callback, ButtonEvent& event) {
    int result = callback ? callback(&event) : -1;
    VA_LOG("ButtonCallback(%d,%d)=%d", event.button1State, event.button2State, result);
}

// One wait call: block while asked to, then take script items until a sample is delivered.
int32_t waitFor(ProbeSample* record, const char* name) {
    armchannel::server::attach();
    if (raiseArmed(name)) raiseFrom(name);  // before anything that would need undoing
    InWait inWait;
    while (hangArmed(name)) std::this_thread::yield();
    // Blocking 1 pauses (a cancellation point); blocking 2 spins without ever reaching one,
    // as a driver busy in its own code would. No lock is held either way.
    for (int blocking; (blocking = g_blocking.load()) != 0;) {
        if (blocking == 2) {
            std::this_thread::yield();
        } else {
            pause1ms();
        }
    }
    State& s = state();
    bool limited = false;
    for (;;) {
        Item item;
        ButtonCallback callback = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (record->buttonCallback) s.lastCallback = record->buttonCallback;
            if (limitReachedLocked(s)) {
                limited = true;  // the arm has stopped delivering: neither script nor trace
                break;
            }
            if (s.queue.empty()) {
                ++s.waitsAfterEmpty;
                break;
            }
            item = s.queue.front();
            s.queue.pop_front();
            if (s.queue.empty()) s.waitsAfterEmpty = 0;
            if (!item.isEvent) {
                logLocked(s, "%s(f00=%d,f48=%d,f4c=%d,cb=%d,ctx=%d)", name, record->field00,
                          record->field48, record->field4C, record->buttonCallback ? 1 : 0,
                          record->context ? 1 : 0);
                ++s.samplesDelivered;
                ++s.samplesServed;
                memcpy(record->position, item.position, sizeof item.position);
                memcpy(record->direction, item.direction, sizeof item.direction);
                record->button1State = static_cast<uint16_t>(item.button1);
                record->button2State = static_cast<uint16_t>(item.button2);
                record->field00 = s.samplesDelivered;  // the loop must clear it where required
                return 1;
            }
            callback = record->buttonCallback;
        }
        ButtonEvent event;
        memset(&event, 0, sizeof event);
        event.button1State = static_cast<uint16_t>(item.button1);
        event.button2State = static_cast<uint16_t>(item.button2);
        deliverEvent(callback, event);
    }
    // The script is empty: the trace's rows, its events handed over as the script's are. An
    // arm that has stopped delivering serves neither.
    while (!limited) {
        ButtonEvent event;
        switch (trace_replay::serveNext(record, event)) {
            case trace_replay::Served::Sample: {
                std::lock_guard<std::mutex> lock(s.mutex);
                ++s.samplesServed;
                return 1;
            }
            case trace_replay::Served::Event:
                deliverEvent(record->buttonCallback, event);
                continue;
            case trace_replay::Served::Nothing:
                break;
        }
        break;
    }
    pause1ms();
    return 0;
}

}  // namespace

// ---- the arm library's entry points ------------------------------------------------------

namespace {

void copyErrorText(char* buffer, int32_t size) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    logLocked(s, "RDS_GetErrorMessage(%d)", size);
    if (!s.errorTextSet || !buffer || size <= 0) return;
    if (s.errorUnterminated) {
        for (int32_t i = 0; i < size; ++i) {
            buffer[i] = s.errorText.empty() ? 'x' : s.errorText[i % s.errorText.size()];
        }
        return;
    }
    snprintf(buffer, static_cast<size_t>(size), "%s", s.errorText.c_str());
}

}  // namespace

VA_API(void) RDS_GetErrorMessage(char* buffer, int32_t size) {
    armchannel::server::attach();
    copyErrorText(buffer, size);
    VA_RAISE_POINT();
}

#if defined(_WIN32)
// With KVO_ARM_TIMER_LOG set (Windows), the timer-resolution requests of the program that
// loaded the arm (the bridge) are logged as calls, with its power throttling state as Windows 11
// keeps it ("timeBeginPeriod(1)", "GetProcessInformation(throttling)",
// "SetProcessInformation(throttling, control=0x4, state=0x0)", "timeEndPeriod(1)"). The
// program's import of GetProcAddress is pointed at the log's, which hands out versions of those
// calls that log and pass the timer calls on; it is pointed back when the arm is unloaded.
struct PatchedLookup {
    void** slot = nullptr;
    void* original = nullptr;
    ~PatchedLookup() {
        if (!slot) return;
        timercalls::log().sink = nullptr;
        timercalls::writeSlot(slot, original);
    }
};
PatchedLookup g_patchedLookup;

void logTimerCall(const char* line) {
    VA_LOG("%s", line);
}

void logTimerPeriods() {
    static std::once_flag once;
    std::call_once(once, [] {
        char value[8];
        if (GetEnvironmentVariableA("KVO_ARM_TIMER_LOG", value, sizeof value) == 0) return;
        void** slot = timercalls::importSlot(GetModuleHandleA(nullptr), "GetProcAddress");
        if (!slot) return;
        timercalls::log().sink = logTimerCall;
        g_patchedLookup.original =
            timercalls::writeSlot(slot, reinterpret_cast<void*>(timercalls::loggedGetProcAddress));
        g_patchedLookup.slot = slot;
    });
}

// With KVO_ARM_INHERIT_LOG set (Windows), the connect logs how many pipe handles of the
// program that loaded the arm a child it started would inherit: "inheritablePipes(N)". Only
// the system's own pipes count (those GetNamedPipeInfo answers for): under Wine the standard
// handles of a program whose output goes to a Unix pipe are pipes too, of Unix's.
void logInheritablePipes() {
    char value[8];
    if (GetEnvironmentVariableA("KVO_ARM_INHERIT_LOG", value, sizeof value) == 0) return;
    int pipes = 0;
    for (uintptr_t handle = 4; handle < 0x4000; handle += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) &&
            (flags & HANDLE_FLAG_INHERIT) &&
            GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_PIPE &&
            GetNamedPipeInfo(reinterpret_cast<HANDLE>(handle), nullptr, nullptr, nullptr,
                             nullptr)) {
            ++pipes;
        }
    }
    VA_LOG("inheritablePipes(%d)", pipes);
}
#endif

// With KVO_ARM_CONNECT_MS set to a number of milliseconds (at most a minute), connecting and
// resetting take that long, as a real arm's do: a host's calls last that long too.
void takeArmTime() {
#if defined(_WIN32)
    // The process's own environment, as the host sets it (the C runtime's copy is taken once).
    char value[16];
    DWORD length = GetEnvironmentVariableA("KVO_ARM_CONNECT_MS", value, sizeof value);
    if (length == 0 || length >= sizeof value) return;
#else
    const char* value = getenv("KVO_ARM_CONNECT_MS");
    if (!value) return;
#endif
    long ms = strtol(value, nullptr, 10);
    if (ms <= 0) return;
    if (ms > 60000) ms = 60000;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

VA_API(int32_t) RDS_InitializeAndConnect(int32_t flags) {
    armchannel::server::attach();
    takeArmTime();
#if defined(_WIN32)
    logTimerPeriods();
    logInheritablePipes();
#endif
    int32_t result;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        logLocked(state(), "RDS_InitializeAndConnect(%d)", flags);
        result = state().connectResult;
    }
    VA_RAISE_POINT();
    return result;
}

VA_API(int32_t) RDS_OutputSpeakerSound(int32_t a, int32_t b) {
    armchannel::server::attach();
    VA_LOG("RDS_OutputSpeakerSound(%d,%d)", a, b);
    VA_RAISE_POINT();
    return 1;
}

VA_API(int32_t) RDS_ResetArm(int32_t a, int32_t b, void* window) {
    armchannel::server::attach();
    takeArmTime();
    int32_t result;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        logLocked(state(), "RDS_ResetArm(%d,%d,%d)", a, b, window ? 1 : 0);
        result = state().resetResult;
    }
    VA_RAISE_POINT();
    return result;
}

VA_API(int32_t) RDS_Disconnect() {
    armchannel::server::attach();
    VA_LOG("RDS_Disconnect()");
    VA_RAISE_POINT();
    return 1;
}

VA_API(int32_t) RDS_WaitAndRecordOnProbeFunction(ProbeSample* sample) {
    return waitFor(sample, "RDS_WaitAndRecordOnProbeFunction");
}

VA_API(int32_t) RDS_WaitAndRecordOnProbeFunctionEx(ProbeSampleEx* sample) {
    return waitFor(&sample->sample, "RDS_WaitAndRecordOnProbeFunctionEx");
}

#ifndef KVO_VA_OMIT_RDS_GetVersion
VA_API(void) RDS_GetVersion(RdsVersion* version) {
    armchannel::server::attach();
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        logLocked(state(), "RDS_GetVersion()");
        version->major = state().major;
        version->minor = state().minor;
        version->build = state().build;
    }
    VA_RAISE_POINT();
}
#endif

// With KVO_ARM_DIALOGS set (Windows), the library's own dialogs are windows, as the arm
// maker's are: a message box without an owner, captioned "Virtual arm", until it is closed.
void showOwnDialog(const char* text) {
#if defined(_WIN32)
    char value[8];
    if (GetEnvironmentVariableA("KVO_ARM_DIALOGS", value, sizeof value) == 0) return;
    MessageBoxA(nullptr, text, "Virtual arm", MB_OK);
#else
    (void)text;
#endif
}

VA_API(void) RDS_SpecialFunctionsDialog(int32_t a) {
    armchannel::server::attach();
    VA_LOG("RDS_SpecialFunctionsDialog(%d)", a);
    showOwnDialog("Special Functions");
    VA_RAISE_POINT();
}

VA_API(int32_t) RDS_EditProfileSettings(int32_t a, int32_t b) {
    armchannel::server::attach();
    VA_LOG("RDS_EditProfileSettings(%d,%d)", a, b);
    showOwnDialog("Settings");
    VA_RAISE_POINT();
    return 1;
}

VA_API(int32_t) RDS_ValidateCurrentProbe() {
    armchannel::server::attach();
    VA_LOG("RDS_ValidateCurrentProbe()");
    VA_RAISE_POINT();
    return 1;
}

VA_API(double) RDS_GetBallProbeDiameter() {
    armchannel::server::attach();
    double result;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        logLocked(state(), "RDS_GetBallProbeDiameter()");
        result = state().ballDiameter;
    }
    VA_RAISE_POINT();
    return result;
}

VA_API(int32_t) RDS_RemoteMouseFunction(int32_t on) {
    armchannel::server::attach();
    VA_LOG("RDS_RemoteMouseFunction(%d)", on);
    VA_RAISE_POINT();
    return 1;
}

VA_API(int32_t) RDS_GetProbeData(ProbeInfo* info) {
    armchannel::server::attach();
    int32_t result;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        logLocked(state(), "RDS_GetProbeData()");
        if (state().probeDataResult) info->ballDiameter = state().probeDataDiameter;
        result = state().probeDataResult;
    }
    VA_RAISE_POINT();
    return result;
}

VA_API(void) RDS_SetProbeAutoDetect(int32_t on) {
    armchannel::server::attach();
    VA_LOG("RDS_SetProbeAutoDetect(%d)", on);
    VA_RAISE_POINT();
}

// Resolved by the plug-in but never called: present so that the library is complete.
#define VA_UNCALLED(name)             \
    VA_API(int32_t) name() {          \
        armchannel::server::attach(); \
        VA_LOG(#name "()");           \
        VA_RAISE_POINT();             \
        return 0;                     \
    }
VA_UNCALLED(RDS_SetCommunicationTimeout)
VA_UNCALLED(RDS_GetVersionEx)
VA_UNCALLED(RDS_GetProbeNumber)
VA_UNCALLED(RDS_IsRMouseLButtonDown)
VA_UNCALLED(RDS_GetSystemUpdate)
VA_UNCALLED(RDS_PowerProbeBiasCalibration)
VA_UNCALLED(RDS_SetVolumeLevel)
VA_UNCALLED(RDS_SetScalingFactor)
VA_UNCALLED(RDS_SetHeadLights)
VA_UNCALLED(RDS_GetHeadLights)
#ifndef KVO_VA_OMIT_RDS_SetProbeNumber
VA_UNCALLED(RDS_SetProbeNumber)
#endif

// ---- control API -------------------------------------------------------------------------

#define VA_CONTROL(result) VA_EXPORT result

VA_CONTROL(void) va_reset(void) {
    g_blocking.store(0);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.major = 5;
    s.minor = 1;
    s.build = 3;
    s.connectResult = 1;
    s.resetResult = 1;
    s.errorTextSet = true;
    s.errorText = "Arm not responding";
    s.errorUnterminated = false;
    s.ballDiameter = 6.0;
    s.probeDataResult = 0;
    s.probeDataDiameter = 0.0;
    s.queue.clear();
    s.waitsAfterEmpty = 0;
    s.log.clear();
    s.samplesDelivered = 0;
    s.samplesServed = 0;
    s.servedLimit = -1;
    s.lastCallback = nullptr;
    s.raiseEntry.clear();
    s.raiseAfter = 0;
    s.hangEntries.clear();
}

#define VA_SETTER(name, type, field)                     \
    VA_CONTROL(void) name(type value) {                  \
        std::lock_guard<std::mutex> lock(state().mutex); \
        state().field = value;                           \
    }
VA_SETTER(va_set_connect_result, int, connectResult)
VA_SETTER(va_set_reset_result, int, resetResult)
VA_SETTER(va_set_ball_diameter, double, ballDiameter)

VA_CONTROL(void) va_set_version(int major, int minor, int build) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().major = major;
    state().minor = minor;
    state().build = build;
}

VA_CONTROL(void) va_set_error_text(const char* text) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().errorTextSet = text != nullptr;
    state().errorText = text ? text : "";
}

VA_CONTROL(void) va_set_error_unterminated(int on) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().errorUnterminated = on != 0;
}

VA_CONTROL(void) va_set_probe_data(int result, double diameter) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().probeDataResult = result;
    state().probeDataDiameter = diameter;
}

VA_CONTROL(void)
va_queue_sample(double x, double y, double z, double i, double j, double k, int button1,
                int button2) {
    Item item;
    item.position[0] = x;
    item.position[1] = y;
    item.position[2] = z;
    item.direction[0] = i;
    item.direction[1] = j;
    item.direction[2] = k;
    item.button1 = button1;
    item.button2 = button2;
    std::lock_guard<std::mutex> lock(state().mutex);
    state().queue.push_back(item);
    state().waitsAfterEmpty = 0;
}

VA_CONTROL(void) va_queue_event(int button1, int button2) {
    Item item;
    item.isEvent = true;
    item.button1 = button1;
    item.button2 = button2;
    std::lock_guard<std::mutex> lock(state().mutex);
    state().queue.push_back(item);
    state().waitsAfterEmpty = 0;
}

VA_CONTROL(void) va_fire_event_async(int button1, int button2) {
    ButtonCallback callback;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        callback = state().lastCallback;
    }
    if (!callback) return;
    std::thread([callback, button1, button2] {
        ButtonEvent event;
        memset(&event, 0, sizeof event);
        event.button1State = static_cast<uint16_t>(button1);
        event.button2State = static_cast<uint16_t>(button2);
        callback(&event);
    }).join();
}

VA_CONTROL(void) va_set_sample_limit(int count) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().servedLimit = count < 0 ? -1 : state().samplesServed + count;
}

VA_CONTROL(void) va_set_raise(const char* entryPoint) {
    std::lock_guard<std::mutex> lock(state().mutex);
    std::string entry = entryPoint ? entryPoint : "";
    int nth = 1;
    size_t mark = entry.find('#');
    if (mark != std::string::npos) {
        nth = atoi(entry.c_str() + mark + 1);
        entry.resize(mark);
    }
    state().raiseEntry = nth >= 1 ? entry : "";
    state().raiseAfter = nth >= 1 ? nth - 1 : 0;
}

VA_CONTROL(void) va_set_hang(const char* entryPoint, int on) {
    std::lock_guard<std::mutex> lock(state().mutex);
    std::vector<std::string>& entries = state().hangEntries;
    if (!entryPoint) {
        if (!on) entries.clear();
        return;
    }
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (*it == entryPoint) {
            if (!on) entries.erase(it);
            return;
        }
    }
    if (on) entries.emplace_back(entryPoint);
}

VA_CONTROL(void) va_set_blocking(int on) {
    g_blocking.store(on);
}

VA_CONTROL(int) va_wait_until_consumed(int timeout_ms) {
    for (int waited = 0;; ++waited) {
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            if (state().queue.empty() && state().waitsAfterEmpty > 0) return 1;
        }
        if (waited >= timeout_ms) return 0;
        pause1ms();
    }
}

VA_CONTROL(int) va_waits_in_progress(void) {
    return g_waitsInProgress.load();
}

VA_CONTROL(int) va_samples_delivered(void) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().samplesDelivered;
}

VA_CONTROL(int) va_log_text(char* buffer, int size) {
    std::lock_guard<std::mutex> lock(state().mutex);
    std::string text;
    for (const std::string& line : state().log) text += line + "\n";
    if (buffer && size > 0) snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
    return static_cast<int>(text.size());
}

VA_CONTROL(int) va_log_count(void) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return static_cast<int>(state().log.size());
}

VA_CONTROL(void) va_log_clear(void) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().log.clear();
}
