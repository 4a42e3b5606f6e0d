#include "tools/harness/session_inputs.h"

#include "tools/arm-recorder/settings.h"
#include "tools/harness/arm_library.h"
#include "tools/harness/check.h"
#include "tools/harness/host_os.h"

namespace harness {

namespace {

constexpr const char* kTraceName = "winrds-trace.csv";

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string folderOf(const std::string& file) {
    std::string folder, name;
    host::splitPath(file, folder, name);
    return folder;
}

// With its trailing separator, as the recorder's own folder is when it reads its settings.
std::string asFolder(const std::string& folder) {
    if (folder.empty() || folder.back() == '/' || folder.back() == '\\') return folder;
#if defined(_WIN32)
    return folder + "\\";
#else
    return folder + "/";
#endif
}

// The files the plug-in's loader will open for the arm library: the one its path leads to
// and, when that path is the bare name (WinRDS.dll in the current directory), the one in
// InstallDirectory that it falls back to.
std::vector<std::string> armLibraryFiles() {
    std::vector<std::string> files;
    std::string why;
    std::string path = armLibraryPathAsPlugin(why);
    if (path.empty()) return files;  // the plug-in stops before loading anything
    std::string file = arm::loaderTarget(path).file;
    if (!file.empty()) files.push_back(file);
    if (path == "winrds") {
        arm::InstallValue value = arm::readInstallDirectory(arm::kValueBufferSize);
        if (value.state == arm::ValueState::Read && !value.text.empty()) {
            std::string installed =
                value.text + (value.text.back() == '\\' ? "winrds" : "\\winrds");
            file = arm::loaderTarget(installed).file;
            if (!file.empty()) files.push_back(file);
        }
    }
    return files;
}

// The file the recorder's loader call opens for the real library's path: on Windows a name
// without an extension gets ".dll".
std::string realLibraryFile(const std::string& path) {
#if defined(_WIN32)
    std::string folder, name;
    host::splitPath(path, folder, name);
    if (name.find('.') == std::string::npos) return path + ".dll";
#endif
    return path;
}

}  // namespace

bool isRecordingName(const std::string& given) {
    std::string name = given;
#if defined(_WIN32)
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
#endif
    const std::string prefix = "recording-";
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    size_t at = prefix.size();
    auto digits = [&](size_t count) {
        for (size_t n = 0; n < count; ++n, ++at) {
            if (at >= name.size() || !isDigit(name[at])) return false;
        }
        return true;
    };
    if (!digits(8) || at >= name.size() || name[at++] != '-' || !digits(6)) return false;
    if (at < name.size() && name[at] == '-') {
        size_t first = ++at;
        while (at < name.size() && isDigit(name[at])) ++at;
        if (at == first) return false;
    }
    std::string extension = name.substr(at);
    return extension == ".csv" || extension == ".log";
}

SessionInputs sessionInputs(const std::string& pluginPath) {
    SessionInputs inputs;
    inputs.files.push_back({"the plug-in", pluginPath});
    for (const std::string& companion : host::pluginCompanions(pluginPath)) {
        inputs.files.push_back({"a library of the plug-in", companion});
    }
    // The virtual arm's trace: the file KVO_ARM_TRACE names, else the one beside the library.
    std::string namedTrace = host::environment("KVO_ARM_TRACE");
    if (!namedTrace.empty()) {
        inputs.files.push_back({"the trace named by KVO_ARM_TRACE", namedTrace});
    }
    for (const std::string& library : armLibraryFiles()) {
        inputs.files.push_back({"the arm library", library});
        std::string folder = asFolder(folderOf(library));
        if (namedTrace.empty()) {
            inputs.files.push_back({"the trace beside the arm library", folder + kTraceName});
        }
        // The arm library may be the recording one: what it reads and writes, as it finds it.
        inputs.files.push_back(
            {"the recording arm library's settings", folder + recorder::kSettingsFileName});
        recorder::Settings settings = recorder::findSettings(folder);
        if (!settings.real.empty()) {
            std::string real = realLibraryFile(settings.real);
            inputs.files.push_back({"the real arm library behind the recorder", real});
            if (namedTrace.empty()) {
                inputs.files.push_back({"the trace of the real arm library behind the recorder",
                                        asFolder(folderOf(real)) + kTraceName});
            }
        }
        if (!settings.out.empty()) inputs.recordingFolders.push_back(settings.out);
    }
    return inputs;
}

}  // namespace harness
