// Starting a bridge: the process from the DLL's folder, its greeting and answer board, the
// reason when none can be had, and the host's directory for the bridge's next load.
#include <windows.h>

#include <mutex>
#include <new>
#include <string>

#include "bridge/client/client_internal.h"
#include "bridge/launch.h"

namespace winrds {
namespace client {

namespace {

uint32_t g_generation = 0;

// One start at a time (two threads connecting at once must not start two bridges), owned by the
// thread that runs it (g_starter, its id, and a handle that tells whether it still runs; under
// g_lock). No lock is held while a start waits: a thread ended by force there, or unwound by a
// host's exception, leaves its start to be taken over, and what it had launched (g_launch, the
// start's own) to be ended by the next start.
uintptr_t g_starter = 0;
platform::ThreadHandle g_starterHandle = nullptr;
bridge::Launch g_launch;
// Longer than a whole start (its 5 s, the greeting within them) on a loaded machine.
constexpr int64_t kStartWaitMs = 15000;

// Takes the start for this thread; false when another thread's start did not end in time.
bool takeStart() {
    platform::Timestamp begun = platform::now();
    for (;;) {
        bridge::Launch left;
        {
            std::lock_guard<platform::Mutex> lock(g_lock);
            uint32_t code = platform::kStillActive;
            // This thread is not inside a start of its own (a call from inside another call
            // is answered before it gets here): one it still owns was unwound.
            bool gone = g_starter == platform::currentThreadId() ||
                        (g_starterHandle && platform::threadExitCode(g_starterHandle, &code) &&
                         code != platform::kStillActive);
            if (!g_starter || gone) {
                if (g_starterHandle) platform::releaseThread(g_starterHandle);
                g_starter = platform::currentThreadId();
                g_starterHandle = platform::currentThread();
                left = g_launch;
                g_launch = bridge::Launch();
            }
        }
        if (g_starter == platform::currentThreadId()) {
            // A bridge launched by a start that never finished: it is nobody's.
            if (left.process) TerminateProcess(left.process, bridge::kEndedByPlugin);
            left.close();
            return true;
        }
        if (msSince(begun) > kStartWaitMs) return false;
        platform::pauseDeliveringSentMessages(1);
    }
}

}  // namespace

void endStart() {
    std::lock_guard<platform::Mutex> lock(g_lock);
    if (g_starter != platform::currentThreadId()) return;
    if (g_starterHandle) platform::releaseThread(g_starterHandle);
    g_starterHandle = nullptr;
    g_starter = 0;
}

void endLeftLaunch() {
    bridge::Launch left;
    {
        std::lock_guard<platform::Mutex> lock(g_lock);
        left = g_launch;
        g_launch = bridge::Launch();
    }
    if (left.process) TerminateProcess(left.process, bridge::kEndedByPlugin);
    left.close();
}

std::string narrow(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size) - 1);
    return out;
}

// Why the last LoadWinRds found no library, when the bridge was the cause.
std::string g_fault;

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

void setFault(const std::wstring& folder, const std::string& what, bool refusedAtStart) {
    std::string text = bridge::faultText(narrow(folder), what, refusedAtStart);
    std::lock_guard<platform::Mutex> lock(g_lock);
    g_fault = text;
}

namespace {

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
                GetExitCodeProcess(process, &exitCode) && exitCode != bridge::kEndedByPlugin) {
                setFault(folder,
                         "ended as it started (exit code " + std::to_string(exitCode) + ")");
            } else {
                setFault(folder,
                         "did not answer within " + std::to_string(kStartLimitMs / 1000) +
                             " s of its start",
                         true);
            }
            return false;
    }
}

}  // namespace

// A running bridge: the current one, or a new one. False when none can be had (the reason in
// g_fault).
bool ensureBridge() {
    if (!takeStart()) {
        std::lock_guard<platform::Mutex> lock(g_lock);
        g_fault =
            "The scanner plug-in is still starting its arm bridge for another thread's Connect. "
            "Wait until that Connect has returned.";
        return false;
    }
    struct Starting {
        ~Starting() { endStart(); }
    } starting;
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
    // The start's own until the link takes it over: a start that never finishes leaves it to
    // the next one, or to the unload, to end.
    bridge::Launch& launch = g_launch;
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
                     "could not be started (system error " + std::to_string(launch.error) + ")",
                     true);
            return false;
        case bridge::LaunchResult::Ended:
            setFault(folder,
                     "ended as it started (exit code " + std::to_string(launch.exitCode) + ")");
            return false;
        case bridge::LaunchResult::NoAnswer:
            setFault(
                folder,
                "did not answer within " + std::to_string(kStartLimitMs / 1000) + " s of its start",
                true);
            return false;
    }
    HANDLE stopReader = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto* context = new (std::nothrow) ReaderContext;
    if (!stopReader || !context) {
        if (stopReader) CloseHandle(stopReader);
        delete context;
        TerminateProcess(launch.process, bridge::kEndedByPlugin);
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
        context->folder = narrow(folder);
        g_link.readerContext = context;
        g_link.reader = platform::startThread(readerMain, context);
        if (!g_link.reader) {
            g_link.readerContext = nullptr;
            delete context;
            g_link.alive = false;
            TerminateProcess(launch.process, bridge::kEndedByPlugin);
        }
        g_launch = bridge::Launch();  // the link's now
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

}  // namespace client
}  // namespace winrds
