// The arm library as the plug-in finds and loads it: its registry read, its test of the current
// directory and its loader call, each done the same way, plus what a diagnosis needs besides
// (the value's full text, the file the loader will open, the file it did open). One
// implementation per OS: arm_library_win32.cpp, arm_library_posix.cpp (which calls the
// plug-in's own platform library).
#pragma once

#include <cstdint>
#include <string>

namespace harness::arm {

// The size of the plug-in's buffer for InstallDirectory, terminating NUL included.
constexpr uint32_t kValueBufferSize = 260;

enum class ValueState {
    KeyMissing,    // the key cannot be opened
    ValueMissing,  // the key is there, the value is not
    TooLong,       // the value is larger than the buffer it was read into
    Unreadable,    // any other failure of the read
    NotAString,    // Windows: neither REG_SZ nor REG_EXPAND_SZ; the plug-in counts it as missing
    // POSIX: the value is missing or not a string; the in-process registry's read does not
    // tell which, and the plug-in counts both as missing.
    MissingOrNotAString,
    ExpandedTooLong,  // Windows: a REG_EXPAND_SZ whose expansion does not fit the buffer; the
                      // plug-in counts it as missing
    Read,
};

struct InstallValue {
    ValueState state = ValueState::KeyMissing;
    // When read: the text the plug-in uses, up to the first NUL within the value's own bytes
    // (never beyond them); a REG_EXPAND_SZ expanded.
    std::string text;
    std::string stored;     // a REG_EXPAND_SZ's text as stored, before its expansion
    uint32_t size = 0;      // the value's bytes as the registry reports them (Read, NotAString)
    uint32_t expanded = 0;  // ExpandedTooLong: the bytes its expansion needs, NUL included
    std::string type;       // Windows: "REG_SZ", "REG_DWORD", ...; empty where unknown
    std::string error;      // the reason of an Unreadable read
};

// Reads InstallDirectory of HKEY_CURRENT_USER\SOFTWARE\Romer\WinRDS\General into a buffer of
// `bufferSize` bytes, as the plug-in does with kValueBufferSize; on Windows a REG_EXPAND_SZ is
// expanded as the plug-in expands it (ExpandEnvironmentStringsA; the text must fit the buffer,
// without its NUL). The POSIX build reads through the plug-in's own platform library, which
// reads only the two string types, a REG_EXPAND_SZ as it is stored (nothing to expand), and
// reports no type: a value it cannot read is MissingOrNotAString, or TooLong.
InstallValue readInstallDirectory(uint32_t bufferSize);

// The plug-in's test for WinRDS.dll in the current directory (any kind of entry, any case).
bool inCurrentDirectory(const char* name);
std::string currentDirectory();

// The file the loader will open for the path the plug-in hands it, and how it was found;
// empty when the loader will find none.
struct LoaderTarget {
    std::string file;
    std::string how;  // e.g. "the path with .dll added", "the application's folder"
};
LoaderTarget loaderTarget(const std::string& path);

// Loads the library as the plug-in does (LoadLibraryExA with LOAD_WITH_ALTERED_SEARCH_PATH;
// on POSIX the plug-in's own platform::loadLibrary). Null with the loader's reason in `error`
// (Windows: "error N: text"). Its names are looked up with host::findSymbol.
void* load(const std::string& path, std::string& error);
void unload(void* library);
// The file a loaded library came from.
std::string loadedFile(void* library);

// What this program (and so the plug-in it hosts) is: the executable format's word size and
// machine, to compare an arm library's with.
struct Machine {
    int bits = 0;       // 32 or 64; 0 when unknown
    uint16_t code = 0;  // PE machine on Windows, ELF e_machine elsewhere
    const char* name = "";
};
Machine hostMachine();

}  // namespace harness::arm
