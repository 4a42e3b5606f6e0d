// What kvo-harness --machine-check finds out about the machine it runs on: the system's
// version, the 1 ms pause the measurement loop reaches, the bridge's start, the shipped files'
// signatures and folder. One file per system (machine_probe_win32.cpp, machine_probe_posix.cpp);
// the report and its output are in machine_check.cpp.
#pragma once

#include <string>
#include <vector>

namespace harness::machine {

struct SystemVersion {
    bool windows = false;
    // Windows: RtlGetVersion's numbers, which no compatibility manifest alters.
    unsigned major = 0, minor = 0, build = 0;
    std::string product;         // ProductName in the registry, "" when absent
    std::string displayVersion;  // DisplayVersion (or the older ReleaseId), "" when absent
    std::string wine;            // ntdll's wine_get_version(), "" when not under Wine
    std::string name;            // elsewhere: the system's name and release (uname)
};
SystemVersion systemVersion();

// The pauses timed in one state of the harness's own window (or, without windows, in none).
struct PauseState {
    std::string name;     // "shown", "minimized", "covered"; "no window" on POSIX
    bool reached = true;  // the window reached the state before the timing began
    std::string how;      // how that was seen, or why not
    std::vector<double> pausesMs;
};

// Times platform::sleepMs(1) back to back on a thread of its own for `secondsPerState` in each
// state, with the timer resolution raised around each timing as a measurement raises it. On
// Windows the window belongs to the calling thread, which pumps its messages meanwhile.
std::vector<PauseState> timePauses(double secondsPerState);

struct BridgeStart {
    enum class State {
        NotUsed,     // the build loads the arm library in its own process
        Missing,     // no bridge in the folder
        NotStarted,  // it would not start, or said nothing: `error` says which
        Answered,
    };
    State state = State::NotUsed;
    std::string path;
    std::string error;
    double startMs = 0;         // from the start to its answer to the first request
    bool endedCleanly = false;  // it quit when told, without being ended by force
};
// Starts the bridge in `folder` as the x64 plug-in starts it and lets it go again.
BridgeStart startBridge(const std::string& folder);

struct ShippedFile {
    std::string path;
    // "signed (valid)", "signed, not trusted", "not signed", or "not checked" when the system's
    // trust provider cannot be reached.
    std::string signature;
    std::string signatureCode;  // WinVerifyTrust's result in hex
    std::string signatureText;  // what that result means
    bool underProgramFiles = false;
};
// This program's own file and folder.
std::string ownPath();
// The program's and plug-in's files named `names` found in `folder`, and `extra` files (the
// plug-in given elsewhere), each with its signature and folder verdict.
std::vector<ShippedFile> shippedFiles(const std::string& folder,
                                      const std::vector<std::string>& names,
                                      const std::vector<std::string>& extra);
// How the signatures are checked, for the report.
const char* signatureMethod();

}  // namespace harness::machine
