// kvo-arm-bridge.exe: the 32-bit program that holds the arm library for the 64-bit plug-in,
// which cannot load a 32-bit DLL. It finds, loads and checks the library with the same stub
// code as the 32-bit plug-in, and runs each call the plug-in sends over their private pipes:
// every call on a thread of its own pool, so that a wait for the next sample never holds up a
// call the host makes meanwhile, and an exception the library raises stops here and goes back
// as an answer. A wait the plug-in puts on the answer board it shares with the bridge runs on
// the board's own thread. It ends with its host: when the pipe breaks or the host process is
// gone, it disconnects the arm (if the host left it connected) and exits.
//
//   kvo-arm-bridge.exe --in HANDLE --out HANDLE --host PROCESS_ID --host-started TIME
//
// The plug-in made the two pipes and opened the bridge's ends of them: calls come in on the end
// whose handle in the host's process is --in, answers and button events go out on --out. The
// bridge duplicates them into its own process, never inheritable (a process the arm library
// starts cannot keep them open once the bridge is gone), and says it holds them
// (bridge/server/pipe_ends.h). TIME is the host's start time (FILETIME), which tells the host
// apart from a later process with the same id.
//
// A program of the Windows subsystem (no console), with a manifest (bridge/server/bridge.rc):
// it runs as its host's user asks (asInvoker), declares the Windows versions it was made for,
// is aware of each monitor's DPI, and takes the common controls of version 6, for the arm
// library's windows. Its standard output and error lead nowhere: it writes nothing there that
// anyone reads (its usage line is for whoever starts it by hand from a console).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "bridge/protocol.h"
#include "bridge/server/end_on_crash.h"
#include "bridge/server/pipe_ends.h"
#include "platform/platform.h"
#include "winrds/arm_call.h"
#include "winrds/winrds_stub.h"

