// The reader thread of a bridge: it takes every message off the bridge's pipe and hands it to
// the call it is for, and fails the calls still waiting once the bridge is gone.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "bridge/client/client_internal.h"
#include "bridge/launch.h"

namespace winrds {
namespace client {

// The button callback of the last wait: the library may call it from a thread of its own,
// outside any wait.
std::atomic<ButtonCallback> g_lastCallback{nullptr};

namespace {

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

// Asked by the reader's wait every kFrozenCheckMs: false once the bridge's heartbeat has not
// moved for kFrozenAfterMs while this thread kept looking. A look that comes late (this thread
// was held up itself, the machine slept) starts the count over rather than judge the bridge.
bool stillBeating(void* argument) {
    auto& context = *static_cast<ReaderContext*>(argument);
    bridge::AnswerBoard* board = context.board.load();
    ULONGLONG now = GetTickCount64();
    LONG beat = board ? InterlockedCompareExchange(bridge::word(board->beat), 0, 0) : 0;
    bool late = now - context.lastLook > 10 * kFrozenCheckMs;
    context.lastLook = now;
    if (beat == 0 || beat != context.lastBeat || late) {
        context.lastBeat = beat;
        context.lastChange = now;
        return true;
    }
    if (now - context.lastChange < kFrozenAfterMs) return true;
    context.frozen.store(true);
    return false;
}

}  // namespace

std::string lossText(const std::string& folder, bool frozen, bool endedItself, DWORD exitCode) {
    return bridge::lostText(folder, frozen ? "stopped answering (none of its threads ran for " +
                                                 std::to_string(kFrozenAfterMs) + " ms)"
                                    : endedItself
                                        ? "ended (exit code " + std::to_string(exitCode) + ")"
                                        : "did not answer a call within its limit");
}

void markLost(uint32_t generation, const std::string& text) {
    if (g_link.generation != generation || !g_link.alive) return;
    g_link.alive = false;
    if (g_libraryLoaded.exchange(false)) {
        g_linkLost.store(true);
        g_fault = text;
    }
    g_entryPoints.store(0);
}

uint32_t KVO_STDCALL readerMain(void* argument) {
    auto& context = *static_cast<ReaderContext*>(argument);
    HANDLE io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bridge::Message message;
    context.lastLook = GetTickCount64();
    while (io && bridge::transferOverlapped(context.pipe, &message, sizeof message, false, io,
                                            context.process, INFINITE, context.stop, stillBeating,
                                            &context, kFrozenCheckMs)) {
        deliver(message, context.generation);
    }
    if (io) CloseHandle(io);
    // The bridge is gone (or being ended): it is ended for sure, and every call still waiting
    // on it fails.
    DWORD exitCode = 0;
    bool endedItself = WaitForSingleObject(context.process, 0) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(context.process, &exitCode) &&
                       exitCode != bridge::kEndedByPlugin;
    TerminateProcess(context.process, bridge::kEndedByPlugin);
    std::string lost = lossText(context.folder, context.frozen.load(), endedItself, exitCode);
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        // Lost before the calls it fails wake: what they see of the link after is the loss.
        markLost(context.generation, lost);
        for (PendingCall* call = g_pending; call;) {
            PendingCall* next = call->next;
            if (call->generation == context.generation) {
                call->failed = true;
                wakeCaller(call);
                unlist(call);
            }
            call = next;
        }
    }
    context.done.store(true, std::memory_order_release);
    return 0;
}

}  // namespace client
}  // namespace winrds
