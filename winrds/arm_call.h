// A call into the arm library that may throw: the arm maker's library is not ours, and an
// exception it raises must never leave the plug-in's exported functions into the host.
#pragma once

#include "platform/platform.h"

namespace winrds {

// Runs call() and tells whether it returned. An exception thrown inside it stops here: a C++
// exception of GCC-built code by the catch-all, one thrown as Microsoft's compiler throws
// (the arm maker's library, in the plug-in's process: the 32-bit build and the bridge) by the
// platform's guard. Keep call() to the arm library call and
// plain stores: when the guard unwinds it, no destructor and no lock release of its frames
// runs. Anything else (a processor fault, a forced thread end) passes on.
template <typename Call>
bool armCall(Call&& call) {
#if defined(_WIN64)
    // The 64-bit plug-in's arm library runs in its bridge, whose exceptions come back here as
    // ArmLibraryFault. A structured exception of Microsoft's compiler can then only be the
    // host's own, thrown by a window procedure that a wait for the bridge let run: it is the
    // host's, and goes on to its handlers, as from any modal loop (the export's cleanup frame
    // drops what the call held).
    try {
        call();
        return true;
    } catch (...) {
        KVO_RETHROW_FORCED_UNWIND();
        return false;
    }
#else
    struct Context {
        Call* call;
        bool threw;
    } context{&call, false};
    bool returned = platform::runGuarded(
        [](void* argument) {
            auto& c = *static_cast<Context*>(argument);
            try {
                (*c.call)();
            } catch (...) {
                KVO_RETHROW_FORCED_UNWIND();
                c.threw = true;
            }
        },
        &context);
    return returned && !context.threw;
#endif
}

}  // namespace winrds
