// The arm library stub of the 64-bit plug-in. A 64-bit process cannot load the 32-bit
// WinRDS.dll, so kvo-arm-bridge.exe (beside this DLL) loads it, with the same lookup as the
// 32-bit plug-in, and runs each call this stub sends it over a private pipe. The interface is
// the stub's own: null-safe calls, defaults for what the library lacks. Only the transport
// differs:
// - the bridge is started by the first LoadWinRds, and again by a later one once it is gone;
// - a reader thread takes every message off the pipe and hands it to the call waiting for it,
//   so calls from several threads run side by side as they would in the library itself;
// - the button events the library reports during a wait reach the record's callback, on the
//   waiting thread, before the wait's answer;
// - an exception the library raised comes back as an exception of this stub (ArmLibraryFault),
//   which the callers' guards stop as they stop the library's own in the 32-bit plug-in;
// - a bridge that is gone answers like a library that is not loaded; a wait it leaves
//   unanswered fails, which ends the measurement quietly.
#include <windows.h>
// After windows.h, which they build on.
#include <bcrypt.h>
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bridge/protocol.h"
#include "platform/platform.h"
#include "winrds/winrds_stub.h"

namespace winrds {

namespace {

// How long the bridge may take to start and load the library before it counts as missing.
constexpr DWORD kStartLimitMs = 15000;
// How long an orderly exit of the bridge may take before it is ended.
constexpr DWORD kQuitLimitMs = 1000;

struct PendingCall {
    uint32_t id = 0;
    uint32_t generation = 0;
    HANDLE wake = nullptr;
    bool answered = false;
    bool failed = false;     // the bridge went before it answered
    bool abandoned = false;  // a stop gave up on this wait
    bool isWait = false;
    bridge::Message* reply = nullptr;
    ButtonEvent events[32];
    int eventCount = 0;
    PendingCall* next = nullptr;
};

// One bridge process and its pipe. A new one replaces a bridge that is gone.
struct Link {
    HANDLE process = nullptr;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    platform::ThreadHandle reader = nullptr;
    uint32_t generation = 0;
    bool alive = false;
};

std::mutex g_lock;  // everything below; never held across a pipe transfer or a callback
Link g_link;
uint32_t g_generation = 0;
uint32_t g_nextId = 1;
PendingCall* g_pending = nullptr;
std::atomic<uint32_t> g_entryPoints{0};
std::atomic<bool> g_libraryLoaded{false};
std::atomic<bool> g_linkLost{false};
// The button callback of the last wait: the library may call it from a thread of its own,
// outside any wait.
std::atomic<ButtonCallback> g_lastCallback{nullptr};
std::mutex g_writeLock;

// Pipes and processes of bridges that are gone, closed at the unload: a thread may still be
// writing to the pipe it took before the bridge went.
constexpr int kRetiredLimit = 16;
HANDLE g_retired[2 * kRetiredLimit];
int g_retiredCount = 0;

RdsFunctionTable g_noAddresses;

bool transfer(HANDLE pipe, void* data, DWORD size, bool write) {
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) return false;
    char* bytes = static_cast<char*>(data);
    bool ok = true;
    while (ok && size > 0) {
        DWORD done = 0;
        ResetEvent(overlapped.hEvent);
        BOOL started = write ? WriteFile(pipe, bytes, size, &done, &overlapped)
                             : ReadFile(pipe, bytes, size, &done, &overlapped);
        if (!started && GetLastError() != ERROR_IO_PENDING) {
            ok = false;
        } else if (!GetOverlappedResult(pipe, &overlapped, &done, TRUE) || done == 0) {
            ok = false;
        } else {
            bytes += done;
            size -= done;
        }
    }
    CloseHandle(overlapped.hEvent);
    return ok;
}

PendingCall* findPending(uint32_t id) {
    for (PendingCall* call = g_pending; call; call = call->next) {
        if (call->id == id) return call;
    }
    return nullptr;
}

void removePending(PendingCall* call) {
    for (PendingCall** link = &g_pending; *link; link = &(*link)->next) {
        if (*link == call) {
            *link = call->next;
            return;
        }
    }
}

struct ReaderContext {
    HANDLE pipe;
    uint32_t generation;
};

uint32_t KVO_STDCALL readerMain(void* argument) {
    ReaderContext context = *static_cast<ReaderContext*>(argument);
    delete static_cast<ReaderContext*>(argument);
    bridge::Message message;
    while (transfer(context.pipe, &message, sizeof message, false)) {
        if (message.kind == bridge::kReply) {
            std::lock_guard<std::mutex> lock(g_lock);
            PendingCall* call = findPending(message.id);
            if (call && call->reply) {
                *call->reply = message;
                call->answered = true;
                SetEvent(call->wake);
            }
        } else if (message.kind == bridge::kEvent) {
            ButtonEvent event;
            memset(&event, 0, sizeof event);
            memcpy(&event, message.payload,
                   message.payloadSize < sizeof event ? message.payloadSize : sizeof event);
            bool queued = false;
            {
                std::lock_guard<std::mutex> lock(g_lock);
                PendingCall* call = message.id ? findPending(message.id) : nullptr;
                if (call && call->eventCount <
                                static_cast<int>(sizeof call->events / sizeof call->events[0])) {
                    call->events[call->eventCount++] = event;
                    SetEvent(call->wake);
                    queued = true;
                }
            }
            // Outside a wait the library called from a thread of its own: so does this.
            if (!queued) {
                if (ButtonCallback callback = g_lastCallback.load()) callback(&event);
            }
        }
    }
    // The bridge is gone (or being ended): every call still waiting on it fails.
    std::lock_guard<std::mutex> lock(g_lock);
    for (PendingCall* call = g_pending; call; call = call->next) {
        if (call->generation == context.generation) {
            call->failed = true;
            SetEvent(call->wake);
        }
    }
    if (g_link.generation == context.generation && g_link.alive) {
        g_link.alive = false;
        if (g_libraryLoaded.exchange(false)) g_linkLost.store(true);
        g_entryPoints.store(0);
    }
    return 0;
}

enum class Outcome { Answered, Threw, Failed, Abandoned };

// Sends one request and waits for its answer, running the callback for each button event
// reported meanwhile. limitMs bounds the wait (the start-up handshake); calls have none, as
// calls into the library itself have none.
Outcome transact(bridge::Message& request, bridge::Message& reply, ButtonCallback callback,
                 DWORD limitMs = INFINITE) {
    PendingCall call;
    call.reply = &reply;
    call.isWait = request.function == bridge::kRDS_WaitAndRecordOnProbeFunction ||
                  request.function == bridge::kRDS_WaitAndRecordOnProbeFunctionEx;
    call.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!call.wake) return Outcome::Failed;
    HANDLE pipe;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_link.alive) {
            CloseHandle(call.wake);
            return Outcome::Failed;
        }
        pipe = g_link.pipe;
        call.generation = g_link.generation;
        call.id = g_nextId++;
        if (g_nextId == 0) g_nextId = 1;
        call.next = g_pending;
        g_pending = &call;
    }
    request.kind = bridge::kRequest;
    request.id = call.id;
    bool sent;
    {
        std::lock_guard<std::mutex> lock(g_writeLock);
        sent = transfer(pipe, &request, sizeof request, true);
    }
    Outcome outcome = Outcome::Failed;
    platform::Timestamp start = platform::now();
    while (sent) {
        DWORD wait = INFINITE;
        if (limitMs != INFINITE) {
            platform::Timestamp t = platform::now();
            int64_t elapsed =
                (t.seconds - start.seconds) * 1000 + (t.milliseconds - start.milliseconds);
            if (elapsed >= limitMs) break;
            wait = static_cast<DWORD>(limitMs - elapsed);
        }
        WaitForSingleObject(call.wake, wait);
        ButtonEvent events[sizeof call.events / sizeof call.events[0]];
        int eventCount;
        bool answered, failed, abandoned;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            eventCount = call.eventCount;
            memcpy(events, call.events, sizeof events[0] * eventCount);
            call.eventCount = 0;
            answered = call.answered;
            failed = call.failed;
            abandoned = call.abandoned;
        }
        // Events first: the library reported them before it answered.
        for (int i = 0; i < eventCount; ++i) {
            if (callback) callback(&events[i]);
        }
        if (answered) {
            outcome = reply.status == bridge::kReturned ? Outcome::Answered : Outcome::Threw;
            break;
        }
        if (failed) break;
        if (abandoned) {
            outcome = Outcome::Abandoned;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_lock);
        removePending(&call);
    }
    CloseHandle(call.wake);
    return outcome;
}

