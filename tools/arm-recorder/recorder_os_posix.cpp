// The recorder's operating-system services on POSIX (the native Linux build).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tools/arm-recorder/recorder_os.h"

namespace recorder::os {

// dladdr on this function's own address names the shared object holding the code, which is the
// recorder, in the form the loader recorded; a failed lookup or a missing name gives the empty
// string.
std::string ownPath() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ownPath), &info) && info.dli_fname) return info.dli_fname;
    return std::string();
}

// Only '/' separates: "/opt/arm/lib.so" gives "/opt/arm/", and "lib.so" gives "".
std::string directoryOf(const std::string& path) {
    size_t separator = path.find_last_of('/');
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

bool isAbsolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

// The current directory is prefixed as is, with no "." or ".." folded: "logs/a.txt" under
// "/home/u" becomes "/home/u/logs/a.txt". If getcwd fails, as it does for a directory longer than
// the buffer, the path comes back unchanged.
std::string absolutePath(const std::string& path) {
    if (path.empty() || isAbsolute(path)) return path;
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer)) return path;
    return std::string(buffer) + "/" + path;
}

std::string environment(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

// RTLD_NOW binds every symbol now, so a missing import fails this call rather than a later arm
// call. RTLD_LOCAL keeps the real library's names, which match the recorder's, out of the global
// lookup scope.
void* loadLibrary(const std::string& path, std::string& error) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        error = reason ? reason : "dlopen failed";
    }
    return library;
}

void* findSymbol(void* library, const char* name) {
    return dlsym(library, name);
}

void freeLibrary(void* library) {
    dlclose(library);
}

// Handles to the same object share one link_map, so the recorder's map, found from this function's
// address, is compared with the loaded library's; if either lookup fails, the two count as
// different.
bool isOwnModule(void* library) {
    Dl_info info;
    link_map* own = nullptr;
    link_map* other = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(&isOwnModule), &info, reinterpret_cast<void**>(&own),
                 RTLD_DL_LINKMAP)) {
        return false;
    }
    if (dlinfo(library, RTLD_DI_LINKMAP, &other) != 0) return false;
    return own == other;
}

bool File::createNew(const std::string& path, bool& exists, std::string& error) {
    close();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    exists = fd < 0 && errno == EEXIST;
    if (fd < 0) {
        error = strerror(errno);
        return false;
    }
    // Descriptor 0 is valid, so the handle holds the descriptor plus one and null stays free to
    // mean closed; write and close subtract the one again.
    handle_ = reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);  // never null
    return true;
}

bool File::write(const std::string& text) {
    if (!handle_) return false;
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle_) - 1);
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        // A return of zero counts as failure, so the loop cannot spin without progress.
        if (written <= 0) return false;
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

void File::close() {
    if (!handle_) return;
    ::close(static_cast<int>(reinterpret_cast<intptr_t>(handle_) - 1));
    handle_ = nullptr;
}

bool removeFile(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

std::string lastErrorText() {
    return strerror(errno);
}

void debugOutput(const std::string& line) {
    fprintf(stderr, "%s\n", line.c_str());
}

uint64_t threadId() {
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

void localTime(std::string& readable, std::string& compact) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    readable = text;
    strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    compact = text;
}

}  // namespace recorder::os
