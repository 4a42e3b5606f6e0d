// POSIX host services: dlopen, and the in-process registry and message hooks of the plug-in's
// platform library (libkvo_platform.so, shared by the plug-in and this program).
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/posix_hooks.h"
#include "tools/harness/host_os.h"

namespace harness::host {

namespace {

constexpr const char* kInstallKey = "SOFTWARE\\Romer\\WinRDS\\General";
constexpr const char* kInstallValue = "InstallDirectory";

bool endsWithCaseless(const std::string& text, const char* suffix) {
    size_t length = strlen(suffix);
    return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

}  // namespace

std::string pluginFile(const std::string& path) {
    if (endsWithCaseless(path, ".dll")) return path.substr(0, path.size() - 4) + ".so";
    return path;
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char directory[PATH_MAX];
    if (!getcwd(directory, sizeof directory)) return path;
    return std::string(directory) + "/" + path;
}

bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string armLibraryFile(const std::string& directory) {
    return directory + "/winrds.so";
}

void* loadLibrary(const std::string& path, std::string& error) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        error = reason ? reason : "unknown error";
    }
    return library;
}

void* findSymbol(void* library, const char* name) {
    return dlsym(library, name);
}

void freeLibrary(void* library) {
    dlclose(library);
}

namespace {

// The registry lives in this process only: nothing to put back at the end of the run.
class PosixInstallDirectory final : public InstallDirectory {};

class PosixMessages final : public PluginMessages {
  public:
    PosixMessages() {
        platform::posix::setMessageBoxHandler([this](const char* text) {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.emplace_back(text ? text : "");
        });
    }
    ~PosixMessages() override { platform::posix::setMessageBoxHandler(nullptr); }
    std::vector<std::string> texts() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

class PosixArmLibrary final : public ArmLibrary {
  public:
    explicit PosixArmLibrary(void* handle) : handle_(handle) {}
    ~PosixArmLibrary() override { dlclose(handle_); }
    void* symbol(const char* name) override { return dlsym(handle_, name); }

  private:
    void* handle_;
};

}  // namespace

std::unique_ptr<InstallDirectory> InstallDirectory::set(const std::string& directory,
                                                        std::string&) {
    platform::posix::registrySetValue(kInstallKey, kInstallValue, directory.c_str(),
                                      static_cast<uint32_t>(directory.size() + 1));
    return std::make_unique<PosixInstallDirectory>();
}

std::unique_ptr<PluginMessages> PluginMessages::watch(bool) {
    return std::make_unique<PosixMessages>();
}

void showDebugOutput(bool show) {
    if (show) {
        platform::posix::setDebugOutputHandler(nullptr);
    } else {
        platform::posix::setDebugOutputHandler([](const char*) {});
    }
}

std::unique_ptr<ArmLibrary> ArmLibrary::findLoaded() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            const char* path = info->dlpi_name ? info->dlpi_name : "";
            const char* base = strrchr(path, '/');
            base = base ? base + 1 : path;
            if (strcasecmp(base, "winrds.so") != 0) return 0;
            *static_cast<std::string*>(data) = path;
            return 1;
        },
        &found);
    if (found.empty()) return nullptr;
    void* handle = dlopen(found.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    return std::make_unique<PosixArmLibrary>(handle);
}

bool stderrIsTerminal() {
    return isatty(STDERR_FILENO) != 0;
}

}  // namespace harness::host
