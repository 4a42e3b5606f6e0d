// A call into the arm library that may throw: the arm maker's library is not ours, and an
// exception it raises must never leave the plug-in's exported functions into the host.
#pragma once

#include "platform/platform.h"

namespace winrds {

// Runs call() and tells whether it returned. An exception thrown inside it stops here: a C++
// exception of GCC-built code by the catch-all, one thrown as Microsoft's compiler throws
// (the arm maker's library) by the platform's guard. Keep call() to the arm library call and
// plain stores: when the guard unwinds it, no destructor and no lock release of its frames
// runs. Anything else (a processor fault, a forced thread end) passes on.
template <typename Call>
bool armCall(Call&& call) {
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
}

}  // namespace winrds
