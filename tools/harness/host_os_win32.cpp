// Windows host services: the real loader, the current user's registry, and a watcher that
// reads (and by default closes) the plug-in's message boxes.
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/harness/host_os.h"

namespace harness::host {

namespace {

constexpr const char* kInstallValue = "InstallDirectory";
// From the outermost key to the one holding the value.
constexpr const char* kInstallKeys[] = {"SOFTWARE\\Romer", "SOFTWARE\\Romer\\WinRDS",
                                        "SOFTWARE\\Romer\\WinRDS\\General"};
constexpr int kMessageTextId = 0xFFFF;  // the static text of a message box

std::string systemErrorText(DWORD code) {
    char buffer[512] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, buffer, sizeof buffer, nullptr);
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) text = "system error";
    return text + " (error " + std::to_string(code) + ")";
}

}  // namespace

const char* const kPluginFileName = "KvoScannerCimcore.dll";

std::string pluginFile(const std::string& path) {
    return path;
}

std::vector<std::string> pluginCompanions(const std::string&) {
    return {};  // the DLL is self-contained
}

std::string absolutePath(const std::string& path) {
    char buffer[MAX_PATH];
    DWORD length = GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
    if (length == 0 || length >= sizeof buffer) return path;
    return std::string(buffer, length);
}

PathKind pathKind(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::Other;
    return PathKind::File;
}

bool fileExists(const std::string& path) {
    return pathKind(path) == PathKind::File;
}

std::string armLibraryFile(const std::string& directory) {
    bool separated = !directory.empty() && (directory.back() == '\\' || directory.back() == '/');
    return directory + (separated ? "" : "\\") + "winrds.dll";
}

std::string installDirectoryValue() {
    char buffer[MAX_PATH + 1] = "";
    DWORD size = MAX_PATH, type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kInstallKeys[2], 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return std::string();
    }
    LONG status = RegQueryValueExA(key, kInstallValue, nullptr, &type,
                                   reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::string();
    return std::string(buffer, strnlen(buffer, size));
}

std::string fileIdentity(const std::string& path) {
    HANDLE file =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!ok || (info.nFileIndexHigh == 0 && info.nFileIndexLow == 0)) {
        return comparablePath(path);  // no file index from this file system: the path itself
    }
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
           ":" + std::to_string(info.nFileIndexLow);
}

std::string comparablePath(const std::string& path) {
    std::string absolute = absolutePath(path);
    for (char& c : absolute) {
        if (c == '/') c = '\\';
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return absolute;
}

void splitPath(const std::string& path, std::string& folder, std::string& name) {
    std::string absolute = absolutePath(path);
    size_t separator = absolute.find_last_of("\\/");
    if (separator == std::string::npos) {
        folder = ".";
        name = absolute;
        return;
    }
    folder = absolute.substr(0, separator);
    // The root keeps its separator: "C:" alone would be the drive's current folder.
    if (folder.size() == 2 && folder[1] == ':') folder += '\\';
    name = absolute.substr(separator + 1);
}

std::string nameKey(const std::string& name) {
    // Folded to upper case as NTFS compares names, through UTF-16 (the name is in the ANSI
    // code page); as is when it cannot be converted.
    int length =
        MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (length <= 0) return name;
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), &wide[0], length);
    CharUpperBuffW(&wide[0], static_cast<DWORD>(wide.size()));
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return name;
    std::string key(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, &key[0], bytes, nullptr, nullptr);
    return key;
}

std::string fileKey(const std::string& path) {
    std::string identity = fileIdentity(path);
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
    char buffer[32768];
    DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
}

FILE* createTempBeside(const std::string& target, std::string& tempPath, std::string& error) {
    std::string absolute = absolutePath(target);
    size_t separator = absolute.find_last_of("\\/");
    std::string directory =
        separator == std::string::npos ? "." : absolute.substr(0, separator + 1);
    char name[MAX_PATH];
    if (GetTempFileNameA(directory.c_str(), "kvo", 0, name) == 0) {
        error = systemErrorText(GetLastError());
        return nullptr;
    }
    FILE* file = fopen(name, "wb");
    if (!file) {
        error = lastErrorText();
        DeleteFileA(name);
        return nullptr;
    }
    tempPath = name;
    return file;
}

bool replaceFile(const std::string& tempPath, const std::string& target, std::string& error) {
    if (!MoveFileExA(tempPath.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = systemErrorText(GetLastError());
        return false;
    }
    return true;
}

void removeFile(const std::string& path) {
    DeleteFileA(path.c_str());
}

bool writable(const std::string& path, std::string& error) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        error = "the file is read-only";
        return false;
    }
    return true;
}

