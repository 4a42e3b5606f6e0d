#include "tools/harness/options.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "tools/harness/text_format.h"

namespace harness {

namespace {

// An argument as a message quotes it: bytes other than printable ASCII as \xNN.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (unsigned char byte : text) {
        if (byte >= 0x20 && byte != 0x7F) {
            out += static_cast<char>(byte);
        } else {
            char escape[5];
            snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        }
    }
    return out + "'";
}

// A whole decimal number, nothing around it: [+-]digits, within [minimum, maximum].
bool parseInteger(const std::string& text, int64_t minimum, int64_t maximum, int64_t& value) {
    size_t n = 0;
    bool negative = false;
    if (n < text.size() && (text[n] == '+' || text[n] == '-')) negative = text[n++] == '-';
    if (n == text.size()) return false;
    // Accumulated as a negative number, whose range reaches one further than the positive.
    int64_t parsed = 0;
    for (; n < text.size(); ++n) {
        if (text[n] < '0' || text[n] > '9') return false;
        int digit = text[n] - '0';
        if (parsed < (std::numeric_limits<int64_t>::min() + digit) / 10) return false;
        parsed = parsed * 10 - digit;
    }
    if (!negative) {
        if (parsed == std::numeric_limits<int64_t>::min()) return false;
        parsed = -parsed;
    }
    if (parsed < minimum || parsed > maximum) return false;
    value = parsed;
    return true;
}

enum class Kind {
    Flag,
    Int32,
    Milliseconds,
    Count,
    Directory,
    File,
    UnitName,
    PlaneName,
    Fault,
    Text
};

struct OptionSpec {
    const char* name;
    Kind kind;
};

constexpr OptionSpec kOptions[] = {
    {"--arm-dir", Kind::Directory}, {"--button-mode", Kind::Int32},
    {"--detect", Kind::Int32},      {"--sound", Kind::Int32},
    {"--mouse", Kind::Int32},       {"--duration-ms", Kind::Milliseconds},
    {"--points", Kind::Count},      {"--samples", Kind::Count},
    {"--jsonl", Kind::File},        {"--svg", Kind::File},
    {"--plane", Kind::PlaneName},   {"--keep-messages", Kind::Flag},
    {"--quiet", Kind::Flag},        {"--verbose", Kind::Flag},
    {"--fault", Kind::Fault},       {"--arm-error-text", Kind::Text},
    {"--check", Kind::Flag},        {"--json", Kind::Flag},
    {"--unit", Kind::UnitName},     {"--machine-check", Kind::Flag},
};

// What --check works with; any other option is a usage error beside it.
constexpr const char* kCheckOptions[] = {"--check", "--json", "--arm-dir"};
// And what --machine-check works with.
constexpr const char* kMachineCheckOptions[] = {"--machine-check", "--json"};

