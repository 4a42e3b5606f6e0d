// The 20 functions the host calls. Each forwards to the driver operation of the same name,
// or returns its fixed fallback, touching no argument, when the plug-in is inactive. The
// public header declares them: the definitions here must match it exactly.

// Windows: the .def file alone decides the export table. POSIX: the version script does, for
// symbols of default visibility.
#if defined(_WIN32)
#define KVO_EXPORT
#else
#define KVO_EXPORT __attribute__((visibility("default")))
#endif
#define KVO_SCANNER_API KVO_EXPORT

#include <cstdint>

#include "driver/kvo_scan3d_cimcore.h"
#include "driver/sensor_entry.h"
#include "include/KvoScannerCimcore.h"
#include "platform/platform.h"
#include "plugin/module.h"

#define KVO_FORWARD(fallback, call)             \
    KvoScan3DCimcore* driver = theApp.m_driver; \
    return driver ? driver->call : (fallback)

namespace {

// Set on a host's thread while one of the exports that may reach the arm library runs there.
// Those exports may let the host's messages through (the settings dialog, a message box, the
// arm library's own windows, a wait that delivers what other threads send): a window procedure
// run meanwhile that calls one of them again gets `nested` at once, and never a call into the
// arm library beside the one under way.
platform::ThreadSlot g_inArmCall;

// One such call in progress, for the body it runs and the cleanup an unwinding runs.
template <typename Body>
struct ArmCall {
    Body& body;
    platform::ModuleHold hold;
    int32_t result;

    static void run(void* context) {
        auto* call = static_cast<ArmCall*>(context);
        call->result = call->body();
    }
    // Runs when a foreign exception (the host's, from a window procedure the call let run)
    // unwinds the call: its frames run no cleanup of their own.
    static void unwound(void* context) {
        if (KvoScan3DCimcore* driver = theApp.m_driver) driver->CallUnwound();
        g_inArmCall.setNumber(0);
        platform::releaseModuleAfterReturn(static_cast<ArmCall*>(context)->hold);
    }
};

// One such export's call: nested() when the thread is already inside one; otherwise body()
// with the module held for the length of the call, so that a FreeLibrary from a window
// procedure run meanwhile completes only once the call has returned.
template <typename Nested, typename Body>
int32_t armExport(Nested nested, Body body) {
    if (g_inArmCall.number()) return nested();
    g_inArmCall.setNumber(1);
    ArmCall<Body> call{body, platform::holdModule(), 0};
    platform::runWithCleanup(&ArmCall<Body>::run, &call, &ArmCall<Body>::unwound);
    int32_t result = call.result;
    g_inArmCall.setNumber(0);
    // The last call out of this module before the return to the host.
    platform::releaseModuleAfterReturn(call.hold);
    return result;
}

}  // namespace

// An export that may reach the arm library; `nested` is what it answers inside another one.
#define KVO_ARM_FORWARD(fallback, nested, call) \
    KvoScan3DCimcore* driver = theApp.m_driver; \
    if (!driver) return (fallback);             \
    return armExport([&]() -> int32_t { nested; }, [&]() -> int32_t { return driver->call; })

extern "C" {

KVO_EXPORT int32_t ButtonModeAvailable() {
    KVO_FORWARD(0x100000, ButtonModeAvailable());
}
KVO_EXPORT int32_t ButtonModeGet() {
    KVO_FORWARD(1, ButtonModeGet());
}
KVO_EXPORT int32_t ButtonModeSet(int32_t mode) {
    KVO_FORWARD(1, ButtonModeSet(mode));
}
KVO_EXPORT int32_t Config() {
    KVO_ARM_FORWARD(1, return driver->ConfigNested(), Config());
}
KVO_EXPORT int32_t Connect(int32_t mode) {
    KVO_ARM_FORWARD(1, return 2, Connect(mode));
}
KVO_EXPORT int32_t DetectGet() {
    KVO_FORWARD(1, DetectGet());
}
KVO_EXPORT int32_t DetectSet(int32_t mode) {
    KVO_FORWARD(1, DetectSet(mode));
}
KVO_EXPORT int32_t GetPluginVersion(int32_t a, int32_t b) {
    KVO_FORWARD(1, GetPluginVersion(a, b));
}
KVO_EXPORT int32_t IsConnected() {
    KVO_FORWARD(0, IsConnected());
}
KVO_EXPORT int32_t MeasureStart(MeasureSink* sink) {
    KVO_ARM_FORWARD(1, return 2, MeasureStart(sink));
}
KVO_EXPORT int32_t MeasureStop() {
    KVO_ARM_FORWARD(1, return driver->WithdrawSink(), MeasureStop());
}
KVO_EXPORT int32_t MouseGet() {
    KVO_FORWARD(1, MouseGet());
}
KVO_EXPORT int32_t MouseSet(int32_t mode) {
    KVO_ARM_FORWARD(1, return 1, MouseSet(mode));
}
KVO_EXPORT int32_t Reset() {
    KVO_ARM_FORWARD(1, return 0, Reset());
}
KVO_EXPORT int32_t SensorGet(int32_t* sensor, double* radius, int32_t* third) {
    KVO_ARM_FORWARD(1, return 1, SensorGet(sensor, radius, third));
}
KVO_EXPORT int32_t SensorGetList(SensorEntry* list, int32_t unused, int32_t* count) {
    KVO_ARM_FORWARD(0, if (list && count)* count = 0; return 0, SensorGetList(list, unused, count));
}
KVO_EXPORT int32_t SensorSet(int32_t sensor) {
    KVO_ARM_FORWARD(0, return 1, SensorSet(sensor));
}
KVO_EXPORT int32_t SetDiameter(float diameter) {
    KVO_FORWARD(1, SetDiameter(diameter));
}
KVO_EXPORT bool SoundGet() {
    KVO_FORWARD(false, SoundGet() != 0);
}
KVO_EXPORT int32_t SoundSet(int32_t on) {
    KVO_FORWARD(1, SoundSet(on));
}

}  // extern "C"