namespace {

HANDLE g_in = nullptr;
HANDLE g_out = nullptr;
platform::Mutex g_writeLock;
// Set after a successful RDS_InitializeAndConnect, cleared by RDS_Disconnect: what the bridge
// must undo when its host goes without doing it.
std::atomic<bool> g_armConnected{false};
std::atomic<bool> g_leaving{false};

bool writeMessage(const bridge::Message& message) {
    std::lock_guard<platform::Mutex> lock(g_writeLock);
    return bridge::writeAll(g_out, &message, sizeof message);
}

bool readMessage(bridge::Message& message) {
    return bridge::readAll(g_in, &message, sizeof message);
}

// What the records' context field points to: the plug-in's own (its driver object) lives in
// the other process, and a library may expect the field set.
int32_t g_context = 0;

// The wait a pool thread is in, for the button events the library reports during it, and how
// many it has sent for that wait.
thread_local uint32_t t_waitId = 0;
thread_local int32_t t_waitEvents = 0;

// The plug-in's answer board, mapped once it has sent it (null before, or when it cannot be),
// and its bell, which the plug-in rings when it has put a request on it.
std::atomic<bridge::AnswerBoard*> g_board{nullptr};
HANDLE g_bell = nullptr;

int32_t KVO_STDCALL buttonCallback(ButtonEvent* event) {
    bridge::Message message;
    memset(&message, 0, sizeof message);
    message.kind = bridge::kEvent;
    message.id = t_waitId;  // 0 when the library calls from a thread of its own
    if (event) {
        message.payloadSize = sizeof *event;
        memcpy(message.payload, event, sizeof *event);
    }
    if (writeMessage(message) && t_waitId) ++t_waitEvents;
    return 1;
}

// While the library shows a dialog of its own on a pool thread, its top-level windows come up
// in front of the host's: on top of every other window (the host's is in another process, and
// owning a window across processes ties the two processes' input together), and in the
// foreground, which the plug-in allowed before its call.
// Each window the library shows (activates) during a call is reported to the plug-in, and again
// when it goes: while one is up the call takes the user's time, and the plug-in sets no limit
// on it.
thread_local bool t_inFront = false;
thread_local uint32_t t_callId = 0;
constexpr int kShownLimit = 16;
thread_local HWND t_shown[kShownLimit];
thread_local int t_shownCount = 0;

void notice(uint32_t what) {
    bridge::Message message;
    memset(&message, 0, sizeof message);
    message.kind = bridge::kNotice;
    message.id = t_callId;
    message.function = what;
    message.args[0] = static_cast<int32_t>(GetCurrentProcessId());
    writeMessage(message);
}

// A window of the library's is up: told once per window.
void shown(HWND window) {
    for (int i = 0; i < t_shownCount; ++i) {
        if (t_shown[i] == window) return;
    }
    if (t_shownCount == kShownLimit) return;
    t_shown[t_shownCount++] = window;
    notice(bridge::kDialogShown);
}

LRESULT CALLBACK frontHook(int code, WPARAM wParam, LPARAM lParam) {
    HWND window = reinterpret_cast<HWND>(wParam);
    if (code == HCBT_CREATEWND && t_inFront) {
        auto* create = reinterpret_cast<CBT_CREATEWNDA*>(lParam);
        if (create->lpcs && !(create->lpcs->style & WS_CHILD) && !create->lpcs->hwndParent) {
            SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0,
                         SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            // A window with a caption is one for the user (a dialog, a message box), whether
            // or not it ever gets the foreground; captionless helper windows are not.
            if ((create->lpcs->style & WS_CAPTION) == WS_CAPTION) shown(window);
        }
    } else if (code == HCBT_ACTIVATE && t_inFront) {
        SetForegroundWindow(window);
        shown(window);
    } else if (code == HCBT_DESTROYWND) {
        for (int i = 0; i < t_shownCount; ++i) {
            if (t_shown[i] == window) {
                t_shown[i] = t_shown[--t_shownCount];
                notice(bridge::kDialogClosed);
                break;
            }
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

class DialogsInFront {
  public:
    DialogsInFront(bool on, uint32_t id) {
        if (!on) return;
        t_inFront = true;
        t_callId = id;
        t_shownCount = 0;
        m_hook = SetWindowsHookExA(WH_CBT, frontHook, nullptr, GetCurrentThreadId());
    }
    ~DialogsInFront() {
        if (m_hook) UnhookWindowsHookEx(m_hook);
        // A window still up when the call returns is no longer the call's.
        while (t_shownCount > 0) {
            --t_shownCount;
            notice(bridge::kDialogClosed);
        }
        t_inFront = false;
    }

  private:
    HHOOK m_hook = nullptr;
};

// The stub's progress lines of a load, for the plug-in to write in the host's process.
thread_local int32_t t_linesWritten = 0;

void collectLine(const char* text) {
    if (strstr(text, "Found path")) t_linesWritten |= bridge::kWroteFoundPath;
    if (strstr(text, "Loaded WinRDS")) t_linesWritten |= bridge::kWroteLoaded;
}

// The loaded arm library's version record (result 1 when it has RDS_GetVersion) and file,
// into `record` as kDescribe lays them out; the payload's size.
uint32_t describe(uint8_t* record, int32_t& result) {
    const winrds::RdsFunctionTable& table = winrds::functionTable();
    RdsVersion version{};
    result = 0;
    if (winrds::RDS_GetVersion_fn getVersion = table.RDS_GetVersion.load()) {
        getVersion(&version);
        result = 1;
    }
    memcpy(record, &version, sizeof version);
    char* file = reinterpret_cast<char*>(record) + sizeof version;
    const DWORD room = bridge::kPayloadSize - sizeof version;
    file[0] = 0;
    // Any name the library has tells its module.
    void* address = nullptr;
#define KVO_RDS_ANY(name, r, p) \
    if (!address) address = reinterpret_cast<void*>(table.name.load());
    KVO_RDS_ENTRY_POINTS(KVO_RDS_ANY)
#undef KVO_RDS_ANY
    HMODULE library = nullptr;
    if (address && GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                          GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                      static_cast<LPCSTR>(address), &library)) {
        DWORD length = GetModuleFileNameA(library, file, room);
        file[length < room ? length : room - 1] = 0;
    }
    return static_cast<uint32_t>(sizeof version + strlen(file) + 1);
}

// Runs one request and fills in the reply.
void serve(const bridge::Message& request, bridge::Message& reply) {
    memset(&reply, 0, sizeof reply);
    reply.kind = bridge::kReply;
    reply.id = request.id;
    reply.function = request.function;
    const int32_t* a = request.args;
    int32_t result = 0;
    double value = 0.0;
    // In-out records: the library sees what the plug-in's record held, the plug-in gets back
    // what the library left in it.
    alignas(8) uint8_t record[bridge::kPayloadSize];
    memcpy(record, request.payload, sizeof record);
    uint32_t payloadSize = request.payloadSize <= sizeof record ? request.payloadSize : 0;
    // Set up outside the guarded call: an exception the guard stops runs no destructor there.
    // Any call but a wait for a sample may show a window of the library's (a wait runs on
    // while the host goes on, and a window of its would not be the host's call's).
    bool dialog = !bridge::isWait(request.function);
    DialogsInFront inFront(dialog, request.id);
    t_linesWritten = 0;
    t_waitEvents = 0;

    bool returned = winrds::armCall([&] {
        switch (request.function) {
            case bridge::kLoad: {
                result = winrds::LoadWinRds(static_cast<uint32_t>(a[0]));
                uint32_t found = 0;
                const winrds::RdsFunctionTable& table = winrds::functionTable();
                uint32_t bit = 0;
#define KVO_RDS_FOUND(name, r, p)              \
    if (table.name.load()) found |= 1u << bit; \
    ++bit;
                KVO_RDS_ENTRY_POINTS(KVO_RDS_FOUND)
#undef KVO_RDS_FOUND
                reply.entryPoints = found;
                reply.args[1] = t_linesWritten;
                break;
            }
            case bridge::kCheckVersion:
                result = winrds::CheckWinRdsVersion(static_cast<uint32_t>(a[0]));
                break;
            case bridge::kDescribe:
                payloadSize = describe(record, result);
                break;
            case bridge::kRDS_GetErrorMessage: {
                // The plug-in's buffer, at most a payload's size.
                int32_t size = a[0] < 0 ? 0 : a[0];
                if (size > static_cast<int32_t>(sizeof record)) size = sizeof record;
                winrds::RDS_GetErrorMessage(reinterpret_cast<char*>(record), size);
                payloadSize = static_cast<uint32_t>(size);
                break;
            }
            case bridge::kRDS_InitializeAndConnect:
                result = winrds::RDS_InitializeAndConnect(a[0]);
                if (result) g_armConnected.store(true);
                break;
            case bridge::kRDS_OutputSpeakerSound:
                result = winrds::RDS_OutputSpeakerSound(a[0], a[1]);
                break;
            case bridge::kRDS_ResetArm:
                result = winrds::RDS_ResetArm(
                    a[0], a[1], reinterpret_cast<void*>(static_cast<uintptr_t>(request.window)));
                break;
            case bridge::kRDS_Disconnect:
                result = winrds::RDS_Disconnect();
                g_armConnected.store(false);
                break;
            case bridge::kRDS_WaitAndRecordOnProbeFunction: {
                auto* sample = reinterpret_cast<ProbeSample*>(record);
                sample->buttonCallback = request.status ? buttonCallback : nullptr;
                sample->context = &g_context;
                t_waitId = request.id;
                result = winrds::RDS_WaitAndRecordOnProbeFunction(sample);
                t_waitId = 0;
                payloadSize = sizeof(ProbeSample);
                break;
            }
            case bridge::kRDS_WaitAndRecordOnProbeFunctionEx: {
                auto* sample = reinterpret_cast<ProbeSampleEx*>(record);
                sample->sample.buttonCallback = request.status ? buttonCallback : nullptr;
                sample->sample.context = &g_context;
                t_waitId = request.id;
                result = winrds::RDS_WaitAndRecordOnProbeFunctionEx(sample);
                t_waitId = 0;
                payloadSize = sizeof(ProbeSampleEx);
                break;
            }
            case bridge::kRDS_SpecialFunctionsDialog:
                winrds::RDS_SpecialFunctionsDialog(a[0]);
                break;
            case bridge::kRDS_EditProfileSettings:
                result = winrds::RDS_EditProfileSettings(a[0], a[1]);
                break;
            case bridge::kRDS_ValidateCurrentProbe:
                result = winrds::RDS_ValidateCurrentProbe();
                break;
            case bridge::kRDS_GetBallProbeDiameter:
                value = winrds::RDS_GetBallProbeDiameter();
                break;
            case bridge::kRDS_RemoteMouseFunction:
                result = winrds::RDS_RemoteMouseFunction(a[0]);
                break;
            case bridge::kRDS_GetProbeData:
                result = winrds::RDS_GetProbeData(reinterpret_cast<ProbeInfo*>(record));
                payloadSize = sizeof(ProbeInfo);
                break;
            case bridge::kRDS_SetProbeAutoDetect:
                winrds::RDS_SetProbeAutoDetect(a[0]);
                break;
            default:
                break;
        }
    });
    t_waitId = 0;
    reply.status = returned ? bridge::kReturned : bridge::kThrew;
    if (request.function == bridge::kLoad) reply.args[1] = t_linesWritten;
    reply.args[0] = result;
    reply.value = value;
    reply.payloadSize = payloadSize;
    memcpy(reply.payload, record, payloadSize);
}

// The bridge's threads, and its end. The system's exit ends every other thread at once, and
// under Wine a thread that it ends while the system is still starting it faults in the system's
// own code, which takes the whole process down (the bridge crashed at some unloads in a
// hundred while its exit started a thread of its own just before). So the exit starts no
// thread, the bridge starts none once its end has begun, and the end waits (briefly) for those
// still starting.
std::atomic<int> g_threadsStarting{0};
std::atomic<bool> g_ending{false};
HANDLE g_endBegun = nullptr;  // set when the end begins

struct ThreadStart {
    LPTHREAD_START_ROUTINE routine;
    void* argument;
};

DWORD WINAPI startedThread(void* start) {
    ThreadStart thread = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    g_threadsStarting.fetch_sub(1);
    return thread.routine(thread.argument);
}

// Null when the thread cannot start, or the bridge is ending.
HANDLE startThread(LPTHREAD_START_ROUTINE routine, void* argument) {
    // Counted before the end is looked at, which the end sets before it counts: one of the two
    // sees the other.
    g_threadsStarting.fetch_add(1);
    auto* start = g_ending.load() ? nullptr : new (std::nothrow) ThreadStart{routine, argument};
    HANDLE thread = start ? CreateThread(nullptr, 0, startedThread, start, 0, nullptr) : nullptr;
    if (!thread) {
        delete start;
        g_threadsStarting.fetch_sub(1);
    }
    return thread;
}

// The last resort, started with the bridge: once the end has begun, it ends the process by
// force should the end hang (the system's exit first waits for the loader's lock, which a thread
// stuck in loading the library holds).
DWORD WINAPI forceExit(void*) {
    WaitForSingleObject(g_endBegun, INFINITE);
    Sleep(3000);
    TerminateProcess(GetCurrentProcess(), 1);
    return 0;
}

[[noreturn]] void endProcess(UINT code) {
    g_ending.store(true);
    if (g_endBegun) SetEvent(g_endBegun);
    DWORD begun = GetTickCount();
    while (g_threadsStarting.load() > 0 && GetTickCount() - begun < 500) Sleep(1);
    ExitProcess(code);
}

// The pool. One of its threads at a time reads the pipe; having read a call, it hands the
// reading on to an idle thread (a new one if none is idle) and serves the call itself, so a
// call costs no hand-over between threads, and a wait for the next sample never holds up a
// call the host makes meanwhile. Calls from one thread of the plug-in come one after the
// other, so the pool holds about one thread more than the plug-in has calling at once.
// The turn to read is a slim lock the reader holds: handing it on wakes the next thread
// without a round trip through the system's kernel objects, which sits on every call's path.
constexpr int kPoolLimit = 32;
platform::Mutex g_readTurn;
std::atomic<int> g_poolThreads{0};
std::atomic<int> g_idleThreads{0};  // threads waiting for the turn

DWORD WINAPI poolThread(void*);
DWORD WINAPI boardThread(void*);

// Adds one to the board's heartbeat every kBeatMs, for as long as the process runs. It touches
// nothing else: whatever the arm library holds, this thread goes on.
DWORD WINAPI beatThread(void* view) {
    auto* board = static_cast<bridge::AnswerBoard*>(view);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (;;) {
        InterlockedIncrement(bridge::word(board->beat));
        Sleep(bridge::kBeatMs);
    }
}
[[noreturn]] void leave(int code);

// The host's current directory for the next load, in pieces.
std::wstring g_directory;
int g_timerRaises = 0;

// Requests the reading thread answers itself, in the order they came: the greeting, and the
// one-way settings that must be in place before the requests after them run. True when
// `request` was one of them.
bool serveInline(const bridge::Message& request) {
    switch (request.function) {
        case bridge::kHello: {
            bridge::Message reply;
            memset(&reply, 0, sizeof reply);
            reply.kind = bridge::kReply;
            reply.id = request.id;
            reply.function = request.function;
            reply.status = bridge::kReturned;
            reply.args[0] = bridge::kProtocolVersion;
            reply.args[1] = static_cast<int32_t>(GetCurrentProcessId());
            if (!writeMessage(reply)) leave(0);
            return true;
        }
        case bridge::kDirectory: {
            uint32_t offset = static_cast<uint32_t>(request.args[0]);
            uint32_t size = request.payloadSize <= bridge::kPayloadSize ? request.payloadSize : 0;
            // At most the longest path the system takes.
            if (offset % 2 || offset + size > 65536) return true;
            if (offset == 0) g_directory.clear();
            g_directory.resize(offset / 2);
            g_directory.append(reinterpret_cast<const wchar_t*>(request.payload), size / 2);
            if (request.args[1]) {
                g_directory.resize(wcsnlen(g_directory.c_str(), g_directory.size()));
                if (!g_directory.empty()) SetCurrentDirectoryW(g_directory.c_str());
                g_directory.clear();
            }
            return true;
        }
        case bridge::kAnswerBoard: {
            HANDLE mapping = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(request.args[0]));
            HANDLE bell = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(request.args[1]));
            void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(bridge::AnswerBoard));
            CloseHandle(mapping);
            // Only one board is sent; one sent again is not mapped a second time.
            bridge::AnswerBoard* none = nullptr;
            if (view &&
                !g_board.compare_exchange_strong(none, static_cast<bridge::AnswerBoard*>(view))) {
                UnmapViewOfFile(view);
                view = nullptr;
            }
            if (view) {
                // The heartbeat: the plug-in ends a bridge whose beat stops (every thread of
                // it frozen), never one busy in a long call of the arm library's.
                HANDLE beater = startThread(beatThread, view);
                if (beater) CloseHandle(beater);
            }
            if (view && bell) {
                g_bell = bell;
                HANDLE thread = startThread(boardThread, nullptr);
                // Without the thread, requests keep coming by the pipe alone.
                if (thread) {
                    CloseHandle(thread);
                    InterlockedExchange(
                        bridge::word(static_cast<bridge::AnswerBoard*>(view)->serving), 1);
                }
            } else if (bell) {
                CloseHandle(bell);
            }
            return true;
        }
        case bridge::kTimerResolution:
            if (request.args[0] && g_timerRaises == 0) {
                platform::raiseTimerResolution();
                g_timerRaises = 1;
            } else if (!request.args[0] && g_timerRaises == 1) {
                platform::restoreTimerResolution();
                g_timerRaises = 0;
            }
            return true;
        default:
            return false;
    }
}

