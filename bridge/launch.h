// How a 64-bit process starts kvo-arm-bridge.exe. The x64 plug-in's arm-library stub starts it
// so, and kvo-harness --check on x64, which asks it what the plug-in would hear.
//
// Nothing is inherited: this side creates two named pipes with unguessable names, one instance
// each, and the bridge opens them by name (its ends are never inheritable, so no process the arm
// library starts can keep them open after the bridge is gone). This side's ends are overlapped:
// every read and write can be bounded and watched together with the bridge's process.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "bridge/protocol.h"

namespace bridge {

struct Launch {
    HANDLE process = nullptr;
    DWORD processId = 0;
    HANDLE requests = nullptr;  // this side writes the calls here (overlapped)
    HANDLE replies = nullptr;   // and reads the answers here (overlapped)
    DWORD error = 0;            // the system's error code when the start failed
    DWORD exitCode = 0;         // when the bridge ended before it opened its pipes

    void close() {
        for (HANDLE* handle : {&process, &requests, &replies}) {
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

// Waits for the bridge to open one of the pipes: bounded, and not past the bridge's end.
inline LaunchResult awaitClient(HANDLE pipe, HANDLE process, DWORD limitMs, Waiter wait) {
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) return LaunchResult::NoPipe;
    LaunchResult result = LaunchResult::Started;
    if (!ConnectNamedPipe(pipe, &overlapped)) {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            HANDLE both[2] = {overlapped.hEvent, process};
            DWORD which =
                wait ? wait(2, both, limitMs) : WaitForMultipleObjects(2, both, FALSE, limitMs);
            DWORD ignored = 0;
            if (which == WAIT_OBJECT_0 && GetOverlappedResult(pipe, &overlapped, &ignored, FALSE)) {
                result = LaunchResult::Started;
            } else {
                CancelIo(pipe);
                GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
                result = which == WAIT_OBJECT_0 + 1 ? LaunchResult::Ended : LaunchResult::NoAnswer;
            }
        } else if (error != ERROR_PIPE_CONNECTED) {
            result = LaunchResult::NoPipe;
        }
    }
    CloseHandle(overlapped.hEvent);
    return result;
}

inline HANDLE makePipe(const std::wstring& name, DWORD direction) {
    SECURITY_ATTRIBUTES plain{sizeof plain, nullptr, FALSE};
    return CreateNamedPipeW(
        name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, &plain);
}

}  // namespace detail

// Starts the bridge at `path` (its current directory: `folder`) and waits, at most `limitMs`,
// for it to open both pipes. On Started, `launch` holds its process and this side's ends.
inline LaunchResult launchBridge(const std::wstring& path, const std::wstring& folder,
                                 DWORD limitMs, Launch& launch, detail::Waiter wait = nullptr) {
    launch = Launch();
    std::wstring name = L"\\\\.\\pipe\\kvo-arm-bridge-" + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + detail::hex(detail::randomWord()) +
                        detail::hex(detail::randomWord());
    launch.requests = detail::makePipe(name + L"-in", PIPE_ACCESS_OUTBOUND);
    if (launch.requests == INVALID_HANDLE_VALUE) launch.requests = nullptr;
    launch.replies = detail::makePipe(name + L"-out", PIPE_ACCESS_INBOUND);
    if (launch.replies == INVALID_HANDLE_VALUE) launch.replies = nullptr;
    if (!launch.requests || !launch.replies) {
        launch.error = GetLastError();
        launch.close();
        return LaunchResult::NoPipe;
    }

    // The host by its id and its start time: the bridge opens it and checks it is the same
    // process (an id can be reused once its process has gone).
    FILETIME created, exited, kernel, user;
    uint64_t started = 0;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        started = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
    std::wstring command = L"\"" + path + L"\" --pipe " + name + L" --host " +
                           std::to_wstring(static_cast<unsigned long>(GetCurrentProcessId())) +
                           L" --host-started " + std::to_wstring(started);
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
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
    if (!CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, directory, &startup, &process)) {
        launch.error = GetLastError();
        launch.close();
        return LaunchResult::NotStarted;
    }
    CloseHandle(process.hThread);
    launch.process = process.hProcess;
    launch.processId = process.dwProcessId;

    DWORD begun = GetTickCount();
    LaunchResult result = detail::awaitClient(launch.requests, launch.process, limitMs, wait);
    if (result == LaunchResult::Started) {
        DWORD spent = GetTickCount() - begun;
        result = detail::awaitClient(launch.replies, launch.process,
                                     spent < limitMs ? limitMs - spent : 0, wait);
    }
    // Only the process this side started may hold the other ends.
    ULONG client = 0;
    if (result == LaunchResult::Started &&
        ((GetNamedPipeClientProcessId(launch.requests, &client) && client != launch.processId) ||
         (GetNamedPipeClientProcessId(launch.replies, &client) && client != launch.processId))) {
        result = LaunchResult::NoPipe;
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
