// The recorder's entry points: the arm library's 26 names and the virtual arm's trace calls.
//   - The 15 the plug-in calls are typed wrappers: arguments forwarded unchanged, the result
//     handed back unchanged, the call logged; the waits also feed the trace.
//   - The 11 it only resolves have no known arguments: on Windows each is a plain jump through
//     the real address (no frame of ours, so arguments, stack and result pass untouched); on
//     Linux the name resolves to the real function itself.
//   - A name the real library lacks is not offered either: on Windows its entry in our export
//     table is zeroed at load, on Linux each name is a GNU indirect function whose resolver
//     gives null.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/arm-recorder/session.h"
#include "winrds/rds_entry_points.h"

#if defined(_WIN32)
#include <windows.h>

#include "tools/arm-recorder/recorder_win32.h"
#endif

namespace {

using namespace recorder;

#define KVO_RECORDER_TYPE(name, result, parameters) \
    using Fn_##name = result(KVO_STDCALL*) parameters;
KVO_RDS_ENTRY_POINTS(KVO_RECORDER_TYPE)
#undef KVO_RECORDER_TYPE

#define REAL(name) reinterpret_cast<Fn_##name>(g_real[k_##name])

std::string pointerText(const void* pointer) {
    if (!pointer) return "null";
    char text[32];
    snprintf(text, sizeof text, "%p", pointer);
    return text;
}

std::string numberText(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The text a library wrote into a buffer: up to its NUL, never past the buffer's size.
std::string bufferText(const char* buffer, int32_t size) {
    if (!buffer || size <= 0) return "(nothing)";
    const void* end = memchr(buffer, 0, static_cast<size_t>(size));
    size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - buffer)
                        : static_cast<size_t>(size);
    return "\"" + std::string(buffer, length) + (end ? "\"" : "\" (no NUL)");
}

std::string call(const char* name, std::initializer_list<std::string> arguments) {
    std::string text = std::string(name) + "(";
    bool first = true;
    for (const std::string& argument : arguments) {
        text += (first ? "" : ",") + argument;
        first = false;
    }
    return text + ")";
}

std::string str(int32_t value) {
    return std::to_string(value);
}

// The plug-in's button callback, as last seen in a record: the real library may call the
// recorder's own callback later, from a thread of its own.
std::atomic<ButtonCallback> g_pluginCallback{nullptr};

int32_t KVO_STDCALL recordingCallback(ButtonEvent* event) {
    uint16_t button1 = event ? event->button1State : 0;
    uint16_t button2 = event ? event->button2State : 0;
    recordEvent(button1, button2);  // first: the plug-in's callback may not come back
    ButtonCallback callback = g_pluginCallback.load();
    if (!callback) {
        logCall("ButtonCallback: no callback of the plug-in's yet, 0 returned");
        return 0;
    }
    int32_t result = callback(event);
    logCall("ButtonCallback = " + str(result));
    return result;
}

// The plug-in's callback back in its record when the wait is left, also by an exception.
struct CallbackSwap {
    ProbeSample* record;
    ButtonCallback plugins;
    ~CallbackSwap() {
        if (plugins) record->buttonCallback = plugins;
    }
};

}  // namespace

#if defined(_WIN32)
#define RECORDER_ENTRY(result, name) extern "C" __declspec(dllexport) result KVO_STDCALL name
#else
#define RECORDER_ENTRY(result, name) static result kvo_wrap_##name
#endif

RECORDER_ENTRY(void, RDS_GetErrorMessage)(char* buffer, int32_t size) {
    REAL(RDS_GetErrorMessage)(buffer, size);
    logCall(call("RDS_GetErrorMessage", {pointerText(buffer), str(size)}) + ": " +
            bufferText(buffer, size));
}

RECORDER_ENTRY(int32_t, RDS_InitializeAndConnect)(int32_t flags) {
    int32_t result = REAL(RDS_InitializeAndConnect)(flags);
    logCall(call("RDS_InitializeAndConnect", {str(flags)}) + " = " + str(result));
    return result;
}

RECORDER_ENTRY(int32_t, RDS_OutputSpeakerSound)(int32_t a, int32_t b) {
    int32_t result = REAL(RDS_OutputSpeakerSound)(a, b);
    logCall(call("RDS_OutputSpeakerSound", {str(a), str(b)}) + " = " + str(result));
    return result;
}

