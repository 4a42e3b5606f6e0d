// POSIX host services: dlopen, and the in-process registry and message hooks of the plug-in's
// platform library (libkvo_platform.so, shared by the plug-in and this program).
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/posix_hooks.h"
#include "tools/harness/host_os.h"

namespace harness::host {

namespace {

// The key and value the plug-in reads, here stored in the platform library's in-process registry.
constexpr const char* kInstallKey = "SOFTWARE\\Romer\\WinRDS\\General";
constexpr const char* kInstallValue = "InstallDirectory";

// Caseless, so "X.DLL" matches as well as "x.dll".
bool endsWithCaseless(const std::string& text, const char* suffix) {
    size_t length = strlen(suffix);
    return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

}  // namespace

const char* const kPluginFileName = "KvoScannerCimcore.so";

std::string pluginFile(const std::string& path) {
    // For example "/opt/KvoScannerCimcore.DLL" becomes "/opt/KvoScannerCimcore.so"; any other path
    // is returned unchanged.
    if (endsWithCaseless(path, ".dll")) return path.substr(0, path.size() - 4) + ".so";
    return path;
}

std::vector<std::string> pluginCompanions(const std::string& pluginPath) {
    size_t separator = pluginPath.find_last_of('/');
    // A bare file name gives "./libkvo_platform.so"; "/x.so" has its separator at 0 and gives
    // "/libkvo_platform.so".
    std::string directory = separator == std::string::npos ? "." : pluginPath.substr(0, separator);
    return {directory + "/libkvo_platform.so"};
}

std::string absolutePath(const std::string& path) {
    // When getcwd fails, the path is returned as given and stays relative; ".." parts are never
    // folded.
    if (!path.empty() && path[0] == '/') return path;
    char directory[PATH_MAX];
    if (!getcwd(directory, sizeof directory)) return path;
    return std::string(directory) + "/" + path;
}

PathKind pathKind(const std::string& path) {
    struct stat info;
    // stat follows links, so a link to a file counts as File and a dangling link as Missing.
    if (stat(path.c_str(), &info) != 0) return PathKind::Missing;
    if (S_ISREG(info.st_mode)) return PathKind::File;
    if (S_ISDIR(info.st_mode)) return PathKind::Directory;
    return PathKind::Other;
}

bool fileExists(const std::string& path) {
    return pathKind(path) == PathKind::File;
}

std::string armLibraryFile(const std::string& directory) {
    return directory + "/winrds.so";
}

// Always empty here: the registry lives in this process and starts empty.
std::string installDirectoryValue() {
    return std::string();
}

std::string fileIdentity(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return std::string();
    // Device and inode numbers, the same for hard links and for paths through symbolic links.
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::string comparablePath(const std::string& path) {
    std::string absolute = absolutePath(path);
    size_t separator = absolute.find_last_of('/');
    std::string directory = absolute.substr(0, separator), name = absolute.substr(separator + 1);
    char resolved[PATH_MAX];
    // Only the directory is resolved, so the file itself need not exist; if realpath fails, the
    // directory stays as written. "/tmp/../var/x" becomes "/var/x".
    if (realpath(directory.empty() ? "/" : directory.c_str(), resolved)) directory = resolved;
    if (name.empty() || name == "." || name == "..") return absolute;
    return (directory == "/" ? "" : directory) + "/" + name;
}

void splitPath(const std::string& path, std::string& folder, std::string& name) {
    std::string absolute = absolutePath(path);
    size_t separator = absolute.find_last_of('/');
    // A separator at 0 means the root: "/x" gives folder "/" and name "x".
    folder = separator == 0 ? "/" : absolute.substr(0, separator);
    name = absolute.substr(separator + 1);
}

std::string nameKey(const std::string& name) {
    return name;
}

std::string fileKey(const std::string& path) {
    std::string identity = fileIdentity(path);
    // The prefixes "file", "in" and "path" keep the three kinds of key from ever comparing equal
    // to one another.
    if (!identity.empty()) return "file " + identity;
    std::string folder, name;
    splitPath(path, folder, name);
    std::string folderIdentity = fileIdentity(folder);
    if (!folderIdentity.empty() && !name.empty() && name != "." && name != "..") {
        return "in " + folderIdentity + " " + nameKey(name);
    }
    return "path " + comparablePath(path);
}

std::string environment(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

namespace {

// The file a path leads to: through a symbolic link its target, so that the link stays.
std::string followLink(const std::string& path) {
    char resolved[PATH_MAX];
    struct stat link;
    // Only a path that is itself a link is resolved; realpath then follows every link down to the
    // final file.
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
        realpath(path.c_str(), resolved)) {
        return resolved;
    }
    return path;
}

}  // namespace

FILE* createTempBeside(const std::string& target, std::string& tempPath, std::string& error) {
    std::string real = followLink(target);
    size_t separator = real.find_last_of('/');
    std::string directory = separator == std::string::npos ? "" : real.substr(0, separator + 1);
    std::string name = separator == std::string::npos ? real : real.substr(separator + 1);
    // The process id and a counter shared by all calls keep names apart; up to 100 names already
    // taken are skipped.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For example "/data/cal.xml" gives "/data/.cal.xml.kvo-1234-0.tmp", a hidden file in the
        // same directory, so the later rename stays on one file system.
        std::string candidate = directory + "." + name + ".kvo-" + std::to_string(getpid()) + "-" +
                                std::to_string(counter++) + ".tmp";
        // 0666 less the umask, like any new file; a file replaced keeps its own mode.
        int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error = lastErrorText();
            return nullptr;
        }
        struct stat existing;
        // The replaced file's permission bits are copied so the replacement keeps them; a failing
        // fchmod is ignored.
        if (stat(real.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
            (void)fchmod(fd, existing.st_mode & 07777);
        }
        FILE* file = fdopen(fd, "wb");
        if (!file) {
            error = lastErrorText();
            // Closing and unlinking leaves no empty temporary file behind when fdopen fails.
            close(fd);
            unlink(candidate.c_str());
            return nullptr;
        }
        tempPath = candidate;
        return file;
    }
    error = "no free name for a temporary file beside it";
    return nullptr;
}

bool replaceFile(const std::string& tempPath, const std::string& target, std::string& error) {
    // Renames onto the link's target, so a symbolic link at `target` stays and leads to the new
    // content.
    if (rename(tempPath.c_str(), followLink(target).c_str()) != 0) {
        error = lastErrorText();
        return false;
    }
    return true;
}

void removeFile(const std::string& path) {
    unlink(path.c_str());
}

bool writable(const std::string& path, std::string& error) {
    if (access(path.c_str(), W_OK) == 0) return true;
    error = lastErrorText();
    return false;
}

std::string lastErrorText() {
    return strerror(errno);
}

void* loadLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here rather than at first
    // call; RTLD_LOCAL keeps its symbols from serving later loads.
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
            // A null text is recorded as empty, so the count of messages stays right.
            texts_.emplace_back(text ? text : "");
        });
    }
    // The handler captures this, so it must be removed before the object goes.
    ~PosixMessages() override { platform::posix::setMessageBoxHandler(nullptr); }
    std::vector<std::string> texts() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy taken under the lock, since the plug-in may add texts from another thread
        // meanwhile.
        return texts_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

