// The few operating-system services the recording arm library needs, one implementation per
// OS (recorder_os_win32.cpp, recorder_os_posix.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace recorder::os {

// The recorder's own file, as the loader opened it (full path); empty when unknown.
std::string ownPath();
// The directory part of a path, with its trailing separator; empty when there is none.
std::string directoryOf(const std::string& path);
bool isAbsolute(const std::string& path);
// A path made absolute against the current directory (unchanged when it already is).
std::string absolutePath(const std::string& path);
// The process environment's value; empty when unset.
std::string environment(const char* name);

// Loading the real arm library. Null with the reason in `error` when it cannot be loaded.
void* loadLibrary(const std::string& path, std::string& error);
void* findSymbol(void* library, const char* name);
void freeLibrary(void* library);
// True when a loaded library is the recorder itself (the loader handed back this module).
bool isOwnModule(void* library);

// A file made anew for writing: creation fails when anything of that name exists. Every
// write goes to the operating system at once (no buffer of ours to lose).
class File {
  public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }
    // exists is set when the name is taken.
    bool createNew(const std::string& path, bool& exists, std::string& error);
    bool write(const std::string& text);
    void close();
    bool isOpen() const { return handle_ != nullptr; }

  private:
    void* handle_ = nullptr;
};
bool removeFile(const std::string& path);
std::string lastErrorText();

// Debugger output on Windows (OutputDebugStringA), standard error elsewhere: one line.
void debugOutput(const std::string& line);
uint64_t threadId();
// The local date and time now: "2024-05-01 14:03:07" and, for file names, "20240501-140307".
void localTime(std::string& readable, std::string& compact);

}  // namespace recorder::os