// Puts the answer to a wait on the plug-in's board, in the slot the request names. False when
// it must go over the pipe as well: the request has no slot, or the plug-in's thread blocks
// for it.
bool postOnBoard(const bridge::Message& request, const bridge::Message& reply) {
    bridge::AnswerBoard* board = g_board.load();
    if (!board || !bridge::isWait(request.function) || request.entryPoints == 0 ||
        request.entryPoints > bridge::kAnswerSlots) {
        return false;
    }
    bridge::AnswerSlot& slot = board->slots[request.entryPoints - 1];
    memcpy(&slot.reply, &reply, sizeof reply);
    slot.events = t_waitEvents;
    // The check word after the answer, before its id: the plug-in takes only a whole answer.
    InterlockedExchange(bridge::word(slot.check), bridge::replyCheck(reply));
    // The id last, with a full barrier, then the plug-in's word: of the two sides, at least one
    // sees the other's (the plug-in writes `waiting` before it looks at `ready` again).
    InterlockedExchange(bridge::word(slot.ready), static_cast<LONG>(request.id));
    LONG waiting = InterlockedCompareExchange(bridge::word(slot.waiting), 0, 0);
    return static_cast<uint32_t>(waiting) != request.id;
}

void replyThrew(const bridge::Message& request) {
    bridge::Message reply;
    memset(&reply, 0, sizeof reply);
    reply.kind = bridge::kReply;
    reply.id = request.id;
    reply.function = request.function;
    reply.status = bridge::kThrew;
    writeMessage(reply);
}