bool present(bridge::EntryPoint index) {
    return (g_entryPoints.load(std::memory_order_acquire) >> index) & 1u;
}

// One call of an entry point: 0 (0.0) and nothing written when the library lacks it or the
// bridge is gone; an exception of the library's comes back as ArmLibraryFault.
struct Call {
    explicit Call(bridge::EntryPoint index) : index(index) {
        memset(&request, 0, sizeof request);
        request.function = index;
    }
    // The record the call reads and writes, sent by value.
    void payload(const void* data, uint32_t size) {
        memcpy(request.payload, data, size);
        request.payloadSize = size;
    }
    bool run(ButtonCallback callback = nullptr) {
        if (!present(index)) return false;
        memset(&reply, 0, sizeof reply);
        switch (transact(request, reply, callback)) {
            case Outcome::Answered:
                return true;
            case Outcome::Threw:
                throw ArmLibraryFault();
            case Outcome::Failed:
                // A wait that can no longer be answered ends the measurement; any other call
                // answers as with no library loaded.
                if (request.function == bridge::kRDS_WaitAndRecordOnProbeFunction ||
                    request.function == bridge::kRDS_WaitAndRecordOnProbeFunctionEx) {
                    throw ArmLibraryFault();
                }
                return false;
            case Outcome::Abandoned:
                return false;
        }
        return false;
    }
    int32_t result() const { return reply.args[0]; }

