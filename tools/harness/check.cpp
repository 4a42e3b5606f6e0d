// kvo-harness --check. The arm library's lookup is walked here step by step in the plug-in's
// own order: the registry key, its value InstallDirectory, WinRDS.dll in the current
// directory, the path handed to the loader, the load itself, the version and the 26 names.
// The walk stops where the plug-in stops; a step that only informs (the file's format, the
// version) never stops it.
#include "tools/harness/check.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/harness/arm_library.h"
#if defined(_WIN64)
#include "bridge/protocol.h"
#include "tools/harness/arm_bridge.h"
#endif
#include "tools/harness/binary_format.h"
#include "tools/harness/host_os.h"
#include "tools/harness/plugin_api.h"
#include "tools/harness/text_format.h"
#include "winrds/rds_entry_points.h"

namespace harness {

namespace {

constexpr const char* kKeyName = "HKEY_CURRENT_USER\\SOFTWARE\\Romer\\WinRDS\\General";
// What the plug-in shows at Connect(1) when the arm library cannot be found or loaded, and when
// it lacks a name.
constexpr const char* kNotInstalledMessage =
    "WinRDS is not installed or is an older version. Use the CD to install ver 2.3.3 or higher";
constexpr const char* kTooLowMessage = "WinRDS version too low";
#if defined(_WIN32)
constexpr const char* kLibraryKind = "DLL";
constexpr BinaryFormat::Kind kNativeFormat = BinaryFormat::Kind::Pe;
#else
constexpr const char* kLibraryKind = "shared object";
constexpr BinaryFormat::Kind kNativeFormat = BinaryFormat::Kind::Elf;
#endif

enum class Verdict { Ok, Fail, Note };

const char* verdictText(Verdict verdict) {
    return verdict == Verdict::Ok ? "ok" : verdict == Verdict::Fail ? "FAIL" : "note";
}

struct Step {
    std::string name;
    Verdict verdict;
    std::string detail;
};

struct Report {
    std::vector<Step> steps;
    void add(const char* name, Verdict verdict, std::string detail) {
        steps.push_back({name, verdict, std::move(detail)});
    }
};

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The path the plug-in builds from the value's text: the current directory's WinRDS.dll wins
// over the registry, and "winrds" is appended with one backslash.
struct Lookup {
    arm::InstallValue value;  // as the plug-in reads it
    bool inCurrentDirectory = false;
    std::string path;  // empty: the plug-in stops before loading
};

Lookup lookUp() {
    Lookup lookup;
    lookup.value = arm::readInstallDirectory(arm::kValueBufferSize);
    if (lookup.value.state == arm::ValueState::KeyMissing) return lookup;
    // A failed read leaves the plug-in with an empty path.
    std::string path = lookup.value.state == arm::ValueState::Read ? lookup.value.text : "";
    if (path.empty()) return lookup;
    lookup.inCurrentDirectory = arm::inCurrentDirectory("WinRDS.dll");
    if (lookup.inCurrentDirectory) path = "winrds";
    if (path != "winrds") path += path.back() == '\\' ? "winrds" : "\\winrds";
    lookup.path = path;
    return lookup;
}

// --- the steps ----------------------------------------------------------------------------

// The registry key and its value; false where the plug-in stops. `origin`: where the value
// comes from, as the value's step says it.
bool checkRegistry(const Lookup& lookup, const std::string& origin, Report& report) {
    const arm::InstallValue& value = lookup.value;
    if (value.state == arm::ValueState::KeyMissing) {
        std::string detail = std::string(kKeyName) + " is missing: the plug-in stops here";
#if !defined(_WIN32)
        detail += " (this build's registry lives in the process: --arm-dir DIR sets it)";
#else
        detail += " (the arm maker's installer writes it; --arm-dir DIR sets it for one run)";
#endif
        if (arm::inCurrentDirectory("WinRDS.dll")) {
            detail +=
                "; the WinRDS.dll in the current directory does not help, the registry "
                "comes first";
        }
        report.add("registry key", Verdict::Fail, detail);
        return false;
    }
    report.add("registry key", Verdict::Ok, std::string(kKeyName) + " is present");

    switch (value.state) {
        case arm::ValueState::ValueMissing:
            report.add("InstallDirectory", Verdict::Fail,
                       "the value InstallDirectory is missing: the plug-in stops here");
            return false;
        case arm::ValueState::MissingOrNotAString:
            report.add("InstallDirectory", Verdict::Fail,
                       "the value InstallDirectory is missing or not a string (REG_SZ or "
                       "REG_EXPAND_SZ; this build's registry does not tell which): the plug-in "
                       "counts it as missing and stops here");
            return false;
        case arm::ValueState::Unreadable:
            report.add("InstallDirectory", Verdict::Fail,
                       "cannot be read (" + value.error + "): the plug-in stops here");
            return false;
        case arm::ValueState::TooLong: {
            arm::InstallValue whole = arm::readInstallDirectory(65536);
            bool expand = whole.type == "REG_EXPAND_SZ";
            std::string size =
                whole.state == arm::ValueState::Read ||
                        whole.state == arm::ValueState::ExpandedTooLong
                    ? std::to_string((expand ? whole.stored : whole.text).size() + 1) + " bytes"
                    : "more than 65536 bytes";
            report.add("InstallDirectory", Verdict::Fail,
                       "too long: " + size + " with its terminating NUL, more than the " +
                           std::to_string(arm::kValueBufferSize) +
                           " bytes the plug-in reads; its read fails and it stops here" + origin);
            return false;
        }
        case arm::ValueState::NotAString:
            // Whatever its bytes hold (a REG_BINARY may even spell a folder): the plug-in
            // reads only REG_SZ and REG_EXPAND_SZ as text.
            report.add("InstallDirectory", Verdict::Fail,
                       "of type " + value.type + " (" + std::to_string(value.size) +
                           " bytes), not a string (REG_SZ or REG_EXPAND_SZ): the plug-in "
                           "counts it as missing and stops here");
            return false;
        case arm::ValueState::ExpandedTooLong:
            report.add("InstallDirectory", Verdict::Fail,
                       quoted(value.stored) + " of type REG_EXPAND_SZ expands to " +
                           std::to_string(value.expanded) +
                           " bytes with its terminating NUL: the plug-in keeps at most " +
                           std::to_string(arm::kValueBufferSize) +
                           " bytes of an expansion, without the NUL, so it counts the value as "
                           "missing and stops here");
            return false;
        case arm::ValueState::KeyMissing:
        case arm::ValueState::Read:
            break;
    }
    bool expanded = value.type == "REG_EXPAND_SZ";
    std::string stored = expanded ? " (REG_EXPAND_SZ " + quoted(value.stored) + ")" : "";
    if (value.text.empty()) {
        report.add("InstallDirectory", Verdict::Fail,
                   "empty" + (expanded ? " once expanded" + stored : "") +
                       ": the plug-in stops here" + origin);
        return false;
    }
    std::string detail = quoted(value.text) + (expanded ? ", expanded from" + stored : "");
    report.add("InstallDirectory", Verdict::Ok, detail + origin);
    return true;
}

// The file's headers against what the process that loads it can load; informs only.
void checkFormat(const std::string& file, Report& report) {
    BinaryFormat format = readBinaryFormat(file);
#if defined(_WIN64)
    // The x64 plug-in loads it in its bridge, an i686 program.
    const arm::Machine host = {32, 0x014C, "i386"};
    const std::string loader = "the x64 plug-in loads it in its 32-bit (i386) bridge";
#else
    const arm::Machine host = arm::hostMachine();
    const std::string loader =
        "the plug-in runs in a " + std::to_string(host.bits) + "-bit (" + host.name + ") process";
#endif
    std::string what;
    switch (format.kind) {
        case BinaryFormat::Kind::Unreadable:
            report.add("format", Verdict::Fail, "cannot read " + file + ": " + format.error);
            return;
        case BinaryFormat::Kind::Other:
            report.add("format", Verdict::Fail,
                       std::string("not a ") + kLibraryKind + " at all: " + file +
                           " is neither a Windows DLL nor an ELF shared object");
            return;
        case BinaryFormat::Kind::Pe:
            what = format.library ? "a Windows DLL" : "a Windows program, not a DLL";
            break;
        case BinaryFormat::Kind::Elf:
            what = format.library ? "an ELF shared object" : "an ELF file, not a shared object";
            break;
    }
    std::string bits = format.bits ? std::to_string(format.bits) + "-bit " : "";
    what += ", " + bits + "(" + machineName(format.kind, format.machine) + ")";
    if (format.kind != kNativeFormat) {
        report.add("format", Verdict::Fail,
                   what + ": this build loads " +
                       (kNativeFormat == BinaryFormat::Kind::Pe ? "Windows DLLs"
                                                                : "ELF shared objects (.so)"));
    } else if (!format.library) {
        report.add("format", Verdict::Fail, what);
    } else if (host.bits && (format.bits != host.bits || format.machine != host.code)) {
        report.add("format", Verdict::Fail, what + ": " + loader + ", which cannot load it");
    } else {
        report.add("format", Verdict::Ok, what);
    }
}

// The record RDS_GetVersion filled in (a zeroed 40-byte one, as the plug-in passes), or none.
void reportVersion(const RdsVersion* got, Report& report) {
    if (!got) {
        report.add("version", Verdict::Note,
                   "no RDS_GetVersion: the plug-in counts that as version 0, which passes its "
                   "check (at least 0); the name is missing below");
        return;
    }
    const RdsVersion& version = *got;
    uint32_t value = 100u * static_cast<uint32_t>(version.major) +
                     10u * static_cast<uint32_t>(version.minor) +
                     static_cast<uint32_t>(version.build);
    report.add("version", Verdict::Ok,
               std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                   std::to_string(version.build) + ", that is " + std::to_string(value) +
                   " on the plug-in's scale (100 x major + 10 x minor + build); it asks for "
                   "at least 0, so any version passes");
}

// The 26 names the plug-in resolves, in its order, each there or not by `present(index,
// name)`; false when one is missing.
template <typename Present>
bool reportNames(Present present, Report& report) {
    static const char* const names[] = {
#define KVO_NAME(name, result, params) #name,
        KVO_RDS_ENTRY_POINTS(KVO_NAME)
#undef KVO_NAME
    };
    constexpr int count = sizeof names / sizeof names[0];
    std::string missing;
    int absent = 0;
    for (int n = 0; n < count; ++n) {
        if (present(n, names[n])) continue;
        missing +=
            (absent++ ? ", " : "") + std::string(names[n]) + " (#" + std::to_string(n + 1) + ")";
    }
    if (absent == 0) {
        report.add("entry points", Verdict::Ok,
                   "all " + std::to_string(count) + " names the plug-in resolves are there");
        return true;
    }
    report.add("entry points", Verdict::Fail,
               "lacks " + std::to_string(absent) + " of the " + std::to_string(count) +
                   " names: " + missing + "; the plug-in stops here");
    return false;
}

#if !defined(_WIN64)
// Calls RDS_GetVersion as the plug-in does: stdcall.
void checkVersion(void* library, Report& report) {
    using GetVersion = void(KVO_STDCALL*)(RdsVersion*);
    void* address = host::findSymbol(library, "RDS_GetVersion");
    RdsVersion version{};
    if (address) reinterpret_cast<GetVersion>(address)(&version);
    reportVersion(address ? &version : nullptr, report);
}

bool checkNames(void* library, Report& report) {
    return reportNames(
        [library](int, const char* name) { return host::findSymbol(library, name) != nullptr; },
        report);
}
#else
// What the x64 plug-in shows when its bridge fails, set by walkThroughBridge.
std::string g_bridgeFault;

// The load and what follows, in the x64 plug-in's bridge beside it. Returns as walkArmLibrary.
int walkThroughBridge(const std::string& pluginPath, const arm::LoaderTarget& target,
                      const std::string& path, Report& report, std::string& loaded) {
    std::string folder = pluginPath.substr(0, pluginPath.find_last_of("\\/") + 1);
    arm::BridgeAnswer answer = arm::askBridge(folder.empty() ? "." : folder);
    using State = arm::BridgeAnswer::State;
    if (answer.state == State::Missing) {
        report.add("bridge", Verdict::Fail,
                   "no " + answer.bridge +
                       ": the x64 plug-in loads the arm library in that 32-bit program, and "
                       "stops here without it");
        g_bridgeFault = bridge::faultText(folder, "is missing");
        return 1;
    }
    report.add("bridge", Verdict::Ok,
               answer.bridge + " loads the arm library for the x64 plug-in, with its lookup");
    switch (answer.state) {
        case State::Missing:
        case State::Answered:
            break;
        case State::NotStarted:
            report.add("load", Verdict::Fail,
                       "the bridge would not start (" + answer.error + "): the plug-in stops here");
            g_bridgeFault = bridge::faultText(folder, "could not be started", true);
            return 1;
        case State::NoAnswer:
            report.add("load", Verdict::Fail,
                       "the bridge did not answer (" + answer.error + "): the plug-in stops here");
            g_bridgeFault = bridge::faultText(folder, "did not answer", true);
            return 1;
        case State::Threw:
            report.add("load", Verdict::Fail,
                       "the arm library raised an exception as the bridge loaded it: the "
                       "plug-in stops here");
            return 3;
    }
    if (answer.loadResult == 1) {
        report.add("load", Verdict::Fail,
                   "the bridge's loader refused " + quoted(path) + "; the plug-in stops here");
        return 1;
    }
    loaded = answer.loadedFile;
    if (loaded.empty()) {
        report.add("load", Verdict::Ok, "the bridge loaded it");
    } else if (!target.file.empty() &&
               host::comparablePath(loaded) != host::comparablePath(target.file)) {
        report.add("load", Verdict::Note,
                   "the bridge loaded " + loaded + ", not the file named above");
    } else {
        report.add("load", Verdict::Ok, "the bridge loaded " + loaded);
    }
    reportVersion(answer.hasVersion ? &answer.version : nullptr, report);
    bool complete = reportNames(
        [&answer](int index, const char*) { return (answer.entryPoints >> index) & 1u; }, report);
    return complete && answer.loadResult == 0 ? 0 : 2;
}
#endif

// The arm library's lookup as the plug-in walks it. Returns what LoadWinRds would: 0 loaded
// and complete, 1 not found or not loadable, 2 a name missing; 3 the arm library raised an
// exception in its load (x64: the bridge tells).
int walkArmLibrary(const std::string& pluginPath, const std::string& origin, Report& report,
                   std::string& path, std::string& loaded) {
    Lookup lookup = lookUp();
    if (!checkRegistry(lookup, origin, report)) return 1;
    path = lookup.path;

    std::string here = arm::currentDirectory();
    if (lookup.inCurrentDirectory) {
        report.add("current directory", Verdict::Note,
                   "WinRDS.dll is in the current directory " + here +
                       ": the plug-in loads plain \"winrds\" instead of the registry's folder, "
                       "and the loader's search order decides which file that is");
    } else {
        report.add(
            "current directory", Verdict::Ok,
            "no WinRDS.dll in the current directory " + here + ": the registry's folder counts");
    }

    arm::LoaderTarget target = arm::loaderTarget(path);
    if (target.file.empty()) {
        report.add("path", Verdict::Ok,
                   "the plug-in hands the loader " + quoted(path) +
                       "; the loader's search finds no such library");
        report.add("file", Verdict::Fail, "no " + path + " library in the loader's search path");
    } else {
        report.add("path", Verdict::Ok,
                   "the plug-in hands the loader " + quoted(path) + "; the loader opens " +
                       target.file + " (" + target.how + ")");
        switch (host::pathKind(target.file)) {
            case host::PathKind::File:
                report.add("file", Verdict::Ok, target.file + " exists");
                checkFormat(target.file, report);
                break;
            case host::PathKind::Missing:
                report.add("file", Verdict::Fail, target.file + " does not exist");
                break;
            case host::PathKind::Directory:
                report.add("file", Verdict::Fail, target.file + " is a directory");
                break;
            case host::PathKind::Other:
                report.add("file", Verdict::Fail, target.file + " is not a regular file");
                break;
        }
    }

#if defined(_WIN64)
    return walkThroughBridge(pluginPath, target, path, report, loaded);
#else
    (void)pluginPath;
    // The plug-in tries the load whatever the file looks like: so does the check, to show
    // the loader's own answer.
    std::string error;
    void* library = arm::load(path, error);
    if (!library) {
        report.add(
            "load", Verdict::Fail,
            "the loader refused " + quoted(path) + ": " + error + "; the plug-in stops here");
        return 1;
    }
    loaded = arm::loadedFile(library);
    if (!target.file.empty() && host::comparablePath(loaded) != host::comparablePath(target.file)) {
        report.add("load", Verdict::Note, "loaded " + loaded + ", not the file named above");
    } else {
        report.add("load", Verdict::Ok, "loaded " + loaded);
    }
    checkVersion(library, report);
    bool complete = checkNames(library, report);
    arm::unload(library);
    return complete ? 0 : 2;
#endif
}

// The checks a session makes on the plug-in before it connects; false when one fails.
bool checkPlugin(const std::string& given, Report& report) {
    std::string path = host::absolutePath(host::pluginFile(given));
    switch (host::pathKind(path)) {
        case host::PathKind::File:
            report.add("plug-in file", Verdict::Ok, path + " exists");
            break;
        case host::PathKind::Missing:
            report.add("plug-in file", Verdict::Fail, path + " does not exist");
            return false;
        case host::PathKind::Directory:
            report.add("plug-in file", Verdict::Fail, path + " is a directory");
            return false;
        case host::PathKind::Other:
            report.add("plug-in file", Verdict::Fail, path + " is not a regular file");
            return false;
    }
    std::string error;
    void* library = host::loadLibrary(path, error);
    if (!library) {
        report.add("plug-in load", Verdict::Fail, "the loader refused it: " + error);
        return false;
    }
    report.add("plug-in load", Verdict::Ok, "loaded " + path);
    PluginApi api;
    std::string missing;
    bool ok = resolvePluginApi(host::findSymbol, library, api, missing);
    if (!ok) {
        report.add("plug-in exports", Verdict::Fail,
                   "not a scanner plug-in: it lacks the exports " + missing);
    } else {
        report.add("plug-in exports", Verdict::Ok, "all 20 functions are exported");
        std::string name = path.substr(path.find_last_of("/\\") + 1);
        if (api.ButtonModeAvailable() == kInactiveButtonModes) {
            ok = false;
            report.add("plug-in name", Verdict::Fail,
                       "inactive: its file must be named " + std::string(host::kPluginFileName) +
                           ", not " + name);
        } else {
            report.add("plug-in name", Verdict::Ok, "active under the name " + name);
        }
    }
    host::freeLibrary(library);
    return ok;
}

// --- output -------------------------------------------------------------------------------

std::string json(const std::string& text) {
    return jsonString(text);
}

std::string jsonOrNull(const std::string& text) {
    return text.empty() ? "null" : json(text);
}

}  // namespace

std::string armLibraryPathAsPlugin(std::string& why) {
    Lookup lookup = lookUp();
    switch (lookup.value.state) {
        case arm::ValueState::KeyMissing:
            why = std::string(kKeyName) + " is missing";
            break;
        case arm::ValueState::ValueMissing:
            why = "InstallDirectory is missing";
            break;
        case arm::ValueState::MissingOrNotAString:
            why = "InstallDirectory is missing or not a string";
            break;
        case arm::ValueState::TooLong:
            why = "InstallDirectory is too long for the plug-in";
            break;
        case arm::ValueState::Unreadable:
            why = "InstallDirectory cannot be read";
            break;
        case arm::ValueState::NotAString:
            why = "InstallDirectory is not a string (" + lookup.value.type + ")";
            break;
        case arm::ValueState::ExpandedTooLong:
            why = "InstallDirectory's expansion is too long for the plug-in";
            break;
        case arm::ValueState::Read:
            why = "InstallDirectory is empty";
            break;
    }
    return lookup.path;
}

// Where the value the check reads comes from, as its step says it.
std::string originText(const std::string& armDir, const host::InstallDirectoryOrigin& origin) {
    if (!armDir.empty()) return " (set by --arm-dir for this check, as a session with it sets it)";
#ifndef _WIN32
    (void)origin;  // the registry lives in this process: no earlier run can have changed it
    return "";
#else
    using Kind = host::InstallDirectoryOrigin::Kind;
    switch (origin.kind) {
        case Kind::User:
            return " (the user's value: no kvo-harness run has it changed)";
        case Kind::PutBack:
            return " (the user's value, " + origin.detail + ")";
        case Kind::Kept:
            return " (taken for the user's value: " + origin.detail + ")";
        case Kind::OtherRun:
            return " (" + origin.detail + ")";
    }
    return "";
#endif
}

int runCheck(const Options& options, const host::InstallDirectoryOrigin& origin) {
    // As a session does: --arm-dir points InstallDirectory at the folder for this run only.
    std::string armDir =
        options.armDir.empty() ? std::string() : host::absolutePath(options.armDir);
    std::unique_ptr<host::InstallDirectory> installDirectory;
    if (!armDir.empty()) {
        std::string error;
        installDirectory = host::InstallDirectory::set(armDir, error);
        if (!installDirectory) {
            fprintf(stderr, "kvo-harness: cannot point InstallDirectory at %s: %s\n",
                    shownText(armDir).c_str(), shownText(error).c_str());
            return kExitArm;
        }
    }

    Report report;
    bool pluginOk = options.plugin.empty() || checkPlugin(options.plugin, report);
    std::string path, loaded;
    // A session's plug-in when none is given: the one of that name in the current directory.
    std::string pluginPath = host::absolutePath(
        host::pluginFile(options.plugin.empty() ? host::kPluginFileName : options.plugin));
    int loadResult = walkArmLibrary(pluginPath, originText(armDir, origin), report, path, loaded);
    int exitCode = !pluginOk ? kExitPlugin : loadResult != 0 ? kExitArm : kExitOk;
    std::string message = loadResult == 1   ? kNotInstalledMessage
                          : loadResult == 2 ? kTooLowMessage
                                            : "";
#ifdef _WIN64
    if (loadResult == 1 && !g_bridgeFault.empty()) message = g_bridgeFault;
#endif

    if (options.json) {
        std::string out = "{\"steps\":[";
        for (size_t s = 0; s < report.steps.size(); ++s) {
            const Step& step = report.steps[s];
            out += std::string(s ? "," : "") + "{\"name\":" + json(step.name) +
                   ",\"verdict\":" + json(verdictText(step.verdict)) +
                   ",\"detail\":" + json(step.detail) + "}";
        }
        out += "],\"verdict\":" + json(exitCode == kExitOk ? "ok" : "FAIL") +
               ",\"exit_code\":" + std::to_string(exitCode) +
               ",\"message\":" + jsonOrNull(message) + ",\"arm_path\":" + jsonOrNull(path) +
               ",\"arm_loaded\":" + jsonOrNull(loaded) + "}\n";
        fputs(out.c_str(), stdout);
        return exitCode;
    }

    printf("kvo-harness check: the arm library as the plug-in looks for it at Connect(1)\n");
    for (const Step& step : report.steps) {
        printf("  %-5s %-18s %s\n", verdictText(step.verdict), step.name.c_str(),
               shownText(step.detail).c_str());
    }
    if (exitCode == kExitOk) {
        printf(
            "result: ok: the plug-in loads the arm library; Connect(1) goes on to the arm "
            "itself\n");
        return exitCode;
    }
    printf("result: FAIL (exit code %d)\n", exitCode);
    if (!pluginOk) printf("  the plug-in cannot be used: a session stops before connecting\n");
    if (loadResult == 3) {
        printf("  Connect(1) answers 2 without a message and the arm stays disconnected\n");
    } else if (loadResult != 0) {
        printf("  Connect(1) shows \"%s\" and the arm stays disconnected\n", message.c_str());
    }
    return exitCode;
}

}  // namespace harness