// Hands the reading on before this thread serves a call. False when every other thread of a
// full pool is in a call that has not returned: then this one keeps reading.
bool handReadingOn() {
    // Only the reader grows the pool, so the count cannot change between the test and the add.
    if (g_idleThreads.load() == 0) {
        if (g_poolThreads.load() == kPoolLimit) return false;
        g_poolThreads.fetch_add(1);
        HANDLE thread = startThread(poolThread, nullptr);
        if (!thread) {
            g_poolThreads.fetch_sub(1);
            return false;
        }
        CloseHandle(thread);
    }
    g_readTurn.unlock();
    return true;
}

DWORD WINAPI poolThread(void*) {
    bridge::Message request;
    bridge::Message reply;
    for (;;) {
        g_idleThreads.fetch_add(1);
        g_readTurn.lock();
        g_idleThreads.fetch_sub(1);
        for (;;) {
            // The pipe broke: the host went without unloading the plug-in.
            if (!readMessage(request)) leave(0);
            if (request.kind != bridge::kRequest) continue;
            if (request.function == bridge::kQuit) {
                // The plug-in is being unloaded: the library goes with this process, its own
                // detach run by the exit (bounded: one that hangs does not keep the bridge).
                endProcess(0);
            }
            if (serveInline(request)) continue;
            if (handReadingOn()) break;
            // Every other thread is stuck in the library: the call fails at once.
            replyThrew(request);
        }
        serve(request, reply);
        if (postOnBoard(request, reply)) continue;
        if (!writeMessage(reply)) leave(0);
    }
}

