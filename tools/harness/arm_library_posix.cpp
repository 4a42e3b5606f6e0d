// POSIX: the plug-in's own platform library does the registry read, the current-directory test
// and the load, so that the harness sees exactly what the plug-in sees.
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "tools/harness/arm_library.h"

namespace harness::arm {

namespace {

constexpr const char* kKey = "SOFTWARE\\Romer\\WinRDS\\General";
constexpr const char* kValue = "InstallDirectory";
// Large enough to show any value a host can set.
constexpr uint32_t kLargestValue = 65536;

bool endsWithCaseless(const std::string& text, const char* suffix) {
    size_t length = strlen(suffix);
    return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

// The entry of `directory` named `name` without regard to case, as the platform library looks
// it up; empty when there is none.
std::string findCaseless(const std::string& directory, const std::string& name) {
    struct stat info;
    std::string exact = directory + "/" + name;
    if (stat(exact.c_str(), &info) == 0) return exact;
    DIR* dir = opendir(directory.c_str());
    if (!dir) return std::string();
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = directory + "/" + entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

std::string absolute(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) return resolved;
    return path;
}

}  // namespace

InstallValue readInstallDirectory(uint32_t bufferSize) {
    InstallValue value;
    std::vector<char> buffer(bufferSize, 0);
    platform::RegistryRead read =
        platform::readCurrentUserValue(kKey, kValue, buffer.data(), bufferSize);
    switch (read) {
        case platform::RegistryRead::KeyMissing:
            return value;
        case platform::RegistryRead::Read:
            value.state = ValueState::Read;
            value.text.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
            return value;
        case platform::RegistryRead::ReadFailed:
            break;
    }
    // The in-process registry fails a read only for a missing value or a small buffer.
    if (bufferSize < kLargestValue) {
        std::vector<char> larger(kLargestValue, 0);
        if (platform::readCurrentUserValue(kKey, kValue, larger.data(), kLargestValue) ==
            platform::RegistryRead::Read) {
            value.state = ValueState::TooLong;
            return value;
        }
    }
    value.state = ValueState::ValueMissing;
    return value;
}

bool inCurrentDirectory(const char* name) {
    return platform::existsInCurrentDirectory(name);
}

std::string currentDirectory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

LoaderTarget loaderTarget(const std::string& path) {
    // As platform::loadLibrary resolves it: '\' separates, "X.dll" stands for "X.so", a name
    // without extension gets ".so", the file is found without regard to case.
    std::string text = path;
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    size_t slash = text.rfind('/');
    std::string directory = slash == std::string::npos ? "." : text.substr(0, slash);
    if (slash == 0) directory = "/";
    std::string file = text.substr(slash == std::string::npos ? 0 : slash + 1);
    if (endsWithCaseless(file, ".dll")) {
        file = file.substr(0, file.size() - 4) + ".so";
    } else if (file.find('.') == std::string::npos) {
        file += ".so";
    }
    std::string found = findCaseless(directory, file);
    if (!found.empty()) {
        return {absolute(found), slash == std::string::npos
                                     ? "found in the current folder, letter case ignored"
                                     : "the path with .so added, letter case ignored"};
    }
    if (slash == std::string::npos) return {};  // left to the dynamic loader's own search
    return {absolute(directory) + "/" + file, "the path with .so added"};
}

void* load(const std::string& path, std::string& error) {
    dlerror();  // a reason below is this load's only
    void* library = platform::loadLibrary(path.c_str());
    if (!library) {
        const char* reason = dlerror();
        error = reason ? reason : "no such file";
    }
    return library;
}

void* symbol(void* library, const char* name) {
    return dlsym(library, name);
}

void unload(void* library) {
    // Kept mapped until the process ends, as the arm library the plug-in loads is: the virtual
    // arm's state lives as long as the process, and memory only an unmapped library pointed to
    // would read as leaked to a leak checker.
    std::string file = loadedFile(library);
    if (void* pinned =
            file.empty() ? nullptr : dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
        dlclose(pinned);
    }
    dlclose(library);
}

std::string loadedFile(void* library) {
    link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return std::string();
    return absolute(map->l_name);
}

Machine hostMachine() {
#if defined(__x86_64__)
    return {64, 62, "x86-64"};
#elif defined(__i386__)
    return {32, 3, "i386"};
#elif defined(__aarch64__)
    return {64, 183, "AArch64"};
#else
    return {};
#endif
}

}  // namespace harness::arm