std::string lastErrorText() {
    return strerror(errno);
}

void* loadLibrary(const std::string& path, std::string& error) {
    // No system dialog about a missing file or dependency: the harness reports it itself.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE library = LoadLibraryA(path.c_str());
    DWORD code = GetLastError();
    SetErrorMode(previous);
    if (!library) error = systemErrorText(code);
    return reinterpret_cast<void*>(library);
}

void* findSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void freeLibrary(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

namespace {

// The note of a run that changed InstallDirectory: which process, the user's value (or that
// there was none), the keys the run created and the value it wrote.
constexpr const char* kNoteKey = "SOFTWARE\\KvoScannerCimcore\\kvo-harness";
constexpr const char* kNoteParentKey = "SOFTWARE\\KvoScannerCimcore";

struct Note {
    DWORD process = 0;
    unsigned long long started = 0;  // the process's creation time (a process id is reused)
    bool hadValue = false;
    DWORD oldType = REG_SZ;
    std::string oldData;
    DWORD createdKeys = 0;  // how many of kInstallKeys, innermost last, the run created
    std::string written;
};

unsigned long long processStart(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool stillRunning(DWORD id, unsigned long long started) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!process) return false;
    DWORD code = 0;
    bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
                   processStart(process) == started;
    CloseHandle(process);
    return running;
}

bool readValue(HKEY key, const char* name, DWORD& type, std::string& data) {
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    data.assign(size, '\0');
    if (RegQueryValueExA(key, name, nullptr, &type,
                         reinterpret_cast<BYTE*>(size ? &data[0] : nullptr),
                         &size) != ERROR_SUCCESS) {
        return false;
    }
    data.resize(size);
    return true;
}

// A string value's text: the data without its terminating NUL (or NULs).
std::string withoutNul(std::string data) {
    while (!data.empty() && data.back() == '\0') data.pop_back();
    return data;
}

bool readNote(Note& note) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kNoteKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    std::string data;
    bool ok = readValue(key, "process", type, data) && type == REG_DWORD && data.size() == 4;
    if (ok) memcpy(&note.process, data.data(), 4);
    ok = ok && readValue(key, "started", type, data) && type == REG_QWORD && data.size() == 8;
    if (ok) memcpy(&note.started, data.data(), 8);
    ok = ok && readValue(key, "createdKeys", type, data) && type == REG_DWORD && data.size() == 4;
    if (ok) memcpy(&note.createdKeys, data.data(), 4);
    ok = ok && readValue(key, "written", type, note.written) && type == REG_SZ;
    note.written = withoutNul(note.written);
    note.hadValue = readValue(key, "userValue", note.oldType, note.oldData);
    RegCloseKey(key);
    return ok;
}

bool writeNote(const Note& note) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kNoteKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    bool ok =
        RegSetValueExA(key, "process", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&note.process),
                       4) == ERROR_SUCCESS &&
        RegSetValueExA(key, "started", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&note.started),
                       8) == ERROR_SUCCESS &&
        RegSetValueExA(key, "createdKeys", 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&note.createdKeys), 4) == ERROR_SUCCESS &&
        RegSetValueExA(key, "written", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(note.written.c_str()),
                       static_cast<DWORD>(note.written.size() + 1)) == ERROR_SUCCESS &&
        (!note.hadValue ||
         RegSetValueExA(key, "userValue", 0, note.oldType,
                        reinterpret_cast<const BYTE*>(note.oldData.data()),
                        static_cast<DWORD>(note.oldData.size())) == ERROR_SUCCESS);
    RegCloseKey(key);
    return ok;
}

void removeNote() {
    RegDeleteKeyA(HKEY_CURRENT_USER, kNoteKey);
    RegDeleteKeyA(HKEY_CURRENT_USER, kNoteParentKey);  // fails, harmlessly, if not empty
}

// Puts back the user's value (or its absence, and the absence of the keys the run created).
void putBack(bool hadValue, DWORD type, const std::string& data, DWORD createdKeys) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kInstallKeys[2], 0, KEY_SET_VALUE, &key) ==
        ERROR_SUCCESS) {
        if (hadValue) {
            RegSetValueExA(key, kInstallValue, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size()));
        } else {
            RegDeleteValueA(key, kInstallValue);
        }
        RegCloseKey(key);
    }
    for (DWORD k = 0; k < createdKeys && k < 3; ++k) {
        RegDeleteKeyA(HKEY_CURRENT_USER, kInstallKeys[2 - k]);  // fails, harmlessly, if not empty
    }
}

