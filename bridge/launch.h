// How a 64-bit process starts kvo-arm-bridge.exe. The x64 plug-in's arm-library stub starts it
// so, and kvo-harness --check on x64, which asks it what the plug-in would hear.
//
// This side makes two named pipes (one instance each, remote clients refused, a DACL that lets
// in the user this process runs as and nobody else) and opens the bridge's ends of them itself,
// at once: once open, no other process can connect to either, by name or otherwise. The bridge
// gets those ends by their handle values on its command line and duplicates them out of this
// process (bridge/server/pipe_ends.h); it then writes kReadyWord, and this side closes its
// copies. No handle is inheritable at any time, so no program the host or the arm library
// starts can hold a pipe once the bridge is gone. This side's ends are overlapped: every read
// and write can be bounded and watched together with the bridge's process. The bridge's ends are
// not: it reads and writes them synchronously.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/protocol.h"

namespace bridge {

struct Launch {
    HANDLE process = nullptr;
    DWORD processId = 0;
    HANDLE requests = nullptr;  // this side writes the calls here (overlapped)
    HANDLE replies = nullptr;   // and reads the answers here (overlapped)
    // The bridge's ends, held here until the bridge has taken its own copies of them.
    HANDLE bridgeIn = nullptr;
    HANDLE bridgeOut = nullptr;
    DWORD error = 0;     // the system's error code when the start failed
    DWORD exitCode = 0;  // when the bridge ended before it took its pipe ends

    void close() {
        for (HANDLE* handle : {&process, &requests, &replies, &bridgeIn, &bridgeOut}) {
            if (*handle) CloseHandle(*handle);
            *handle = nullptr;
        }
    }
};

enum class LaunchResult { Started, NoPipe, NotStarted, Ended, NoAnswer };

namespace detail {

inline uint64_t randomWord() {
    using GenRandom = BOOLEAN(WINAPI*)(void*, ULONG);
    HMODULE advapi = GetModuleHandleA("advapi32.dll");
    if (!advapi) advapi = LoadLibraryA("advapi32.dll");  // kept: used again at each start
    GenRandom gen = advapi ? reinterpret_cast<GenRandom>(reinterpret_cast<void*>(
                                 GetProcAddress(advapi, "SystemFunction036")))
                           : nullptr;
    uint64_t word = 0;
    if (gen && gen(&word, sizeof word)) return word;
    // Without the system's generator: enough to keep names apart (the pipes are made with
    // FILE_FLAG_FIRST_PIPE_INSTANCE, so a name taken already fails the start, never joins it).
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    static std::atomic<uint64_t> mix{0x9E3779B97F4A7C15ull};
    return mix.fetch_add(0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(counter.QuadPart) ^
           (static_cast<uint64_t>(GetCurrentThreadId()) << 32);
}

inline std::wstring hex(uint64_t value) {
    wchar_t text[17];
    for (int i = 15; i >= 0; --i) {
        text[i] = L"0123456789abcdef"[value & 15];
        value >>= 4;
    }
    text[16] = 0;
    return text;
}

// How the starting side waits for any of `count` handles, at most limitMs:
// WaitForMultipleObjects's result. Null: WaitForMultipleObjects itself.
using Waiter = DWORD (*)(DWORD count, const HANDLE* handles, DWORD limitMs);

// The pipes' security: a DACL with one entry, all access for the user of this process's token
// (not SYSTEM, nor anyone else: only this process opens the pipes, both ends, by name).
class UserOnly {
  public:
    UserOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        m_user.resize(size ? size : 1);
        BOOL known = size && GetTokenInformation(token, TokenUser, m_user.data(), size, &size);
        DWORD error = GetLastError();
        CloseHandle(token);
        if (!known) {
            SetLastError(error);
            return;
        }
        PSID user = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;
        m_acl.resize((sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user) + 3) / 4);
        auto* acl = reinterpret_cast<ACL*>(m_acl.data());
        if (!InitializeAcl(acl, static_cast<DWORD>(m_acl.size() * 4), ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user) ||
            !InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE)) {
            return;
        }
        m_attributes = SECURITY_ATTRIBUTES{sizeof m_attributes, &m_descriptor, FALSE};
        m_ready = true;
    }
    UserOnly(const UserOnly&) = delete;
    UserOnly& operator=(const UserOnly&) = delete;

