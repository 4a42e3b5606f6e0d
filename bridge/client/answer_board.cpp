// The answer board: memory shared with the bridge where a wait's request may go and where its
// answer comes back, slot by slot. All but shareBoard run under g_lock.
#include <windows.h>

#include <cstring>
#include <mutex>

#include "bridge/client/client_internal.h"

namespace winrds {
namespace client {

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
    if (!SetEvent(g_link.bell)) TerminateProcess(g_link.process, bridge::kEndedByPlugin);
    return true;
}

namespace {

bridge::AnswerSlot* slotOf(const PendingCall* call) {
    if (!call->slot || call->generation != g_link.generation || !g_link.board) return nullptr;
    return &g_link.board->slots[call->slot - 1];
}

}  // namespace

// Takes a wait's answer off the board into call->reply: true when the bridge has put it there
// and the reader has had every button event the bridge sent before it.
bool takeFromBoard(PendingCall* call) {
    bridge::AnswerSlot* slot = slotOf(call);
    if (!slot) return false;
    LONG ready = InterlockedCompareExchange(word(slot->ready), 0, 0);
    if (static_cast<uint32_t>(ready) != call->id || slot->events != call->eventsIn) return false;
    bridge::Message reply;
    memcpy(&reply, &slot->reply, sizeof reply);
    LONG check = InterlockedCompareExchange(word(slot->check), 0, 0);
    if (check != bridge::replyCheck(reply)) {
        // Marked ready before it was whole: a broken bridge. Nothing of it is taken; the bridge
        // is ended, and the wait fails (a measurement ends quietly).
        call->failed = true;
        TerminateProcess(g_link.process, bridge::kEndedByPlugin);
        return false;
    }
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
    // From now on the reader watches the bridge's heartbeat there.
    if (g_link.readerContext) g_link.readerContext->board.store(board);
    g_link.boardMapping = mapping;
    g_link.bell = bell;
}

}  // namespace client
}  // namespace winrds