// Serves the waits the plug-in puts on the board, one at a time, in the order of its slots:
// the plug-in puts one there only while no other it put there is unanswered.
DWORD WINAPI boardThread(void*) {
    bridge::AnswerBoard* board = g_board.load();
    uint32_t served[bridge::kAnswerSlots] = {};
    bridge::Message request;
    bridge::Message reply;
    for (;;) {
        // A bell that can no longer be waited on leaves the plug-in's waits unanswered: the
        // bridge ends, which fails them, as a broken pipe does.
        if (WaitForSingleObject(g_bell, INFINITE) != WAIT_OBJECT_0) leave(0);
        // A request put there while this thread served another rang again: looked for then.
        for (uint32_t i = 0; i < bridge::kAnswerSlots; ++i) {
            bridge::AnswerSlot& slot = board->slots[i];
            auto asked =
                static_cast<uint32_t>(InterlockedCompareExchange(bridge::word(slot.asked), 0, 0));
            if (asked == 0 || asked == served[i]) continue;
            served[i] = asked;
            memcpy(&request, &slot.request, sizeof request);
            // Only what the plug-in puts there: a wait, naming its own slot.
            if (request.kind != bridge::kRequest || request.id != asked ||
                !bridge::isWait(request.function) || request.entryPoints != i + 1) {
                continue;
            }
            serve(request, reply);
            if (postOnBoard(request, reply)) continue;
            if (!writeMessage(reply)) leave(0);
        }
    }
}

