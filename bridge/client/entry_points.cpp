// The x64 stub's entry points: the load and unload of the arm library, the plain calls of its
// entry points, and what the rest of the plug-in asks of the link (lost, fault, bounds, waits).
#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>

#include "bridge/client/client_internal.h"

namespace winrds {
namespace client {

bool Call::run(ButtonCallback callback) {
    // A bridge lost in the session failed the call it was lost in; the calls after it fail
    // the same way until Connect starts a fresh one: no setting is taken for applied.
    if (g_linkLost.load()) throw ArmLibraryFault();
    if (!present(index)) return false;
    // A window of the library's may come up: it may take the foreground from the host.
    if (DWORD id = bridgeProcessId()) AllowSetForegroundWindow(id);
    return settle(transact(request, reply, callback));
}

bool Call::settle(Outcome outcome) const {
    switch (outcome) {
        case Outcome::Answered:
            return true;
        case Outcome::Threw:
            throw ArmLibraryFault();
        case Outcome::Failed:
            // The bridge went, or did not answer in time, during this very call: the call fails
            // as when the library throws, so the export returns its failure value (a wait ends
            // the measurement), and nothing of it is taken for the library's answer.
            throw ArmLibraryFault();
        case Outcome::Abandoned:
            return false;
    }
    return false;
}

}  // namespace client

using namespace client;

namespace {

RdsFunctionTable g_noAddresses;

}  // namespace

int32_t LoadWinRds(uint32_t minimum) {
    platform::debugOutput("WinRDS stub - Starting\n");
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        g_fault.clear();
    }
    if (!ensureBridge()) {
        g_entryPoints.store(0);
        g_libraryLoaded.store(false);
        return 1;
    }
    HANDLE process;
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        process = g_link.process;
    }
    sendDirectory();
    bridge::Message request, reply;
    memset(&request, 0, sizeof request);
    memset(&reply, 0, sizeof reply);
    request.function = bridge::kLoad;
    request.args[0] = static_cast<int32_t>(minimum);
    if (DWORD id = bridgeProcessId()) AllowSetForegroundWindow(id);
    Outcome outcome = transact(request, reply, nullptr);
    if (outcome == Outcome::Threw) throw ArmLibraryFault();
    if (outcome != Outcome::Answered) {
        // The bridge went, or stopped answering, while it loaded the library.
        DWORD exitCode = 0;
        std::wstring folder = ownFolder();
        if (process && WaitForSingleObject(process, 0) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(process, &exitCode) && exitCode != bridge::kEndedByPlugin) {
            setFault(folder, "ended while it loaded the arm library (exit code " +
                                 std::to_string(exitCode) + ")");
        } else {
            setFault(folder, "stopped answering while it loaded the arm library");
        }
        endBridge();
        g_entryPoints.store(0);
        g_libraryLoaded.store(false);
        return 1;
    }
    // The progress lines the load reached, in this process, in their order.
    if (reply.args[1] & bridge::kWroteFoundPath)
        platform::debugOutput("WinRDS stub - Found path\n");
    if (reply.args[1] & bridge::kWroteLoaded)
        platform::debugOutput("WinRDS stub - Loaded WinRDS\n");
    int32_t result = reply.args[0];
    g_entryPoints.store(reply.entryPoints, std::memory_order_release);
    g_libraryLoaded.store(result != 1);
    g_linkLost.store(false);
    return result;
}

void UnloadWinRds(bool) {
    // Whatever a thread given up on still waits for, the bridge is the one thing that must
    // not outlast the plug-in: it holds the arm. So must not one a start left launched.
    g_entryPoints.store(0);
    g_libraryLoaded.store(false);
    endLeftLaunch();
    endBridge();
    g_pairs.closeAll();
}

void CallUnwound() {
    // The host's window this thread's wait disabled, as the wait's end would enable it.
    if (HWND window = static_cast<HWND>(g_disabledWindow.get())) {
        EnableWindow(window, TRUE);
        g_disabledWindow.set(nullptr);
    }
    endStart();
}

int32_t CheckWinRdsVersion(uint32_t minimum) {
    bridge::Message request, reply;
    memset(&request, 0, sizeof request);
    request.function = bridge::kCheckVersion;
    request.args[0] = static_cast<int32_t>(minimum);
    switch (transact(request, reply, nullptr)) {
        case Outcome::Answered:
            return reply.args[0];
        case Outcome::Threw:
            throw ArmLibraryFault();
        default:
            return 0;
    }
}

const RdsFunctionTable& functionTable() {
    // The library's addresses are the bridge's: this process has none.
    return g_noAddresses;
}

bool libraryLoaded() {
    return g_libraryLoaded.load();
}

