// kvo-arm-bridge.exe: the 32-bit program that holds the arm library for the 64-bit plug-in,
// which cannot load a 32-bit DLL. It finds, loads and checks the library with the same stub
// code as the 32-bit plug-in, and runs each call the plug-in sends over their private pipes:
// every call on a thread of its own pool, so that a wait for the next sample never holds up a
// call the host makes meanwhile, and an exception the library raises stops here and goes back
// as an answer. It ends with its host: when the pipe breaks or the host process is gone, it
// disconnects the arm (if the host left it connected) and exits.
//
//   kvo-arm-bridge.exe --in HANDLE --out HANDLE --host PROCESS_ID
//
// The handles are the inherited ends of the two pipes the plug-in made for it: calls come in
// on the first, answers and button events go out on the second.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bridge/end_on_crash.h"
#include "bridge/protocol.h"
#include "platform/platform.h"
#include "winrds/arm_call.h"
#include "winrds/winrds_stub.h"

namespace {

HANDLE g_in = nullptr;
HANDLE g_out = nullptr;
std::mutex g_writeLock;
// Set after a successful RDS_InitializeAndConnect, cleared by RDS_Disconnect: what the bridge
// must undo when its host goes without doing it.
std::atomic<bool> g_armConnected{false};
std::atomic<bool> g_leaving{false};

bool writeMessage(const bridge::Message& message) {
    std::lock_guard<std::mutex> lock(g_writeLock);
    const char* data = reinterpret_cast<const char*>(&message);
    DWORD left = sizeof message;
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(g_out, data, left, &written, nullptr) || written == 0) return false;
        data += written;
        left -= written;
    }
    return true;
}

bool readMessage(bridge::Message& message) {
    char* data = reinterpret_cast<char*>(&message);
    DWORD left = sizeof message;
    while (left > 0) {
        DWORD read = 0;
        if (!ReadFile(g_in, data, left, &read, nullptr) || read == 0) return false;
        data += read;
        left -= read;
    }
    return true;
}

// What the records' context field points to: the plug-in's own (its driver object) lives in
// the other process, and a library may expect the field set.
int32_t g_context = 0;

// The wait a pool thread is in, for the button events the library reports during it.
thread_local uint32_t t_waitId = 0;

int32_t KVO_STDCALL buttonCallback(ButtonEvent* event) {
    bridge::Message message;
    memset(&message, 0, sizeof message);
    message.kind = bridge::kEvent;
    message.id = t_waitId;  // 0 when the library calls from a thread of its own
    if (event) {
        message.payloadSize = sizeof *event;
        memcpy(message.payload, event, sizeof *event);
    }
    writeMessage(message);
    return 1;
}

// While the library shows a dialog of its own on a pool thread, its top-level windows come up
// in front of the host's: on top of every other window (the host's is in another process, and
// owning a window across processes ties the two processes' input together), and in the
// foreground, which the plug-in allowed before its call.
thread_local bool t_inFront = false;

LRESULT CALLBACK frontHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND && t_inFront) {
        auto* create = reinterpret_cast<CBT_CREATEWNDA*>(lParam);
        if (create->lpcs && !(create->lpcs->style & WS_CHILD) && !create->lpcs->hwndParent) {
            SetWindowPos(reinterpret_cast<HWND>(wParam), HWND_TOPMOST, 0, 0, 0, 0,
                         SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        }
    } else if (code == HCBT_ACTIVATE && t_inFront) {
        SetForegroundWindow(reinterpret_cast<HWND>(wParam));
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

class DialogsInFront {
  public:
    explicit DialogsInFront(bool on) {
        if (!on) return;
        t_inFront = true;
        m_hook = SetWindowsHookExA(WH_CBT, frontHook, nullptr, GetCurrentThreadId());
    }
    ~DialogsInFront() {
        if (m_hook) UnhookWindowsHookEx(m_hook);
        t_inFront = false;
    }

  private:
    HHOOK m_hook = nullptr;
};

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
    bool dialog = request.function == bridge::kRDS_SpecialFunctionsDialog ||
                  request.function == bridge::kRDS_EditProfileSettings;
    DialogsInFront inFront(dialog);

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
    reply.args[0] = result;
    reply.value = value;
    reply.payloadSize = payloadSize;
    memcpy(reply.payload, record, payloadSize);
}

DWORD WINAPI forceExit(void*) {
    Sleep(3000);
    TerminateProcess(GetCurrentProcess(), 1);
    return 0;
}

// The pool. One of its threads at a time reads the pipe; having read a call, it hands the
// reading on to an idle thread (a new one if none is idle) and serves the call itself, so a
// call costs no hand-over between threads, and a wait for the next sample never holds up a
// call the host makes meanwhile. Calls from one thread of the plug-in come one after the
// other, so the pool holds about one thread more than the plug-in has calling at once.
constexpr int kPoolLimit = 32;
HANDLE g_readTurn = nullptr;  // auto-reset: set when the reading is handed on
std::mutex g_poolLock;
int g_poolThreads = 0;
int g_idleThreads = 0;

DWORD WINAPI poolThread(void*);
[[noreturn]] void leave(int code);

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
    bool spawn = false;
    {
        std::lock_guard<std::mutex> lock(g_poolLock);
        if (g_idleThreads == 0) {
            if (g_poolThreads == kPoolLimit) return false;
            ++g_poolThreads;
            spawn = true;
        }
    }
    if (spawn) {
        HANDLE thread = CreateThread(nullptr, 0, poolThread, nullptr, 0, nullptr);
        if (!thread) {
            std::lock_guard<std::mutex> lock(g_poolLock);
            --g_poolThreads;
            return false;
        }
        CloseHandle(thread);
    }
    SetEvent(g_readTurn);
    return true;
}

