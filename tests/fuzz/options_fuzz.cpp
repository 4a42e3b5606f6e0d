// Fuzz target: kvo-harness's command line. The input is the arguments, separated by NUL bytes.
// What the parser promises:
//   - a refusal comes with a message of one line: no control character in it, whatever bytes
//     the arguments held (they are shown escaped), so that it cannot forge output lines;
//     --help alone refuses without one;
//   - an accepted command line is one a session, --check or --machine-check can run with: a
//     plug-in unless --check or --machine-check, --json only with one of them, never both,
//     --machine-check with nothing but --json, counts of at least 1, durations not negative, file,
//     folder and unit values neither empty nor an option, each option listed once;
//   - the same arguments give the same result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/harness/options.h"

namespace {

constexpr size_t kMostArguments = 64;

[[noreturn]] void die(const char* what, const std::string& detail = std::string()) {
    fprintf(stderr, "options fuzz: %s %s\n", what, detail.c_str());
    abort();
}

bool isValue(const std::string& value) {
    return !value.empty() && value.compare(0, 2, "--") != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments = {"kvo-harness"};
    std::string current;
    for (size_t n = 0; n < size; ++n) {
        if (data[n] == 0) {
            arguments.push_back(current);
            current.clear();
            if (arguments.size() > kMostArguments) return 0;
        } else {
            current += static_cast<char>(data[n]);
        }
    }
    if (size > 0) arguments.push_back(current);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(arguments.size());

    harness::Options options;
    std::string error;
    bool accepted = harness::parseOptions(argc, argv.data(), options, error);
    harness::Options again;
    std::string againError;
    if (harness::parseOptions(argc, argv.data(), again, againError) != accepted ||
        againError != error) {
        die("a different result the second time:", error + " | " + againError);
    }
    if (!accepted) {
        for (unsigned char c : error) {
            if (c < 0x20 || c == 0x7F) die("a control character in the message:", error);
        }
        if (error.empty()) {
            bool help = false;
            for (const std::string& argument : arguments) {
                help = help || argument == "-h" || argument == "--help";
            }
            if (!help) die("a refusal without a message");
        }
        return 0;
    }
    if (!error.empty()) die("a message beside an accepted command line:", error);
    bool noSession = options.check || options.machineCheck;
    if (!noSession && options.plugin.empty()) die("accepted without a plug-in");
    if (options.json && !noSession) die("--json accepted without --check or --machine-check");
    if (options.check && options.machineCheck) die("--check accepted with --machine-check");
    if (options.machineCheck) {
        for (const std::string& name : options.given) {
            if (name != "--machine-check" && name != "--json") {
                die("--machine-check accepted with", name);
            }
        }
    }
    if (options.points && *options.points < 1) die("a count below 1");
    if (options.durationMs && *options.durationMs < 0) die("a negative duration");
    for (const std::string* value : {&options.jsonl, &options.svg, &options.armDir}) {
        if (!value->empty() && !isValue(*value)) die("an option taken as a value:", *value);
    }
    if (!isValue(options.unit)) die("a unit that is empty or an option:", options.unit);
    for (size_t a = 0; a < options.given.size(); ++a) {
        for (size_t b = a + 1; b < options.given.size(); ++b) {
            if (options.given[a] == options.given[b]) die("an option listed twice");
        }
    }
    if (options.faults.stopAfter && *options.faults.stopAfter < 0) die("a negative stop-after");
    return 0;
}