class Win32InstallDirectory final : public InstallDirectory {
  public:
    bool hadValue = false;
    DWORD oldType = REG_SZ;
    std::string oldData;
    std::vector<const char*> createdKeys;  // outermost first
    bool noted = false;                    // this run's note is in the registry

    ~Win32InstallDirectory() override {
        putBack(hadValue, oldType, oldData, static_cast<DWORD>(createdKeys.size()));
        if (noted) removeNote();
    }
};

class Win32Messages final : public PluginMessages {
  public:
    explicit Win32Messages(bool dismiss) : dismiss_(dismiss) {
        watcher_ = std::thread([this] {
            while (!stop_.load()) {
                EnumWindows(&Win32Messages::visit, reinterpret_cast<LPARAM>(this));
                Sleep(20);
            }
        });
    }
    ~Win32Messages() override {
        stop_.store(true);
        watcher_.join();
    }
    std::vector<std::string> texts() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

  private:
    static BOOL CALLBACK visit(HWND window, LPARAM self) {
        reinterpret_cast<Win32Messages*>(self)->look(window);
        return TRUE;
    }

    void look(HWND window) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process != GetCurrentProcessId() || !IsWindowVisible(window)) return;
        char className[32] = "";
        GetClassNameA(window, className, sizeof className);
        if (strcmp(className, "#32770") != 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!seen_.insert(window).second) return;
        char text[1024] = "";
        GetDlgItemTextA(window, kMessageTextId, text, sizeof text);
        texts_.emplace_back(text);
        if (dismiss_) {
            PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(window, IDOK)));
        }
    }

    bool dismiss_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::set<HWND> seen_;
    std::thread watcher_;
};

class Win32ArmLibrary final : public ArmLibrary {
  public:
    explicit Win32ArmLibrary(HMODULE module) : module_(module) {}
    ~Win32ArmLibrary() override { FreeLibrary(module_); }
    void* symbol(const char* name) override {
        return reinterpret_cast<void*>(GetProcAddress(module_, name));
    }
    std::string path() override {
        char buffer[MAX_PATH];
        DWORD length = GetModuleFileNameA(module_, buffer, sizeof buffer);
        return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
    }

  private:
    HMODULE module_;
};

}  // namespace

InstallDirectoryOrigin recoverInstallDirectory() {
    InstallDirectoryOrigin origin;
    Note note;
    HKEY probe = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kNoteKey, 0, KEY_QUERY_VALUE, &probe) != ERROR_SUCCESS) {
        return origin;
    }
    RegCloseKey(probe);
    std::string process;
    if (!readNote(note)) {  // a note cut short: nothing in it can be trusted
        removeNote();
        origin.kind = InstallDirectoryOrigin::Kind::Kept;
        origin.detail =
            "an unreadable note of an earlier kvo-harness run was removed; the value "
            "is left as it is";
        return origin;
    }
    process = "process " + std::to_string(note.process);
    if (stillRunning(note.process, note.started)) {
        origin.kind = InstallDirectoryOrigin::Kind::OtherRun;
        origin.detail = "kvo-harness's own: a run still going (" + process + ") set it to \"" +
                        note.written + "\" and puts the user's value back when it ends";
        return origin;
    }
    HKEY key = nullptr;
    DWORD type = 0;
    std::string now;
    bool present = false;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kInstallKeys[2], 0, KEY_QUERY_VALUE, &key) ==
        ERROR_SUCCESS) {
        present = readValue(key, kInstallValue, type, now);
        RegCloseKey(key);
    }
    if (present && type == REG_SZ && withoutNul(now) == note.written) {
        putBack(note.hadValue, note.oldType, note.oldData, note.createdKeys);
        origin.kind = InstallDirectoryOrigin::Kind::PutBack;
        origin.detail = "put back: a kvo-harness run that did not end (" + process +
                        ") had left it at \"" + note.written + "\"";
    } else {
        origin.kind = InstallDirectoryOrigin::Kind::Kept;
        origin.detail = "changed since a kvo-harness run that did not end (" + process +
                        ") set it: left as it is";
    }
    removeNote();
    return origin;
}

// The real registry: set with reg add, not through the harness.
bool fillRegistry(std::string&) {
    return true;
}