    // Null when it could not be made (GetLastError says why).
    SECURITY_ATTRIBUTES* attributes() { return m_ready ? &m_attributes : nullptr; }

  private:
    std::vector<unsigned char> m_user;
    std::vector<DWORD> m_acl;  // an ACL is DWORD-aligned
    SECURITY_DESCRIPTOR m_descriptor{};
    SECURITY_ATTRIBUTES m_attributes{};
    bool m_ready = false;
};

// One pipe, this side's end (overlapped, `direction` as seen from here), and the bridge's end
// (synchronous), opened here at once: one instance, so nobody else can connect to it. False
// with the system's error in `error`.
inline bool makePipe(const std::wstring& name, DWORD direction, SECURITY_ATTRIBUTES* security,
                     HANDLE& ours, HANDLE& bridges, DWORD& error) {
    ours = CreateNamedPipeW(
        name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
        65536, 0, security);
    if (ours == INVALID_HANDLE_VALUE) {
        ours = nullptr;
        error = GetLastError();
        return false;
    }
    // The bridge reads what this side writes, and the other way round. Not inheritable.
    DWORD access =
        direction == PIPE_ACCESS_OUTBOUND ? GENERIC_READ : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    bridges = CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (bridges == INVALID_HANDLE_VALUE) {
        bridges = nullptr;
        error = GetLastError();
        return false;
    }
    // Connected already: ConnectNamedPipe says so, and never waits.
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) {
        error = GetLastError();
        return false;
    }
    bool connected = ConnectNamedPipe(ours, &overlapped) != FALSE;
    if (!connected) {
        DWORD why = GetLastError();
        connected = why == ERROR_PIPE_CONNECTED;
        if (!connected) error = why;
        if (why == ERROR_IO_PENDING) {
            DWORD ignored = 0;
            CancelIo(ours);
            GetOverlappedResult(ours, &overlapped, &ignored, TRUE);
        }
    }
    CloseHandle(overlapped.hEvent);
    return connected;
}

// Waits for the bridge to say it holds its ends (kReadyWord on the answers' pipe): bounded, and
// not past the bridge's end.
inline LaunchResult awaitReady(HANDLE replies, HANDLE process, DWORD limitMs, Waiter wait) {
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) return LaunchResult::NoAnswer;
    uint32_t word = 0;
    DWORD got = 0;
    DWORD begun = GetTickCount();
    LaunchResult result = LaunchResult::Started;
    while (result == LaunchResult::Started && got < sizeof word) {
        DWORD done = 0;
        char* into = reinterpret_cast<char*>(&word) + got;
        if (!ReadFile(replies, into, sizeof word - got, nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            result = LaunchResult::NoAnswer;
            break;
        }
        if (!GetOverlappedResult(replies, &overlapped, &done, FALSE)) {
            if (GetLastError() != ERROR_IO_INCOMPLETE) {
                result = LaunchResult::NoAnswer;
                break;
            }
            DWORD spent = GetTickCount() - begun;
            DWORD left = spent < limitMs ? limitMs - spent : 0;
            HANDLE both[2] = {overlapped.hEvent, process};
            DWORD which = wait ? wait(2, both, left) : WaitForMultipleObjects(2, both, FALSE, left);
            if (which != WAIT_OBJECT_0) {
                CancelIo(replies);
                GetOverlappedResult(replies, &overlapped, &done, TRUE);
                result = which == WAIT_OBJECT_0 + 1 ? LaunchResult::Ended : LaunchResult::NoAnswer;
                break;
            }
            if (!GetOverlappedResult(replies, &overlapped, &done, TRUE)) {
                result = LaunchResult::NoAnswer;
                break;
            }
        }
        if (done == 0) result = LaunchResult::NoAnswer;
        got += done;
    }
    CloseHandle(overlapped.hEvent);
    if (result == LaunchResult::Started && word != kReadyWord) result = LaunchResult::NoAnswer;
    return result;
}

}  // namespace detail

