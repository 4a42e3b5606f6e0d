// One API over the environment the plug-in sees, with a Win32 and a POSIX implementation, so
// that the same test sources run natively and under 32-bit Wine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testenv {

// The folder of the build these tests belong to (the test program lives in its tests/).
std::string buildDir();
std::string joinPath(const std::string& a, const std::string& b);
// Native file name of a library: "winrds" -> "winrds.dll" / "winrds.so".
std::string libraryFile(const std::string& stem);
bool copyFile(const std::string& from, const std::string& to);
void sleepMs(int milliseconds);

// The arm library's registry key under the current user.
void deleteArmKey();
void createArmKey();
void setInstallDirectory(const std::string& directory);
void setInstallDirectoryBytes(const void* data, uint32_t size, uint32_t type);

// A fresh temporary folder, removed with its files at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// Makes a folder the current directory for the object's lifetime.
class CurrentDirectory {
  public:
    explicit CurrentDirectory(const std::string& path);
    ~CurrentDirectory();

  private:
    std::string m_previous;
};

// Records every message box the plug-in shows and closes it with OK (on Windows the real
// window, found and closed by a watcher thread).
class MessageCapture {
  public:
    MessageCapture();
    ~MessageCapture();
    std::vector<std::string> texts() const;

    struct Impl;

  private:
    Impl* m_impl;
};

// Records debugger output lines.
class DebugCapture {
  public:
    DebugCapture();
    ~DebugCapture();
    std::vector<std::string> lines() const;

    struct Impl;

  private:
    Impl* m_impl;
};

// Takes the current directory out of the library search for bare names (false), as hardened
// hosts do, or puts it back (true). Windows: SetDefaultDllDirectories, which cannot be undone:
// call it in a process of its own (runInChildProcess).
void searchCurrentDirectoryForLibraries(bool searched);

// Windows: runs this test program again for the one test `name` (a gtest filter) and gives
// its exit code; inChildProcess() is true there. POSIX: there is no need, and inChildProcess()
// is always true.
int runInChildProcess(const std::string& name);
bool inChildProcess();

// A library loaded the way a host loads one: by path, symbols by name.
class Library {
  public:
    Library() = default;
    explicit Library(const std::string& path) { load(path); }
    ~Library() { unload(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    bool load(const std::string& path);
    void unload();
    bool loaded() const { return m_handle != nullptr; }
    void* symbol(const char* name) const;
    void* handle() const { return m_handle; }
    template <typename Fn>
    Fn get(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

  private:
    void* m_handle = nullptr;
};

// True when the library file at this path is loaded in the process. The check itself leaves
// no reference behind.
bool libraryLoaded(const std::string& path);

// What code under test asks of the system, from construction on: every path it hands the
// library loader and every thread it ends by force. `module` is the loaded plug-in whose calls
// are watched; null watches the plug-in's code linked into this program. POSIX: through the
// platform's hooks; Windows: through the module's import table (one watch at a time).
class SystemWatch {
  public:
    explicit SystemWatch(const Library* module = nullptr);
    ~SystemWatch();
    SystemWatch(const SystemWatch&) = delete;
    SystemWatch& operator=(const SystemWatch&) = delete;
    std::vector<std::string> loadPaths() const;
    int forcedThreadEnds() const;

    struct Impl;

  private:
    Impl* m_impl;
};

#ifdef _WIN32
// The calls by which `module` (a loaded plug-in) asks for 1 ms timer resolution and keeps it
// honoured, from construction on, in order: "timeBeginPeriod(1)", "timeEndPeriod(1)",
// "GetProcessInformation(throttling)", "SetProcessInformation(throttling, control=0x4,
// state=0x0)". The process's power throttling state is kept by the log, as Windows 11 keeps it:
// it starts as `controlMask` and `stateMask`, or cannot be read at all (`readable` false, as
// before Windows 11); what the module sets is what it reads back. One log at a time.
class TimerCallLog {
  public:
    TimerCallLog(const Library& module, bool readable, unsigned controlMask, unsigned stateMask);
    ~TimerCallLog();
    TimerCallLog(const TimerCallLog&) = delete;
    TimerCallLog& operator=(const TimerCallLog&) = delete;
    std::vector<std::string> calls() const;
    unsigned controlMask() const;
    unsigned stateMask() const;

    struct Impl;

  private:
    Impl* m_impl;
};
#endif

// The system's clock setting jumping as code under test sees it: from construction on, every
// read of the wall clock that `module` (a loaded plug-in; null: this program) makes through
// the runtime's or the system's time functions (_ftime64, time, GetSystemTimeAsFileTime, ...)
// gives the true time plus `jumpMs` times the number of reads so far. Windows only: there the
// module's imports are redirected. supported() is false elsewhere.
class WallClockJumps {
  public:
    WallClockJumps(const Library* module, int64_t jumpMs);
    ~WallClockJumps();
    WallClockJumps(const WallClockJumps&) = delete;
    WallClockJumps& operator=(const WallClockJumps&) = delete;
    static bool supported();
    int reads() const;

    struct Impl;

  private:
    Impl* m_impl;
};

#ifdef _WIN32
// The running kvo-arm-bridge.exe processes that the given process started (by process id).
std::vector<uint32_t> bridgeProcessesOf(uint32_t parent);
// Waits up to `limitMs` until this process has started no bridge that still runs: an unload
// made right after a call that let the host's messages through completes a moment after
// FreeLibrary has returned, and the bridge ends with it. True when none runs.
bool bridgesEnded(uint32_t limitMs);
#endif

}  // namespace testenv
