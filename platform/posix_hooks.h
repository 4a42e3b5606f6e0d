// POSIX only: the stand-ins for Windows facilities that tests and the host harness fill or
// replace. The platform is one shared library on POSIX, so the plug-in and the program that
// loads it see the same hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

namespace platform::posix {

// Message boxes and debugger output: a null handler restores the default (print to stderr).
using TextHandler = std::function<void(const char* text)>;
void setMessageBoxHandler(TextHandler handler);
void setDebugOutputHandler(TextHandler handler);

// Modal dialogs run headless: the script gets the dialog after its initialisation and may
// send it commands or a close. The dialog's result is what endDialog received (0 if none).
// The default script sends the Cancel command, so a dialog ends at once.
using DialogScript = std::function<void(WindowHandle window, DialogEvents& events)>;
void setDialogScript(DialogScript script);
// When false, runModalDialog fails as a dialog that cannot be created does (-1).
void setDialogsCreatable(bool creatable);
// Windows brought to the top so far.
int bringToTopCount();

// The registry of the current user, in memory. Key paths and value names compare without
// regard to case; setting a value creates its key. Types as Windows numbers them: only the
// two string types are read (an expandable string as it is: no variables to expand here).
constexpr uint32_t kRegistryString = 1;        // REG_SZ
constexpr uint32_t kRegistryExpandString = 2;  // REG_EXPAND_SZ
constexpr uint32_t kRegistryBinary = 3;        // REG_BINARY
constexpr uint32_t kRegistryNumber = 4;        // REG_DWORD
void registryCreateKey(const char* subKey);
void registryDeleteKey(const char* subKey);
void registrySetValue(const char* subKey, const char* name, const void* data, uint32_t size,
                      uint32_t type = kRegistryString);

// The file loadLibrary hands dlopen for a path: '\\' separates like '/', "X.dll" stands for
// "X.so", a name without extension gets ".so", and the file is found in its directory without
// regard to case. When nothing is there, `found` is false and `file` is the path spelled by
// those rules, or for a bare name (no directory) the name alone, which loadLibrary leaves to
// the dynamic loader's own search.
struct LibraryFile {
    std::string directory;  // "." for a bare name
    std::string file;
    bool found = false;
    bool bareName = false;
};
LibraryFile libraryFile(const char* path);

// Whether loadLibrary looks for a bare name in the current directory first, as Windows does by
// default (true), or leaves it to the dynamic loader alone, as a Windows host that removed the
// current directory from its library search (SetDllDirectory(""), SetDefaultDllDirectories).
void setCurrentDirectorySearched(bool searched);

// Sees every path handed to loadLibrary, exactly as given (null: none).
void setLoadObserver(TextHandler observer);
// Threads ended by force so far: forceEndThread on a thread that had not yet ended.
int forcedThreadEnds();

}  // namespace platform::posix