RECORDER_ENTRY(int32_t, RDS_ResetArm)(int32_t a, int32_t b, void* window) {
    int32_t result = REAL(RDS_ResetArm)(a, b, window);
    logCall(call("RDS_ResetArm", {str(a), str(b), pointerText(window)}) + " = " + str(result));
    return result;
}

RECORDER_ENTRY(int32_t, RDS_Disconnect)() {
    int32_t result = REAL(RDS_Disconnect)();
    logCall("RDS_Disconnect() = " + str(result));
    return result;
}

RECORDER_ENTRY(int32_t, RDS_WaitAndRecordOnProbeFunction)(ProbeSample* sample) {
    if (!sample) return REAL(RDS_WaitAndRecordOnProbeFunction)(sample);
    SampleValues before = valuesOf(*sample);
    int32_t result = REAL(RDS_WaitAndRecordOnProbeFunction)(sample);
    recordWait(k_RDS_WaitAndRecordOnProbeFunction, before, *sample, result);
    return result;
}

RECORDER_ENTRY(int32_t, RDS_WaitAndRecordOnProbeFunctionEx)(ProbeSampleEx* sample) {
    if (!sample) return REAL(RDS_WaitAndRecordOnProbeFunctionEx)(sample);
    SampleValues before = valuesOf(sample->sample);
    int32_t result;
    {
        // For the call, the record names the recorder's callback, which records each event
        // and hands it on to the plug-in's. Without a callback of the plug-in's there is none.
        CallbackSwap swap{&sample->sample, sample->sample.buttonCallback};
        if (swap.plugins) {
            g_pluginCallback.store(swap.plugins);
            sample->sample.buttonCallback = recordingCallback;
        }
        result = REAL(RDS_WaitAndRecordOnProbeFunctionEx)(sample);
    }
    recordWait(k_RDS_WaitAndRecordOnProbeFunctionEx, before, sample->sample, result);
    return result;
}

RECORDER_ENTRY(void, RDS_GetVersion)(RdsVersion* version) {
    REAL(RDS_GetVersion)(version);
    if (!version) {
        logCall("RDS_GetVersion(null)");
        return;
    }
    logCall(call("RDS_GetVersion", {pointerText(version)}) + ": " + str(version->major) + "." +
            str(version->minor) + "." + str(version->build));
    noteVersion(version->major, version->minor, version->build);
}

RECORDER_ENTRY(void, RDS_SpecialFunctionsDialog)(int32_t a) {
    REAL(RDS_SpecialFunctionsDialog)(a);
    logCall(call("RDS_SpecialFunctionsDialog", {str(a)}));
}

RECORDER_ENTRY(int32_t, RDS_EditProfileSettings)(int32_t a, int32_t b) {
    int32_t result = REAL(RDS_EditProfileSettings)(a, b);
    logCall(call("RDS_EditProfileSettings", {str(a), str(b)}) + " = " + str(result));
    return result;
}

RECORDER_ENTRY(int32_t, RDS_ValidateCurrentProbe)() {
    int32_t result = REAL(RDS_ValidateCurrentProbe)();
    logCall("RDS_ValidateCurrentProbe() = " + str(result));
    return result;
}

RECORDER_ENTRY(double, RDS_GetBallProbeDiameter)() {
    double result = REAL(RDS_GetBallProbeDiameter)();
    logCall("RDS_GetBallProbeDiameter() = " + numberText(result));
    return result;
}

RECORDER_ENTRY(int32_t, RDS_RemoteMouseFunction)(int32_t on) {
    int32_t result = REAL(RDS_RemoteMouseFunction)(on);
    logCall(call("RDS_RemoteMouseFunction", {str(on)}) + " = " + str(result));
    return result;
}

RECORDER_ENTRY(int32_t, RDS_GetProbeData)(ProbeInfo* info) {
    int32_t result = REAL(RDS_GetProbeData)(info);
    std::string text = call("RDS_GetProbeData", {pointerText(info)}) + " = " + str(result);
    if (result != 0 && info) text += "; ballDiameter " + numberText(info->ballDiameter);
    logCall(text);
    return result;
}

