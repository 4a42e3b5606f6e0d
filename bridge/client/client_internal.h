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
//
// The stub is split by concern over the files of this folder (bridge/README.md maps them). This
// header declares what they share, in namespace winrds::client; nothing outside the folder
// includes it. Each global has one definition, in the file named above its declaration.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/protocol.h"
#include "platform/platform.h"
#include "winrds/winrds_stub.h"

namespace winrds {
namespace client {

// How long the bridge may take to start, take its pipe ends and greet: a start on a loaded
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
// A bridge whose heartbeat on the board has not moved for this long, while the reader kept
// watching, is frozen (suspended, or every thread of it blocked): it is ended. Its beat comes
// every kBeatMs from a thread of its own that never enters the arm library, so no arm call,
// however long, stops it.
constexpr DWORD kFrozenAfterMs = 1700;
// How often the reader looks at the heartbeat.
constexpr DWORD kFrozenCheckMs = 100;
// How long a call from a host's thread with windows may take before that thread's own messages
// (input, posted) are dispatched while it waits, as in a modal loop.
constexpr DWORD kDispatchAfterMs = 1000;
// Button events kept for one wait; a bridge that floods one is cut off there.
constexpr size_t kEventLimit = 4096;

using bridge::isWait;

// What a call uses to wait for the bridge: the event the reader sets for it, and the event of
// its own pipe transfers. Kept for reuse (making and closing them is a round trip to the
// system's server each), never closed before the unload: a call whose thread was ended by force
// keeps its pair, which the reader may still set.
struct EventPair {
    HANDLE wake = nullptr;
    HANDLE io = nullptr;
    EventPair* next = nullptr;
};

// The event pairs not in use (calls.cpp).
class PairPool {
  public:
    EventPair* take();
    void give(EventPair* pair);
    void closeAll();

  private:
    static void close(EventPair* pair);
    platform::Mutex m_lock;
    EventPair* m_free = nullptr;
};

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

// What the reader thread of one bridge is given (reader.cpp).
struct ReaderContext {
    HANDLE pipe;
    HANDLE process;
    HANDLE stop;
    uint32_t generation;
    // The board once it is shared (its heartbeat is watched from then on), and whether the
    // reader ended the bridge because that heartbeat stopped.
    std::atomic<bridge::AnswerBoard*> board{nullptr};
    std::atomic<bool> frozen{false};
    // The plug-in's folder, for the lost bridge's message: taken at the start, since asking the
    // loader for it from this thread would wait for the loader's lock an unload holds.
    std::string folder;
    // The reader's own record of the heartbeat: the last beat seen, when it last moved, and
    // when the reader last looked.
    LONG lastBeat = 0;
    ULONGLONG lastChange = 0;
    ULONGLONG lastLook = 0;
    // Set as the reader's last act: from then on it runs nothing of this module's but its way
    // out (the unload waits for this before it looks where the thread is).
    std::atomic<bool> done{false};
};

enum class Outcome { Answered, Threw, Failed, Abandoned };

// The host's window, disabled while a window of the arm library's is up during a call made
// from its thread, as a modal dialog disables its owner.
class HostWindowOff {
  public:
    // `active`: the thread's active window as the call began (taken before its request went:
    // once the library's window has taken the foreground, the thread has none).
    explicit HostWindowOff(HWND active) : m_active(active) {}
    void set(bool off);
    ~HostWindowOff() { set(false); }

  private:
    HWND m_active;
    HWND m_window = nullptr;
};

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
    bool run(ButtonCallback callback = nullptr);
    // True when the reply holds the library's answer.
    bool settle(Outcome outcome) const;
    int32_t result() const { return reply.args[0]; }

    bridge::EntryPoint index;
    bridge::Message request;
    bridge::Message reply;
};

// ---- link.cpp: the bridge's process and pipes ----

// Guards g_link, the calls in flight and their state, g_fault, and the numbering of bridges and
// calls; never held across a pipe transfer or a callback.
extern platform::Mutex g_lock;
extern Link g_link;
// The entry points the bridge's library has (one bit each), whether a library is loaded, and
// whether the one a connection was made with went with its bridge.
extern std::atomic<uint32_t> g_entryPoints;
extern std::atomic<bool> g_libraryLoaded;
extern std::atomic<bool> g_linkLost;

void loseBridge(uint32_t generation);
bool present(bridge::EntryPoint index);
DWORD bridgeProcessId();
void endBridge();

// ---- calls.cpp: the calls in flight, sending and finishing them ----

extern PendingCall* g_pending;
extern PairPool g_pairs;
extern platform::ThreadSlot g_callBound;

void wakeCaller(PendingCall* call);
void unlist(PendingCall* call);
PendingCall* findPending(uint32_t id);
PendingCall* adoptOrphan(uint32_t function);
bool send(bridge::Message& message, HANDLE pipe, HANDLE process, DWORD limitMs, HANDLE io);
bool send(bridge::Message& message, HANDLE pipe, HANDLE process, DWORD limitMs);
PendingCall* beginCall(bridge::Message& request);
int64_t msSince(const platform::Timestamp& start);
Outcome finishCall(PendingCall* call, bridge::Message& reply, ButtonCallback callback,
                   DWORD limitMs = 0, HWND active = nullptr);
Outcome transact(bridge::Message& request, bridge::Message& reply, ButtonCallback callback,
                 DWORD limitMs = 0);
void sendOneWay(bridge::Message& message);

// ---- answer_board.cpp: the board shared with the bridge (all but shareBoard under g_lock) ----

uint32_t holdSlot(uint32_t id);
void freeSlot(uint32_t id);
bool askOnBoard(const bridge::Message& request, uint32_t slot);
bool takeFromBoard(PendingCall* call);
bool answerByPipe(PendingCall* call);
void shareBoard();

// ---- reader.cpp: the thread that takes every message off the bridge's pipe ----

// The button callback of the last wait (see reader.cpp).
extern std::atomic<ButtonCallback> g_lastCallback;

uint32_t KVO_STDCALL readerMain(void* argument);
// What the host is told of a lost bridge when it next resets or connects: `frozen`, its
// heartbeat stopped; `endedItself`, its process ended with `exitCode` before this side ended it;
// neither, this side ended it when a call's limit passed.
std::string lossText(const std::string& folder, bool frozen, bool endedItself, DWORD exitCode);
// Marks the link of `generation` lost, with `text` as the fault a connection made through it
// shows (under g_lock). Whoever sees the loss first marks it: the reader, or an export that found
// the bridge's process ended before the reader had.
void markLost(uint32_t generation, const std::string& text);

// ---- gui_wait.cpp: what a host's thread with windows does while it waits ----

void deliverMessages(bool dispatch, bool& quit, int& quitCode);
DWORD waitForStart(DWORD count, const HANDLE* handles, DWORD limitMs);

// ---- start.cpp: starting a bridge ----

// Why the last LoadWinRds found no library, when the bridge was the cause.
extern std::string g_fault;

std::wstring ownFolder();
// Gives up this thread's start (start.cpp), and ends a bridge a start left launched.
void endStart();
void endLeftLaunch();
// The window this thread's HostWindowOff disabled, for CallUnwound (gui_wait.cpp).
extern platform::ThreadSlot g_disabledWindow;
std::string narrow(const std::wstring& text);
void setFault(const std::wstring& folder, const std::string& what, bool refusedAtStart = false);
bool ensureBridge();
void sendDirectory();

}  // namespace client
}  // namespace winrds