// Starts the bridge at `path` (its current directory: `folder`) and waits, at most `limitMs`,
// for it to take its pipe ends. On Started, `launch` holds its process and this side's ends.
inline LaunchResult launchBridge(const std::wstring& path, const std::wstring& folder,
                                 DWORD limitMs, Launch& launch, detail::Waiter wait = nullptr) {
    launch = Launch();
    // Unguessable, so that no other process can make a pipe of that name first (which would
    // fail the start: FILE_FLAG_FIRST_PIPE_INSTANCE).
    std::wstring name = L"\\\\.\\pipe\\kvo-arm-bridge-" + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + detail::hex(detail::randomWord()) +
                        detail::hex(detail::randomWord());
    detail::UserOnly security;
    if (!security.attributes() ||
        !detail::makePipe(name + L"-in", PIPE_ACCESS_OUTBOUND, security.attributes(),
                          launch.requests, launch.bridgeIn, launch.error) ||
        !detail::makePipe(name + L"-out", PIPE_ACCESS_INBOUND, security.attributes(),
                          launch.replies, launch.bridgeOut, launch.error)) {
        if (!security.attributes()) launch.error = GetLastError();
        DWORD error = launch.error;
        launch.close();
        launch.error = error;
        return LaunchResult::NoPipe;
    }

    // The host by its id and its start time: the bridge opens it and checks it is the same
    // process (an id can be reused once its process has gone), then takes its ends out of it.
    FILETIME created, exited, kernel, user;
    uint64_t started = 0;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        started = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
    auto value = [](HANDLE handle) {
        return std::to_wstring(
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
    };
    std::wstring command = L"\"" + path + L"\" --in " + value(launch.bridgeIn) + L" --out " +
                           value(launch.bridgeOut) + L" --host " +
                           std::to_wstring(static_cast<unsigned long>(GetCurrentProcessId())) +
                           L" --host-started " + std::to_wstring(started);
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    // A program of the Windows subsystem would otherwise show the "working in the background"
    // cursor until it shows a window, which the bridge never does by itself.
    startup.dwFlags = STARTF_FORCEOFFFEEDBACK;
    PROCESS_INFORMATION process;
    // Its current directory: the plug-in's folder (the host's is sent with each load), where
    // the system takes a folder that long; else the host's.
    const wchar_t* directory =
        folder.empty() || folder.size() >= MAX_PATH ? nullptr : folder.c_str();
    // A program in a folder deeper than the system starts programs from (260 characters): by
    // its short name where the volume has one, else by the long form of its path.
    std::wstring program = path;
    if (program.size() >= MAX_PATH) {
        std::wstring longForm = program.compare(0, 2, L"\\\\") == 0
                                    ? L"\\\\?\\UNC\\" + program.substr(2)
                                    : L"\\\\?\\" + program;
        std::wstring shortForm(longForm.size() + 1, L'\0');
        DWORD length = GetShortPathNameW(longForm.c_str(), &shortForm[0],
                                         static_cast<DWORD>(shortForm.size()));
        shortForm.resize(length < shortForm.size() ? length : 0);
        if (shortForm.compare(0, 4, L"\\\\?\\") == 0) shortForm.erase(0, 4);
        program = !shortForm.empty() && shortForm.size() < MAX_PATH ? shortForm : longForm;
    }
    // Nothing inherited. CREATE_NO_WINDOW: no console for a bridge of the console subsystem
    // (the tests' stand-in); the bridge itself is a Windows-subsystem program, which has none.
    if (!CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, directory, &startup, &process)) {
        launch.error = GetLastError();
        launch.close();
        return LaunchResult::NotStarted;
    }
    CloseHandle(process.hThread);
    launch.process = process.hProcess;
    launch.processId = process.dwProcessId;

    LaunchResult result = detail::awaitReady(launch.replies, launch.process, limitMs, wait);
    // The bridge holds its own ends now, or never will: these copies go, so that the pipes
    // break when the bridge's process ends.
    for (HANDLE* end : {&launch.bridgeIn, &launch.bridgeOut}) {
        CloseHandle(*end);
        *end = nullptr;
    }
    if (result != LaunchResult::Started) {
        if (WaitForSingleObject(launch.process, 0) != WAIT_OBJECT_0) {
            TerminateProcess(launch.process, kEndedByPlugin);
            WaitForSingleObject(launch.process, 1000);
        } else {
            GetExitCodeProcess(launch.process, &launch.exitCode);
            result = LaunchResult::Ended;
        }
        DWORD code = launch.exitCode;
        launch.close();
        launch.exitCode = code;
    }
    return result;
}