RECORDER_ENTRY(void, RDS_SetProbeAutoDetect)(int32_t on) {
    REAL(RDS_SetProbeAutoDetect)(on);
    logCall(call("RDS_SetProbeAutoDetect", {str(on)}));
}

// The names the plug-in resolves but never calls, with no known arguments.
#define KVO_RECORDER_UNCALLED(X)     \
    X(RDS_SetCommunicationTimeout)   \
    X(RDS_GetVersionEx)              \
    X(RDS_GetProbeNumber)            \
    X(RDS_IsRMouseLButtonDown)       \
    X(RDS_GetSystemUpdate)           \
    X(RDS_PowerProbeBiasCalibration) \
    X(RDS_SetVolumeLevel)            \
    X(RDS_SetScalingFactor)          \
    X(RDS_SetHeadLights)             \
    X(RDS_GetHeadLights)             \
    X(RDS_SetProbeNumber)

// The virtual arm's trace calls for kvo-harness: forwarded when the real library has them,
// else "no trace".
namespace {
int noTraceStatus(char* text, int size) {
    if (text && size > 0) text[0] = '\0';
    return 0;
}
int noTraceCount() {
    return 0;
}
}  // namespace

#if defined(_WIN32)

// One jump through a slot that holds the real address; the slot is written at load, before
// the loader hands the recorder to anyone.
#define KVO_RECORDER_SLOT(name) void* kvo_slot_##name = nullptr;
extern "C" {
KVO_RECORDER_UNCALLED(KVO_RECORDER_SLOT)
}
#undef KVO_RECORDER_SLOT

#if defined(__i386__)
#define KVO_ASM_NAME(name) "_" #name
#define KVO_ASM_JUMP(name) "jmp *_kvo_slot_" #name
#else
#define KVO_ASM_NAME(name) #name
#define KVO_ASM_JUMP(name) "jmp *kvo_slot_" #name "(%rip)"
#endif
#define KVO_RECORDER_JUMP(name) \
    asm(".text\n.globl " KVO_ASM_NAME(name) "\n.p2align 4\n" KVO_ASM_NAME(name) \
        ":\n\t" KVO_ASM_JUMP(name) "\n"                                         \
        ".section .drectve\n\t.ascii \" -export:" #name "\"\n.text\n");
KVO_RECORDER_UNCALLED(KVO_RECORDER_JUMP)
#undef KVO_RECORDER_JUMP

extern "C" __declspec(dllexport) int va_trace_status(char* text, int size) {
    auto real = reinterpret_cast<int (*)(char*, int)>(g_realTrace[kTraceStatus]);
    return real ? real(text, size) : noTraceStatus(text, size);
}
extern "C" __declspec(dllexport) int va_trace_served(void) {
    auto real = reinterpret_cast<int (*)()>(g_realTrace[kTraceServed]);
    return real ? real() : noTraceCount();
}
extern "C" __declspec(dllexport) int va_trace_finished(void) {
    auto real = reinterpret_cast<int (*)()>(g_realTrace[kTraceFinished]);
    return real ? real() : noTraceCount();
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        setOwnModule(instance);
        // The plug-in resolves and calls RDS_GetVersion right after the load: the real library
        // is loaded now. Failing here makes the loader report the recorder as not loadable,
        // as a missing arm library is.
        if (!start()) return FALSE;
#define KVO_RECORDER_FILL(name) kvo_slot_##name = g_real[k_##name];
        KVO_RECORDER_UNCALLED(KVO_RECORDER_FILL)
#undef KVO_RECORDER_FILL
        for (int n = 0; n < kEntryCount; ++n) {
            if (g_real[n]) continue;
            if (!hideExport(kEntryNames[n])) {
                logCall(std::string("cannot withdraw the missing name ") + kEntryNames[n] +
                        " from the recorder's export table: the load fails");
                stop(false);
                return FALSE;
            }
        }
    } else if (reason == DLL_PROCESS_DETACH) {
        stop(reserved != nullptr);
    }
    return TRUE;
}

#else  // Linux: GNU indirect functions, resolved when the plug-in looks a name up

