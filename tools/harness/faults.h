// Faults of the virtual arm set from the command line (--fault, --arm-error-text): before the
// connection the harness loads the arm library from where the plug-in will look for it and
// drives its control API, so the plug-in's later load gets the same, prepared, module.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace harness {

struct ArmFaults {
    bool refuseConnect = false;            // RDS_InitializeAndConnect fails
    bool refuseReset = false;              // RDS_ResetArm fails (also the one made at connection)
    bool hangWaits = false;                // every wait blocks
    std::optional<int32_t> stopAfter;      // samples served before the arm stops delivering
    std::optional<std::string> errorText;  // what RDS_GetErrorMessage gives

    bool any() const { return refuseConnect || refuseReset || hangWaits || stopAfter || errorText; }
    // "refuse-connect, stop-after=40, error text 'Cable'"
    std::string describe() const;
};

// Adds one --fault value: refuse-connect, refuse-reset, hang-waits or stop-after=N. False with
// a message in `error` when it is none of them.
bool addFault(const std::string& value, ArmFaults& faults, std::string& error);

// The faults in force for a run: holds its own reference on the arm library (or, where the
// 64-bit plug-in's bridge will load it, on the arm's control channel) until destroyed.
class FaultInjection {
  public:
    // Loads the arm library from the path the plug-in will use and applies the faults; for
    // the 64-bit plug-in, checks that library's file for the control calls and hands the
    // faults to the arm's control channel, which applies them as the bridge loads the arm.
    // On failure returns null with an exit code (2: no control API; 4: no arm library to
    // load) and a message.
    static std::unique_ptr<FaultInjection> apply(const ArmFaults& faults, int& exitCode,
                                                 std::string& error);
    const ArmFaults& faults() const { return faults_; }

  private:
    FaultInjection(const ArmFaults& faults, std::shared_ptr<void> arm)
        : faults_(faults), arm_(std::move(arm)) {}
    ArmFaults faults_;
    std::shared_ptr<void> arm_;
};

}  // namespace harness
