// The arm library stub of the 64-bit plug-in. A 64-bit process cannot load the 32-bit
// WinRDS.dll, so kvo-arm-bridge.exe (beside this DLL) loads it, with the same lookup as the
// 32-bit plug-in, and runs each call this stub sends it over two private pipes. The interface is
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

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "bridge/launch.h"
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

// One bridge process and its pipes. A new one replaces a bridge that is gone.
struct Link {
    HANDLE process = nullptr;
    HANDLE requests = nullptr;  // this end of the pipe the bridge reads its calls from
    HANDLE replies = nullptr;   // this end of the pipe the bridge answers on
    platform::ThreadHandle reader = nullptr;
    struct ReaderContext* readerContext = nullptr;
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
HANDLE g_retired[3 * kRetiredLimit];
int g_retiredCount = 0;

RdsFunctionTable g_noAddresses;

// Events that wake waiting calls, kept for reuse: creating and closing one is a round trip to
// the system's server each time.
class EventPool {
  public:
    explicit EventPool(bool manualReset) : m_manualReset(manualReset) {}
    HANDLE take() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_count > 0) return m_events[--m_count];
        }
        return CreateEventA(nullptr, m_manualReset, FALSE, nullptr);
    }
    void give(HANDLE event) {
        if (!event) return;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_count < kLimit) {
                m_events[m_count++] = event;
                return;
            }
        }
        CloseHandle(event);
    }
    void closeAll() {
        std::lock_guard<std::mutex> lock(m_lock);
        while (m_count > 0) CloseHandle(m_events[--m_count]);
    }

  private:
    static constexpr int kLimit = 16;
    bool m_manualReset;
    std::mutex m_lock;
    HANDLE m_events[kLimit];
    int m_count = 0;
};
EventPool g_wakeEvents(false);

// Moves a whole message through one of the pipes (plain blocking transfers: each pipe goes
// one way, so a read never holds up a write).
bool transfer(HANDLE pipe, void* data, DWORD size, bool write) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        DWORD done = 0;
        BOOL ok = write ? WriteFile(pipe, bytes, size, &done, nullptr)
                        : ReadFile(pipe, bytes, size, &done, nullptr);
        if (!ok || done == 0) return false;
        bytes += done;
        size -= done;
    }
    return true;
}

bool send(HANDLE pipe, bridge::Message& message) {
    std::lock_guard<std::mutex> lock(g_writeLock);
    return transfer(pipe, &message, sizeof message, true);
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
    // Set as the reader's last act: from then on it runs nothing of this module's but its way
    // out (the unload waits for this before it looks where the thread is).
    std::atomic<bool> done{false};
};

uint32_t KVO_STDCALL readerMain(void* argument) {
    auto& context = *static_cast<ReaderContext*>(argument);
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
    {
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
    }
    context.done.store(true, std::memory_order_release);
    return 0;
}

enum class Outcome { Answered, Threw, Failed, Abandoned };

// Sends a request and registers the call that waits for its answer. False when the bridge is
// gone (nothing then remains registered).
bool beginCall(PendingCall& call, bridge::Message& request, bridge::Message& reply) {
    call.reply = &reply;
    call.isWait = request.function == bridge::kRDS_WaitAndRecordOnProbeFunction ||
                  request.function == bridge::kRDS_WaitAndRecordOnProbeFunctionEx;
    call.wake = g_wakeEvents.take();
    if (!call.wake) return false;
    HANDLE pipe;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_link.alive) {
            g_wakeEvents.give(call.wake);
            call.wake = nullptr;
            return false;
        }
        pipe = g_link.requests;
        call.generation = g_link.generation;
        call.id = g_nextId++;
        if (g_nextId == 0) g_nextId = 1;
        call.next = g_pending;
        g_pending = &call;
    }
    request.kind = bridge::kRequest;
    request.id = call.id;
    if (send(pipe, request)) return true;
    std::lock_guard<std::mutex> lock(g_lock);
    removePending(&call);
    g_wakeEvents.give(call.wake);
    call.wake = nullptr;
    return false;
}