DWORD WINAPI disconnectArm(void*) {
    winrds::armCall([] { winrds::RDS_Disconnect(); });
    return 0;
}

// Leaves when the host is gone: the arm disconnected if the host left it connected (bounded: a
// library that does not return from that does not keep the bridge), then the process. A last resort
// ends it should the library's own unloading hang.
[[noreturn]] void leave(int code) {
    if (g_leaving.exchange(true)) {
        for (;;) Sleep(INFINITE);  // the other thread that is leaving ends the process
    }
    if (g_endBegun) SetEvent(g_endBegun);  // the last resort's time runs from here
    if (g_armConnected.load()) {
        HANDLE thread = startThread(disconnectArm, nullptr);
        if (thread) {
            WaitForSingleObject(thread, 2000);
            CloseHandle(thread);
        }
    }
    endProcess(static_cast<UINT>(code));
}

DWORD WINAPI watchHost(void* process) {
    WaitForSingleObject(static_cast<HANDLE>(process), INFINITE);
    // The host process is gone, whether or not its end of the pipe has gone yet.
    leave(0);
}

int usage() {
    fprintf(stderr,
            "kvo-arm-bridge: started by the 64-bit KvoScannerCimcore.dll, not by hand "
            "(usage: kvo-arm-bridge.exe --in HANDLE --out HANDLE --host PROCESS_ID "
            "--host-started TIME)\n");
    return 2;
}