bool LinkLost() {
    // A bridge whose process has ended is lost, whether its reader has seen that yet or not:
    // marked here if not, so that the message a reset shows next names it.
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        if (g_link.alive && g_link.process &&
            WaitForSingleObject(g_link.process, 0) == WAIT_OBJECT_0) {
            DWORD exitCode = 0;
            bool endedItself =
                GetExitCodeProcess(g_link.process, &exitCode) && exitCode != bridge::kEndedByPlugin;
            // Ended by this side: after its heartbeat stopped, or a call's limit passed.
            bool frozen = g_link.readerContext && g_link.readerContext->frozen.load();
            markLost(g_link.generation,
                     lossText(g_link.readerContext ? g_link.readerContext->folder : std::string(),
                              frozen, endedItself, exitCode));
        }
    }
    return g_linkLost.load();
}

bool BridgeFault(char* text, uint32_t size) {
    if (!text || size == 0) return false;
    std::lock_guard<platform::Mutex> lock(g_lock);
    if (g_fault.empty()) return false;
    size_t n = g_fault.size() < size - 1 ? g_fault.size() : size - 1;
    memcpy(text, g_fault.data(), n);
    text[n] = 0;
    return true;
}

void MeasurementTimer(bool running) {
    bridge::Message message;
    memset(&message, 0, sizeof message);
    message.function = bridge::kTimerResolution;
    message.args[0] = running ? 1 : 0;
    sendOneWay(message);
}

CallBound::CallBound(uint32_t ms) : m_previous(static_cast<uint32_t>(g_callBound.number())) {
    g_callBound.setNumber(ms);
}

CallBound::~CallBound() {
    g_callBound.setNumber(m_previous);
}

bool AbandonWaits() {
    bool any = false;
    std::lock_guard<platform::Mutex> lock(g_lock);
    for (PendingCall* call = g_pending; call; call = call->next) {
        if (isWait(call->function) && !call->orphan && call->wake) {
            call->abandoned = true;
            wakeCaller(call);
            any = true;
        }
    }
    return any;
}

void RDS_GetErrorMessage(char* buffer, int32_t size) {
    if (!buffer || size <= 0) return;
    Call call(bridge::kRDS_GetErrorMessage);
    uint32_t bytes = size < static_cast<int32_t>(bridge::kPayloadSize)
                         ? static_cast<uint32_t>(size)
                         : static_cast<uint32_t>(bridge::kPayloadSize);
    call.payload(buffer, bytes);
    call.request.args[0] = static_cast<int32_t>(bytes);
    if (call.run() && call.reply.payloadSize <= bytes) {
        memcpy(buffer, call.reply.payload, call.reply.payloadSize);
    }
}

int32_t RDS_InitializeAndConnect(int32_t flags) {
    Call call(bridge::kRDS_InitializeAndConnect);
    call.request.args[0] = flags;
    return call.run() ? call.result() : 0;
}

int32_t RDS_OutputSpeakerSound(int32_t a, int32_t b) {
    Call call(bridge::kRDS_OutputSpeakerSound);
    call.request.args[0] = a;
    call.request.args[1] = b;
    return call.run() ? call.result() : 0;
}

int32_t RDS_ResetArm(int32_t a, int32_t b, void* window) {
    Call call(bridge::kRDS_ResetArm);
    call.request.args[0] = a;
    call.request.args[1] = b;
    // Window handles mean the same in 32- and 64-bit processes, in their low 32 bits.
    call.request.window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
    return call.run() ? call.result() : 0;
}

int32_t RDS_Disconnect() {
    Call call(bridge::kRDS_Disconnect);
    return call.run() ? call.result() : 0;
}

// The library's own dialogs are the bridge's windows: the bridge brings them to the front,
// which this process allows the bridge's process alone (Call::run; the foreground is the
// host's until then).
void RDS_SpecialFunctionsDialog(int32_t a) {
    Call call(bridge::kRDS_SpecialFunctionsDialog);
    call.request.args[0] = a;
    call.run();
}

int32_t RDS_EditProfileSettings(int32_t a, int32_t b) {
    Call call(bridge::kRDS_EditProfileSettings);
    call.request.args[0] = a;
    call.request.args[1] = b;
    return call.run() ? call.result() : 0;
}

int32_t RDS_ValidateCurrentProbe() {
    Call call(bridge::kRDS_ValidateCurrentProbe);
    return call.run() ? call.result() : 0;
}

double RDS_GetBallProbeDiameter() {
    Call call(bridge::kRDS_GetBallProbeDiameter);
    return call.run() ? call.reply.value : 0.0;
}

int32_t RDS_RemoteMouseFunction(int32_t on) {
    Call call(bridge::kRDS_RemoteMouseFunction);
    call.request.args[0] = on;
    return call.run() ? call.result() : 0;
}

int32_t RDS_GetProbeData(ProbeInfo* info) {
    Call call(bridge::kRDS_GetProbeData);
    call.payload(info, sizeof *info);
    if (!call.run()) return 0;
    if (call.reply.payloadSize == sizeof *info) memcpy(info, call.reply.payload, sizeof *info);
    return call.result();
}

void RDS_SetProbeAutoDetect(int32_t on) {
    Call call(bridge::kRDS_SetProbeAutoDetect);
    call.request.args[0] = on;
    call.run();
}

}  // namespace winrds
