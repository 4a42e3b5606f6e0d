// The recorder's operating-system services on Windows.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/arm-recorder/recorder_os.h"
#include "tools/arm-recorder/recorder_win32.h"

namespace recorder {
namespace {
// Set from DllMain through setOwnModule. Until then it is null, so hideExport fails and
// isOwnModule matches only a null handle.
HMODULE g_ownModule = nullptr;
}  // namespace

void setOwnModule(void* module) {
    g_ownModule = static_cast<HMODULE>(module);
}

// Finds the name in the recorder's own in-memory export table: entry n of AddressOfNames pairs
// with entry n of AddressOfNameOrdinals, which indexes AddressOfFunctions, and that address slot
// is set to 0. It returns false when there is no export table, no such name, an out-of-range
// ordinal, or a page that cannot be made writable.
bool hideExport(const char* name) {
    if (!g_ownModule) return false;
    auto* base = reinterpret_cast<BYTE*>(g_ownModule);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (directory.VirtualAddress == 0) return false;
    auto* exports = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    auto* names = reinterpret_cast<DWORD*>(base + exports->AddressOfNames);
    auto* ordinals = reinterpret_cast<WORD*>(base + exports->AddressOfNameOrdinals);
    auto* functions = reinterpret_cast<DWORD*>(base + exports->AddressOfFunctions);
    for (DWORD n = 0; n < exports->NumberOfNames; ++n) {
        if (strcmp(reinterpret_cast<const char*>(base + names[n]), name) != 0) continue;
        if (ordinals[n] >= exports->NumberOfFunctions) return false;
        DWORD* entry = &functions[ordinals[n]];
        DWORD previous = 0;
        // The page is made writable for the one write, and its earlier protection is put back
        // afterwards.
        if (!VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &previous)) return false;
        *entry = 0;
        VirtualProtect(entry, sizeof *entry, previous, &previous);
        return true;
    }
    return false;
}

namespace os {

std::string ownPath() {
    char buffer[MAX_PATH];
    // With a null module handle GetModuleFileNameA reports the executable's path instead. A length
    // equal to the buffer size means the path was cut off, so that case gives the empty string, as
    // a failure does.
    DWORD length = GetModuleFileNameA(g_ownModule, buffer, sizeof buffer);
    if (length == 0 || length >= sizeof buffer) return std::string();
    return std::string(buffer, length);
}

std::string directoryOf(const std::string& path) {
    // Both separators count: "C:\arm\rec.dll" gives "C:\arm\".
    size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

bool isAbsolute(const std::string& path) {
    // C:\..., C:/..., \\server\share\... (a path from the root of the current drive, "\x",
    // counts too: it does not depend on the folder).
    if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
    // A drive-relative "C:arm" fails both tests and counts as relative.
    return !path.empty() && (path[0] == '\\' || path[0] == '/');
}

std::string absolutePath(const std::string& path) {
    char buffer[MAX_PATH];
    // GetFullPathNameA also folds "." and "..". A result that does not fit returns the size it
    // needs, at least the buffer's size, and the path is then left unchanged, as on failure.
    DWORD length = GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
    if (length == 0 || length >= sizeof buffer) return path;
    return std::string(buffer, length);
}

std::string environment(const char* name) {
    char buffer[32768];
    // An empty value and an unset name both give empty, and so does a value too long for the
    // buffer.
    DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    if (length == 0 || length >= sizeof buffer) return std::string();
    return std::string(buffer, length);
}

namespace {
// Trailing line breaks, spaces and dots are cut from the system text before the code is appended,
// so "Access is denied.\r\n" for code 5 becomes "Access is denied (error 5)". With no system text,
// only "error 5" remains.
std::string errorText(DWORD code) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.')) {
        --length;
    }
    char number[32];
    snprintf(number, sizeof number, "error %lu", static_cast<unsigned long>(code));
    return length > 0 ? std::string(text, length) + " (" + number + ")" : std::string(number);
}
}  // namespace

void* loadLibrary(const std::string& path, std::string& error) {
    // As the plug-in loads the arm library: its own folder first for what it imports.
    HMODULE library = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // GetLastError is read at once, before any other call can overwrite it.
    if (!library) error = errorText(GetLastError());
    return library;
}

void* findSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void freeLibrary(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

// A module handle is the module's load address, so a handle the loader hands back for the recorder
// equals the one DllMain received.
bool isOwnModule(void* library) {
    return library == g_ownModule;
}

bool File::createNew(const std::string& path, bool& exists, std::string& error) {
    close();
    // CREATE_NEW fails on an existing name. FILE_SHARE_READ lets others read the file while it is
    // open, but not write to it or delete it.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
        error = errorText(code);
        return false;
    }
    exists = false;
    handle_ = file;
    return true;
}

bool File::write(const std::string& text) {
    if (!handle_) return false;
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        // A call that writes nothing counts as failure, so the loop always either progresses or
        // stops.
        if (!WriteFile(handle_, data, static_cast<DWORD>(left), &written, nullptr) || !written) {
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

void File::close() {
    if (!handle_) return;
    CloseHandle(handle_);
    handle_ = nullptr;
}

bool removeFile(const std::string& path) {
    return DeleteFileA(path.c_str()) != 0;
}

std::string lastErrorText() {
    return errorText(GetLastError());
}

void debugOutput(const std::string& line) {
    OutputDebugStringA((line + "\n").c_str());
}

uint64_t threadId() {
    return GetCurrentThreadId();
}

void localTime(std::string& readable, std::string& compact) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[32];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay,
             now.wHour, now.wMinute, now.wSecond);
    readable = text;
    snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u", now.wYear, now.wMonth, now.wDay,
             now.wHour, now.wMinute, now.wSecond);
    compact = text;
}

}  // namespace os
}  // namespace recorder
