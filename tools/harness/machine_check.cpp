// kvo-harness --machine-check: gathers the probe's findings (machine_probe.h) and the arm
// library's lookup (check.h) into one report, printed as text or as one JSON object.
#include "tools/harness/machine_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/harness/arm_library.h"
#include "tools/harness/check.h"
#include "tools/harness/host_os.h"
#include "tools/harness/machine_probe.h"
#include "tools/harness/text_format.h"

namespace harness {

namespace {

// The pause the measurement loop makes after each wait for the arm.
constexpr double kDesignedPauseMs = 1.0;
// A median pause above this is reported as longer than designed.
constexpr double kLongPauseMs = 2.0;
constexpr const char* kRateBasis =
    "samples/s <= 1000 / (median pause in ms + the arm's own wait, taken as 0)";
constexpr const char* kUserWritableNote =
    "user-writable folder: application control's default rules may refuse it";
#if defined(_WIN32)
constexpr const char* kBridgeName = "kvo-arm-bridge.exe";
constexpr const char* kHarnessName = "kvo-harness.exe";
#else
constexpr const char* kBridgeName = "kvo-arm-bridge";
constexpr const char* kHarnessName = "kvo-harness";
#endif

struct PauseFigures {
    size_t samples = 0;
    double medianMs = 0, p99Ms = 0, maxMs = 0, rate = 0;
};

// Nearest-rank percentiles of the pauses; the rate as kRateBasis says.
PauseFigures figures(std::vector<double> pauses) {
    PauseFigures out;
    out.samples = pauses.size();
    if (pauses.empty()) return out;
    std::sort(pauses.begin(), pauses.end());
    auto rank = [&pauses](double share) {
        size_t index = static_cast<size_t>(std::ceil(share * static_cast<double>(pauses.size())));
        return pauses[index == 0 ? 0 : index - 1];
    };
    out.medianMs = rank(0.5);
    out.p99Ms = rank(0.99);
    out.maxMs = pauses.back();
    out.rate = out.medianMs > 0 ? 1000.0 / out.medianMs : 0;
    return out;
}

// A figure rounded for the report: three decimals for milliseconds, whole samples per second.
double rounded(double value, int decimals) {
    double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

std::string fixed(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string jsonOrNull(const std::string& text) {
    return text.empty() ? "null" : jsonString(text);
}

const char* bridgeStateName(machine::BridgeStart::State state) {
    switch (state) {
        case machine::BridgeStart::State::NotUsed:
            return "not used";
        case machine::BridgeStart::State::Missing:
            return "missing";
        case machine::BridgeStart::State::NotStarted:
            return "not started";
        case machine::BridgeStart::State::Answered:
            return "started";
    }
    return "not used";
}

struct ArmLibrary {
    bool found = false;
    std::string path;  // as the plug-in hands it to the loader
    std::string file;  // the file the loader opens
    std::string reason;
};

// The arm library the plug-in's lookup finds, from the registry and the current directory as
// they are now. Whether it loads and is complete is --check's business.
ArmLibrary findArmLibrary() {
    ArmLibrary arm;
    arm.path = armLibraryPathAsPlugin(arm.reason);
    if (arm.path.empty()) return arm;
    arm::LoaderTarget target = arm::loaderTarget(arm.path);
    if (target.file.empty()) {
        arm.reason = "no " + arm.path + " library in the loader's search path";
    } else if (!host::fileExists(target.file)) {
        arm.file = target.file;
        arm.reason = target.file + " does not exist";
    } else {
        arm.file = target.file;
        arm.found = true;
        arm.reason.clear();
    }
    return arm;
}

std::string versionText(const machine::SystemVersion& system) {
    if (!system.windows) return system.name.empty() ? "unknown" : system.name;
    std::string text = std::to_string(system.major) + "." + std::to_string(system.minor) + "." +
                       std::to_string(system.build);
    if (!system.product.empty()) text += " (" + system.product;
    if (!system.displayVersion.empty()) {
        text += (system.product.empty() ? " (" : " ") + system.displayVersion;
    }
    if (!system.product.empty() || !system.displayVersion.empty()) text += ")";
    return text;
}

}  // namespace

int runMachineCheck(const Options& options) {
    std::string pluginPath;
    if (!options.plugin.empty()) {
        pluginPath = host::absolutePath(host::pluginFile(options.plugin));
        if (host::pathKind(pluginPath) != host::PathKind::File) {
            fprintf(stderr, "kvo-harness: no plug-in file %s\n", shownText(pluginPath).c_str());
            return kExitPlugin;
        }
    }
    std::string own = machine::ownPath();
    std::string ownFolder, ownName;
    host::splitPath(own, ownFolder, ownName);
    std::string pluginFolder = ownFolder, pluginName;
    if (!pluginPath.empty()) host::splitPath(pluginPath, pluginFolder, pluginName);

    machine::SystemVersion system = machine::systemVersion();
    std::vector<machine::PauseState> states = machine::timePauses(kPauseSecondsPerState);
    machine::BridgeStart bridge = machine::startBridge(pluginFolder);

    // Ours beside the harness: the plug-in, the bridge, the harness (under its name as run).
    std::vector<std::string> names = {host::pluginFile(host::kPluginFileName), kBridgeName};
    names.push_back(host::nameKey(ownName) == host::nameKey(kHarnessName) ? kHarnessName : ownName);
    std::vector<std::string> extra;
    if (!pluginPath.empty() && host::fileKey(pluginFolder) != host::fileKey(ownFolder)) {
        extra.push_back(pluginPath);
        if (bridge.state != machine::BridgeStart::State::NotUsed &&
            bridge.state != machine::BridgeStart::State::Missing) {
            extra.push_back(bridge.path);
        }
    }
    std::vector<machine::ShippedFile> files = machine::shippedFiles(ownFolder, names, extra);
    ArmLibrary arm = findArmLibrary();

    std::vector<std::string> problems;
    if (bridge.state == machine::BridgeStart::State::Missing) {
        problems.push_back("no bridge " + bridge.path + ": the x64 plug-in cannot reach the arm");
    } else if (bridge.state == machine::BridgeStart::State::NotStarted) {
        problems.push_back("the bridge " + bridge.path + " does not start: " + bridge.error);
    }
    if (!arm.found) problems.push_back("the plug-in finds no arm library: " + arm.reason);
    int exitCode = problems.empty() ? kExitOk : kExitArm;

    std::vector<PauseFigures> pauses;
    for (const machine::PauseState& state : states) pauses.push_back(figures(state.pausesMs));

    if (options.json) {
        std::string out =
            "{\"system\":{\"windows\":" + std::string(system.windows ? "true" : "false");
        if (system.windows) {
            out += ",\"major\":" + std::to_string(system.major) +
                   ",\"minor\":" + std::to_string(system.minor) +
                   ",\"build\":" + std::to_string(system.build);
        }
        out += ",\"version\":" + jsonString(versionText(system)) +
               ",\"product\":" + jsonOrNull(system.product) +
               ",\"display_version\":" + jsonOrNull(system.displayVersion) +
               ",\"wine\":" + jsonOrNull(system.wine) + "}";
        out += ",\"pauses\":{\"designed_ms\":" + jsonNumber(kDesignedPauseMs) +
               ",\"seconds_per_state\":" + jsonNumber(kPauseSecondsPerState) +
               ",\"rate_basis\":" + jsonString(kRateBasis) + ",\"states\":[";
        for (size_t s = 0; s < states.size(); ++s) {
            const PauseFigures& f = pauses[s];
            out += std::string(s ? "," : "") + "{\"name\":" + jsonString(states[s].name) +
                   ",\"reached\":" + (states[s].reached ? "true" : "false") +
                   ",\"how\":" + jsonString(states[s].how) +
                   ",\"samples\":" + std::to_string(f.samples) +
                   ",\"median_ms\":" + jsonNumber(rounded(f.medianMs, 3)) +
                   ",\"p99_ms\":" + jsonNumber(rounded(f.p99Ms, 3)) +
                   ",\"max_ms\":" + jsonNumber(rounded(f.maxMs, 3)) +
                   ",\"samples_per_s\":" + jsonNumber(std::round(f.rate)) + "}";
        }
        bool used = bridge.state != machine::BridgeStart::State::NotUsed;
        bool answered = bridge.state == machine::BridgeStart::State::Answered;
        out +=
            "]},\"bridge\":{\"used\":" + std::string(used ? "true" : "false") +
            ",\"state\":" + jsonString(bridgeStateName(bridge.state)) +
            ",\"path\":" + jsonOrNull(bridge.path) +
            ",\"start_ms\":" + (answered ? jsonNumber(rounded(bridge.startMs, 1)) : "null") +
            ",\"ended_cleanly\":" + (answered ? (bridge.endedCleanly ? "true" : "false") : "null") +
            ",\"error\":" + jsonOrNull(bridge.error) + "}";
        out += ",\"signature_method\":" + jsonString(machine::signatureMethod()) + ",\"files\":[";
        for (size_t n = 0; n < files.size(); ++n) {
            const machine::ShippedFile& file = files[n];
            out += std::string(n ? "," : "") + "{\"path\":" + jsonString(file.path) +
                   ",\"signature\":" + jsonString(file.signature) +
                   ",\"signature_code\":" + jsonOrNull(file.signatureCode) +
                   ",\"signature_text\":" + jsonOrNull(file.signatureText) +
                   ",\"under_program_files\":" + (file.underProgramFiles ? "true" : "false") +
                   ",\"note\":" +
                   (system.windows && !file.underProgramFiles ? jsonString(kUserWritableNote)
                                                              : "null") +
                   "}";
        }
        out += "],\"arm_library\":{\"found\":" + std::string(arm.found ? "true" : "false") +
               ",\"path\":" + jsonOrNull(arm.path) + ",\"file\":" + jsonOrNull(arm.file) +
               ",\"reason\":" + jsonOrNull(arm.reason) + "},\"problems\":[";
        for (size_t p = 0; p < problems.size(); ++p) {
            out += std::string(p ? "," : "") + jsonString(problems[p]);
        }
        out += "],\"verdict\":" + jsonString(exitCode == kExitOk ? "ok" : "FAIL") +
               ",\"exit_code\":" + std::to_string(exitCode) + "}\n";
        fputs(out.c_str(), stdout);
        return exitCode;
    }

    printf("kvo-harness machine check\n");
    printf("system\n  %s\n", shownText(versionText(system)).c_str());
    if (system.windows) {
        printf("  %s\n", system.wine.empty() ? "not under Wine"
                                             : ("under Wine " + shownText(system.wine)).c_str());
        if (system.major == 10 && system.build >= 22000) {
            printf("  build 22000 or later: Windows 11, whatever the product name says\n");
        }
    }
    printf(
        "pauses: the measurement loop's 1 ms pause, timed as the loop makes it (timer resolution "
        "raised as while measuring), on a thread of its own, %s s per state\n",
        fixed(kPauseSecondsPerState, 1).c_str());
    for (size_t s = 0; s < states.size(); ++s) {
        const PauseFigures& f = pauses[s];
        printf(
            "  %-10s median %s ms, p99 %s ms, max %s ms (%lu pauses): about %.0f samples/s at "
            "most\n",
            states[s].name.c_str(), fixed(f.medianMs, 3).c_str(), fixed(f.p99Ms, 3).c_str(),
            fixed(f.maxMs, 3).c_str(), static_cast<unsigned long>(f.samples), f.rate);
        if (!states[s].reached) {
            printf("             the window did not reach the state: %s\n",
                   shownText(states[s].how).c_str());
        }
        if (f.medianMs > kLongPauseMs) {
            printf(
                "             longer than the designed 1 ms pause: expect about %.0f "
                "samples/s\n",
                f.rate);
        }
    }
    printf("  (%s)\n", kRateBasis);
    printf("bridge\n");
    switch (bridge.state) {
        case machine::BridgeStart::State::NotUsed:
            printf("  not used (the %s plug-in loads the arm library in its own process)\n",
                   sizeof(void*) == 4 ? "32-bit" : "native");
            break;
        case machine::BridgeStart::State::Missing:
            printf("  FAIL: %s is missing: the x64 plug-in cannot reach the arm\n",
                   shownText(bridge.path).c_str());
            break;
        case machine::BridgeStart::State::NotStarted:
            printf("  FAIL: %s does not start: %s\n", shownText(bridge.path).c_str(),
                   shownText(bridge.error).c_str());
            break;
        case machine::BridgeStart::State::Answered:
            printf("  %s started and answered in %s ms; %s\n", shownText(bridge.path).c_str(),
                   fixed(bridge.startMs, 1).c_str(),
                   bridge.endedCleanly ? "it quit when told" : "it had to be ended by force");
            break;
    }
    printf("files (signatures: %s)\n", machine::signatureMethod());
    for (const machine::ShippedFile& file : files) {
        std::string signature = file.signature;
        if (file.signature == "signed, not trusted") {
            signature += ": " + file.signatureText + " (" + file.signatureCode + ")";
        } else if (file.signature == "not checked") {
            signature += ": " + file.signatureText;
        }
        printf("  %s\n    %s\n", shownText(file.path).c_str(), shownText(signature).c_str());
        if (system.windows) {
            printf("    %s\n", file.underProgramFiles ? "under Program Files" : kUserWritableNote);
        }
    }
    printf("arm library\n");
    if (arm.found) {
        printf(
            "  found: %s (the plug-in hands the loader \"%s\"; kvo-harness --check walks its "
            "load)\n",
            shownText(arm.file).c_str(), shownText(arm.path).c_str());
    } else {
        printf("  FAIL: not found: %s\n", shownText(arm.reason).c_str());
    }
    if (exitCode == kExitOk) {
        printf("result: ok\n");
    } else {
        printf("result: FAIL (exit code %d)\n", exitCode);
        for (const std::string& problem : problems) printf("  %s\n", shownText(problem).c_str());
    }
    return exitCode;
}

}  // namespace harness