const OptionSpec* findOption(const std::string& name) {
    for (const OptionSpec& spec : kOptions) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

// Applies one option with its value; false with a message in `error` when the value is bad.
bool apply(const OptionSpec& spec, const std::string& value, Options& options, std::string& error) {
    const std::string name = spec.name;
    constexpr int64_t kLongest = std::numeric_limits<int64_t>::max();
    int64_t number = 0;
    switch (spec.kind) {
        case Kind::Flag:
            break;
        case Kind::Int32: {
            if (!parseInteger(value, INT32_MIN, INT32_MAX, number)) {
                error =
                    name + " needs an integer from -2147483648 to 2147483647, not " + quoted(value);
                return false;
            }
            std::optional<int32_t>* target = name == "--button-mode" ? &options.buttonMode
                                             : name == "--detect"    ? &options.detect
                                             : name == "--sound"     ? &options.sound
                                                                     : &options.mouse;
            *target = static_cast<int32_t>(number);
            return true;
        }
        case Kind::Milliseconds:
            if (!parseInteger(value, 0, kLongest, number)) {
                error = name + " needs a whole number of milliseconds from 0 to " +
                        std::to_string(kLongest) + ", not " + quoted(value);
                return false;
            }
            options.durationMs = number;
            return true;
        case Kind::Count:
            if (!parseInteger(value, 1, kLongest, number)) {
                error = name + " needs a count from 1 to " + std::to_string(kLongest) + ", not " +
                        quoted(value);
                return false;
            }
            options.points = number;
            return true;
        case Kind::Directory:
        case Kind::File:
        case Kind::UnitName: {
            const char* what = spec.kind == Kind::File       ? "a file name"
                               : spec.kind == Kind::UnitName ? "a unit name"
                                                             : "a directory";
            if (value.empty()) {
                error = name + " needs " + what;
                return false;
            }
            // "--jsonl --svg x.svg" lost its value: do not write a file called "--svg".
            if (value.compare(0, 2, "--") == 0) {
                error = name + " needs " + what + ", not the option " + quoted(value);
                if (spec.kind != Kind::UnitName) {
                    // The value as typed, control characters escaped like every echo.
                    error += " (write ./" + shownText(value) + " for a file of that name)";
                }
                return false;
            }
            (name == "--arm-dir" ? options.armDir
             : name == "--jsonl" ? options.jsonl
             : name == "--unit"  ? options.unit
                                 : options.svg) = value;
            return true;
        }
        case Kind::Fault:
            return addFault(value, options.faults, error);
        case Kind::Text:
            // "--arm-error-text --quiet" lost its text: do not take the option for it.
            if (value.compare(0, 2, "--") == 0) {
                error = name + " needs a text, not the option " + quoted(value);
                return false;
            }
            options.faults.errorText = value;
            return true;
        case Kind::PlaneName:
            if (value == "xy") {
                options.plane = Plane::XY;
            } else if (value == "xz") {
                options.plane = Plane::XZ;
            } else if (value == "yz") {
                options.plane = Plane::YZ;
            } else {
                error = "--plane takes xy, xz or yz, not " + quoted(value);
                return false;
            }
            return true;
    }
    return true;
}

}  // namespace

const char* usageText() {
    return "usage: kvo-harness [options] PLUGIN\n"
           "       kvo-harness --check [--json] [--arm-dir DIR] [PLUGIN]\n"
           "       kvo-harness --machine-check [--json] [PLUGIN]\n"
           "Loads a scanner plug-in (e.g. KvoScannerCimcore.dll), connects the arm, runs one\n"
           "measurement and reports every call the plug-in makes on the host's sink.\n"
           "\n"
           "  --arm-dir DIR       point InstallDirectory at DIR (the folder holding winrds.dll)\n"
           "                      for this run; the previous value is restored afterwards\n"
           "  --button-mode N     ButtonModeSet(N): 0 single points, 1 strokes while button 1\n"
           "                      is held, 2 strokes toggled by button 1\n"
           "  --detect N          DetectSet(N): button 2 detection (0 off, odd: short presses\n"
           "                      are clicks, even: every press is a long press)\n"
           "  --sound N           SoundSet(N)\n"
           "  --mouse N           MouseSet(N)\n"
           "  --duration-ms MS    stop the measurement after MS milliseconds\n"
           "  --points N          stop once N points (TrackPoint + StrokePoint) have arrived\n"
           "                      (--samples N is the older name)\n"
           "  --jsonl FILE        write every sink call as one JSON object per line\n"
           "  --svg FILE          draw the session as SVG\n"
           "  --plane P           plane of the drawing: xy (default), xz or yz\n"
           "  --unit NAME         the arm library's length unit, for the drawing's scale and\n"
           "                      the session record (default mm); nothing is converted\n"
           "  --keep-messages     leave the plug-in's message boxes open for the user (Windows);\n"
           "                      by default their text is printed and they are closed\n"
           "  --quiet             no live status line\n"
           "  --verbose           report each step and the plug-in's debugger output\n"
           "  --fault F           make the virtual arm misbehave (repeatable): refuse-connect,\n"
           "                      refuse-reset, hang-waits (waits never return), stop-after=N\n"
           "                      (no sample after the first N)\n"
           "  --arm-error-text T  the virtual arm's error text, which the plug-in shows when\n"
           "                      the arm refuses\n"
           "  --check             no session: walk the plug-in's search for the arm library step\n"
           "                      by step and say where it fails (with PLUGIN: check it too)\n"
           "  --machine-check     no session: report this machine's system version, the 1 ms\n"
           "                      pause the measurement reaches with a window shown, minimized\n"
           "                      and covered, the bridge's start (x64), the signatures and\n"
           "                      folder of the files beside kvo-harness, and the arm library\n"
           "                      the plug-in finds (PLUGIN: its folder holds the bridge)\n"
           "  --json              with --check or --machine-check: the report as one JSON object\n"
           "  -h, --help          this text\n"
           "\n"
           "The measurement also stops on Ctrl+C and, with the virtual arm replaying a trace,\n"
           "once the whole trace has been handled. Settings not given keep the plug-in's own.\n"
           "Output files are replaced only when the run succeeds; an output may not name the\n"
           "plug-in, the arm library, the trace or the other output.\n"
           "\n"
           "Exit codes: 0 success; 1 the measurement could not be started or sink calls went\n"
           "unrecorded; 2 bad usage, or an output that names an input; 3 the plug-in cannot be\n"
           "loaded, lacks exports or is inactive; 4 the arm cannot be connected; 5 an output\n"
           "file cannot be written; 6 the virtual arm's trace cannot be used. --check: 0 the\n"
           "plug-in would load a complete arm library, 3 the plug-in fails, 4 the arm library.\n"
           "--machine-check: 0 nothing found would stop a session, 3 PLUGIN is not there, 4 no\n"
           "arm library is found or the bridge does not start (the pauses are never judged).\n";
}

