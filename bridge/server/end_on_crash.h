// A bridge that crashes (a fault in the arm library, say) must end at once: the 64-bit
// plug-in learns it from the broken pipe. Left to the system, the process would wait for a
// debugger or an error report, and every call of the host's with it.
#pragma once

#include <windows.h>

namespace bridge {

inline LONG WINAPI endOnCrash(EXCEPTION_POINTERS* pointers) {
    TerminateProcess(GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

inline void endProcessOnCrash() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(endOnCrash);
}

}  // namespace bridge