class PosixArmLibrary final : public ArmLibrary {
  public:
    PosixArmLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    // The library itself stays mapped (see findLoaded): only this reference goes.
    ~PosixArmLibrary() override { dlclose(handle_); }
    void* symbol(const char* name) override { return dlsym(handle_, name); }
    std::string path() override { return path_; }

  private:
    void* handle_;
    std::string path_;
};

}  // namespace

bool fillRegistry(std::string& error) {
    const char* setting = getenv("KVO_HARNESS_REGISTRY");
    // Unset or empty leaves the registry with no key at all.
    if (!setting || !*setting) return true;
    std::string text(setting);
    if (text == "key") {
        platform::posix::registryCreateKey(kInstallKey);
        return true;
    }
    // The type ends at the first colon, so data may hold more: "REG_SZ:C:/arm" gives data
    // "C:/arm".
    size_t colon = text.find(':');
    std::string type = text.substr(0, colon);
    std::string data = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    std::vector<unsigned char> bytes;
    uint32_t code = 0;
    if (colon != std::string::npos && (type == "REG_SZ" || type == "REG_EXPAND_SZ")) {
        bytes.assign(data.begin(), data.end());
        // The terminating NUL is stored and counted in the size.
        bytes.push_back(0);
        code = type == "REG_SZ" ? platform::posix::kRegistryString
                                : platform::posix::kRegistryExpandString;
    } else if (colon != std::string::npos && type == "REG_BINARY") {
        // "0aFF" gives the bytes 0x0A and 0xFF; empty data gives a zero-length value.
        if (data.size() % 2 != 0 ||
            data.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            error = "KVO_HARNESS_REGISTRY: REG_BINARY takes hex digits, two a byte: " + data;
            return false;
        }
        for (size_t i = 0; i < data.size(); i += 2) {
            bytes.push_back(static_cast<unsigned char>(std::stoul(data.substr(i, 2), nullptr, 16)));
        }
        code = platform::posix::kRegistryBinary;
    } else if (colon != std::string::npos && type == "REG_DWORD") {
        char* end = nullptr;
        errno = 0;
        // strtoull would accept a sign or leading space and wrap "-1", so the first character must
        // be a digit; otherwise ~0ULL with a null end forces the error below. "4294967296" and
        // "12x" fail too.
        unsigned long long number = data.empty() || data[0] < '0' || data[0] > '9'
                                        ? ~0ULL
                                        : strtoull(data.c_str(), &end, 10);
        if (!end || *end || errno || number > 0xFFFFFFFFULL) {
            error =
                "KVO_HARNESS_REGISTRY: REG_DWORD takes a decimal number up to 4294967295: " + data;
            return false;
        }
        // Least significant byte first: 258 gives 02 01 00 00.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(number >> (8 * i)));
        code = platform::posix::kRegistryNumber;
    } else {
        error =
            "KVO_HARNESS_REGISTRY is 'key' or TYPE:DATA with TYPE REG_SZ, REG_EXPAND_SZ, "
            "REG_BINARY or REG_DWORD, not '" +
            text + "'";
        return false;
    }
    platform::posix::registrySetValue(kInstallKey, kInstallValue, bytes.data(),
                                      static_cast<uint32_t>(bytes.size()), code);
    return true;
}

