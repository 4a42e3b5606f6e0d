// kvo_arm_control.dll (x64 build): the virtual arm's controls for a 64-bit host process
// (kvo_arm_control.h says how a host uses it). Each function hands its call to the arm's
// control channel (arm_channel_client.h), which reaches the virtual arm in the plug-in's
// bridge. The channel's threads run in this library, so it pins itself once opened.
#include <windows.h>

#include <memory>
#include <mutex>

#include "tools/virtual-arm/arm_channel_client.h"
#include "tools/virtual-arm/kvo_arm_control.h"

namespace {

std::mutex g_lock;
std::shared_ptr<armchannel::ArmControl> g_arm;

std::shared_ptr<armchannel::ArmControl> arm() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_arm;
}

}  // namespace

// The exports take their names and types from kvo_arm_control.h, virtual_arm.h and
// trace_replay.h; dllexport here adds them to the DLL's table.
#define KVO_EXPORT extern "C" __declspec(dllexport)

KVO_EXPORT int va_control_open(const char* armDirectory) {
    if (!armDirectory || !armchannel::openChannel()) return 0;
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&va_control_open), &self);
    std::lock_guard<std::mutex> lock(g_lock);
    g_arm = armchannel::ArmControl::forDirectory(armDirectory);
    return 1;
}

KVO_EXPORT int va_control_connected(void) {
    auto control = arm();
    return control && control->connected() ? 1 : 0;
}

// Calls that set something: nothing happens before va_control_open.
#define KVO_SETTER(name, method, parameters, arguments)      \
    KVO_EXPORT void name parameters {                        \
        if (auto control = arm()) control->method arguments; \
    }
// Calls that answer: a fresh arm's answer before va_control_open.
#define KVO_QUERY(name, method, parameters, arguments)  \
    KVO_EXPORT int name parameters {                    \
        auto control = arm();                           \
        return control ? control->method arguments : 0; \
    }

KVO_SETTER(va_reset, reset, (void), ())
KVO_SETTER(va_set_version, setVersion, (int major, int minor, int build), (major, minor, build))
KVO_SETTER(va_set_connect_result, setConnectResult, (int result), (result))
KVO_SETTER(va_set_reset_result, setResetResult, (int result), (result))
KVO_SETTER(va_set_error_text, setErrorText, (const char* text), (text))
KVO_SETTER(va_set_error_unterminated, setErrorUnterminated, (int on), (on))
KVO_SETTER(va_set_ball_diameter, setBallDiameter, (double diameter), (diameter))
KVO_SETTER(va_set_probe_data, setProbeData, (int result, double diameter), (result, diameter))
KVO_SETTER(va_queue_sample, queueSample,
           (double x, double y, double z, double i, double j, double k, int button1, int button2),
           (x, y, z, i, j, k, button1, button2))
KVO_SETTER(va_queue_event, queueEvent, (int button1, int button2), (button1, button2))
KVO_SETTER(va_fire_event_async, fireEventAsync, (int button1, int button2), (button1, button2))
KVO_SETTER(va_set_blocking, setBlocking, (int on), (on))
KVO_SETTER(va_set_hang, setHang, (const char* entryPoint, int on), (entryPoint, on))
KVO_SETTER(va_set_sample_limit, setSampleLimit, (int count), (count))
KVO_SETTER(va_set_raise, setRaise, (const char* entryPoint), (entryPoint))
KVO_SETTER(va_log_clear, logClear, (void), ())
KVO_QUERY(va_wait_until_consumed, waitUntilConsumed, (int timeoutMs), (timeoutMs))
KVO_QUERY(va_waits_in_progress, waitsInProgress, (void), ())
KVO_QUERY(va_samples_delivered, samplesDelivered, (void), ())
KVO_QUERY(va_log_text, logText, (char* buffer, int size), (buffer, size))
KVO_QUERY(va_log_count, logCount, (void), ())
KVO_QUERY(va_trace_status, traceStatus, (char* text, int size), (text, size))
KVO_QUERY(va_trace_served, traceServed, (void), ())
KVO_QUERY(va_trace_finished, traceFinished, (void), ())
