// The arm library stub of the 64-bit plug-in. A 64-bit process cannot load the 32-bit
// WinRDS.dll, so kvo-arm-bridge.exe (beside this DLL) loads it, with the same lookup as the
// 32-bit plug-in, and runs each call this stub sends it over two private pipes. The interface is
// the stub's own: null-safe calls, defaults for what the library lacks. Only the transport
// differs:
// - the bridge is started by the first LoadWinRds, and again by a later one once it is gone;
// - a reader thread takes every message off the pipe and hands it to the call waiting for it,
//   so calls from several threads run side by side as they would in the library itself;
// - a wait for a sample goes by a board of memory shared with the bridge: its request is put
//   there and the board's bell rung (one such request at a time; the others go by the pipe),
//   and its answer comes back there, where the waiting thread takes it after the loop's pause,
//   with no hand-off from the reader (it comes over the pipe as well only when that thread
//   blocks for it);
// - the button events the library reports during a wait reach the record's callback, on the
//   waiting thread, in order, before the wait's answer;
// - an exception the library raised comes back as an exception of this stub (ArmLibraryFault),
//   which the callers' guards stop as they stop the library's own in the 32-bit plug-in;
// - every call but a wait for a sample has a time limit (none while a window of the library's
//   is up: that is the user's time). Past it, or when the bridge's process ends, the bridge
//   counts as gone: it is ended, the calls waiting on it fail with their entry point's default,
//   the connection is lost, and the next LoadWinRds starts a fresh one;
// - a host's thread with windows that waits for the bridge keeps its messages flowing, as a
//   modal loop does, with its window disabled while the library's window is up;
// - a wait given up on (a stop) stays with the bridge: its answer goes to the next wait of the
//   same entry point, or nowhere, never to another call.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "bridge/launch.h"
#include "bridge/protocol.h"
#include "platform/platform.h"
#include "winrds/winrds_stub.h"

