// The machine probe on POSIX (machine_probe.h): the system's name and the pauses, which the
// measurement loop makes here too; no windows, no bridge, no signatures.
#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "tools/harness/machine_probe.h"

namespace harness::machine {

SystemVersion systemVersion() {
    SystemVersion version;
    struct utsname names;
    if (uname(&names) == 0) {
        version.name =
            std::string(names.sysname) + " " + names.release + " (" + names.machine + ")";
    }
    return version;
}

std::vector<PauseState> timePauses(double secondsPerState) {
    PauseState state{"no window", true, "this build has no windows", {}};
    // On a thread of its own, as the measurement loop runs.
    std::thread measuring([&state, secondsPerState] {
        using Clock = std::chrono::steady_clock;
        platform::raiseTimerResolution();
        Clock::time_point start = Clock::now(), after;
        do {
            Clock::time_point before = Clock::now();
            platform::sleepMs(1);
            after = Clock::now();
            state.pausesMs.push_back(
                std::chrono::duration<double, std::milli>(after - before).count());
        } while (std::chrono::duration<double>(after - start).count() < secondsPerState);
        platform::restoreTimerResolution();
    });
    measuring.join();
    return {state};
}

BridgeStart startBridge(const std::string&) {
    return BridgeStart();
}

std::string ownPath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

const char* signatureMethod() {
    return "none: signatures are a Windows matter";
}

std::vector<ShippedFile> shippedFiles(const std::string& folder,
                                      const std::vector<std::string>& names,
                                      const std::vector<std::string>& extra) {
    std::vector<ShippedFile> files;
    std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        if (access((base + name).c_str(), F_OK) == 0) paths.push_back(base + name);
    }
    paths.insert(paths.end(), extra.begin(), extra.end());
    for (const std::string& path : paths) {
        ShippedFile file;
        file.path = path;
        file.signature = "not checked";
        file.signatureText = "this build does not check signatures";
        files.push_back(file);
    }
    return files;
}

}  // namespace harness::machine
