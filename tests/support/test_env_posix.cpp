#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/posix_hooks.h"
#include "tests/support/test_env.h"

namespace testenv {

namespace {
constexpr const char* kArmKey = "SOFTWARE\\Romer\\WinRDS\\General";
}

std::string buildDir() {
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    return exe.parent_path().parent_path().string();
}

std::string joinPath(const std::string& a, const std::string& b) {
    return a + "/" + b;
}
std::string libraryFile(const std::string& stem) {
    return stem + ".so";
}

bool copyFile(const std::string& from, const std::string& to) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    return !error;
}

void sleepMs(int milliseconds) {
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

void deleteArmKey() {
    platform::posix::registryDeleteKey(kArmKey);
}
void createArmKey() {
    platform::posix::registryCreateKey(kArmKey);
}

void setInstallDirectoryBytes(const void* data, uint32_t size, uint32_t type) {
    platform::posix::registrySetValue(kArmKey, "InstallDirectory", data, size, type);
}

void searchCurrentDirectoryForLibraries(bool searched) {
    platform::posix::setCurrentDirectorySearched(searched);
}

int runInChildProcess(const std::string&) {
    return 0;
}

bool inChildProcess() {
    return true;
}

void setInstallDirectory(const std::string& directory) {
    setInstallDirectoryBytes(directory.c_str(), static_cast<uint32_t>(directory.size() + 1), 1);
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    m_path = (std::filesystem::temp_directory_path() /
              ("kvo-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
                 .string();
    std::filesystem::create_directories(m_path);
}

TempDir::~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
}

CurrentDirectory::CurrentDirectory(const std::string& path) {
    m_previous = std::filesystem::current_path().string();
    std::filesystem::current_path(path);
}

CurrentDirectory::~CurrentDirectory() {
    std::filesystem::current_path(m_previous);
}

struct MessageCapture::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> texts;
};

MessageCapture::MessageCapture() : m_impl(new Impl) {
    platform::posix::setMessageBoxHandler([impl = m_impl](const char* text) {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->texts.emplace_back(text);
    });
}

MessageCapture::~MessageCapture() {
    platform::posix::setMessageBoxHandler(nullptr);
    delete m_impl;
}

std::vector<std::string> MessageCapture::texts() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->texts;
}

struct DebugCapture::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

DebugCapture::DebugCapture() : m_impl(new Impl) {
    platform::posix::setDebugOutputHandler([impl = m_impl](const char* text) {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->lines.emplace_back(text);
    });
}

DebugCapture::~DebugCapture() {
    platform::posix::setDebugOutputHandler(nullptr);
    delete m_impl;
}

std::vector<std::string> DebugCapture::lines() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->lines;
}

bool Library::load(const std::string& path) {
    unload();
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) fprintf(stderr, "dlopen %s: %s\n", path.c_str(), dlerror());
    return m_handle != nullptr;
}

void Library::unload() {
    if (m_handle) dlclose(m_handle);
    m_handle = nullptr;
}

void* Library::symbol(const char* name) const {
    return m_handle ? dlsym(m_handle, name) : nullptr;
}

bool libraryLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// The platform is one shared library here, the plug-in's and this program's alike: its hooks
// see every call, whichever module makes it.
struct SystemWatch::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> loadPaths;
    int forcedAtStart = 0;
};

SystemWatch::SystemWatch(const Library* /*module*/) : m_impl(new Impl) {
    m_impl->forcedAtStart = platform::posix::forcedThreadEnds();
    platform::posix::setLoadObserver([impl = m_impl](const char* path) {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->loadPaths.emplace_back(path);
    });
}

SystemWatch::~SystemWatch() {
    platform::posix::setLoadObserver(nullptr);
    delete m_impl;
}

std::vector<std::string> SystemWatch::loadPaths() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->loadPaths;
}

int SystemWatch::forcedThreadEnds() const {
    return platform::posix::forcedThreadEnds() - m_impl->forcedAtStart;
}

// No import table to redirect here, and the process's clock functions are the sanitizers' too.
struct WallClockJumps::Impl {};
WallClockJumps::WallClockJumps(const Library*, int64_t) : m_impl(nullptr) {}
WallClockJumps::~WallClockJumps() = default;
bool WallClockJumps::supported() {
    return false;
}
int WallClockJumps::reads() const {
    return 0;
}

}  // namespace testenv