namespace winrds {

namespace {

// How long the bridge may take to start, open its pipes and greet: a start on a loaded
// machine under an emulator takes about a second.
constexpr DWORD kStartLimitMs = 5000;
// The arm library's own load (its start-up code may talk to the arm).
constexpr DWORD kLoadLimitMs = 20000;
// Connecting and resetting a real arm may take seconds.
constexpr DWORD kArmLimitMs = 30000;
// Any other call.
constexpr DWORD kCallLimitMs = 5000;
// An orderly exit of the bridge at the unload.
constexpr DWORD kQuitLimitMs = 1000;
// How long a call from a host's thread with windows may take before that thread's own messages
// (input, posted) are dispatched while it waits, as in a modal loop.
constexpr DWORD kDispatchAfterMs = 1000;
// Button events kept for one wait; a bridge that floods one is cut off there.
constexpr size_t kEventLimit = 4096;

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

using bridge::isWait;

struct EventPair;

// A call waiting for its answer. On the heap, shared by the calling thread and the list of
// calls in flight: a thread ended by force leaves it behind, valid, for the reader to finish.
struct PendingCall {
    uint32_t id = 0;
    uint32_t generation = 0;
    uint32_t function = 0;
    HANDLE wake = nullptr;      // the waiting caller's event; null while nobody waits (an orphan)
    bool blocked = false;       // the caller is (about to be) blocked on `wake`
    EventPair* pair = nullptr;  // the caller's; only the caller touches it
    bool answered = false;
    bool failed = false;     // the bridge went before it answered
    bool abandoned = false;  // a stop gave up on this wait
    bool orphan = false;     // given up on, still with the bridge
    bool listed = false;
    int dialogs = 0;       // windows of the library's up during this call
    uint32_t slot = 0;     // a wait's slot on the answer board (1-based; 0: none)
    int32_t eventsIn = 0;  // button events of this call's the reader has had
    int refs = 0;
    bridge::Message reply;
    std::vector<ButtonEvent> events;
    PendingCall* next = nullptr;
};

// One bridge process and its pipes. A new one replaces a bridge that is gone.
struct Link {
    HANDLE process = nullptr;
    DWORD processId = 0;
    HANDLE requests = nullptr;  // this end of the pipe the bridge reads its calls from
    HANDLE replies = nullptr;   // this end of the pipe the bridge answers on
    HANDLE stopReader = nullptr;
    platform::ThreadHandle reader = nullptr;
    struct ReaderContext* readerContext = nullptr;
    uint32_t generation = 0;
    bool alive = false;
    // The answer board this bridge shares (null: none), its bell, which request holds each
    // slot, and the wait whose request went on the board and is not answered yet (0: none).
    HANDLE boardMapping = nullptr;
    HANDLE bell = nullptr;
    bridge::AnswerBoard* board = nullptr;
    uint32_t slotHolders[bridge::kAnswerSlots] = {};
    uint32_t boardCall = 0;
};

platform::Mutex g_lock;  // everything below; never held across a pipe transfer or a callback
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
platform::Mutex g_writeLock;
// Why the last LoadWinRds found no library, when the bridge was the cause.
std::string g_fault;

RdsFunctionTable g_noAddresses;

void release(PendingCall* call) {
    if (--call->refs == 0) delete call;
}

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

// ---- the answer board (under g_lock) ----

using bridge::word;

// A slot for a wait's answer on the current bridge's board, held by request `id`: 1-based, 0
// when there is no board or every slot is held (the answer then comes over the pipe).
uint32_t holdSlot(uint32_t id) {
    if (!g_link.board) return 0;
    for (uint32_t i = 0; i < bridge::kAnswerSlots; ++i) {
        if (g_link.slotHolders[i] == 0) {
            g_link.slotHolders[i] = id;
            // Free, so the bridge is done with it: the last request's words are cleared.
            bridge::AnswerSlot& slot = g_link.board->slots[i];
            InterlockedExchange(word(slot.waiting), 0);
            InterlockedExchange(word(slot.ready), 0);
            InterlockedExchange(word(slot.asked), 0);
            return i + 1;
        }
    }
    return 0;
}

void freeSlot(uint32_t id) {
    for (uint32_t& holder : g_link.slotHolders) {
        if (holder == id) holder = 0;
    }
    if (g_link.boardCall == id) g_link.boardCall = 0;
}

// Puts a wait's request on the board, in its slot, and rings the bell, when the bridge serves
// the board and no other request there is unanswered (the bridge serves them one at a time, and
// a wait the arm holds up must not hold up the next). False when it goes by the pipe.
bool askOnBoard(const bridge::Message& request, uint32_t slot) {
    if (!slot || !g_link.bell || g_link.boardCall ||
        InterlockedCompareExchange(word(g_link.board->serving), 0, 0) != 1) {
        return false;
    }
    bridge::AnswerSlot& entry = g_link.board->slots[slot - 1];
    memcpy(&entry.request, &request, sizeof request);
    InterlockedExchange(word(entry.asked), static_cast<LONG>(request.id));
    g_link.boardCall = request.id;
    // The bell is the bridge's only way to learn of the request: a bridge that cannot be told
    // counts as gone (its reader then fails the call).
    if (!SetEvent(g_link.bell)) TerminateProcess(g_link.process, 1);
    return true;
}

bridge::AnswerSlot* slotOf(const PendingCall* call) {
    if (!call->slot || call->generation != g_link.generation || !g_link.board) return nullptr;
    return &g_link.board->slots[call->slot - 1];
}

// Takes a wait's answer off the board into call->reply: true when the bridge has put it there
// and the reader has had every button event the bridge sent before it.
bool takeFromBoard(PendingCall* call) {
    bridge::AnswerSlot* slot = slotOf(call);
    if (!slot) return false;
    LONG ready = InterlockedCompareExchange(word(slot->ready), 0, 0);
    if (static_cast<uint32_t>(ready) != call->id || slot->events != call->eventsIn) return false;
    bridge::Message reply;
    memcpy(&reply, &slot->reply, sizeof reply);
    if (reply.kind != bridge::kReply || reply.id != call->id || reply.function != call->function) {
        return false;
    }
    call->reply = reply;
    call->answered = true;
    freeSlot(call->id);
    return true;
}

// Tells the bridge that nobody looks at the board for this call's answer any more (its caller
// blocks, or has given it up): the answer comes over the pipe as well, to the reader. True
// when the answer is on the board after all (the bridge put it there before it could see this).
bool answerByPipe(PendingCall* call) {
    bridge::AnswerSlot* slot = slotOf(call);
    if (!slot) return false;
    InterlockedExchange(word(slot->waiting), static_cast<LONG>(call->id));
    return takeFromBoard(call);
}

// A wait started ahead (PauseStartingWait): its request is with the bridge while the thread
// pauses, and the thread's next wait for the same record collects the answer.
struct AheadWait {
    PendingCall* call = nullptr;
    const void* record = nullptr;
    uint32_t function = 0;
    ButtonCallback callback = nullptr;
};

// What a call uses to wait for the bridge: the event the reader sets for it, and the event of
// its own pipe transfers. Kept for reuse (making and closing them is a round trip to the
// system's server each), never closed before the unload: a call whose thread was ended by force
// keeps its pair, which the reader may still set.
struct EventPair {
    HANDLE wake = nullptr;
    HANDLE io = nullptr;
    EventPair* next = nullptr;
};

class PairPool {
  public:
    EventPair* take() {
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
    void give(EventPair* pair) {
        if (!pair) return;
        std::lock_guard<platform::Mutex> lock(m_lock);
        pair->next = m_free;
        m_free = pair;
    }
    void closeAll() {
        std::lock_guard<platform::Mutex> lock(m_lock);
        while (m_free) {
            EventPair* next = m_free->next;
            close(m_free);
            m_free = next;
        }
    }

  private:
    static void close(EventPair* pair) {
        if (pair->wake) CloseHandle(pair->wake);
        if (pair->io) CloseHandle(pair->io);
        delete pair;
    }
    platform::Mutex m_lock;
    EventPair* m_free = nullptr;
};
PairPool g_pairs;

// This thread's wait started ahead. Plain data: a thread-local object with a destructor would
// keep this DLL loaded for as long as the thread lives.
platform::ThreadSlot g_ahead;  // the thread's AheadWait, on the heap while it has one
// The bound a CallBound of this thread's sets on its calls (0: none).
platform::ThreadSlot g_callBound;

// Marks the bridge of `generation` as gone: its process is ended, and the reader, which watches
// it, fails every call still waiting on it.
void loseBridge(uint32_t generation) {
    std::lock_guard<platform::Mutex> lock(g_lock);
    if (g_link.generation != generation || !g_link.process) return;
    TerminateProcess(g_link.process, 1);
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

struct ReaderContext {
    HANDLE pipe;
    HANDLE process;
    HANDLE stop;
    uint32_t generation;
    // Set as the reader's last act: from then on it runs nothing of this module's but its way
    // out (the unload waits for this before it looks where the thread is).
    std::atomic<bool> done{false};
};

void deliver(const bridge::Message& message, uint32_t generation) {
    if (message.kind == bridge::kReply) {
        std::lock_guard<platform::Mutex> lock(g_lock);
        // The bridge is done with the request's slot: it wrote it before this answer.
        if (g_link.generation == generation) freeSlot(message.id);
        PendingCall* call = findPending(message.id);
        // An answer that is not to this call (another entry point) is none.
        if (!call || call->generation != generation || message.function != call->function) {
            return;
        }
        call->reply = message;
        call->answered = true;
        wakeCaller(call);
        unlist(call);  // an orphan nobody took goes here
    } else if (message.kind == bridge::kEvent) {
        ButtonEvent event;
        memset(&event, 0, sizeof event);
        memcpy(&event, message.payload,
               message.payloadSize < sizeof event ? message.payloadSize : sizeof event);
        bool mine = false;
        {
            std::lock_guard<platform::Mutex> lock(g_lock);
            PendingCall* call = message.id ? findPending(message.id) : nullptr;
            if (call && call->generation == generation) {
                mine = true;
                // Counted even when dropped: the caller takes the answer off the board only
                // once every event before it has come.
                ++call->eventsIn;
                // An orphan's events go nowhere: the measurement they belong to has ended.
                if (call->wake && call->events.size() < kEventLimit) call->events.push_back(event);
                wakeCaller(call);
            } else if (message.id) {
                mine = true;  // a wait that has ended: nobody to tell
            }
        }
        // Outside a wait the library called from a thread of its own: so does this.
        if (!mine) {
            if (ButtonCallback callback = g_lastCallback.load()) callback(&event);
        }
    } else if (message.kind == bridge::kNotice) {
        std::lock_guard<platform::Mutex> lock(g_lock);
        PendingCall* call = findPending(message.id);
        if (!call || call->generation != generation) return;
        if (message.function == bridge::kDialogShown) ++call->dialogs;
        if (message.function == bridge::kDialogClosed && call->dialogs > 0) --call->dialogs;
        wakeCaller(call);
    }
}

uint32_t KVO_STDCALL readerMain(void* argument) {
    auto& context = *static_cast<ReaderContext*>(argument);
    HANDLE io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bridge::Message message;
    while (io && bridge::transferOverlapped(context.pipe, &message, sizeof message, false, io,
                                            context.process, INFINITE, context.stop)) {
        deliver(message, context.generation);
    }
    if (io) CloseHandle(io);
    // The bridge is gone (or being ended): it is ended for sure, and every call still waiting
    // on it fails.
    TerminateProcess(context.process, 1);
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        for (PendingCall* call = g_pending; call;) {
            PendingCall* next = call->next;
            if (call->generation == context.generation) {
                call->failed = true;
                wakeCaller(call);
                unlist(call);
            }
            call = next;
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

// After a GUI thread's wait for the bridge woke for its messages: the messages other threads
// send have been delivered by the peek; with `dispatch` the rest are dispatched too, as a modal
// loop does. A WM_QUIT is kept for the host's own loop, to be posted again once the call is
// done (`quit`, `quitCode`).
void deliverMessages(bool dispatch, bool& quit, int& quitCode) {
    MSG message;
    if (!dispatch) {
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        return;
    }
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            quit = true;
            quitCode = static_cast<int>(message.wParam);
            return;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// The host's window, disabled while a window of the arm library's is up during a call made
// from its thread, as a modal dialog disables its owner.
class HostWindowOff {
  public:
    // `active`: the thread's active window as the call began (taken before its request went:
    // once the library's window has taken the foreground, the thread has none).
    explicit HostWindowOff(HWND active) : m_active(active) {}
    void set(bool off) {
        if (off && !m_window) {
            HWND root = m_active && IsWindow(m_active) ? GetAncestor(m_active, GA_ROOT) : nullptr;
            if (root && IsWindowEnabled(root)) {
                EnableWindow(root, FALSE);
                m_window = root;
            }
        } else if (!off && m_window) {
            EnableWindow(m_window, TRUE);
            m_window = nullptr;
        }
    }
    ~HostWindowOff() { set(false); }

  private:
    HWND m_active;
    HWND m_window = nullptr;
};

// Waits for the answer to a call begun, running the callback for each button event reported
// meanwhile (before the answer, in order). Releases the caller's reference, except for a wait
// given up on, which stays with the bridge as an orphan for the next wait to take.
Outcome finishCall(PendingCall* call, bridge::Message& reply, ButtonCallback callback,
                   DWORD limitMs = 0, HWND active = nullptr) {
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
        if (answered) {
            outcome = call->reply.status == bridge::kReturned ? Outcome::Answered : Outcome::Threw;
            break;
        }
        if (failed) break;
        if (abandoned) {
            outcome = Outcome::Abandoned;
            break;
        }
        if (modal) hostWindow.set(dialogs > 0);
        DWORD wait = INFINITE;
        if (dialogs > 0) {
            start = platform::now();  // the user's time: the limit counts from the window's end
        } else if (limit != INFINITE) {
            int64_t elapsed = msSince(start);
            if (elapsed >= limit) {
                // No answer in time: the bridge is stuck, and counts as gone.
                loseBridge(call->generation);
                break;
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
                 DWORD limitMs = 0) {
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

bool present(bridge::EntryPoint index) {
    return (g_entryPoints.load(std::memory_order_acquire) >> index) & 1u;
}

DWORD bridgeProcessId() {
    std::lock_guard<platform::Mutex> lock(g_lock);
    return g_link.alive ? g_link.processId : 0;
}

// One call of an entry point: 0 (0.0) and nothing written when the library lacks it or the
// bridge is gone; an exception of the library's comes back as ArmLibraryFault.
struct Call {
    explicit Call(bridge::EntryPoint index) : index(index) {
        memset(&request, 0, sizeof request);
        memset(&reply, 0, sizeof reply);
        request.function = index;
    }
    // The record the call reads and writes, sent by value.
    void payload(const void* data, uint32_t size) {
        memcpy(request.payload, data, size);
        request.payloadSize = size;
    }
    bool run(ButtonCallback callback = nullptr) {
        if (!present(index)) return false;
        // A window of the library's may come up: it may take the foreground from the host.
        if (DWORD id = bridgeProcessId()) AllowSetForegroundWindow(id);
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
                if (isWait(index)) throw ArmLibraryFault();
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

// This DLL's folder, with a trailing backslash; empty when it cannot be told.
std::wstring ownFolder() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&ownFolder), &module)) {
        return std::wstring();
    }
    std::wstring folder(32768, L'\0');
    DWORD length = GetModuleFileNameW(module, &folder[0], static_cast<DWORD>(folder.size()));
    if (length == 0 || length >= folder.size()) return std::wstring();
    while (length > 0 && folder[length - 1] != L'\\' && folder[length - 1] != L'/') --length;
    folder.resize(length);
    return folder;
}

std::string narrow(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size) - 1);
    return out;
}

void setFault(const std::wstring& folder, const std::string& what) {
    std::string text = bridge::faultText(narrow(folder), what);
    std::lock_guard<platform::Mutex> lock(g_lock);
    g_fault = text;
}

// Waits (bounded) for a thread of this stub's to leave this module, then lets it go. Its flag
// says it has nothing left to run here but its way out; only then does where it stands tell
// anything. False when it had to be ended by force.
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
        if (msSince(start) > 2000) {
            platform::forceEndThread(thread);
            break;
        }
        platform::sleepMs(1);
    }
    platform::releaseThread(thread);
    return left;
}

// Ends the current bridge: asks it to leave, ends it should it not, stops the reader and
// closes what is left of it.
void endBridge() {
    Link link;
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        link = g_link;
        g_link = Link();
        g_link.generation = link.generation;
    }
    if (!link.process) return;
    if (link.alive && WaitForSingleObject(link.process, 0) != WAIT_OBJECT_0) {
        bridge::Message quit;
        memset(&quit, 0, sizeof quit);
        quit.kind = bridge::kRequest;
        quit.function = bridge::kQuit;
        send(quit, link.requests, link.process, kQuitLimitMs);
    }
    if (WaitForSingleObject(link.process, kQuitLimitMs) != WAIT_OBJECT_0) {
        TerminateProcess(link.process, 1);
        WaitForSingleObject(link.process, kQuitLimitMs);
    }
    if (link.reader) {
        SetEvent(link.stopReader);
        // A reader ended by force may not have gone yet: its context and handles stay.
        if (!releaseOwnThread(link.reader, link.readerContext->done)) return;
        delete link.readerContext;
    }
    // Nothing reads the board but through g_link, under the lock: this link is out of it.
    if (link.board) UnmapViewOfFile(link.board);
    for (HANDLE handle : {link.requests, link.replies, link.stopReader, link.process,
                          link.boardMapping, link.bell}) {
        if (handle) CloseHandle(handle);
    }
}

// The bridge's start, waited for on a GUI thread as every call is (see finishCall): sent
// messages delivered, the rest dispatched once the wait has taken kDispatchAfterMs.
DWORD waitForStart(DWORD count, const HANDLE* handles, DWORD limitMs) {
    if (!IsGUIThread(FALSE)) return WaitForMultipleObjects(count, handles, FALSE, limitMs);
    platform::Timestamp begun = platform::now();
    bool quit = false;
    int quitCode = 0;
    DWORD which = WAIT_TIMEOUT;
    for (;;) {
        int64_t elapsed = msSince(begun);
        if (limitMs != INFINITE && elapsed >= limitMs) break;
        DWORD wait = limitMs == INFINITE ? INFINITE : static_cast<DWORD>(limitMs - elapsed);
        bool dispatch = elapsed >= kDispatchAfterMs;
        if (!dispatch && wait > kDispatchAfterMs) wait = kDispatchAfterMs;
        which = MsgWaitForMultipleObjectsEx(
            count, handles, wait, dispatch ? QS_ALLINPUT : QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
        if (which < WAIT_OBJECT_0 + count) break;
        deliverMessages(dispatch, quit, quitCode);
        which = WAIT_TIMEOUT;
    }
    if (quit) PostQuitMessage(quitCode);
    return which;
}

// One start at a time: two threads connecting at once must not start two bridges.
platform::Mutex g_startLock;
platform::ThreadSlot g_startingHere;  // set while this thread holds g_startLock

// Asks a bridge just started which protocol it speaks, within what is left of the start's
// limit; true when it is ours.
bool greet(const std::wstring& folder, DWORD limitMs) {
    bridge::Message request, reply;
    memset(&request, 0, sizeof request);
    memset(&reply, 0, sizeof reply);
    request.function = bridge::kHello;
    request.args[0] = bridge::kProtocolVersion;
    DWORD exitCode = 0;
    HANDLE process;
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        process = g_link.process;
    }
    switch (transact(request, reply, nullptr, limitMs)) {
        case Outcome::Answered:
            if (reply.args[0] == bridge::kProtocolVersion) return true;
            setFault(folder, "belongs to another version of the plug-in");
            return false;
        default:
            if (process && WaitForSingleObject(process, 0) == WAIT_OBJECT_0 &&
                GetExitCodeProcess(process, &exitCode) && exitCode != 1) {
                setFault(folder,
                         "ended as it started (exit code " + std::to_string(exitCode) + ")");
            } else {
                setFault(folder, "did not answer within " + std::to_string(kStartLimitMs / 1000) +
                                     " s of its start");
            }
            return false;
    }
}

// Gives a bridge just greeted the answer board and its bell. Without them (out of resources),
// requests and answers come by the pipe alone.
void shareBoard() {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(bridge::AnswerBoard), nullptr);
    if (!mapping) return;
    auto* board = static_cast<bridge::AnswerBoard*>(
        MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(bridge::AnswerBoard)));
    HANDLE process;
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        process = g_link.process;
    }
    HANDLE theirs = nullptr;
    if (!board || !process ||
        !DuplicateHandle(GetCurrentProcess(), mapping, process, &theirs,
                         FILE_MAP_READ | FILE_MAP_WRITE, FALSE, 0)) {
        if (board) UnmapViewOfFile(board);
        CloseHandle(mapping);
        return;
    }
    // Without a bell in the bridge, the board takes answers only.
    HANDLE bell = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE theirBell = nullptr;
    if (bell && !DuplicateHandle(GetCurrentProcess(), bell, process, &theirBell,
                                 SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, 0)) {
        CloseHandle(bell);
        bell = nullptr;
    }
    // Before any wait's request: the bridge maps it as it reads it, in order.
    bridge::Message message;
    memset(&message, 0, sizeof message);
    message.function = bridge::kAnswerBoard;
    message.args[0] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(theirs));
    message.args[1] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(theirBell));
    sendOneWay(message);
    std::lock_guard<platform::Mutex> lock(g_lock);
    if (g_link.process != process) {
        // The bridge went meanwhile.
        UnmapViewOfFile(board);
        if (bell) CloseHandle(bell);
        CloseHandle(mapping);
        return;
    }
    g_link.board = board;
    g_link.boardMapping = mapping;
    g_link.bell = bell;
}

