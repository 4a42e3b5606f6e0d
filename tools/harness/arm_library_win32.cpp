// Windows: the plug-in's registry read, current-directory test and loader call, made the same
// way here (RegOpenKeyA + RegQueryValueExA with the value's type and byte count,
// ExpandEnvironmentStringsA for a REG_EXPAND_SZ, GetFileAttributesA, LoadLibraryExA with
// LOAD_WITH_ALTERED_SEARCH_PATH).
#include <windows.h>

#include <cstring>
#include <vector>

#include "tools/harness/arm_library.h"
#include "tools/harness/host_os.h"

namespace harness::arm {

namespace {

constexpr const char* kKey = "SOFTWARE\\Romer\\WinRDS\\General";
constexpr const char* kValue = "InstallDirectory";

std::string errorText(DWORD code) {
    char buffer[512] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, buffer, sizeof buffer, nullptr);
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return "error " + std::to_string(code) + (text.empty() ? "" : ": " + text);
}

const char* typeName(DWORD type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
        default:
            return "an unusual type";
    }
}

std::string directoryOf(const std::string& file) {
    size_t separator = file.find_last_of("\\/");
    return separator == std::string::npos ? std::string() : file.substr(0, separator);
}

std::string joined(const std::string& directory, const char* name) {
    if (directory.empty()) return name;
    char last = directory.back();
    return directory + (last == '\\' || last == '/' ? "" : "\\") + name;
}

}  // namespace

InstallValue readInstallDirectory(uint32_t bufferSize) {
    InstallValue value;
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_CURRENT_USER, kKey, &key) != ERROR_SUCCESS) return value;
    std::vector<char> buffer(bufferSize, 0);
    DWORD length = bufferSize, type = REG_NONE;
    LONG status = RegQueryValueExA(key, kValue, nullptr, &type,
                                   reinterpret_cast<BYTE*>(buffer.data()), &length);
    RegCloseKey(key);
    bool isString = type == REG_SZ || type == REG_EXPAND_SZ;
    switch (status) {
        case ERROR_SUCCESS:
            value.type = typeName(type);
            value.size = length;
            if (!isString) {
                value.state = ValueState::NotAString;
                break;
            }
            // The value's own byte count bounds the text: one stored without its terminating
            // NUL (written with a short size) ends with its last byte.
            value.text.assign(buffer.data(), strnlen(buffer.data(), length));
            value.state = ValueState::Read;
            if (type == REG_EXPAND_SZ) {
                value.stored = value.text;
                // As the plug-in expands it: into twice MAX_PATH bytes, and the text without its
                // terminating NUL must then fit the buffer.
                std::vector<char> expanded(2 * MAX_PATH, 0);
                DWORD room = static_cast<DWORD>(expanded.size());
                DWORD needed =
                    ExpandEnvironmentStringsA(value.stored.c_str(), expanded.data(), room);
                if (needed == 0) {
                    value.state = ValueState::Unreadable;
                    value.error = "cannot be expanded: " + errorText(GetLastError());
                } else if (needed > room || needed - 1 > bufferSize) {
                    value.state = ValueState::ExpandedTooLong;
                    value.expanded = needed;
                } else {
                    value.text.assign(expanded.data(), strnlen(expanded.data(), needed));
                }
            }
            break;
        case ERROR_FILE_NOT_FOUND:
            value.state = ValueState::ValueMissing;
            break;
        case ERROR_MORE_DATA:
            // Too large for the buffer: a string is too long, anything else is no string.
            value.state = isString ? ValueState::TooLong : ValueState::NotAString;
            value.type = typeName(type);
            value.size = length;
            break;
        default:
            value.state = ValueState::Unreadable;
            value.error = errorText(static_cast<DWORD>(status));
            break;
    }
    return value;
}

bool inCurrentDirectory(const char* name) {
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

std::string currentDirectory() {
    char buffer[MAX_PATH] = "";
    DWORD length = GetCurrentDirectoryA(sizeof buffer, buffer);
    return length > 0 && length < sizeof buffer ? std::string(buffer, length) : ".";
}

LoaderTarget loaderTarget(const std::string& path) {
    if (path.find_first_of("\\/") != std::string::npos) {
        return {host::absolutePath(path + ".dll"), "the path with .dll added"};
    }
    // A bare name: a module of that name already in the process, else the standard search
    // order for a name without a folder (the altered order applies to full paths only).
    std::string file = path + ".dll";
    char found[MAX_PATH] = "";
    if (HMODULE loaded = GetModuleHandleA(file.c_str())) {
        GetModuleFileNameA(loaded, found, sizeof found);
        return {found, "already loaded in this process"};
    }
    std::vector<std::pair<std::string, const char*>> folders;
    if (GetModuleFileNameA(nullptr, found, sizeof found)) {
        folders.push_back({directoryOf(found), "the application's folder"});
    }
    if (GetSystemDirectoryA(found, sizeof found)) folders.push_back({found, "the system folder"});
    if (GetWindowsDirectoryA(found, sizeof found)) folders.push_back({found, "the Windows folder"});
    folders.push_back({currentDirectory(), "the current folder"});
    char pathVariable[32768] = "";
    DWORD length = GetEnvironmentVariableA("PATH", pathVariable, sizeof pathVariable);
    if (length > 0 && length < sizeof pathVariable) {
        std::string list(pathVariable, length);
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(';', start);
            if (end == std::string::npos) end = list.size();
            if (end > start)
                folders.push_back({list.substr(start, end - start), "a folder of PATH"});
            start = end + 1;
        }
    }
    for (const auto& [folder, how] : folders) {
        std::string candidate = joined(folder, file.c_str());
        if (host::fileExists(candidate)) return {candidate, std::string("found in ") + how};
    }
    return {};
}

void* load(const std::string& path, std::string& error) {
    // No system dialog about a missing file or dependency: the check reports it itself.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE library = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    DWORD code = GetLastError();
    SetErrorMode(previous);
    if (!library) error = errorText(code);
    return reinterpret_cast<void*>(library);
}

void unload(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

std::string loadedFile(void* library) {
    char buffer[MAX_PATH] = "";
    DWORD length = GetModuleFileNameA(static_cast<HMODULE>(library), buffer, sizeof buffer);
    return std::string(buffer, length < sizeof buffer ? length : 0);
}

Machine hostMachine() {
#if defined(__i386__) || defined(_M_IX86)
    return {32, 0x014C, "i386"};
#elif defined(__x86_64__) || defined(_M_X64)
    return {64, 0x8664, "x86-64"};
#elif defined(__aarch64__) || defined(_M_ARM64)
    return {64, 0xAA64, "ARM64"};
#else
    return {};
#endif
}

}  // namespace harness::arm
