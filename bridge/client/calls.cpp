// The x64 stub's calls to the bridge: the list of calls in flight and the waits given up on
// (orphans), the events a call waits with, and sending a call and waiting for its answer.
#include <windows.h>

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "bridge/client/client_internal.h"
#include "bridge/launch.h"

namespace winrds {
namespace client {

namespace {

DWORD limitFor(uint32_t function) {
    switch (function) {
        case bridge::kRDS_WaitAndRecordOnProbeFunction:
        case bridge::kRDS_WaitAndRecordOnProbeFunctionEx:
            return INFINITE;  // a stop ends it
        case bridge::kHello:
            return kStartLimitMs;
        case bridge::kLoad:
            return kLoadLimitMs;
        case bridge::kRDS_InitializeAndConnect:
        case bridge::kRDS_ResetArm:
        case bridge::kRDS_Disconnect:
        case bridge::kRDS_EditProfileSettings:
        case bridge::kRDS_SpecialFunctionsDialog:
            return kArmLimitMs;
        default:
            return kCallLimitMs;
    }
}

uint32_t g_nextId = 1;
platform::Mutex g_writeLock;

void release(PendingCall* call) {
    if (--call->refs == 0) delete call;
}

}  // namespace

PendingCall* g_pending = nullptr;
PairPool g_pairs;
// The bound a CallBound of this thread's sets on its calls (0: none).
platform::ThreadSlot g_callBound;

// Tells the caller something changed (under g_lock). A caller that is not blocked looks at
// the call's state before it blocks, so it is not woken: a wait started ahead is collected
// after the pause, and setting its event would cost a round trip to the system's server on
// every sample for nothing.
void wakeCaller(PendingCall* call) {
    if (call->wake && call->blocked) SetEvent(call->wake);
}

void unlist(PendingCall* call) {
    if (!call->listed) return;
    for (PendingCall** link = &g_pending; *link; link = &(*link)->next) {
        if (*link == call) {
            *link = call->next;
            break;
        }
    }
    call->listed = false;
    release(call);
}

PendingCall* findPending(uint32_t id) {
    for (PendingCall* call = g_pending; call; call = call->next) {
        if (call->id == id) return call;
    }
    return nullptr;
}

EventPair* PairPool::take() {
    {
        std::lock_guard<platform::Mutex> lock(m_lock);
        if (m_free) {
            EventPair* pair = m_free;
            m_free = pair->next;
            return pair;
        }
    }
    auto* pair = new (std::nothrow) EventPair;
    if (!pair) return nullptr;
    pair->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    pair->io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!pair->wake || !pair->io) {
        close(pair);
        return nullptr;
    }
    return pair;
}

void PairPool::give(EventPair* pair) {
    if (!pair) return;
    std::lock_guard<platform::Mutex> lock(m_lock);
    pair->next = m_free;
    m_free = pair;
}

void PairPool::closeAll() {
    std::lock_guard<platform::Mutex> lock(m_lock);
    while (m_free) {
        EventPair* next = m_free->next;
        close(m_free);
        m_free = next;
    }
}

void PairPool::close(EventPair* pair) {
    if (pair->wake) CloseHandle(pair->wake);
    if (pair->io) CloseHandle(pair->io);
    delete pair;
}

// Sends one message, bounded; false when the bridge is gone or does not take it in time.
bool send(bridge::Message& message, HANDLE pipe, HANDLE process, DWORD limitMs, HANDLE io) {
    std::unique_lock<platform::Mutex> lock(g_writeLock, std::defer_lock);
    if (limitMs == INFINITE) {
        lock.lock();
    } else {
        // Another writer holds the pipe only while its own bounded write runs: wait for it in
        // short steps, up to this call's own bound.
        ULONGLONG until = GetTickCount64() + limitMs;
        while (!lock.try_lock()) {
            if (GetTickCount64() >= until) return false;
            Sleep(1);
        }
    }
    return bridge::transferOverlapped(pipe, &message, sizeof message, true, io, process, limitMs);
}

// The same with a pair of events of its own.
bool send(bridge::Message& message, HANDLE pipe, HANDLE process, DWORD limitMs) {
    EventPair* pair = g_pairs.take();
    if (!pair) return false;
    bool sent = send(message, pipe, process, limitMs, pair->io);
    g_pairs.give(pair);
    return sent;
}

// Registers a call and sends its request. False when the bridge is gone (nothing then remains
// registered, and the caller holds no reference).
PendingCall* beginCall(bridge::Message& request) {
    EventPair* pair = g_pairs.take();
    if (!pair) return nullptr;
    auto* call = new (std::nothrow) PendingCall;
    if (!call) {
        g_pairs.give(pair);
        return nullptr;
    }
    call->function = request.function;
    call->pair = pair;
    call->wake = pair->wake;
    call->refs = 2;  // the caller's and the list's
    HANDLE pipe, process;
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        if (!g_link.alive) {
            delete call;
            g_pairs.give(pair);
            return nullptr;
        }
        pipe = g_link.requests;
        process = g_link.process;
        call->generation = g_link.generation;
        call->id = g_nextId++;
        if (g_nextId == 0) g_nextId = 1;
        if (isWait(request.function)) call->slot = holdSlot(call->id);
        call->next = g_pending;
        call->listed = true;
        g_pending = call;
        request.kind = bridge::kRequest;
        request.id = call->id;
        request.entryPoints = call->slot;
        // Under the lock: the board goes with its bridge, out of g_link.
        if (askOnBoard(request, call->slot)) return call;
    }
    DWORD limit = limitFor(request.function);
    if (send(request, pipe, process, limit == INFINITE ? kCallLimitMs : limit, pair->io)) {
        return call;
    }
    // Not taken: the bridge is gone or stuck.
    loseBridge(call->generation);
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        unlist(call);
        release(call);
    }
    g_pairs.give(pair);
    return nullptr;
}

