// Stands in for kvo-arm-bridge.exe when a test copies it beside the 64-bit plug-in under that
// name: a bridge that goes wrong in one way, chosen by KVO_FAKE_BRIDGE:
//   exit        ends at once, before it has taken its pipe ends
//   hang        never takes its pipe ends (and never ends by itself)
//   mute        takes its pipe ends and never answers
//   old         answers the greeting as a bridge of another protocol version
//   crash       answers as a complete library would (every call 1), and crashes at the first
//               wait for a sample (ending as the bridge ends on a crash)
//   hang-mouse  as crash, but never answers RDS_RemoteMouseFunction, and waits never return
//   grandchild  as crash, but at the first wait it starts a process of its own that keeps
//               both pipe ends open, and ends quietly
//   garbage     as crash, but answers each wait with ids never asked, a flood of button
//               events, an answer of the wrong size and one with a position that is no number
//   nan         as crash, but answers each wait, rightly sized, with a position that is no
//               number
//   torn        as crash, but maps the answer board and answers each wait there (x = the
//               wait's number, y 8, z 9) in the wrong order: the answer marked ready while its z
//               is still 0, the rest written 50 ms later (and over the pipe too when the
//               plug-in's thread blocks for it)
//   deadlock    answers as a complete library would, maps the answer board and beats on it
//               as the bridge does, until the event "Local\kvo-fake-deadlock-<its pid>" is
//               set: then its two threads block each other for good (the beating thread holds
//               the lock that the answering thread takes for each message, and waits for it),
//               and it sets "Local\kvo-fake-deadlocked-<its pid>" once it beats no more
//   misnamed    as a complete library, but answers MouseSet(4)'s RDS_RemoteMouseFunction(1) and
//               the first wait for a sample as if another entry point had been asked (the
//               other wait, with a sample at x 77), and then not at all
//   misnumbered the same, but the answers name a call id never asked
//   slow        as a complete library, but answers MouseSet(4)'s RDS_RemoteMouseFunction(1) 2 s
//               late
//   board       as a complete library that serves the answer board as the bridge does; each
//               wait's sample tells the way its request came: x counts the waits, y 1 for the
//               board, 2 for the pipe
//   sleep       (the grandchild) sleeps for a minute
// In every mode, when KVO_FAKE_BRIDGE_LOG names a file, it first writes its command line there
// (what a bridge is given: another process's command line cannot be read under Wine).
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "bridge/protocol.h"
#include "bridge/server/end_on_crash.h"
#include "bridge/server/pipe_ends.h"

