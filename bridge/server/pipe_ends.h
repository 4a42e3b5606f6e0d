// How the bridge gets its two pipe ends (the plug-in's side: bridge/launch.h). The plug-in makes
// both pipes, opens the bridge's ends itself and puts their handle values, in its own process,
// on the bridge's command line:
//
//   kvo-arm-bridge.exe --in HANDLE --out HANDLE --host PROCESS_ID --host-started TIME
//
// The bridge duplicates the two handles out of the host's process into its own, never
// inheritable, checks that they are pipes the host serves, and writes kReadyWord on the answers'
// pipe: from then on the plug-in closes its copies, and the ends are the bridge's alone. No
// pipe is looked up by name, and no handle is ever inheritable in the host, so no program
// another of the host's threads starts meanwhile can take one. Also here: the whole reads and
// writes the bridge makes on its ends. Also used by the tests' stand-in bridge
// (tests/bridge/fake_bridge.cpp).
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bridge/protocol.h"

namespace bridge {

struct StartArguments {
    uint32_t in = 0;   // the host's handle of the calls' end, which the bridge reads
    uint32_t out = 0;  // and of the answers' end, which it writes
    unsigned long host = 0;
    // The host's start time (FILETIME): the host is told apart from a later process with its id.
    unsigned long long hostStarted = 0;
};

// False unless the command line is pairs of those options, with both ends and the host.
inline bool parseStartArguments(int argc, char** argv, StartArguments& start) {
    start = StartArguments();
    if (argc % 2 == 0) return false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* value = argv[i + 1];
        char* end = nullptr;
        unsigned long long number = strtoull(value, &end, 10);
        if (!*value || *value == '-' || !end || *end) return false;
        if (strcmp(argv[i], "--in") == 0 && number <= 0x7FFFFFFFu) {
            start.in = static_cast<uint32_t>(number);
        } else if (strcmp(argv[i], "--out") == 0 && number <= 0x7FFFFFFFu) {
            start.out = static_cast<uint32_t>(number);
        } else if (strcmp(argv[i], "--host") == 0 && number <= 0xFFFFFFFFu) {
            start.host = static_cast<unsigned long>(number);
        } else if (strcmp(argv[i], "--host-started") == 0) {
            start.hostStarted = number;
        } else {
            return false;
        }
    }
    return start.in && start.out && start.host;
}

// One end, duplicated out of the host's process (`host`: its id, which the caller keeps from
// being reused by holding a handle of that process): null unless it is a pipe that the host
// serves. Never inheritable: a program the arm library starts cannot hold it once the bridge
// is gone.
inline HANDLE takePipeEnd(unsigned long host, uint32_t value) {
    HANDLE source = OpenProcess(PROCESS_DUP_HANDLE, FALSE, host);
    if (!source) return nullptr;
    HANDLE end = nullptr;
    BOOL taken = DuplicateHandle(source, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)),
                                 GetCurrentProcess(), &end, 0, FALSE, DUPLICATE_SAME_ACCESS);
    CloseHandle(source);
    if (!taken) return nullptr;
    ULONG server = 0;
    if (GetFileType(end) != FILE_TYPE_PIPE ||
        (GetNamedPipeServerProcessId(end, &server) && server != host)) {
        CloseHandle(end);
        return nullptr;
    }
    return end;
}

// Reads all of `size` bytes from a blocking pipe end: false when it broke first.
inline bool readAll(HANDLE in, void* data, DWORD size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        DWORD read = 0;
        if (!ReadFile(in, bytes, size, &read, nullptr) || read == 0) return false;
        bytes += read;
        size -= read;
    }
    return true;
}

// Writes all of `size` bytes to a blocking pipe end: false when it broke first.
inline bool writeAll(HANDLE out, const void* data, DWORD size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(out, bytes, size, &written, nullptr) || written == 0) return false;
        bytes += written;
        size -= written;
    }
    return true;
}

// Tells the host's start that the bridge holds both its ends (the first bytes on `out`).
inline bool sayReady(HANDLE out) {
    uint32_t word = kReadyWord;
    return writeAll(out, &word, sizeof word);
}

}  // namespace bridge