int64_t msSince(const platform::Timestamp& start) {
    platform::Timestamp t = platform::now();
    return (t.seconds - start.seconds) * 1000 + (t.milliseconds - start.milliseconds);
}

// Waits for the answer to a call begun, running the callback for each button event reported
// meanwhile (before the answer, in order). Releases the caller's reference, except for a wait
// given up on, which stays with the bridge as an orphan for the next wait to take.
Outcome finishCall(PendingCall* call, bridge::Message& reply, ButtonCallback callback,
                   DWORD limitMs, HWND active) {
    DWORD limit = limitMs ? limitMs : limitFor(call->function);
    DWORD bound = static_cast<DWORD>(g_callBound.number());
    if (bound && !isWait(call->function) && (limit == INFINITE || limit > bound)) {
        limit = bound;
    }
    // A host's thread with windows keeps them answering: messages are delivered and
    // dispatched, as in a modal loop. Waits for a sample run on the plug-in's own thread.
    const bool modal = !isWait(call->function) && IsGUIThread(FALSE);
    HostWindowOff hostWindow(modal ? active : nullptr);
    EventPair* pair = nullptr;
    int quitCode = 0;
    bool quit = false;
    platform::Timestamp start = platform::now();
    const platform::Timestamp begun = start;
    Outcome outcome = Outcome::Failed;
    // The answer to a wait started ahead is usually in by now: the state is looked at before
    // any wait (a wait is a round trip to the system's server). The event may then stay set;
    // the thread's next wait finds nothing new and waits again.
    std::vector<ButtonEvent> events;
    // Set once the call's limit has passed and its bridge is being ended: the call fails, whatever
    // comes meanwhile.
    bool timedOut = false;
    for (;;) {
        bool answered, failed, abandoned;
        int dialogs;
        {
            std::lock_guard<platform::Mutex> lock(g_lock);
            events.swap(call->events);
            failed = call->failed;
            abandoned = call->abandoned;
            answered = call->answered || (!failed && !abandoned && takeFromBoard(call));
            dialogs = call->dialogs;
            // Anything that comes after this look sets the event; an answer the bridge has yet
            // to give comes over the pipe.
            call->blocked = !answered && !failed && !abandoned;
            if (call->blocked && answerByPipe(call)) {
                answered = true;
                call->blocked = false;
            }
        }
        for (const ButtonEvent& event : events) {
            ButtonEvent copy = event;
            if (callback) callback(&copy);
        }
        events.clear();
        if (answered && !timedOut) {
            outcome = call->reply.status == bridge::kReturned ? Outcome::Answered : Outcome::Threw;
            break;
        }
        if (failed || answered) break;
        if (abandoned) {
            outcome = Outcome::Abandoned;
            break;
        }
        // Once the call lets the host's input through (below), its window is disabled as a
        // modal dialog disables its owner: the user cannot start another call meanwhile.
        if (modal) hostWindow.set(dialogs > 0 || msSince(begun) >= kDispatchAfterMs);
        DWORD wait = INFINITE;
        if (dialogs > 0) {
            start = platform::now();  // the user's time: the limit counts from the window's end
        } else if (limit != INFINITE) {
            int64_t elapsed = msSince(start);
            if (elapsed >= limit) {
                if (timedOut) break;
                // No answer in time: the bridge is stuck, and counts as gone. Its reader fails
                // the call once the process has ended, having marked the bridge lost: waited for
                // (briefly), so that a connection or reset failing with it names the lost bridge.
                loseBridge(call->generation);
                timedOut = true;
                start = platform::now();
                limit = kQuitLimitMs;
                elapsed = 0;
            }
            wait = static_cast<DWORD>(limit - elapsed);
        }
        if (!modal) {
            WaitForSingleObject(call->wake, wait);
            continue;
        }
        // Messages other threads send are delivered at once (a sink may be handing points to
        // this thread's window). The rest (input, posted messages) is dispatched once the call
        // takes the user's time: a window of the library's is up, or no answer came within
        // kDispatchAfterMs; a quick call leaves the host's own queue as it found it.
        bool dispatch = dialogs > 0 || msSince(begun) >= kDispatchAfterMs;
        if (!dispatch && wait > kDispatchAfterMs) wait = kDispatchAfterMs;
        MsgWaitForMultipleObjectsEx(1, &call->wake, wait, dispatch ? QS_ALLINPUT : QS_SENDMESSAGE,
                                    MWMO_INPUTAVAILABLE);
        deliverMessages(dispatch, quit, quitCode);
    }
    hostWindow.set(false);
    if (quit) PostQuitMessage(quitCode);
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        if (outcome == Outcome::Answered || outcome == Outcome::Threw) reply = call->reply;
        if (outcome == Outcome::Abandoned && call->listed) {
            // Still with the bridge: its answer is the next wait's, or nobody's. One the bridge
            // gives from now on comes over the pipe, to unlist an orphan nobody takes; one
            // already on the board waits there for the next wait.
            call->orphan = true;
            call->events.clear();
            answerByPipe(call);
        } else {
            unlist(call);
        }
        call->wake = nullptr;
        pair = call->pair;
        call->pair = nullptr;
        release(call);
    }
    g_pairs.give(pair);
    return outcome;
}

