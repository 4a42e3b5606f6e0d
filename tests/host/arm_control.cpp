// kvo_arm_control.dll (x64 build only): the virtual arm's control calls for a 64-bit host
// process. Such a host cannot load the 32-bit virtual arm that its plug-in's bridge loads, so
// it loads this library instead and calls va_control_open with the arm's folder before its
// first Connect: that opens the arm's control channel in the host's environment, which the
// bridge inherits, and from then on the va_ functions below reach the arm in the bridge as
// their namesakes in virtual_arm.h reach an arm loaded in-process. The channel's threads run
// in this library, so it pins itself: it stays loaded for the rest of the process.
#include <windows.h>

#include <memory>
#include <mutex>

#include "tools/virtual-arm/arm_channel_client.h"

namespace {

std::mutex g_lock;
std::shared_ptr<armchannel::ArmControl> g_arm;

std::shared_ptr<armchannel::ArmControl> arm() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_arm;
}

}  // namespace

extern "C" {

// 1 when the channel is open and the calls below drive the arm of that folder; 0 otherwise.
__declspec(dllexport) int va_control_open(const char* armDirectory) {
    if (!armDirectory || !armchannel::openChannel()) return 0;
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&va_control_open), &self);
    std::lock_guard<std::mutex> lock(g_lock);
    g_arm = armchannel::ArmControl::forDirectory(armDirectory);
    return 1;
}

// Whether an arm of that folder is connected now (its bridge, with the library, still there).
__declspec(dllexport) int va_control_connected(void) {
    auto control = arm();
    return control && control->connected() ? 1 : 0;
}

__declspec(dllexport) void va_reset(void) {
    if (auto control = arm()) control->reset();
}

__declspec(dllexport) void va_queue_sample(double x, double y, double z, double i, double j,
                                           double k, int button1, int button2) {
    if (auto control = arm()) control->queueSample(x, y, z, i, j, k, button1, button2);
}

__declspec(dllexport) void va_queue_event(int button1, int button2) {
    if (auto control = arm()) control->queueEvent(button1, button2);
}

__declspec(dllexport) void va_set_blocking(int on) {
    if (auto control = arm()) control->setBlocking(on);
}

__declspec(dllexport) int va_wait_until_consumed(int timeoutMs) {
    auto control = arm();
    return control ? control->waitUntilConsumed(timeoutMs) : 0;
}

__declspec(dllexport) int va_waits_in_progress(void) {
    auto control = arm();
    return control ? control->waitsInProgress() : 0;
}

__declspec(dllexport) int va_samples_delivered(void) {
    auto control = arm();
    return control ? control->samplesDelivered() : 0;
}

}  // extern "C"