DWORD WINAPI poolThread(void*) {
    bridge::Message request;
    bridge::Message reply;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_poolLock);
            ++g_idleThreads;
        }
        WaitForSingleObject(g_readTurn, INFINITE);
        {
            std::lock_guard<std::mutex> lock(g_poolLock);
            --g_idleThreads;
        }
        for (;;) {
            // The pipe broke: the host went without unloading the plug-in.
            if (!readMessage(request)) leave(0);
            if (request.kind != bridge::kRequest) continue;
            if (request.function == bridge::kQuit) {
                // The plug-in is being unloaded: the library goes with this process.
                TerminateProcess(GetCurrentProcess(), 0);
            }
            if (handReadingOn()) break;
            // Every other thread is stuck in the library: the call fails at once.
            replyThrew(request);
        }
        serve(request, reply);
        if (!writeMessage(reply)) leave(0);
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
    CloseHandle(CreateThread(nullptr, 0, forceExit, nullptr, 0, nullptr));
    if (g_armConnected.load()) {
        HANDLE thread = CreateThread(nullptr, 0, disconnectArm, nullptr, 0, nullptr);
        if (thread) {
            WaitForSingleObject(thread, 2000);
            CloseHandle(thread);
        }
    }
    ExitProcess(static_cast<UINT>(code));
}

DWORD WINAPI watchHost(void* process) {
    WaitForSingleObject(static_cast<HANDLE>(process), INFINITE);
    // The host process is gone, whether or not its end of the pipe has gone yet.
    leave(0);
}

int usage() {
    fprintf(stderr,
            "kvo-arm-bridge: started by the 64-bit KvoScannerCimcore.dll, not by hand "
            "(usage: kvo-arm-bridge.exe --in HANDLE --out HANDLE --host PROCESS_ID)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long in = 0, out = 0;
    unsigned long hostId = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        char* end = nullptr;
        if (strcmp(argv[i], "--in") == 0) {
            in = strtoull(argv[i + 1], &end, 10);
        } else if (strcmp(argv[i], "--out") == 0) {
            out = strtoull(argv[i + 1], &end, 10);
        } else if (strcmp(argv[i], "--host") == 0) {
            hostId = strtoul(argv[i + 1], &end, 10);
        } else {
            return usage();
        }
        if (!end || *end) return usage();
    }
    if (in == 0 || out == 0 || hostId == 0) return usage();
    g_in = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(in));
    g_out = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(out));
    if (GetFileType(g_in) != FILE_TYPE_PIPE || GetFileType(g_out) != FILE_TYPE_PIPE) {
        return usage();
    }

    // Neither the library's own errors (a missing DLL, say) nor a crash may stop the bridge
    // with a dialog.
    bridge::endProcessOnCrash();
    HANDLE host = OpenProcess(SYNCHRONIZE, FALSE, hostId);
    if (!host) return usage();
    CloseHandle(CreateThread(nullptr, 0, watchHost, host, 0, nullptr));

    g_readTurn = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    if (!g_readTurn) return 1;
    g_poolThreads = 1;
    poolThread(nullptr);  // never returns: the process ends from a pool thread
}