Outcome transact(bridge::Message& request, bridge::Message& reply, ButtonCallback callback,
                 DWORD limitMs) {
    HWND active = GetActiveWindow();
    PendingCall* call = beginCall(request);
    if (!call) return Outcome::Failed;
    return finishCall(call, reply, callback, limitMs, active);
}

// Sends a message that gets no answer.
void sendOneWay(bridge::Message& message) {
    HANDLE pipe, process;
    uint32_t generation;
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        if (!g_link.alive) return;
        pipe = g_link.requests;
        process = g_link.process;
        generation = g_link.generation;
    }
    message.kind = bridge::kRequest;
    message.id = 0;
    if (!send(message, pipe, process, kCallLimitMs)) loseBridge(generation);
}

// Takes over a wait given up on, for entry point `function`: the caller waits for its answer
// in place of a new request. Null when there is none.
PendingCall* adoptOrphan(uint32_t function) {
    std::lock_guard<platform::Mutex> lock(g_lock);
    for (PendingCall* call = g_pending; call; call = call->next) {
        if (call->orphan && call->function == function && call->generation == g_link.generation) {
            EventPair* pair = g_pairs.take();
            if (!pair) return nullptr;
            call->orphan = false;
            call->abandoned = false;
            call->blocked = false;
            call->pair = pair;
            call->wake = pair->wake;
            ++call->refs;
            return call;
        }
    }
    return nullptr;
}

}  // namespace client
}  // namespace winrds