    bridge::EntryPoint index;
    bridge::Message request;
    bridge::Message reply;
};

// This DLL's folder, with a trailing backslash; false when it cannot be told.
bool ownFolder(wchar_t* folder, DWORD size) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&ownFolder), &module)) {
        return false;
    }
    DWORD length = GetModuleFileNameW(module, folder, size);
    if (length == 0 || length >= size) return false;
    while (length > 0 && folder[length - 1] != L'\\' && folder[length - 1] != L'/') --length;
    folder[length] = 0;
    return length > 0;
}

// A pipe name no other program can guess, for a pipe only this user may open.
bool makePipe(HANDLE& server, HANDLE& client) {
    unsigned char random[16];
    if (BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        return false;
    }
    wchar_t name[128];
    int length = swprintf(name, 128, L"\\\\.\\pipe\\kvo-arm-bridge-%lu-",
                          static_cast<unsigned long>(GetCurrentProcessId()));
    for (unsigned char byte : random)
        length += swprintf(name + length, 128 - length, L"%02x", byte);

    // Only the user this process runs as: a DACL with that one entry.
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        alignas(8) unsigned char buffer[256];
        DWORD size = 0;
        wchar_t* sid = nullptr;
        if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
            wchar_t sddl[256];
            swprintf(sddl, 256, L"D:P(A;;GA;;;%ls)", sid);
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                                 nullptr);
            LocalFree(sid);
        }
        CloseHandle(token);
    }
    security.lpSecurityDescriptor = descriptor;
    server = CreateNamedPipeW(
        name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
        65536, 0, &security);
    if (descriptor) LocalFree(descriptor);
    if (server == INVALID_HANDLE_VALUE) return false;
    // The bridge's end, opened here and handed down: one client, and no one else's.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    client =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
        CloseHandle(server);
        return false;
    }
    return true;
}