InstallDirectoryOrigin recoverInstallDirectory() {
    return {};
}

std::unique_ptr<InstallDirectory> InstallDirectory::set(const std::string& directory,
                                                        std::string&) {
    // The size counts the terminating NUL. This replaces any KVO_HARNESS_REGISTRY content, so
    // --arm-dir wins, and `error` is never set because the call cannot fail here.
    platform::posix::registrySetValue(kInstallKey, kInstallValue, directory.c_str(),
                                      static_cast<uint32_t>(directory.size() + 1));
    return std::make_unique<PosixInstallDirectory>();
}

// The dismiss flag has no use here: the hook only records texts, and no box waits for a click.
std::unique_ptr<PluginMessages> PluginMessages::watch(bool) {
    return std::make_unique<PosixMessages>();
}

void showDebugOutput(bool show) {
    if (show) {
        // A null handler lets the output through to stderr; the empty lambda swallows every line.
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
            // The base name is compared caseless, so "WinRDS.so" matches; returning 1 stops the
            // walk at the first match.
            if (strcasecmp(base, "winrds.so") != 0) return 0;
            *static_cast<std::string*>(data) = path;
            return 1;
        },
        &found);
    if (found.empty()) return nullptr;
    // Kept mapped until the process ends, also once the plug-in lets it go: the virtual arm's
    // state lives as long as the process, and memory only an unmapped library pointed to
    // would read as leaked to a leak checker.
    void* handle = dlopen(found.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (!handle) return nullptr;
    return std::make_unique<PosixArmLibrary>(handle, found);
}

std::string fileVersion(const std::string&) {
    return {};
}

bool stderrIsTerminal() {
    return isatty(STDERR_FILENO) != 0;
}

}  // namespace harness::host