std::unique_ptr<InstallDirectory> InstallDirectory::set(const std::string& directory,
                                                        std::string& error) {
    auto setting = std::make_unique<Win32InstallDirectory>();
    for (const char* path : kInstallKeys) {
        HKEY existing = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &existing) == ERROR_SUCCESS) {
            RegCloseKey(existing);
        } else {
            setting->createdKeys.push_back(path);
        }
    }
    HKEY key = nullptr;
    LONG status = RegCreateKeyExA(HKEY_CURRENT_USER, kInstallKeys[2], 0, nullptr, 0,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        error = "cannot create HKEY_CURRENT_USER\\" + std::string(kInstallKeys[2]) + ": " +
                systemErrorText(static_cast<DWORD>(status));
        setting->createdKeys.clear();
        return nullptr;
    }
    DWORD size = 0;
    if (RegQueryValueExA(key, kInstallValue, nullptr, &setting->oldType, nullptr, &size) ==
        ERROR_SUCCESS) {
        setting->oldData.resize(size);
        if (RegQueryValueExA(key, kInstallValue, nullptr, &setting->oldType,
                             reinterpret_cast<BYTE*>(&setting->oldData[0]),
                             &size) == ERROR_SUCCESS) {
            setting->oldData.resize(size);
            setting->hadValue = true;
        }
    }
    // The note first, so that however this run ends the next one can put the value back.
    // While another run that is still going has a note of its own, that note holds the user's
    // value: this run then puts back what it found, as that run will after it.
    Note other;
    if (!readNote(other) || !stillRunning(other.process, other.started)) {
        Note note;
        note.process = GetCurrentProcessId();
        note.started = processStart(GetCurrentProcess());
        note.hadValue = setting->hadValue;
        note.oldType = setting->oldType;
        note.oldData = setting->oldData;
        note.createdKeys = static_cast<DWORD>(setting->createdKeys.size());
        note.written = directory;
        if (!writeNote(note)) {
            RegCloseKey(key);
            removeNote();
            error = "cannot keep a note of the user's InstallDirectory under HKEY_CURRENT_USER\\" +
                    std::string(kNoteKey);
            setting->createdKeys.clear();
            return nullptr;
        }
        setting->noted = true;
    }
    status = RegSetValueExA(key, kInstallValue, 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(directory.c_str()),
                            static_cast<DWORD>(directory.size() + 1));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        error = "cannot set InstallDirectory: " + systemErrorText(static_cast<DWORD>(status));
        return nullptr;  // the destructor puts back what was there
    }
    return setting;
}

std::unique_ptr<PluginMessages> PluginMessages::watch(bool dismiss) {
    return std::make_unique<Win32Messages>(dismiss);
}

void showDebugOutput(bool) {}

std::unique_ptr<ArmLibrary> ArmLibrary::findLoaded() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(0, "winrds.dll", &module) || !module) return nullptr;
    return std::make_unique<Win32ArmLibrary>(module);
}

namespace {

// version.dll from the system folder, looked up on first use and kept: imported, it would be
// looked for beside the harness first (it is not one of the system's known DLLs).
struct VersionCalls {
    using InfoSize = DWORD(WINAPI*)(LPCSTR, LPDWORD);
    using Info = BOOL(WINAPI*)(LPCSTR, DWORD, DWORD, LPVOID);
    using Query = BOOL(WINAPI*)(LPCVOID, LPCSTR, LPVOID*, PUINT);
    InfoSize infoSize = nullptr;
    Info info = nullptr;
    Query query = nullptr;

    VersionCalls() {
        HMODULE module = LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) return;
        infoSize = reinterpret_cast<InfoSize>(
            reinterpret_cast<void*>(GetProcAddress(module, "GetFileVersionInfoSizeA")));
        info = reinterpret_cast<Info>(
            reinterpret_cast<void*>(GetProcAddress(module, "GetFileVersionInfoA")));
        query = reinterpret_cast<Query>(
            reinterpret_cast<void*>(GetProcAddress(module, "VerQueryValueA")));
    }
};

}  // namespace

std::string fileVersion(const std::string& path) {
    static const VersionCalls calls;
    if (!calls.infoSize || !calls.info || !calls.query) return {};
    DWORD ignored = 0;
    DWORD size = calls.infoSize(path.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<char> block(size);
    if (!calls.info(path.c_str(), 0, size, block.data())) return {};
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!calls.query(block.data(), "\\", reinterpret_cast<void**>(&info), &length) || !info ||
        length < sizeof *info) {
        return {};
    }
    char text[48];
    snprintf(text, sizeof text, "%lu.%lu.%lu.%lu",
             static_cast<unsigned long>(HIWORD(info->dwFileVersionMS)),
             static_cast<unsigned long>(LOWORD(info->dwFileVersionMS)),
             static_cast<unsigned long>(HIWORD(info->dwFileVersionLS)),
             static_cast<unsigned long>(LOWORD(info->dwFileVersionLS)));
    return text;
}

bool stderrIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

}  // namespace harness::host