// Starts the bridge with the pipe's other end as its only inherited handle.
HANDLE startBridge(HANDLE client) {
    wchar_t path[32768];
    if (!ownFolder(path, 32768 - 64)) return nullptr;
    wcscat(path, L"kvo-arm-bridge.exe");
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return nullptr;
    static wchar_t command[32768 + 128];
    swprintf(command, sizeof command / sizeof command[0], L"\"%ls\" --pipe %llu --host %lu", path,
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(client)),
             static_cast<unsigned long>(GetCurrentProcessId()));

    STARTUPINFOEXW startup;
    memset(&startup, 0, sizeof startup);
    startup.StartupInfo.cb = sizeof startup;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    alignas(8) static unsigned char attributes[256];
    DWORD flags = CREATE_NO_WINDOW;
    if (size <= sizeof attributes) {
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes);
        if (InitializeProcThreadAttributeList(list, 1, 0, &size) &&
            UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &client,
                                      sizeof client, nullptr, nullptr)) {
            startup.lpAttributeList = list;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    }
    PROCESS_INFORMATION process;
    BOOL started = CreateProcessW(path, command, nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                  &startup.StartupInfo, &process);
    if (startup.lpAttributeList) DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!started) return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

void retire(HANDLE handle) {
    if (!handle || handle == INVALID_HANDLE_VALUE) return;
    if (g_retiredCount == 2 * kRetiredLimit) {
        CloseHandle(g_retired[0]);
        memmove(g_retired, g_retired + 1, sizeof g_retired[0] * (g_retiredCount - 1));
        --g_retiredCount;
    }
    g_retired[g_retiredCount++] = handle;
}

// Waits (bounded) for the reader of a bridge that is gone to leave, then lets it go.
void releaseReader(platform::ThreadHandle reader) {
    if (!reader) return;
    platform::Timestamp start = platform::now();
    for (;;) {
        uint32_t code = platform::kStillActive;
        bool ended = platform::threadExitCode(reader, &code) && code != platform::kStillActive;
        if (ended || platform::threadLeftModule(reader)) break;
        platform::Timestamp t = platform::now();
        if ((t.seconds - start.seconds) * 1000 + (t.milliseconds - start.milliseconds) > 2000) {
            platform::forceEndThread(reader);
            break;
        }
        platform::sleepMs(1);
    }
    platform::releaseThread(reader);
}

// Ends the current bridge: asks it to leave, and ends it should it not.
void endBridge() {
    Link link;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        link = g_link;
        g_link = Link();
    }
    if (!link.process) return;
    if (link.alive) {
        bridge::Message quit;
        memset(&quit, 0, sizeof quit);
        quit.kind = bridge::kRequest;
        quit.function = bridge::kQuit;
        std::lock_guard<std::mutex> lock(g_writeLock);
        transfer(link.pipe, &quit, sizeof quit, true);
    }
    if (WaitForSingleObject(link.process, kQuitLimitMs) != WAIT_OBJECT_0) {
        TerminateProcess(link.process, 1);
        WaitForSingleObject(link.process, kQuitLimitMs);
    }
    releaseReader(link.reader);
    std::lock_guard<std::mutex> lock(g_lock);
    retire(link.pipe);
    retire(link.process);
}

// A running bridge: the current one, or a new one. False when none can be had.
bool ensureBridge() {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_link.alive) return true;
    }
    endBridge();  // the remains of one that is gone
    HANDLE server, client;
    if (!makePipe(server, client)) return false;
    HANDLE process = startBridge(client);
    CloseHandle(client);
    if (!process) {
        CloseHandle(server);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    g_link.process = process;
    g_link.pipe = server;
    g_link.generation = ++g_generation;
    g_link.alive = true;
    auto* context = new ReaderContext{server, g_link.generation};
    g_link.reader = platform::startThread(readerMain, context);
    if (!g_link.reader) {
        delete context;
        g_link.alive = false;
        TerminateProcess(process, 1);
        return false;
    }
    return true;
}

}  // namespace

