// The x64 stub's bridge process and pipes: the current link and its lock, the state of the
// arm library behind it, and how a bridge is marked gone or ended.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "bridge/client/client_internal.h"

namespace winrds {
namespace client {

namespace {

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

}  // namespace

platform::Mutex g_lock;  // what it guards: client_internal.h
Link g_link;
std::atomic<uint32_t> g_entryPoints{0};
std::atomic<bool> g_libraryLoaded{false};
std::atomic<bool> g_linkLost{false};

// Marks the bridge of `generation` as gone: its process is ended, and the reader, which watches
// it, fails every call still waiting on it.
void loseBridge(uint32_t generation) {
    std::lock_guard<platform::Mutex> lock(g_lock);
    if (g_link.generation != generation || !g_link.process) return;
    TerminateProcess(g_link.process, bridge::kEndedByPlugin);
}

bool present(bridge::EntryPoint index) {
    return (g_entryPoints.load(std::memory_order_acquire) >> index) & 1u;
}

DWORD bridgeProcessId() {
    std::lock_guard<platform::Mutex> lock(g_lock);
    return g_link.alive ? g_link.processId : 0;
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
        TerminateProcess(link.process, bridge::kEndedByPlugin);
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

}  // namespace client
}  // namespace winrds
