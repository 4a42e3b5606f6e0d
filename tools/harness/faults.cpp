/*
 * Turns --fault and --arm-error-text settings into an ArmFaults record and applies them to the
 * virtual arm before the plug-in connects. addFault parses each value into a flag or a stop-after
 * count, and describe renders the set for messages. FaultInjection::apply first asks
 * armLibraryPathAsPlugin for the library the plug-in will load. On 64-bit builds it then reads
 * that file's export names and queues the faults on the arm's control channel for its directory.
 * Elsewhere it loads the library itself, binds the needed control calls and calls them at once.
 * The returned object holds the library or channel, so the prepared state lasts while it lives.
 */
#include "tools/harness/faults.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/harness/arm_library.h"
#include "tools/harness/binary_format.h"
#include "tools/harness/check.h"
#include "tools/harness/host_os.h"
#include "tools/harness/options.h"
#include "tools/harness/text_format.h"

#ifdef _WIN64
#include "tools/virtual-arm/arm_channel_client.h"
#endif

namespace harness {

namespace {

// Prefix of the only --fault value that carries a number; addFault matches it and describe writes
// it back, so both use one spelling.
constexpr const char* kStopAfter = "stop-after=";

#ifndef _WIN64
// The virtual arm's control calls the faults use (tools/virtual-arm/virtual_arm.h).
struct ControlApi {
    // Each pointer stays null unless bind resolves it; bind resolves exactly the calls whose fault
    // is set, and applyTo calls only those.
    void (*setConnectResult)(int) = nullptr;
    void (*setResetResult)(int) = nullptr;
    void (*setBlocking)(int) = nullptr;
    void (*setSampleLimit)(int) = nullptr;
    void (*setErrorText)(const char*) = nullptr;
};

// Resolves a control call the faults need; a missing one is added to `missing`.
template <typename Fn>
void bind(void* library, bool needed, Fn& slot, const char* name, std::string& missing) {
    // Calls no fault needs are never looked up, so a library lacking them still passes.
    if (!needed) return;
    void* address = host::findSymbol(library, name);
    if (!address) {
        // Names are collected rather than failing at the first, so the error lists every missing
        // call, e.g. "va_set_blocking, va_set_error_text".
        missing += (missing.empty() ? "" : ", ") + std::string(name);
        return;
    }
    // A data pointer cannot be assigned to a function pointer directly, so the address's bytes are
    // copied into the slot.
    memcpy(&slot, &address, sizeof slot);
}
#endif

}  // namespace

std::string ArmFaults::describe() const {
    std::string text;
    // The separator goes only between items, so a single fault reads "hang-waits" with no leading
    // comma.
    auto add = [&text](const std::string& item) { text += (text.empty() ? "" : ", ") + item; };
    if (refuseConnect) add("refuse-connect");
    if (refuseReset) add("refuse-reset");
    if (hangWaits) add("hang-waits");
    if (stopAfter) add(kStopAfter + std::to_string(*stopAfter));
    if (errorText) add("error text \"" + shownText(*errorText) + "\"");
    return text;
}

bool addFault(const std::string& value, ArmFaults& faults, std::string& error) {
    if (value == "refuse-connect") {
        faults.refuseConnect = true;
    } else if (value == "refuse-reset") {
        faults.refuseReset = true;
    } else if (value == "hang-waits") {
        faults.hangWaits = true;
    } else if (value.compare(0, strlen(kStopAfter), kStopAfter) == 0) {
        std::string count = value.substr(strlen(kStopAfter));
        // At most ten digits keeps stoll from overflowing int64; the range test below then does
        // the real bound. "stop-after=2147483648" passes this test but fails that one, while
        // "stop-after=" and "stop-after=-1" become -1 and fail.
        bool digits = !count.empty() && count.size() <= 10 &&
                      count.find_first_not_of("0123456789") == std::string::npos;
        int64_t number = digits ? std::stoll(count) : -1;
        if (number < 0 || number > INT32_MAX) {
            error = "--fault stop-after needs a count of samples from 0 to 2147483647, not '" +
                    shownText(count) + "'";
            return false;
        }
        // A repeated stop-after replaces the earlier count; repeated flags just stay set.
        faults.stopAfter = static_cast<int32_t>(number);
    } else {
        error = "--fault takes refuse-connect, refuse-reset, hang-waits or stop-after=N, not '" +
                shownText(value) + "'";
        return false;
    }
    return true;
}

namespace {

#ifdef _WIN64
// The control calls the faults need.
std::vector<const char*> neededCalls(const ArmFaults& faults) {
    // Same order and the same tests as applyTo, so the calls checked are exactly the calls made.
    std::vector<const char*> names;
    if (faults.refuseConnect) names.push_back("va_set_connect_result");
    if (faults.refuseReset) names.push_back("va_set_reset_result");
    if (faults.hangWaits) names.push_back("va_set_blocking");
    // stopAfter is tested for presence, not value, so stop-after=0 still needs the call.
    if (faults.stopAfter) names.push_back("va_set_sample_limit");
    if (faults.errorText) names.push_back("va_set_error_text");
    return names;
}
#endif

// Control is either ControlApi or the channel's ArmControl; both expose the same five member
// names.
template <typename Control>
void applyTo(const ArmFaults& faults, Control&& control) {
    if (faults.refuseConnect) control.setConnectResult(0);
    if (faults.refuseReset) control.setResetResult(0);
    if (faults.hangWaits) control.setBlocking(1);
    // A present count of 0 is applied too, so the arm delivers no samples at all.
    if (faults.stopAfter) control.setSampleLimit(*faults.stopAfter);
    if (faults.errorText) control.setErrorText(faults.errorText->c_str());
}

std::string missingCallsError(const std::string& file, const std::string& missing) {
    return "--fault and --arm-error-text need the virtual arm: the arm library " + file +
           " lacks its control calls " + missing;
}

}  // namespace

std::unique_ptr<FaultInjection> FaultInjection::apply(const ArmFaults& faults, int& exitCode,
                                                      std::string& error) {
    // The plug-in's own path, so that its later load hands back this very module.
    std::string why;
    // Uses the same lookup the plug-in makes at connection, so the module prepared here is the one
    // its later load finds.
    std::string path = armLibraryPathAsPlugin(why);
    if (path.empty()) {
        exitCode = kExitArm;
        error = "cannot set the arm's faults: the plug-in would find no arm library (" + why +
                "); kvo-harness --check says why";
        return nullptr;
    }
#ifdef _WIN64
    // The bridge will load the library (32-bit, not loadable here): its file is read instead,
    // and the faults go to the arm's control channel, to be applied as the bridge loads it.
    std::string file = arm::loaderTarget(path).file;
    std::vector<std::string> exported;
    std::string readError;
    if (file.empty() || !readExportNames(file, exported, readError)) {
        exitCode = kExitArm;
        error = "cannot set the arm's faults: the arm library \"" + path + "\" cannot be loaded (" +
                (file.empty() ? std::string("no such file") : file + ": " + readError) +
                "); kvo-harness --check says why";
        return nullptr;
    }
    std::string missing;
    // Export names are compared exactly, case included.
    for (const char* name : neededCalls(faults)) {
        if (std::find(exported.begin(), exported.end(), name) == exported.end()) {
            missing += (missing.empty() ? "" : ", ") + std::string(name);
        }
    }
    if (!missing.empty()) {
        // A library without the control calls is a usage error (exit 2), not a missing arm library
        // (exit 4).
        exitCode = kExitUsage;
        error = missingCallsError(file, missing);
        return nullptr;
    }
    std::shared_ptr<armchannel::ArmControl> control =
        armchannel::ArmControl::forDirectory(file.substr(0, file.find_last_of("\\/") + 1));
    // The faults are only handed to the channel here; the arm applies them when the bridge loads
    // it.
    applyTo(faults, *control);
    return std::unique_ptr<FaultInjection>(new FaultInjection(faults, control));
#else
    std::string loadError;
    void* library = arm::load(path, loadError);
    if (!library) {
        exitCode = kExitArm;
        error = "cannot set the arm's faults: the arm library \"" + path + "\" cannot be loaded (" +
                loadError + "); kvo-harness --check says why";
        return nullptr;
    }
    // The deleter unloads the library on every early return below; on success this reference moves
    // into the FaultInjection, keeping the module and its fault state loaded.
    std::shared_ptr<void> held(library, arm::unload);
    ControlApi control;
    std::string missing;
    bind(library, faults.refuseConnect, control.setConnectResult, "va_set_connect_result", missing);
    bind(library, faults.refuseReset, control.setResetResult, "va_set_reset_result", missing);
    bind(library, faults.hangWaits, control.setBlocking, "va_set_blocking", missing);
    bind(library, faults.stopAfter.has_value(), control.setSampleLimit, "va_set_sample_limit",
         missing);
    bind(library, faults.errorText.has_value(), control.setErrorText, "va_set_error_text", missing);
    if (!missing.empty()) {
        exitCode = kExitUsage;
        // Names the file the loader actually used, which may differ from the path asked for.
        error = missingCallsError(arm::loadedFile(library), missing);
        return nullptr;
    }
    applyTo(faults, control);
    return std::unique_ptr<FaultInjection>(new FaultInjection(faults, held));
#endif
}

}  // namespace harness
