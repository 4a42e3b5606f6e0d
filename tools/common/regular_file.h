// Opening a file the tools read (a trace, the recorder's settings) only when it is a regular
// file. A FIFO or a device of that name would otherwise make the read wait for a writer that
// never comes, and hang the host. Header-only: the virtual arm, the recorder, the harness and
// the tests each compile it into themselves.
#pragma once

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kvo_tools {

// Opens `path` for reading in binary mode. Null when it cannot be read, with the reason in
// `error`: "it is a directory", "it is not a regular file (a pipe or a device)", or the
// system's text (e.g. "No such file or directory"). Never blocks.
inline FILE* openRegularFile(const std::string& path, std::string& error) {
#if defined(_WIN32)
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        error = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                    ? "No such file or directory"
                    : "cannot be opened (error " + std::to_string(code) + ")";
        return nullptr;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        error = "it is a directory";
        return nullptr;
    }
    if (attributes & FILE_ATTRIBUTE_DEVICE) {
        error = "it is not a regular file (a pipe or a device)";
        return nullptr;
    }
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        error = code == ERROR_ACCESS_DENIED ? "Permission denied"
                : code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                    ? "No such file or directory"
                    : "cannot be opened (error " + std::to_string(code) + ")";
        return nullptr;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        error = "it is not a regular file (a pipe or a device)";
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        error = "cannot be opened";
        return nullptr;
    }
    FILE* file = _fdopen(fd, "rb");
    if (!file) {
        _close(fd);
        error = "cannot be opened";
    }
    return file;
#else
    // Without O_NONBLOCK the open itself waits for a FIFO's writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = strerror(errno);
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        error = strerror(errno);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? "it is a directory"
                                      : "it is not a regular file (a pipe or a device)";
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        error = strerror(errno);
        close(fd);
    }
    return file;
#endif
}

}  // namespace kvo_tools
