// The calls by which a module asks for 1 ms timer resolution and keeps the request honoured
// while its process's windows are hidden, seen from outside the module: its import of
// GetProcAddress is pointed here, and for timeBeginPeriod, timeEndPeriod,
// GetProcessInformation and SetProcessInformation it gets versions that log each call as a
// line. The process's power throttling state is kept here rather than asked of the system, as
// Windows 11 would keep it: a process that never set it reads a zero state, and what the module
// sets is what it reads back. Wine has no such state, so the module's handling of it is seen
// only this way. Header-only: the virtual arm (logging for the program that loaded it) and the
// tests (logging for the plug-in) compile it into themselves. Windows only.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace timercalls {

// Where the lines go; called on the module's thread, under no lock of this file's.
using Sink = void (*)(const char* line);

using PeriodCall = UINT(WINAPI*)(UINT);
using InformationCall = BOOL(WINAPI*)(HANDLE, int, void*, DWORD);

constexpr int kProcessPowerThrottling = 4;

struct Throttling {
    ULONG version;
    ULONG controlMask;
    ULONG stateMask;
};

struct Log {
    Sink sink = nullptr;
    // False: the throttling state cannot be read, as on systems before Windows 11.
    volatile bool readable = true;
    volatile ULONG controlMask = 0;
    volatile ULONG stateMask = 0;
    PeriodCall begin = nullptr;
    PeriodCall end = nullptr;
};

inline Log& log() {
    static Log* state = new Log;  // a patched module may call in at any time, even at exit
    return *state;
}

inline void write(const char* format, unsigned long a, unsigned long b = 0) {
    char line[96];
    snprintf(line, sizeof line, format, a, b);
    if (Sink sink = log().sink) sink(line);
}

inline UINT WINAPI loggedBeginPeriod(UINT period) {
    write("timeBeginPeriod(%lu)", period);
    return log().begin ? log().begin(period) : 0;
}

inline UINT WINAPI loggedEndPeriod(UINT period) {
    write("timeEndPeriod(%lu)", period);
    return log().end ? log().end(period) : 0;
}

inline InformationCall systemCall(const char* name) {
    return reinterpret_cast<InformationCall>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

inline BOOL WINAPI loggedGetProcessInformation(HANDLE process, int kind, void* information,
                                               DWORD size) {
    if (kind != kProcessPowerThrottling) {
        InformationCall call = systemCall("GetProcessInformation");
        return call && call(process, kind, information, size);
    }
    write("GetProcessInformation(throttling)", 0);
    if (!log().readable || size != sizeof(Throttling) || !information) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* state = static_cast<Throttling*>(information);
    state->version = 1;
    state->controlMask = log().controlMask;
    state->stateMask = log().stateMask;
    return TRUE;
}

inline BOOL WINAPI loggedSetProcessInformation(HANDLE process, int kind, void* information,
                                               DWORD size) {
    if (kind != kProcessPowerThrottling) {
        InformationCall call = systemCall("SetProcessInformation");
        return call && call(process, kind, information, size);
    }
    if (size != sizeof(Throttling) || !information) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* state = static_cast<const Throttling*>(information);
    write("SetProcessInformation(throttling, control=0x%lx, state=0x%lx)", state->controlMask,
          state->stateMask);
    log().controlMask = state->controlMask;
    log().stateMask = state->stateMask;
    return TRUE;
}

inline FARPROC WINAPI loggedGetProcAddress(HMODULE module, LPCSTR name) {
    FARPROC real = GetProcAddress(module, name);
    if (reinterpret_cast<uintptr_t>(name) <= 0xFFFF) return real;  // by ordinal
    void* replacement = nullptr;
    // The throttling calls are handed out even where the system lacks them (Wine, Windows 7).
    if (strcmp(name, "GetProcessInformation") == 0) {
        replacement = reinterpret_cast<void*>(loggedGetProcessInformation);
    } else if (strcmp(name, "SetProcessInformation") == 0) {
        replacement = reinterpret_cast<void*>(loggedSetProcessInformation);
    } else if (real && strcmp(name, "timeBeginPeriod") == 0) {
        log().begin = reinterpret_cast<PeriodCall>(reinterpret_cast<void*>(real));
        replacement = reinterpret_cast<void*>(loggedBeginPeriod);
    } else if (real && strcmp(name, "timeEndPeriod") == 0) {
        log().end = reinterpret_cast<PeriodCall>(reinterpret_cast<void*>(real));
        replacement = reinterpret_cast<void*>(loggedEndPeriod);
    }
    return replacement ? reinterpret_cast<FARPROC>(replacement) : real;
}

// The import table slot through which `module` calls `name` of `dll`; null when it does not.
inline void** importSlot(HMODULE module, const char* name, const char* dll = "kernel32.dll") {
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!imports.VirtualAddress) return nullptr;
    HMODULE exporter = GetModuleHandleA(dll);
    void* target = exporter ? reinterpret_cast<void*>(GetProcAddress(exporter, name)) : nullptr;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        // By name where the lookup table survives binding, else by the bound address.
        auto* names = d->OriginalFirstThunk
                          ? reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk)
                          : nullptr;
        for (size_t i = 0; slots[i].u1.Function; ++i) {
            bool match;
            if (names) {
                match =
                    !IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal) &&
                    strcmp(reinterpret_cast<const char*>(reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(
                                                             base + names[i].u1.AddressOfData)
                                                             ->Name),
                           name) == 0;
            } else {
                match = reinterpret_cast<void*>(slots[i].u1.Function) == target;
            }
            if (match) return reinterpret_cast<void**>(&slots[i].u1.Function);
        }
    }
    return nullptr;
}

// Writes `value` into an import slot; the value it held before.
inline void* writeSlot(void** slot, void* value) {
    DWORD old = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
    void* before = *slot;
    *slot = value;
    VirtualProtect(slot, sizeof *slot, old, &old);
    return before;
}

}  // namespace timercalls