int32_t LoadWinRds(uint32_t minimum) {
    platform::debugOutput("WinRDS stub - Starting\n");
    if (!ensureBridge()) return 1;
    bridge::Message request, reply;
    memset(&request, 0, sizeof request);
    memset(&reply, 0, sizeof reply);
    request.function = bridge::kLoad;
    request.args[0] = static_cast<int32_t>(minimum);
    Outcome outcome = transact(request, reply, nullptr, kStartLimitMs);
    if (outcome == Outcome::Threw) throw ArmLibraryFault();
    if (outcome != Outcome::Answered) {
        // Not started, or not answering: as good as no library.
        endBridge();
        g_entryPoints.store(0);
        g_libraryLoaded.store(false);
        return 1;
    }
    int32_t result = reply.args[0];
    g_entryPoints.store(reply.entryPoints, std::memory_order_release);
    g_libraryLoaded.store(result != 1);
    g_linkLost.store(false);
    return result;
}

void UnloadWinRds(bool) {
    // Whatever a thread given up on still waits for, the bridge is the one thing that must
    // not outlast the plug-in: it holds the arm.
    g_entryPoints.store(0);
    g_libraryLoaded.store(false);
    endBridge();
    std::lock_guard<std::mutex> lock(g_lock);
    for (int i = 0; i < g_retiredCount; ++i) CloseHandle(g_retired[i]);
    g_retiredCount = 0;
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
    return g_linkLost.load();
}

bool AbandonWaits() {
    bool any = false;
    std::lock_guard<std::mutex> lock(g_lock);
    for (PendingCall* call = g_pending; call; call = call->next) {
        if (call->isWait) {
            call->abandoned = true;
            SetEvent(call->wake);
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

int32_t RDS_WaitAndRecordOnProbeFunction(ProbeSample* sample) {
    if (!present(bridge::kRDS_WaitAndRecordOnProbeFunction)) return 0;
    Call call(bridge::kRDS_WaitAndRecordOnProbeFunction);
    bridge::SampleImage image;
    bridge::toImage(*sample, image);
    call.payload(&image, sizeof image);
    call.request.status = sample->buttonCallback ? 1 : 0;
    if (sample->buttonCallback) g_lastCallback.store(sample->buttonCallback);
    if (!call.run(sample->buttonCallback)) return 0;
    memcpy(&image, call.reply.payload, sizeof image);
    bridge::fromImage(image, *sample);
    return call.result();
}

int32_t RDS_WaitAndRecordOnProbeFunctionEx(ProbeSampleEx* sample) {
    if (!present(bridge::kRDS_WaitAndRecordOnProbeFunctionEx)) return 0;
    Call call(bridge::kRDS_WaitAndRecordOnProbeFunctionEx);
    bridge::SampleImage image;
    bridge::toImage(sample->sample, image);
    memcpy(call.request.payload, &image, sizeof image);
    memcpy(call.request.payload + sizeof image, sample->extension, sizeof sample->extension);
    call.request.payloadSize = sizeof image + sizeof sample->extension;
    ButtonCallback callback = sample->sample.buttonCallback;
    call.request.status = callback ? 1 : 0;
    if (callback) g_lastCallback.store(callback);
    if (!call.run(callback)) return 0;
    memcpy(&image, call.reply.payload, sizeof image);
    bridge::fromImage(image, sample->sample);
    memcpy(sample->extension, call.reply.payload + sizeof image, sizeof sample->extension);
    return call.result();
}

// The library's own dialogs are the bridge's windows: they come up in front of the window
// active on the calling thread, which the bridge makes their owner.
void RDS_SpecialFunctionsDialog(int32_t a) {
    Call call(bridge::kRDS_SpecialFunctionsDialog);
    call.request.args[0] = a;
    call.request.window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetActiveWindow()));
    AllowSetForegroundWindow(ASFW_ANY);
    call.run();
}

int32_t RDS_EditProfileSettings(int32_t a, int32_t b) {
    Call call(bridge::kRDS_EditProfileSettings);
    call.request.args[0] = a;
    call.request.args[1] = b;
    call.request.window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetActiveWindow()));
    AllowSetForegroundWindow(ASFW_ANY);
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
