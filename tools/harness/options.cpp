#include "tools/harness/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace harness {

namespace {

bool parseLong(const char* text, long minimum, long& value) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    long parsed = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < minimum) return false;
    value = parsed;
    return true;
}

}  // namespace

const char* usageText() {
    return "usage: kvo-harness [options] PLUGIN\n"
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
           "  --samples N         stop once N points (TrackPoint + StrokePoint) have arrived\n"
           "  --jsonl FILE        write every sink call as one JSON object per line\n"
           "  --svg FILE          draw the session as SVG\n"
           "  --plane P           plane of the drawing: xy (default), xz or yz\n"
           "  --keep-messages     leave the plug-in's message boxes open for the user (Windows);\n"
           "                      by default their text is printed and they are closed\n"
           "  --quiet             no live status line\n"
           "  --verbose           report each step and the plug-in's debugger output\n"
           "  -h, --help          this text\n"
           "\n"
           "The measurement also stops on Ctrl+C and, with the virtual arm replaying a trace,\n"
           "once the whole trace has been handled. Settings not given keep the plug-in's own.\n"
           "\n"
           "Exit codes: 0 success; 1 the measurement could not be started or sink calls went\n"
           "unrecorded; 2 bad usage; 3 the plug-in cannot be loaded, lacks exports or is\n"
           "inactive; 4 the arm cannot be connected; 5 an output file cannot be written;\n"
           "6 the virtual arm's trace cannot be used.\n";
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
    struct IntOption {
        const char* name;
        std::optional<int>* target;
    };
    const IntOption intOptions[] = {{"--button-mode", &options.buttonMode},
                                    {"--detect", &options.detect},
                                    {"--sound", &options.sound},
                                    {"--mouse", &options.mouse}};
    struct FlagOption {
        const char* name;
        bool* target;
    };
    const FlagOption flags[] = {{"--keep-messages", &options.keepMessages},
                                {"--quiet", &options.quiet},
                                {"--verbose", &options.verbose}};

    for (int a = 1; a < argc; ++a) {
        std::string arg = argv[a];
        if (arg == "-h" || arg == "--help") {
            error.clear();
            return false;
        }
        bool matched = false;
        for (const FlagOption& flag : flags) {
            if (arg == flag.name) {
                *flag.target = true;
                matched = true;
            }
        }
        if (matched) continue;
        if (arg.size() > 1 && arg[0] == '-') {
            if (a + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            const char* value = argv[++a];
            long number = 0;
            for (const IntOption& option : intOptions) {
                if (arg != option.name) continue;
                matched = true;
                if (!parseLong(value, INT_MIN, number) || number > INT_MAX) {
                    error = arg + " needs an integer, not '" + value + "'";
                    return false;
                }
                *option.target = static_cast<int>(number);
            }
            if (matched) continue;
            if (arg == "--duration-ms" || arg == "--samples") {
                if (!parseLong(value, arg == "--samples" ? 1 : 0, number)) {
                    error = arg +
                            (arg == "--samples" ? " needs a count of at least 1"
                                                : " needs a number of milliseconds") +
                            ", not '" + value + "'";
                    return false;
                }
                (arg == "--samples" ? options.samples : options.durationMs) = number;
            } else if (arg == "--arm-dir") {
                if (!*value) {
                    error = "--arm-dir needs a directory";
                    return false;
                }
                options.armDir = value;
            } else if (arg == "--jsonl") {
                options.jsonl = value;
            } else if (arg == "--svg") {
                options.svg = value;
            } else if (arg == "--plane") {
                std::string plane = value;
                if (plane == "xy") {
                    options.plane = Plane::XY;
                } else if (plane == "xz") {
                    options.plane = Plane::XZ;
                } else if (plane == "yz") {
                    options.plane = Plane::YZ;
                } else {
                    error = "--plane takes xy, xz or yz, not '" + plane + "'";
                    return false;
                }
            } else {
                error = "unknown option " + arg;
                return false;
            }
            continue;
        }
        if (!options.plugin.empty()) {
            error = "one plug-in only: '" + options.plugin + "' and '" + arg + "'";
            return false;
        }
        options.plugin = arg;
    }
    if (options.plugin.empty()) {
        error = "no plug-in given";
        return false;
    }
    return true;
}

}  // namespace harness
