// The virtual arm's end of its control channel (arm_channel.h). Without the variable
// KVO_VIRTUAL_ARM_CHANNEL, and off Windows, none of this does anything and the arm is driven
// in-process only.
#pragma once

#include <string>

namespace armchannel::server {

#if defined(_WIN32)
// Called at the start of every entry point of the arm library, with no lock held. The first
// call connects to the controller named by the variable: the control calls the controller
// has made so far are applied before this call returns (so the entry point already sees a
// refused connection, a queued sample, ...), then a thread of the arm's own serves its later
// calls. Once connected, the library stays loaded for the rest of the process, since that
// thread runs in it. When there is no controller to reach, the arm goes on without one.
void attach();

// While connected, the call log belongs to the controller: a line goes to it (true) instead
// of the arm's own log. Called with the arm's state locked, so that lines keep their order.
bool sendLog(const std::string& line);
#else
inline void attach() {}
inline bool sendLog(const std::string&) {
    return false;
}
#endif

}  // namespace armchannel::server
