// What a session asks of the arm library the plug-in loaded, beyond the plug-in's own calls:
// its file and version for the session record, and the virtual arm's trace calls. Where the
// plug-in loads the library into this process, they are found in the loaded module. Where the
// 64-bit plug-in's bridge process holds it, a virtual arm answers through its control channel
// (tools/virtual-arm/arm_channel_client.h); another library cannot be asked there.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace harness {

class ArmAccess {
  public:
    virtual ~ArmAccess() = default;
    // The file the library was loaded from.
    virtual std::string path() = 0;
    // Its RDS_GetVersion; false when it has none.
    virtual bool version(int& major, int& minor, int& build) = 0;
    // The virtual arm's trace calls (trace_replay.h); empty where the library has none.
    struct TraceCalls {
        std::function<int(char*, int)> status;
        std::function<int()> served;
        std::function<int()> finished;
    };
    virtual TraceCalls traceCalls() = 0;

    // Before the plug-in first loads the arm library: what reaching it later needs (the
    // control channel, which the bridge inherits when it starts).
    static void prepare();
    // Once the plug-in has connected: the library it loaded, or null when none can be reached.
    static std::unique_ptr<ArmAccess> find();
};

}  // namespace harness