// One whole message through an overlapped end: false when the bridge is gone (or this end was
// cancelled), and after `limitMs` (INFINITE: no limit) when it does not move. `stop`, when
// set, ends the transfer too; so does `watch`, when given, asked every `watchEveryMs` while
// the transfer waits, returning false.
inline bool transferOverlapped(HANDLE pipe, void* data, DWORD size, bool write, HANDLE event,
                               HANDLE process, DWORD limitMs, HANDLE stop = nullptr,
                               bool (*watch)(void* context) = nullptr, void* watchContext = nullptr,
                               DWORD watchEveryMs = INFINITE) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        OVERLAPPED overlapped;
        memset(&overlapped, 0, sizeof overlapped);
        overlapped.hEvent = event;
        DWORD done = 0;
        BOOL ok = write ? WriteFile(pipe, bytes, size, nullptr, &overlapped)
                        : ReadFile(pipe, bytes, size, nullptr, &overlapped);
        if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
        if (!GetOverlappedResult(pipe, &overlapped, &done, FALSE)) {
            if (GetLastError() != ERROR_IO_INCOMPLETE) return false;
            HANDLE handles[3] = {event, process, stop};
            DWORD count = stop ? 3 : 2;
            DWORD which;
            if (!watch) {
                which = WaitForMultipleObjects(count, handles, FALSE, limitMs);
            } else {
                // In steps, asking `watch` after each whether to go on waiting.
                ULONGLONG until = limitMs == INFINITE ? 0 : GetTickCount64() + limitMs;
                for (;;) {
                    DWORD step = watchEveryMs;
                    if (until) {
                        ULONGLONG now = GetTickCount64();
                        DWORD left = now >= until ? 0 : static_cast<DWORD>(until - now);
                        if (left < step) step = left;
                    }
                    which = WaitForMultipleObjects(count, handles, FALSE, step);
                    if (which != WAIT_TIMEOUT) break;
                    if (until && GetTickCount64() >= until) break;
                    if (!watch(watchContext)) break;
                }
            }
            if (which != WAIT_OBJECT_0) {
                // The bridge ended, the limit passed or this side stops: whatever the pipe
                // still holds of a bridge that ended is read before the end counts.
                if (which == WAIT_OBJECT_0 + 1 && !write) {
                    which = WaitForSingleObject(event, 0);
                }
                if (which != WAIT_OBJECT_0) {
                    CancelIoEx(pipe, &overlapped);
                    GetOverlappedResult(pipe, &overlapped, &done, TRUE);
                    return false;
                }
            }
            if (!GetOverlappedResult(pipe, &overlapped, &done, TRUE)) return false;
        }
        if (done == 0) return false;
        bytes += done;
        size -= done;
    }
    return true;
}

}  // namespace bridge
