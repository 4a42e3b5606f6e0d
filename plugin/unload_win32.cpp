// Windows only, in the plug-in DLL: what a host's FreeLibrary must not leave behind.
//
// The MinGW runtime's thread library (behind C++ exceptions, the unwinder's frame registration
// on 32-bit Windows, and the runtime's one-time initialisations) gives each thread that touches
// it a record holding a duplicate of the thread's handle and an event. It releases the record
// when the thread ends, but not when the DLL that holds it is unloaded first: a host that loads
// and unloads the plug-in on one thread would gain two handles each time. This TLS callback
// runs before the runtime's own when the DLL is unloaded, and hands the runtime the unloading
// thread's end, so that its record goes with the DLL.
#include <windows.h>

#include "platform/platform.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

void NTAPI releaseThreadRecords(PVOID module, DWORD reason, PVOID reserved) {
    // Only for FreeLibrary. At process exit the other threads were ended wherever they were,
    // one perhaps inside the thread library holding its lock: nothing is released then. The
    // loader hands TLS callbacks no sign of which it is (`reserved` is null either way), so
    // the process's own state tells.
    if (reason != DLL_PROCESS_DETACH || reserved || platform::processExiting()) return;
    unsigned char* base = reinterpret_cast<unsigned char*>(&__ImageBase);
    auto* headers = reinterpret_cast<IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry =
        headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (!entry.VirtualAddress) return;
    auto* directory = reinterpret_cast<IMAGE_TLS_DIRECTORY*>(base + entry.VirtualAddress);
    auto* callback = reinterpret_cast<PIMAGE_TLS_CALLBACK*>(directory->AddressOfCallBacks);
    // Only the callbacks after this one (the thread library's): those before it have already
    // run their part of the unload.
    bool after = false;
    for (; callback && *callback; ++callback) {
        if (*callback == releaseThreadRecords) {
            after = true;
        } else if (after) {
            (*callback)(module, DLL_THREAD_DETACH, nullptr);
        }
    }
}

}  // namespace

// Sections .CRT$XL? are the TLS callbacks in name order: the runtime's own are XLC and XLD,
// the thread library's XLF.
extern "C" __attribute__((section(".CRT$XLE"), used))
const PIMAGE_TLS_CALLBACK kvoReleaseThreadRecords = releaseThreadRecords;