// A running bridge: the current one, or a new one. False when none can be had (the reason in
// g_fault).
bool ensureBridge() {
    // A Connect of this thread's own from a message delivered while this thread waits for a
    // bridge to start: it cannot wait for itself (the lock is not recursive), so it fails.
    if (g_startingHere.number()) {
        std::lock_guard<platform::Mutex> lock(g_lock);
        g_fault =
            "The scanner plug-in is still starting its arm bridge for an earlier Connect of this "
            "thread. Wait until that Connect has returned.";
        return false;
    }
    std::lock_guard<platform::Mutex> start(g_startLock);
    struct StartingHere {
        StartingHere() { g_startingHere.setNumber(1); }
        ~StartingHere() { g_startingHere.setNumber(0); }
    } startingHere;
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        // A bridge whose process has ended is gone, whether the reader has seen it yet or not.
        if (g_link.alive && WaitForSingleObject(g_link.process, 0) != WAIT_OBJECT_0) return true;
    }
    endBridge();  // the remains of one that is gone
    std::wstring folder = ownFolder();
    std::wstring path = folder + bridge::kBridgeFileNameW;
    DWORD attributes =
        folder.empty() ? INVALID_FILE_ATTRIBUTES
                       : GetFileAttributesW(path.size() < MAX_PATH ? path.c_str()
                                                                   : (L"\\\\?\\" + path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        setFault(folder, "is missing");
        return false;
    }
    bridge::Launch launch;
    platform::Timestamp begun = platform::now();
    switch (bridge::launchBridge(path, folder, kStartLimitMs, launch, waitForStart)) {
        case bridge::LaunchResult::Started:
            break;
        case bridge::LaunchResult::NoPipe:
            setFault(folder, "could not be given its pipes (system error " +
                                 std::to_string(launch.error) + ")");
            return false;
        case bridge::LaunchResult::NotStarted:
            setFault(folder,
                     "could not be started (system error " + std::to_string(launch.error) + ")");
            return false;
        case bridge::LaunchResult::Ended:
            setFault(folder,
                     "ended as it started (exit code " + std::to_string(launch.exitCode) + ")");
            return false;
        case bridge::LaunchResult::NoAnswer:
            setFault(folder, "did not answer within " + std::to_string(kStartLimitMs / 1000) +
                                 " s of its start");
            return false;
    }
    HANDLE stopReader = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto* context = new (std::nothrow) ReaderContext;
    if (!stopReader || !context) {
        if (stopReader) CloseHandle(stopReader);
        delete context;
        TerminateProcess(launch.process, 1);
        launch.close();
        setFault(folder, "could not be watched (out of resources)");
        return false;
    }
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        g_link.process = launch.process;
        g_link.processId = launch.processId;
        g_link.requests = launch.requests;
        g_link.replies = launch.replies;
        g_link.stopReader = stopReader;
        g_link.generation = ++g_generation;
        g_link.alive = true;
        context->pipe = launch.replies;
        context->process = launch.process;
        context->stop = stopReader;
        context->generation = g_link.generation;
        g_link.readerContext = context;
        g_link.reader = platform::startThread(readerMain, context);
        if (!g_link.reader) {
            g_link.readerContext = nullptr;
            delete context;
            g_link.alive = false;
            TerminateProcess(launch.process, 1);
        }
    }
    if (!bridgeProcessId()) {
        endBridge();
        setFault(folder, "could not be watched (out of resources)");
        return false;
    }
    int64_t spent = msSince(begun);
    if (!greet(folder,
               spent < kStartLimitMs - 500 ? static_cast<DWORD>(kStartLimitMs - spent) : 500)) {
        endBridge();
        return false;
    }
    shareBoard();
    return true;
}

