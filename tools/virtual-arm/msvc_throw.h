// A C++ exception thrown the way code built with Microsoft's compiler throws one: a structured
// exception with the code 0xE06D7363 and three parameters (the magic number 0x19930520, the
// thrown object, its throw information). Hosts and arm libraries built with that compiler
// throw like this; nothing here catches by type, so the object and the throw information are
// placeholders. Windows only.
#pragma once

#include <windows.h>

#include <cstdlib>

namespace msvc_throw {

constexpr DWORD kCode = 0xE06D7363;  // 'msc' | 0xE0000000
constexpr ULONG_PTR kMagic = 0x19930520;

struct ThrowInfo {  // the shape of the record; all zero, as no handler looks inside
    DWORD attributes;
    void* unwind;
    void* forwardCompat;
    void* catchableTypes;
};

// Raises the exception; never returns. Call it with no lock held and no object in scope that
// needs destroying: a structured-exception unwind runs no destructors of GCC-built frames.
[[noreturn]] inline void raise() {
    static int thrownObject = 0;
    static const ThrowInfo throwInfo = {0, nullptr, nullptr, nullptr};
    const ULONG_PTR parameters[3] = {kMagic, reinterpret_cast<ULONG_PTR>(&thrownObject),
                                     reinterpret_cast<ULONG_PTR>(&throwInfo)};
    RaiseException(kCode, EXCEPTION_NONCONTINUABLE, 3, parameters);
    std::abort();  // a non-continuable exception never comes back here
}

}  // namespace msvc_throw
