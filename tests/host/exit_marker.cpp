// A library that says when the process's detach reaches it, for kvo_exit_host: it writes
// KVO_EXIT_MARKER and a line end to the standard error at DLL_PROCESS_DETACH. The loader
// detaches libraries in the reverse order of their start, so one loaded before the plug-in
// tells that the plug-in's detach has run, one loaded after it that the detach has begun.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) {
        static const char kLine[] = KVO_EXIT_MARKER "\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), kLine, sizeof kLine - 1, &written, nullptr);
    }
    return TRUE;
}