// The host's current directory, for the bridge's next load: the arm library is looked for
// there as the 32-bit plug-in looks for it in its host's process.
void sendDirectory() {
    std::wstring directory(32768, L'\0');
    DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), &directory[0]);
    if (length == 0 || length >= directory.size()) return;
    const char* bytes = reinterpret_cast<const char*>(directory.c_str());
    const uint32_t total = length * sizeof(wchar_t);
    const uint32_t piece = bridge::kPayloadSize - bridge::kPayloadSize % 2;
    for (uint32_t offset = 0; offset < total; offset += piece) {
        bridge::Message message;
        memset(&message, 0, sizeof message);
        message.function = bridge::kDirectory;
        message.payloadSize = total - offset < piece ? total - offset : piece;
        memcpy(message.payload, bytes + offset, message.payloadSize);
        message.args[0] = static_cast<int32_t>(offset);
        message.args[1] = offset + message.payloadSize >= total ? 1 : 0;
        sendOneWay(message);
    }
}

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
            GetExitCodeProcess(process, &exitCode) && exitCode != 1) {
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
    // not outlast the plug-in: it holds the arm.
    g_entryPoints.store(0);
    g_libraryLoaded.store(false);
    endBridge();
    g_pairs.closeAll();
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
    // A bridge whose process has ended is lost, whether its reader has seen that yet or not.
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        if (g_link.alive && g_link.process &&
            WaitForSingleObject(g_link.process, 0) == WAIT_OBJECT_0 && g_libraryLoaded.load()) {
            return true;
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

namespace {

// The bridge this thread's measurement began with: a wait after that bridge has gone ends the
// measurement, even once a fresh bridge has taken its place (its sink is not the new one's).
platform::ThreadSlot g_waitGeneration;

uint32_t currentGeneration() {
    std::lock_guard<platform::Mutex> lock(g_lock);
    return g_link.alive ? g_link.generation : 0;
}

// False when the bridge this thread's waits began with has gone.
bool sameBridge() {
    uint32_t current = currentGeneration();
    uintptr_t began = g_waitGeneration.number();
    if (began == 0) {
        began = current;
        g_waitGeneration.setNumber(began);
    }
    return began == 0 || began == current;
}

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

bool finite(const double (&values)[3]) {
    for (double value : values) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

// The answer into the record; false when it is no answer to this wait (a broken bridge).
bool takeAnswer(const Call& call, ProbeSample& sample) {
    bridge::SampleImage image;
    if (call.reply.function != call.index || call.reply.payloadSize != sizeof image) {
        return false;
    }
    memcpy(&image, call.reply.payload, sizeof image);
    if (!finite(image.position) || !finite(image.direction)) return false;
    bridge::fromImage(image, sample);
    return true;
}

bool takeAnswer(const Call& call, ProbeSampleEx& sample) {
    bridge::SampleImage image;
    if (call.reply.function != call.index ||
        call.reply.payloadSize != sizeof image + sizeof sample.extension) {
        return false;
    }
    memcpy(&image, call.reply.payload, sizeof image);
    if (!finite(image.position) || !finite(image.direction)) return false;
    bridge::fromImage(image, sample.sample);
    memcpy(sample.extension, call.reply.payload + sizeof image, sizeof sample.extension);
    return true;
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
    AheadWait* held = static_cast<AheadWait*>(g_ahead.get());
    if (!held) return false;
    g_ahead.set(nullptr);
    AheadWait ahead = *held;
    delete held;
    bridge::Message reply;
    memset(&reply, 0, sizeof reply);
    outcome = finishCall(ahead.call, reply, ahead.callback);
    bool mine = ahead.record == record && ahead.function == call.index;
    if (mine) call.reply = reply;
    return mine;
}

// The request of a wait: a wait given up on for the same entry point, still with the bridge,
// is taken over rather than a second one started beside it.
PendingCall* beginWait(Call& call) {
    if (PendingCall* orphan = adoptOrphan(call.index)) return orphan;
    return beginCall(call.request);
}

// Starts a wait ahead: its request goes to the bridge now.
template <typename Record>
void startAhead(bridge::EntryPoint index, Record* record) {
    Outcome dropped;
    Call none(index);
    collectAhead(none, nullptr, dropped);  // a stray one from before
    if (!record || !present(index) || !sameBridge()) return;
    Call call(index);
    fillWait(call, *record);
    ButtonCallback callback = callbackOf(*record);
    if (callback) g_lastCallback.store(callback);
    AheadWait* ahead = new (std::nothrow) AheadWait;
    if (!ahead) return;
    PendingCall* pending = beginWait(call);
    if (!pending) {
        delete ahead;
        return;
    }
    ahead->call = pending;
    ahead->record = record;
    ahead->function = index;
    ahead->callback = callback;
    g_ahead.set(ahead);
}

template <typename Record>
int32_t runWait(bridge::EntryPoint index, Record* record) {
    Call call(index);
    Outcome outcome;
    if (!collectAhead(call, record, outcome)) {
        if (!sameBridge()) throw ArmLibraryFault();
        if (!present(index)) return 0;
        fillWait(call, *record);
        ButtonCallback callback = callbackOf(*record);
        if (callback) g_lastCallback.store(callback);
        PendingCall* pending = beginWait(call);
        outcome = pending ? finishCall(pending, call.reply, callback) : Outcome::Failed;
    }
    if (!call.settle(outcome)) return 0;
    // An answer that is none: the bridge is broken, and the measurement ends.
    if (!takeAnswer(call, *record)) throw ArmLibraryFault();
    return call.result();
}

using DelayExecution = LONG(WINAPI*)(BOOLEAN alertable, LARGE_INTEGER* interval);

std::atomic<DelayExecution> g_delayExecution{nullptr};

DelayExecution delayExecution() {
    DelayExecution delay = g_delayExecution.load(std::memory_order_relaxed);
    if (!delay) {
        delay = reinterpret_cast<DelayExecution>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtDelayExecution")));
        g_delayExecution.store(delay, std::memory_order_relaxed);
    }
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
