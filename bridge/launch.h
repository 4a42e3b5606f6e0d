// How a 64-bit process starts kvo-arm-bridge.exe: the command line the bridge reads, and its two
// pipe ends as the only handles it inherits. The x64 plug-in's arm-library stub starts it so,
// and kvo-harness --check on x64, which asks it what the plug-in would hear.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace bridge {

// Starts the bridge at `path` with `requestsIn` (it reads calls there) and `repliesOut` (it
// writes answers there), both inheritable, telling it this process is its host. The process
// handle, or null with the system's error code in `error`.
inline HANDLE startBridgeProcess(const std::wstring& path, HANDLE requestsIn, HANDLE repliesOut,
                                 DWORD& error) {
    std::wstring command =
        L"\"" + path + L"\" --in " +
        std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(requestsIn))) +
        L" --out " +
        std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(repliesOut))) +
        L" --host " + std::to_wstring(static_cast<unsigned long>(GetCurrentProcessId()));

    STARTUPINFOEXW startup;
    memset(&startup, 0, sizeof startup);
    startup.StartupInfo.cb = sizeof startup;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    alignas(8) unsigned char attributes[256];
    HANDLE inherited[2] = {requestsIn, repliesOut};
    DWORD flags = CREATE_NO_WINDOW;
    if (size <= sizeof attributes) {
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes);
        if (InitializeProcThreadAttributeList(list, 1, 0, &size) &&
            UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                      sizeof inherited, nullptr, nullptr)) {
            startup.lpAttributeList = list;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    }
    PROCESS_INFORMATION process;
    BOOL started = CreateProcessW(path.c_str(), &command[0], nullptr, nullptr, TRUE, flags, nullptr,
                                  nullptr, &startup.StartupInfo, &process);
    error = started ? 0 : GetLastError();
    if (startup.lpAttributeList) DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!started) return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

}  // namespace bridge