// The host, by a handle: the process with that id, started at that time.
HANDLE openHost(unsigned long id, unsigned long long started) {
    HANDLE host = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!host) host = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (!host) return nullptr;
    FILETIME created, exited, kernel, user;
    if (started && GetProcessTimes(host, &created, &exited, &kernel, &user) &&
        ((static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime) !=
            started) {
        CloseHandle(host);
        return nullptr;
    }
    return host;
}

}  // namespace

int main(int argc, char** argv) {
    bridge::StartArguments start;
    if (!bridge::parseStartArguments(argc, argv, start)) return usage();
    // The host first: its handle keeps its id from being reused while the ends are taken.
    HANDLE host = openHost(start.host, start.hostStarted);
    if (!host) return usage();
    g_in = bridge::takePipeEnd(start.host, start.in);
    g_out = bridge::takePipeEnd(start.host, start.out);
    if (!g_in || !g_out || !bridge::sayReady(g_out)) return usage();

    // Neither the library's own errors (a missing DLL, say) nor a crash may stop the bridge
    // with a dialog.
    bridge::endProcessOnCrash();
    g_endBegun = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_endBegun) CloseHandle(startThread(forceExit, nullptr));
    CloseHandle(startThread(watchHost, host));
    // The stub's progress lines are the plug-in's to write, in its host's process.
    platform::setDebugOutputHook(collectLine);

    g_poolThreads.store(1);
    poolThread(nullptr);  // never returns: the process ends from a pool thread
}
