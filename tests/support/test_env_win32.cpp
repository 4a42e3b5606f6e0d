#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tests/support/test_env.h"

namespace testenv {

namespace {
constexpr const char* kArmKey = "SOFTWARE\\Romer\\WinRDS\\General";

// An exception that nothing in the process handles ends the test program at once, with a line
// saying so, instead of starting Wine's debugger (which waits for good under Xvfb). Frame
// handlers, the plug-in's among them, have all had their turn before this filter runs.
LONG WINAPI endOnUnhandledException(EXCEPTION_POINTERS* info) {
    DWORD code = info->ExceptionRecord->ExceptionCode;
    fflush(stdout);
    fprintf(stdout, "\n[ info ] unhandled exception 0x%08lX on thread %lu: the process ends\n",
            static_cast<unsigned long>(code), static_cast<unsigned long>(GetCurrentThreadId()));
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

const bool g_filterSet = (SetUnhandledExceptionFilter(endOnUnhandledException), true);
}  // namespace

std::string buildDir() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string exe(path, length);
    std::string dir = exe.substr(0, exe.find_last_of("\\/"));
    return dir.substr(0, dir.find_last_of("\\/"));
}

std::string joinPath(const std::string& a, const std::string& b) {
    return a + "\\" + b;
}
std::string libraryFile(const std::string& stem) {
    return stem + ".dll";
}

bool copyFile(const std::string& from, const std::string& to) {
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

void sleepMs(int milliseconds) {
    Sleep(milliseconds);
}

void deleteArmKey() {
    RegDeleteTreeA(HKEY_CURRENT_USER, kArmKey);
}

void createArmKey() {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kArmKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
        RegCloseKey(key);
    }
}

void setInstallDirectoryBytes(const void* data, uint32_t size, uint32_t type) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kArmKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    RegSetValueExA(key, "InstallDirectory", 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

void setInstallDirectory(const std::string& directory) {
    setInstallDirectoryBytes(directory.c_str(), static_cast<uint32_t>(directory.size() + 1),
                             REG_SZ);
}

TempDir::TempDir() {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    static std::atomic<int> counter{0};
    m_path = std::string(base) + "kvo-test-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(counter++);
    CreateDirectoryA(m_path.c_str(), nullptr);
}

TempDir::~TempDir() {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((m_path + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::string name = data.cFileName;
            if (name == "." || name == "..") continue;
            std::string full = m_path + "\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryA(full.c_str());
            } else {
                DeleteFileA(full.c_str());
            }
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    RemoveDirectoryA(m_path.c_str());
}

CurrentDirectory::CurrentDirectory(const std::string& path) {
    char previous[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, previous);
    m_previous = previous;
    SetCurrentDirectoryA(path.c_str());
}

CurrentDirectory::~CurrentDirectory() {
    SetCurrentDirectoryA(m_previous.c_str());
}

// Message boxes are real windows here: a watcher finds each by its class and caption, reads
// its text (the static control 0xFFFF) and presses OK.
struct MessageCapture::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> texts;
    std::atomic<bool> stop{false};
    std::thread watcher;

    void watch() {
        while (!stop.load()) {
            HWND box = FindWindowA("#32770", "KvoScannerCimcore");
            if (box) {
                char text[1024] = {0};
                GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    texts.emplace_back(text);
                }
                SendMessageA(box, WM_COMMAND, IDOK, 0);
                for (int i = 0; i < 500 && IsWindow(box); ++i) Sleep(2);
            }
            Sleep(2);
        }
    }
};

MessageCapture::MessageCapture() : m_impl(new Impl) {
    m_impl->watcher = std::thread([this] { m_impl->watch(); });
}

MessageCapture::~MessageCapture() {
    m_impl->stop.store(true);
    m_impl->watcher.join();
    delete m_impl;
}

std::vector<std::string> MessageCapture::texts() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->texts;
}

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C; a vectored handler sees the text first.
struct DebugCapture::Impl {
    static std::mutex mutex;
    static std::vector<std::string>* lines;
    PVOID handler = nullptr;

    static LONG CALLBACK onException(EXCEPTION_POINTERS* info) {
        EXCEPTION_RECORD* record = info->ExceptionRecord;
        if (record->ExceptionCode == 0x40010006 && record->NumberParameters >= 2) {
            std::lock_guard<std::mutex> lock(mutex);
            if (lines) {
                lines->emplace_back(reinterpret_cast<const char*>(record->ExceptionInformation[1]));
            }
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
};
std::mutex DebugCapture::Impl::mutex;
std::vector<std::string>* DebugCapture::Impl::lines = nullptr;

DebugCapture::DebugCapture() : m_impl(new Impl) {
    std::lock_guard<std::mutex> lock(Impl::mutex);
    Impl::lines = new std::vector<std::string>;
    m_impl->handler = AddVectoredExceptionHandler(1, Impl::onException);
}

DebugCapture::~DebugCapture() {
    RemoveVectoredExceptionHandler(m_impl->handler);
    std::lock_guard<std::mutex> lock(Impl::mutex);
    delete Impl::lines;
    Impl::lines = nullptr;
    delete m_impl;
}

std::vector<std::string> DebugCapture::lines() const {
    std::lock_guard<std::mutex> lock(Impl::mutex);
    return Impl::lines ? *Impl::lines : std::vector<std::string>();
}

bool Library::load(const std::string& path) {
    unload();
    m_handle = LoadLibraryA(path.c_str());
    return m_handle != nullptr;
}

void Library::unload() {
    if (m_handle) FreeLibrary(static_cast<HMODULE>(m_handle));
    m_handle = nullptr;
}

void* Library::symbol(const char* name) const {
    return m_handle ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name))
                    : nullptr;
}

}  // namespace testenv