const char* planeName(Plane plane) {
    switch (plane) {
        case Plane::XY:
            return "xy";
        case Plane::XZ:
            return "xz";
        case Plane::YZ:
            return "yz";
    }
    return "xy";
}

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int a = 1; a < argc; ++a) {
        std::string arg = argv[a];
        if (arg == "-h" || arg == "--help") {
            error.clear();
            return false;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            const OptionSpec* spec = findOption(arg);
            if (!spec) {
                error = "unknown option " + quoted(arg);
                return false;
            }
            bool seen = false;
            for (const std::string& name : options.given) seen = seen || name == arg;
            if (!seen) options.given.push_back(arg);
            if (spec->kind == Kind::Flag) {
                bool* flag = arg == "--keep-messages"   ? &options.keepMessages
                             : arg == "--quiet"         ? &options.quiet
                             : arg == "--check"         ? &options.check
                             : arg == "--json"          ? &options.json
                             : arg == "--machine-check" ? &options.machineCheck
                                                        : &options.verbose;
                *flag = true;
                continue;
            }
            if (a + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            if (!apply(*spec, argv[++a], options, error)) return false;
            continue;
        }
        if (!options.plugin.empty()) {
            error = "one plug-in only: " + quoted(options.plugin) + " and " + quoted(arg);
            return false;
        }
        options.plugin = arg;
    }
    if (options.machineCheck) {
        for (const std::string& name : options.given) {
            bool allowed = false;
            for (const char* option : kMachineCheckOptions) allowed = allowed || name == option;
            if (!allowed) {
                error = "--machine-check takes --json and a plug-in only, not " + name;
                return false;
            }
        }
        return true;  // the plug-in is optional
    }
    if (options.check) {
        for (const std::string& name : options.given) {
            bool allowed = false;
            for (const char* option : kCheckOptions) allowed = allowed || name == option;
            if (!allowed) {
                error = "--check takes --arm-dir, --json and a plug-in only, not " + name;
                return false;
            }
        }
        return true;  // the plug-in is optional
    }
    if (options.json) {
        error = "--json goes with --check or --machine-check only";
        return false;
    }
    if (options.plugin.empty()) {
        error = "no plug-in given";
        return false;
    }
    return true;
}

}  // namespace harness