// Waits for the answer to a call begun, running the callback for each button event reported
// meanwhile (before the answer, as the library reported them). limitMs bounds the wait (the
// start-up handshake); calls have none, as calls into the library itself have none.
Outcome finishCall(PendingCall& call, bridge::Message& reply, ButtonCallback callback,
                   DWORD limitMs = INFINITE) {
    Outcome outcome = Outcome::Failed;
    platform::Timestamp start = platform::now();
    // The answer to a wait started ahead is usually in by now: look before waiting (a wait is
    // a round trip to the system's server). The event may then stay set; a later call that
    // takes it from the pool finds nothing new and waits again.
    bool look = true;
    for (;;) {
        DWORD wait = INFINITE;
        if (limitMs != INFINITE) {
            platform::Timestamp t = platform::now();
            int64_t elapsed =
                (t.seconds - start.seconds) * 1000 + (t.milliseconds - start.milliseconds);
            if (elapsed >= limitMs) break;
            wait = static_cast<DWORD>(limitMs - elapsed);
        }
        if (!look) WaitForSingleObject(call.wake, wait);
        look = false;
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
    g_wakeEvents.give(call.wake);
    call.wake = nullptr;
    return outcome;
}

Outcome transact(bridge::Message& request, bridge::Message& reply, ButtonCallback callback,
                 DWORD limitMs = INFINITE) {
    PendingCall call;
    if (!beginCall(call, request, reply)) return Outcome::Failed;
    return finishCall(call, reply, callback, limitMs);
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
        return settle(transact(request, reply, callback));
    }
    // True when the reply holds the library's answer.
    bool settle(Outcome outcome) const {
        switch (outcome) {
            case Outcome::Answered:
                return true;
            case Outcome::Threw:
                throw ArmLibraryFault();
            case Outcome::Failed:
                // A wait that can no longer be answered ends the measurement; any other call
                // answers as with no library loaded.
                if (index == bridge::kRDS_WaitAndRecordOnProbeFunction ||
                    index == bridge::kRDS_WaitAndRecordOnProbeFunctionEx) {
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

// The two pipes, one each way. The bridge's ends are inheritable, and handed to it alone;
// anonymous pipes have no name another program could open.
struct Pipes {
    HANDLE requestsOut = nullptr, requestsIn = nullptr;  // plug-in -> bridge
    HANDLE repliesOut = nullptr, repliesIn = nullptr;    // bridge -> plug-in
    void closeBridgeEnds() {
        if (requestsIn) CloseHandle(requestsIn);
        if (repliesOut) CloseHandle(repliesOut);
        requestsIn = repliesOut = nullptr;
    }
    void closeOwnEnds() {
        if (requestsOut) CloseHandle(requestsOut);
        if (repliesIn) CloseHandle(repliesIn);
        requestsOut = repliesIn = nullptr;
    }
};

bool makePipes(Pipes& pipes) {
    SECURITY_ATTRIBUTES plain{sizeof plain, nullptr, FALSE};
    if (!CreatePipe(&pipes.requestsIn, &pipes.requestsOut, &plain, 65536)) return false;
    if (!CreatePipe(&pipes.repliesIn, &pipes.repliesOut, &plain, 65536)) {
        CloseHandle(pipes.requestsIn);
        CloseHandle(pipes.requestsOut);
        pipes = Pipes();
        return false;
    }
    if (!SetHandleInformation(pipes.requestsIn, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
        !SetHandleInformation(pipes.repliesOut, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        pipes.closeBridgeEnds();
        pipes.closeOwnEnds();
        return false;
    }
    return true;
}

// Starts the bridge beside this DLL with its two pipe ends as its only inherited handles.
HANDLE startBridge(const Pipes& pipes) {
    wchar_t path[32768];
    if (!ownFolder(path, 32768 - 64)) return nullptr;
    wcscat(path, L"kvo-arm-bridge.exe");
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return nullptr;
    DWORD error = 0;
    return bridge::startBridgeProcess(path, pipes.requestsIn, pipes.repliesOut, error);
}

void retire(HANDLE handle) {
    if (!handle || handle == INVALID_HANDLE_VALUE) return;
    if (g_retiredCount == 3 * kRetiredLimit) {
        CloseHandle(g_retired[0]);
        memmove(g_retired, g_retired + 1, sizeof g_retired[0] * (g_retiredCount - 1));
        --g_retiredCount;
    }
    g_retired[g_retiredCount++] = handle;
}

// Waits (bounded) for a thread of this stub's to leave this module, then lets it go. Its flag
// says it has nothing left to run here but its way out; only then does where it stands tell
// anything (blocked in a transfer, it stands outside this module too). False when it had to
// be ended by force.
bool releaseOwnThread(platform::ThreadHandle thread, const std::atomic<bool>& done) {
    platform::Timestamp start = platform::now();
    bool left = false;
    for (;;) {
        uint32_t code = platform::kStillActive;
        if (platform::threadExitCode(thread, &code) && code != platform::kStillActive) {
            left = true;
            break;
        }
        if (done.load(std::memory_order_acquire) && platform::threadLeftModule(thread)) {
            left = true;
            break;
        }
        platform::Timestamp t = platform::now();
        if ((t.seconds - start.seconds) * 1000 + (t.milliseconds - start.milliseconds) > 2000) {
            platform::forceEndThread(thread);
            break;
        }
        platform::sleepMs(1);
    }
    platform::releaseThread(thread);
    return left;
}

void releaseReader(platform::ThreadHandle reader, ReaderContext* context) {
    if (!reader) return;
    // A reader ended by force may not have gone yet: its context stays.
    if (releaseOwnThread(reader, context->done)) delete context;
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
        send(link.requests, quit);
    }
    if (WaitForSingleObject(link.process, kQuitLimitMs) != WAIT_OBJECT_0) {
        TerminateProcess(link.process, 1);
        WaitForSingleObject(link.process, kQuitLimitMs);
    }
    releaseReader(link.reader, link.readerContext);
    std::lock_guard<std::mutex> lock(g_lock);
    retire(link.requests);
    retire(link.replies);
    retire(link.process);
}

// One start at a time: two threads connecting at once must not start two bridges.
std::mutex g_startLock;

// A running bridge: the current one, or a new one. False when none can be had.
bool ensureBridge() {
    std::lock_guard<std::mutex> start(g_startLock);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_link.alive) return true;
    }
    endBridge();  // the remains of one that is gone
    Pipes pipes;
    if (!makePipes(pipes)) return false;
    HANDLE process = startBridge(pipes);
    pipes.closeBridgeEnds();
    if (!process) {
        pipes.closeOwnEnds();
        return false;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    g_link.process = process;
    g_link.requests = pipes.requestsOut;
    g_link.replies = pipes.repliesIn;
    g_link.generation = ++g_generation;
    g_link.alive = true;
    auto* context = new ReaderContext;
    context->pipe = pipes.repliesIn;
    context->generation = g_link.generation;
    g_link.readerContext = context;
    g_link.reader = platform::startThread(readerMain, context);
    if (!g_link.reader) {
        g_link.readerContext = nullptr;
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
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (int i = 0; i < g_retiredCount; ++i) CloseHandle(g_retired[i]);
        g_retiredCount = 0;
    }
    g_wakeEvents.closeAll();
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

namespace {

// A wait started ahead (PauseStartingWait): its request is with the bridge while the thread
// pauses, and the thread's next wait for the same record collects the answer. Kept in a pool:
// a wait per sample allocates nothing, and one whose thread was ended by force stays valid
// for the reader, which may still answer it.
struct AheadWait {
    PendingCall call;
    bridge::Message request;
    bridge::Message reply;
    const void* record = nullptr;
    uint32_t function = 0;
    ButtonCallback callback = nullptr;
};

class AheadPool {
  public:
    AheadWait* take() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_count > 0) return m_free[--m_count];
        }
        return new (std::nothrow) AheadWait;
    }
    void give(AheadWait* wait) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_count < kLimit) {
            m_free[m_count++] = wait;
        } else {
            delete wait;
        }
    }

  private:
    static constexpr int kLimit = 4;
    std::mutex m_lock;
    AheadWait* m_free[kLimit];
    int m_count = 0;
};
AheadPool g_aheadPool;
thread_local AheadWait* t_ahead = nullptr;

void fillWait(Call& call, const ProbeSample& sample) {
    bridge::SampleImage image;
    bridge::toImage(sample, image);
    call.payload(&image, sizeof image);
    call.request.status = sample.buttonCallback ? 1 : 0;
}

void fillWait(Call& call, const ProbeSampleEx& sample) {
    bridge::SampleImage image;
    bridge::toImage(sample.sample, image);
    memcpy(call.request.payload, &image, sizeof image);
    memcpy(call.request.payload + sizeof image, sample.extension, sizeof sample.extension);
    call.request.payloadSize = sizeof image + sizeof sample.extension;
    call.request.status = sample.sample.buttonCallback ? 1 : 0;
}

void takeAnswer(const Call& call, ProbeSample& sample) {
    bridge::SampleImage image;
    memcpy(&image, call.reply.payload, sizeof image);
    bridge::fromImage(image, sample);
}

void takeAnswer(const Call& call, ProbeSampleEx& sample) {
    bridge::SampleImage image;
    memcpy(&image, call.reply.payload, sizeof image);
    bridge::fromImage(image, sample.sample);
    memcpy(sample.extension, call.reply.payload + sizeof image, sizeof sample.extension);
}

ButtonCallback callbackOf(const ProbeSample& sample) {
    return sample.buttonCallback;
}
ButtonCallback callbackOf(const ProbeSampleEx& sample) {
    return sample.sample.buttonCallback;
}

// Collects this thread's wait started ahead; true with its answer in call.reply. A wait
// started for another record or entry point is collected and dropped.
bool collectAhead(Call& call, const void* record, Outcome& outcome) {
    AheadWait* ahead = t_ahead;
    if (!ahead) return false;
    t_ahead = nullptr;
    outcome = finishCall(ahead->call, ahead->reply, ahead->callback);
    bool mine = ahead->record == record && ahead->function == call.index;
    if (mine) call.reply = ahead->reply;
    g_aheadPool.give(ahead);
    return mine;
}

// Starts a wait ahead: its request goes to the bridge now.
template <typename Record>
void startAhead(bridge::EntryPoint index, Record* record) {
    Outcome dropped;
    Call none(index);
    collectAhead(none, nullptr, dropped);  // a stray one from before
    if (!record || !present(index)) return;
    AheadWait* ahead = g_aheadPool.take();
    if (!ahead) return;
    Call call(index);
    fillWait(call, *record);
    ahead->request = call.request;
    ahead->record = record;
    ahead->function = index;
    ahead->callback = callbackOf(*record);
    ahead->call = PendingCall();
    if (ahead->callback) g_lastCallback.store(ahead->callback);
    if (!beginCall(ahead->call, ahead->request, ahead->reply)) {
        g_aheadPool.give(ahead);
        return;
    }
    t_ahead = ahead;
}

template <typename Record>
int32_t runWait(bridge::EntryPoint index, Record* record) {
    Call call(index);
    Outcome outcome;
    if (!collectAhead(call, record, outcome)) {
        if (!present(index)) return 0;
        fillWait(call, *record);
        ButtonCallback callback = callbackOf(*record);
        if (callback) g_lastCallback.store(callback);
        outcome = transact(call.request, call.reply, callback);
    }
    if (!call.settle(outcome)) return 0;
    takeAnswer(call, *record);
    return call.result();
}

using DelayExecution = LONG(WINAPI*)(BOOLEAN alertable, LARGE_INTEGER* interval);

DelayExecution delayExecution() {
    static DelayExecution delay = reinterpret_cast<DelayExecution>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtDelayExecution")));
    return delay;
}

// The measurement loop's pause, with the next wait started. The pause lasts `milliseconds`
// from its beginning, handing the request to the bridge included: that is a round trip to
// the system's server (under Wine as dear as a tenth of the pause), which would otherwise add
// to every turn of the loop. The rest is slept with the system's finer delay.
template <typename Record>
void pauseStartingWait(bridge::EntryPoint index, Record* record, uint32_t milliseconds) {
    LARGE_INTEGER frequency, start, now;
    DelayExecution delay = delayExecution();
    if (!delay || !QueryPerformanceFrequency(&frequency) || !QueryPerformanceCounter(&start)) {
        startAhead(index, record);
        platform::sleepMs(milliseconds);
        return;
    }
    startAhead(index, record);
    QueryPerformanceCounter(&now);
    int64_t spentUs = (now.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart;
    int64_t leftUs = static_cast<int64_t>(milliseconds) * 1000 - spentUs;
    if (leftUs <= 0) return;
    LARGE_INTEGER interval;
    interval.QuadPart = -leftUs * 10;  // relative, in 100 ns units
    delay(FALSE, &interval);
}

}  // namespace

void PauseStartingWait(ProbeSample* sample, uint32_t milliseconds) {
    pauseStartingWait(bridge::kRDS_WaitAndRecordOnProbeFunction, sample, milliseconds);
}

void PauseStartingWait(ProbeSampleEx* sample, uint32_t milliseconds) {
    pauseStartingWait(bridge::kRDS_WaitAndRecordOnProbeFunctionEx, sample, milliseconds);
}

int32_t RDS_WaitAndRecordOnProbeFunction(ProbeSample* sample) {
    return runWait(bridge::kRDS_WaitAndRecordOnProbeFunction, sample);
}

int32_t RDS_WaitAndRecordOnProbeFunctionEx(ProbeSampleEx* sample) {
    return runWait(bridge::kRDS_WaitAndRecordOnProbeFunctionEx, sample);
}

// The library's own dialogs are the bridge's windows: the bridge brings them to the front,
// which this process allows it (the foreground is the host's until then).
void RDS_SpecialFunctionsDialog(int32_t a) {
    Call call(bridge::kRDS_SpecialFunctionsDialog);
    call.request.args[0] = a;
    AllowSetForegroundWindow(ASFW_ANY);
    call.run();
}

int32_t RDS_EditProfileSettings(int32_t a, int32_t b) {
    Call call(bridge::kRDS_EditProfileSettings);
    call.request.args[0] = a;
    call.request.args[1] = b;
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