namespace {

HANDLE g_in, g_out;
CRITICAL_SECTION g_writeLock;  // the board's thread answers on the pipe too

bool transfer(void* data, DWORD size, bool write) {
    if (!write) return bridge::readAll(g_in, data, size);
    EnterCriticalSection(&g_writeLock);
    bool whole = bridge::writeAll(g_out, data, size);
    LeaveCriticalSection(&g_writeLock);
    return whole;
}

using bridge::isWait;

// Starts a copy of this program (this file stays free to replace) as a child that inherits
// both pipe ends.
void startHolder() {
    SetHandleInformation(g_in, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(g_out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    char self[MAX_PATH], folder[MAX_PATH], path[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    GetTempPathA(sizeof folder, folder);
    snprintf(path, sizeof path, "%skvo-pipe-holder-%lu.exe", folder, GetCurrentProcessId());
    if (!CopyFileA(self, path, FALSE)) return;
    SetEnvironmentVariableA("KVO_FAKE_BRIDGE", "sleep");
    std::string command = std::string("\"") + path + "\"";
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (CreateProcessA(path, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

// The answer to a wait, of the right size, with a position that is no number.
void sendNaN(const bridge::Message& wait) {
    bridge::Message message = wait;
    message.kind = bridge::kReply;
    message.status = bridge::kReturned;
    message.args[0] = 1;
    bridge::SampleImage image;
    memcpy(&image, message.payload, sizeof image);
    image.position[0] = std::numeric_limits<double>::quiet_NaN();
    image.button1State = 1;
    memcpy(message.payload, &image, sizeof image);
    transfer(&message, sizeof message, true);
}

void sendGarbage(const bridge::Message& wait) {
    bridge::Message message;
    memset(&message, 0, sizeof message);
    // Answers to calls never made.
    for (uint32_t id = wait.id + 1000; id < wait.id + 1010; ++id) {
        message.kind = bridge::kReply;
        message.id = id;
        message.function = wait.function;
        message.payloadSize = 0xFFFFFFFFu;
        transfer(&message, sizeof message, true);
    }
    // A flood of button events, for this wait and for none.
    for (int i = 0; i < 6000; ++i) {
        memset(&message, 0, sizeof message);
        message.kind = bridge::kEvent;
        message.id = i % 2 ? wait.id : 0x7FFFFFFF;
        message.payloadSize = 0xFFFFu;
        memset(message.payload, 0xFF, sizeof message.payload);
        transfer(&message, sizeof message, true);
    }
    // Kinds that do not exist.
    message.kind = 77;
    message.id = wait.id;
    transfer(&message, sizeof message, true);
    // The answer itself, once of the wrong size, once with a position that is no number.
    message = wait;
    message.kind = bridge::kReply;
    message.status = bridge::kReturned;
    message.args[0] = 1;
    message.payloadSize = 3;
    transfer(&message, sizeof message, true);
    sendNaN(wait);
}

bridge::AnswerBoard* g_board = nullptr;
int g_waits = 0;

// The torn answer: ready before it is whole.
void answerTorn(const bridge::Message& wait) {
    bridge::Message reply = wait;
    reply.kind = bridge::kReply;
    reply.status = bridge::kReturned;
    reply.args[0] = 1;
    bridge::SampleImage image;
    memcpy(&image, reply.payload, sizeof image);
    image.position[0] = ++g_waits;
    image.position[1] = 8;
    image.position[2] = 0;
    image.button1State = 0;
    image.button2State = 0;
    memcpy(reply.payload, &image, sizeof image);
    if (!g_board || wait.entryPoints == 0 || wait.entryPoints > bridge::kAnswerSlots) {
        image.position[2] = 9;
        memcpy(reply.payload, &image, sizeof image);
        transfer(&reply, sizeof reply, true);
        return;
    }
    bridge::AnswerSlot& slot = g_board->slots[wait.entryPoints - 1];
    memcpy(&slot.reply, &reply, sizeof reply);
    slot.events = 0;
    InterlockedExchange(bridge::word(slot.ready), static_cast<LONG>(wait.id));
    Sleep(50);
    image.position[2] = 9;
    memcpy(reply.payload, &image, sizeof image);
    memcpy(&slot.reply, &reply, sizeof reply);
    InterlockedExchange(bridge::word(slot.check), bridge::replyCheck(reply));
    if (static_cast<uint32_t>(InterlockedCompareExchange(bridge::word(slot.waiting), 0, 0)) ==
        wait.id) {
        transfer(&reply, sizeof reply, true);
    }
}

// deadlock: the beat, and the lock the two threads come to block each other on.
CRITICAL_SECTION g_lock;
DWORD g_mainThread = 0;

DWORD WINAPI beatUntilDeadlocked(void*) {
    char name[64];
    snprintf(name, sizeof name, "Local\\kvo-fake-deadlock-%lu", GetCurrentProcessId());
    HANDLE deadlock = CreateEventA(nullptr, TRUE, FALSE, name);
    snprintf(name, sizeof name, "Local\\kvo-fake-deadlocked-%lu", GetCurrentProcessId());
    HANDLE deadlocked = CreateEventA(nullptr, TRUE, FALSE, name);
    HANDLE main = OpenThread(SYNCHRONIZE, FALSE, g_mainThread);
    do {
        InterlockedIncrement(bridge::word(g_board->beat));
    } while (WaitForSingleObject(deadlock, bridge::kBeatMs) == WAIT_TIMEOUT);
    EnterCriticalSection(&g_lock);
    SetEvent(deadlocked);  // no beat from here on; the next message blocks the other thread
    if (main) WaitForSingleObject(main, INFINITE);
    for (;;) Sleep(INFINITE);
}

// The answer a complete library gives a wait: its own record back, result 1, the sample at
// (x, y, 0).
bridge::Message waitAnswer(const bridge::Message& wait, double x, double y) {
    bridge::Message reply = wait;
    reply.kind = bridge::kReply;
    reply.status = bridge::kReturned;
    reply.args[0] = 1;
    bridge::SampleImage image;
    memcpy(&image, reply.payload, sizeof image);
    image.position[0] = x;
    image.position[1] = y;
    image.position[2] = 0;
    memcpy(reply.payload, &image, sizeof image);
    return reply;
}

// An answer that is not to the call asked: another entry point's (`misnamed`) or another
// call id's (`misnumbered`); for a wait, a sample that would reach the sink at x 77.
void answerAmiss(const bridge::Message& request, bool misnamed) {
    bridge::Message reply = isWait(request.function) ? waitAnswer(request, 77, 0) : request;
    reply.kind = bridge::kReply;
    reply.status = bridge::kReturned;
    reply.args[0] = 1;
    if (misnamed) {
        reply.function = !isWait(request.function) ? bridge::kRDS_ValidateCurrentProbe
                         : request.function == bridge::kRDS_WaitAndRecordOnProbeFunction
                             ? bridge::kRDS_WaitAndRecordOnProbeFunctionEx
                             : bridge::kRDS_WaitAndRecordOnProbeFunction;
    } else {
        reply.id = request.id + 1000;
    }
    transfer(&reply, sizeof reply, true);
}

// The board as the bridge serves it: a wait's answer goes into the slot its request names,
// and over the pipe as well when it has no slot or the plug-in's thread blocks for it.
HANDLE g_bell = nullptr;
volatile LONG g_waitCount = 0;

void answerWaitBy(const bridge::Message& wait, double way) {
    bridge::Message reply = waitAnswer(wait, InterlockedIncrement(&g_waitCount), way);
    if (g_board && wait.entryPoints >= 1 && wait.entryPoints <= bridge::kAnswerSlots) {
        bridge::AnswerSlot& slot = g_board->slots[wait.entryPoints - 1];
        memcpy(&slot.reply, &reply, sizeof reply);
        slot.events = 0;
        InterlockedExchange(bridge::word(slot.check), bridge::replyCheck(reply));
        InterlockedExchange(bridge::word(slot.ready), static_cast<LONG>(wait.id));
        if (static_cast<uint32_t>(InterlockedCompareExchange(bridge::word(slot.waiting), 0, 0)) !=
            wait.id) {
            return;
        }
    }
    transfer(&reply, sizeof reply, true);
}

DWORD WINAPI serveBoard(void*) {
    uint32_t served[bridge::kAnswerSlots] = {};
    for (;;) {
        if (WaitForSingleObject(g_bell, INFINITE) != WAIT_OBJECT_0) ExitProcess(0);
        for (uint32_t i = 0; i < bridge::kAnswerSlots; ++i) {
            bridge::AnswerSlot& slot = g_board->slots[i];
            auto asked =
                static_cast<uint32_t>(InterlockedCompareExchange(bridge::word(slot.asked), 0, 0));
            if (asked == 0 || asked == served[i]) continue;
            served[i] = asked;
            bridge::Message request;
            memcpy(&request, &slot.request, sizeof request);
            if (request.id == asked && isWait(request.function)) answerWaitBy(request, 1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    char mode[16] = "";
    InitializeCriticalSection(&g_writeLock);
    GetEnvironmentVariableA("KVO_FAKE_BRIDGE", mode, sizeof mode);
    char log[MAX_PATH] = "";
    if (GetEnvironmentVariableA("KVO_FAKE_BRIDGE_LOG", log, sizeof log) && *log) {
        if (FILE* file = fopen(log, "w")) {
            fputs(GetCommandLineA(), file);
            fclose(file);
        }
    }
    if (strcmp(mode, "exit") == 0) return 3;
    if (strcmp(mode, "sleep") == 0) {
        Sleep(60000);
        return 0;
    }
    if (strcmp(mode, "hang") == 0) {
        for (;;) Sleep(INFINITE);
    }
    // Its pipe ends, taken as the bridge takes them.
    bridge::StartArguments start;
    if (!bridge::parseStartArguments(argc, argv, start)) return 2;
    bridge::endProcessOnCrash();                                // as the bridge itself does
    HANDLE host = OpenProcess(SYNCHRONIZE, FALSE, start.host);  // its id stays its own
    g_in = bridge::takePipeEnd(start.host, start.in);
    g_out = bridge::takePipeEnd(start.host, start.out);
    if (!host || !g_in || !g_out || !bridge::sayReady(g_out)) return 2;
    if (strcmp(mode, "mute") == 0) {
        for (;;) Sleep(INFINITE);
    }
    bridge::Message message;
    while (transfer(&message, sizeof message, false)) {
        if (message.function == bridge::kQuit) return 0;
        if (strcmp(mode, "deadlock") == 0) {
            static bool beating = false;
            if (message.function == bridge::kAnswerBoard && !beating) {
                g_board = static_cast<bridge::AnswerBoard*>(
                    MapViewOfFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(message.args[0])),
                                  FILE_MAP_WRITE, 0, 0, sizeof(bridge::AnswerBoard)));
                if (!g_board) return 2;
                InitializeCriticalSection(&g_lock);
                g_mainThread = GetCurrentThreadId();
                beating = CreateThread(nullptr, 0, beatUntilDeadlocked, nullptr, 0, nullptr);
            }
            if (beating) {
                EnterCriticalSection(&g_lock);
                LeaveCriticalSection(&g_lock);
            }
        }
        if (message.function == bridge::kAnswerBoard && strcmp(mode, "torn") == 0) {
            // The board only (its requests keep coming by the pipe: no board thread says it
            // serves them).
            g_board = static_cast<bridge::AnswerBoard*>(
                MapViewOfFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(message.args[0])),
                              FILE_MAP_WRITE, 0, 0, sizeof(bridge::AnswerBoard)));
        }
        if (message.function == bridge::kAnswerBoard && strcmp(mode, "board") == 0) {
            g_board = static_cast<bridge::AnswerBoard*>(
                MapViewOfFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(message.args[0])),
                              FILE_MAP_WRITE, 0, 0, sizeof(bridge::AnswerBoard)));
            g_bell = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(message.args[1]));
            HANDLE thread = g_board && g_bell
                                ? CreateThread(nullptr, 0, serveBoard, nullptr, 0, nullptr)
                                : nullptr;
            if (thread) {
                CloseHandle(thread);
                InterlockedExchange(bridge::word(g_board->serving), 1);
            }
        }
        if (message.id == 0) continue;  // one-way
        if (isWait(message.function)) {
            if (strcmp(mode, "crash") == 0) *static_cast<volatile int*>(nullptr) = 1;
            if (strcmp(mode, "hang-mouse") == 0) continue;
            if (strcmp(mode, "grandchild") == 0) {
                startHolder();
                return 0;
            }
            if (strcmp(mode, "garbage") == 0) {
                sendGarbage(message);
                continue;
            }
            if (strcmp(mode, "nan") == 0) {
                sendNaN(message);
                continue;
            }
            if (strcmp(mode, "torn") == 0) {
                answerTorn(message);
                continue;
            }
            if (strcmp(mode, "board") == 0) {
                answerWaitBy(message, 2);
                continue;
            }
        }
        // MouseSet(4) turns the remote mouse on: the only call that asks for 1.
        const bool mouse4 =
            message.function == bridge::kRDS_RemoteMouseFunction && message.args[0] == 1;
        const bool amiss = strcmp(mode, "misnamed") == 0 || strcmp(mode, "misnumbered") == 0;
        if (amiss && (mouse4 || (isWait(message.function) && ++g_waits == 1))) {
            answerAmiss(message, strcmp(mode, "misnamed") == 0);
            continue;
        }
        if (strcmp(mode, "slow") == 0 && mouse4) Sleep(2000);
        if (strcmp(mode, "hang-mouse") == 0 &&
            message.function == bridge::kRDS_RemoteMouseFunction) {
            continue;
        }
        message.kind = bridge::kReply;
        message.status = bridge::kReturned;
        message.args[0] = message.function == bridge::kLoad ? 0 : 1;
        if (message.function == bridge::kHello) {
            message.args[0] = strcmp(mode, "old") == 0 ? 1 : bridge::kProtocolVersion;
            message.args[1] = static_cast<int32_t>(GetCurrentProcessId());
        }
        message.entryPoints = (1u << bridge::kEntryPointCount) - 1;
        message.value = 6.0;
        if (!transfer(&message, sizeof message, true)) break;
    }
    return 0;
}
