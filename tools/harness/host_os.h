// The operating-system services the harness needs as a host, one implementation per OS
// (host_os_win32.cpp, host_os_posix.cpp).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace harness::host {

// The name the plug-in's file must have to be active: KvoScannerCimcore.dll (.so on POSIX).
extern const char* const kPluginFileName;

// The file the loader is given for a plug-in path: on POSIX "X.dll" stands for "X.so".
std::string pluginFile(const std::string& path);
// Other files of the plug-in that it cannot work without (POSIX: its platform library).
std::vector<std::string> pluginCompanions(const std::string& pluginPath);
std::string absolutePath(const std::string& path);

enum class PathKind { Missing, File, Directory, Other };
PathKind pathKind(const std::string& path);
bool fileExists(const std::string& path);  // a regular file
// The arm library's file name in a directory, as the plug-in looks for it.
std::string armLibraryFile(const std::string& directory);
// The directory InstallDirectory names now, before the harness changes anything; empty when
// it is not set (always on POSIX, where the registry lives in this process).
std::string installDirectoryValue();

// One key for every spelling of an existing file (other paths, links, letter case where the
// file system ignores it); empty when nothing is at the path.
std::string fileIdentity(const std::string& path);
// An absolute spelling of a path that need not exist, its directory resolved, so that two
// spellings of one future file compare equal.
std::string comparablePath(const std::string& path);
// The folder and the last name of a path made absolute ("C:\\dir" and "x.svg").
void splitPath(const std::string& path, std::string& folder, std::string& name);
// A file name as the file system compares it: folded to one letter case on Windows, as is
// on POSIX.
std::string nameKey(const std::string& name);
// One key for every spelling of a file that may not exist yet: its identity when it exists;
// else its folder's identity with its name (as nameKey gives it), which tells an 8.3 short
// folder name, a \\?\ path and a plain one apart from nothing; else comparablePath.
std::string fileKey(const std::string& path);
// A variable of the process's environment as the libraries in this process read it (on
// Windows the system's, not the C runtime's copy); empty when unset.
std::string environment(const char* name);

// Writing by replacement. createTempBeside makes a new empty file in the directory of
// `target` (which it resolves through a symbolic link) and opens it for writing; the file is
// later moved over the target with replaceFile, or removed. On failure: null / false, and the
// reason in `error`.
FILE* createTempBeside(const std::string& target, std::string& tempPath, std::string& error);
bool replaceFile(const std::string& tempPath, const std::string& target, std::string& error);
void removeFile(const std::string& path);
// Whether an existing file may be written (not read-only); a reason in `error` if not.
bool writable(const std::string& path, std::string& error);
// The last error of the C library (errno) as text.
std::string lastErrorText();

// The real loader: LoadLibraryA / dlopen. Null with a reason in `error` on failure.
void* loadLibrary(const std::string& path, std::string& error);
void* findSymbol(void* library, const char* name);
void freeLibrary(void* library);

// Points the registry value "InstallDirectory" of HKEY_CURRENT_USER
// "SOFTWARE\Romer\WinRDS\General" at a directory for as long as the object lives; what was
// there before (nothing included) is put back on destruction. Windows: before the change, the
// user's value and the one written go to a note of this process in the registry
// (HKEY_CURRENT_USER\SOFTWARE\KvoScannerCimcore\kvo-harness), removed once the value is put
// back; a run that never gets there (killed, say) leaves the note for recoverInstallDirectory.
class InstallDirectory {
  public:
    virtual ~InstallDirectory() = default;
    static std::unique_ptr<InstallDirectory> set(const std::string& directory, std::string& error);
};

// Where the InstallDirectory value in the registry now comes from, as far as the harness knows.
struct InstallDirectoryOrigin {
    enum class Kind {
        User,      // no harness run has it changed: the user's (or the installer's) value
        PutBack,   // a run that did not end had changed it: the user's value is back now
        Kept,      // a run that did not end had changed it, and it was changed again since:
                   // left as it is, taken for the user's
        OtherRun,  // a harness run still going has it changed: the harness's own value
    };
    Kind kind = Kind::User;
    std::string detail;  // for the last three: what happened, in words
};
// Run first by every harness run (Windows; POSIX: nothing to do, the registry lives in the
// process): a note left by a run that did not end puts the user's value back, unless the
// value was changed since that run set it.
InstallDirectoryOrigin recoverInstallDirectory();

// POSIX: the registry lives in this process and starts empty. The environment variable
// KVO_HARNESS_REGISTRY fills InstallDirectory before anything else, as `reg add` would on
// Windows, so that tests can give it any content: "key" (the key without the value), or
// TYPE:DATA with TYPE REG_SZ or REG_EXPAND_SZ (the text, stored with its terminating NUL),
// REG_BINARY (hex digits, two a byte) or REG_DWORD (a decimal number, four bytes). --arm-dir
// still overrides it. False with the reason for a malformed setting. Windows: does nothing.
bool fillRegistry(std::string& error);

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
    // The file it was loaded from.
    virtual std::string path() = 0;
    static std::unique_ptr<ArmLibrary> findLoaded();
};

// The file version in a library's version block ("1.2.0.0"); empty when it has none (always
// on POSIX, where shared objects carry no version block).
std::string fileVersion(const std::string& path);

bool stderrIsTerminal();

}  // namespace harness::host