namespace {

std::atomic<bool> g_ready{false};

// A typed wrapper where there is one, else the real function itself; null for a name the
// real library lacks, and for every name when it could not be loaded.
void* resolveEntry(int index, void* wrapper) {
    if (!g_ready.load() || !g_real[index]) return nullptr;
    return wrapper ? wrapper : g_real[index];
}

void* resolveTraceCall(int index, void* fallback) {
    if (!g_ready.load()) return nullptr;
    return g_realTrace[index] ? g_realTrace[index] : fallback;
}

__attribute__((constructor)) void onLoad() {
    // The plug-in resolves and calls RDS_GetVersion right after the load: the real library is
    // loaded now. A constructor cannot make the load fail: on failure no name is offered.
    g_ready.store(start());
}

// Process exit or the last dlclose (they cannot be told apart here): the files are closed,
// the real library stays mapped, since another thread may still be inside it at exit.
__attribute__((destructor)) void onUnload() {
    stop(true);
}

}  // namespace

#define KVO_RECORDER_TYPED(X)             \
    X(RDS_GetErrorMessage)                \
    X(RDS_InitializeAndConnect)           \
    X(RDS_OutputSpeakerSound)             \
    X(RDS_ResetArm)                       \
    X(RDS_Disconnect)                     \
    X(RDS_WaitAndRecordOnProbeFunction)   \
    X(RDS_WaitAndRecordOnProbeFunctionEx) \
    X(RDS_GetVersion)                     \
    X(RDS_SpecialFunctionsDialog)         \
    X(RDS_EditProfileSettings)            \
    X(RDS_ValidateCurrentProbe)           \
    X(RDS_GetBallProbeDiameter)           \
    X(RDS_RemoteMouseFunction)            \
    X(RDS_GetProbeData)                   \
    X(RDS_SetProbeAutoDetect)

#define KVO_RECORDER_RESOLVE_TYPED(name)                                        \
    extern "C" Fn_##name kvo_resolve_##name() {                                 \
        return reinterpret_cast<Fn_##name>(                                     \
            resolveEntry(k_##name, reinterpret_cast<void*>(&kvo_wrap_##name))); \
    }
#define KVO_RECORDER_RESOLVE_UNCALLED(name)                                  \
    extern "C" Fn_##name kvo_resolve_##name() {                              \
        return reinterpret_cast<Fn_##name>(resolveEntry(k_##name, nullptr)); \
    }
KVO_RECORDER_TYPED(KVO_RECORDER_RESOLVE_TYPED)
KVO_RECORDER_UNCALLED(KVO_RECORDER_RESOLVE_UNCALLED)

#define KVO_RECORDER_IFUNC(name, result, parameters)                         \
    extern "C" __attribute__((visibility("default"))) result name parameters \
        __attribute__((ifunc("kvo_resolve_" #name)));
KVO_RDS_ENTRY_POINTS(KVO_RECORDER_IFUNC)
#undef KVO_RECORDER_IFUNC

using TraceStatusFn = int (*)(char*, int);
using TraceCountFn = int (*)();
extern "C" TraceStatusFn kvo_resolve_va_trace_status() {
    return reinterpret_cast<TraceStatusFn>(
        resolveTraceCall(kTraceStatus, reinterpret_cast<void*>(&noTraceStatus)));
}
extern "C" TraceCountFn kvo_resolve_va_trace_served() {
    return reinterpret_cast<TraceCountFn>(
        resolveTraceCall(kTraceServed, reinterpret_cast<void*>(&noTraceCount)));
}
extern "C" TraceCountFn kvo_resolve_va_trace_finished() {
    return reinterpret_cast<TraceCountFn>(
        resolveTraceCall(kTraceFinished, reinterpret_cast<void*>(&noTraceCount)));
}
extern "C" __attribute__((visibility("default"))) int va_trace_status(char* text, int size)
    __attribute__((ifunc("kvo_resolve_va_trace_status")));
extern "C" __attribute__((visibility("default"))) int va_trace_served(void)
    __attribute__((ifunc("kvo_resolve_va_trace_served")));
extern "C" __attribute__((visibility("default"))) int va_trace_finished(void)
    __attribute__((ifunc("kvo_resolve_va_trace_finished")));

#endif
