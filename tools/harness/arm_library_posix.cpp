// POSIX: the plug-in's own platform library does the registry read, the current-directory test,
// the path resolution and the load, so that the harness sees exactly what the plug-in sees.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_hooks.h"
#include "tools/harness/arm_library.h"

namespace harness::arm {

namespace {

constexpr const char* kKey = "SOFTWARE\\Romer\\WinRDS\\General";
constexpr const char* kValue = "InstallDirectory";
// Large enough to show any value a host can set.
constexpr uint32_t kLargestValue = 65536;

std::string absolute(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) return resolved;
    return path;
}

}  // namespace

InstallValue readInstallDirectory(uint32_t bufferSize) {
    InstallValue value;
    std::vector<char> buffer(bufferSize, 0);
    uint32_t stored = 0;
    platform::RegistryRead read =
        platform::readCurrentUserValue(kKey, kValue, buffer.data(), bufferSize, &stored);
    switch (read) {
        case platform::RegistryRead::KeyMissing:
            return value;
        case platform::RegistryRead::Read:
            // As the plug-in takes it: up to the first NUL, never beyond the bytes stored.
            value.state = ValueState::Read;
            value.size = stored;
            value.text.assign(buffer.data(), strnlen(buffer.data(), stored));
            return value;
        case platform::RegistryRead::ReadFailed:
            break;
    }
    // The read fails for a value that is missing, larger than the buffer, or not a string.
    // A buffer large enough for any value a host sets tells the long string apart; the other
    // two look alike through this read, which names no type, and the plug-in counts both as
    // missing.
    if (bufferSize < kLargestValue) {
        std::vector<char> larger(kLargestValue, 0);
        if (platform::readCurrentUserValue(kKey, kValue, larger.data(), kLargestValue) ==
            platform::RegistryRead::Read) {
            value.state = ValueState::TooLong;
            return value;
        }
    }
    value.state = ValueState::MissingOrNotAString;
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
    // Resolved by the platform library itself, as its loadLibrary will resolve it.
    platform::posix::LibraryFile library = platform::posix::libraryFile(path.c_str());
    if (library.found) {
        return {absolute(library.file), library.bareName
                                            ? "found in the current folder, letter case ignored"
                                            : "the path with .so added, letter case ignored"};
    }
    if (library.bareName) return {};  // left to the dynamic loader's own search
    return {absolute(library.directory) + library.file.substr(library.directory.size()),
            "the path with .so added"};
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
