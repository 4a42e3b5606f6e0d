// The operating-system services the harness needs as a host, one implementation per OS
// (host_os_win32.cpp, host_os_posix.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace harness::host {

// The file the loader is given for a plug-in path: on POSIX "X.dll" stands for "X.so".
std::string pluginFile(const std::string& path);
std::string absolutePath(const std::string& path);
bool fileExists(const std::string& path);
// The arm library's file name in a directory, as the plug-in looks for it.
std::string armLibraryFile(const std::string& directory);

// The real loader: LoadLibraryA / dlopen. Null with a reason in `error` on failure.
void* loadLibrary(const std::string& path, std::string& error);
void* findSymbol(void* library, const char* name);
void freeLibrary(void* library);

// Points the registry value "InstallDirectory" of HKEY_CURRENT_USER
// "SOFTWARE\Romer\WinRDS\General" at a directory for as long as the object lives; what was
// there before (nothing included) is put back on destruction.
class InstallDirectory {
  public:
    virtual ~InstallDirectory() = default;
    static std::unique_ptr<InstallDirectory> set(const std::string& directory, std::string& error);
};

// Collects the plug-in's messages (message boxes on Windows, the message hook on POSIX) while
// it lives. With dismiss set, Windows message boxes of this process are closed once their
// text has been read, so that an unattended run cannot hang on one.
class PluginMessages {
  public:
    virtual ~PluginMessages() = default;
    virtual std::vector<std::string> texts() = 0;
    static std::unique_ptr<PluginMessages> watch(bool dismiss);
};

// POSIX: the plug-in's debugger output is shown on stderr only when `show` is set. Windows:
// it goes to the debugger, nothing to do.
void showDebugOutput(bool show);

// The arm library as the plug-in loaded it (the module named winrds), for its optional
// control calls; null when none is loaded. The handle is released on destruction.
class ArmLibrary {
  public:
    virtual ~ArmLibrary() = default;
    virtual void* symbol(const char* name) = 0;
    static std::unique_ptr<ArmLibrary> findLoaded();
};

bool stderrIsTerminal();

}  // namespace harness::host
