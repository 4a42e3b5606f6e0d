// kvo-arm-peer: a stand-in for the plug-in's bridge in the tests of the virtual arm's control
// channel. An i686 process that loads the arm library named on its command line and calls
// its entry points when told: one command a line on stdin, one answer a line on stdout.
//   version      RDS_GetVersion: "major.minor.build", or "none" without that entry point
//   connect      RDS_InitializeAndConnect(0): its result
//   disconnect   RDS_Disconnect(): its result
//   error        RDS_GetErrorMessage into 260 bytes: the text
//   wait         RDS_WaitAndRecordOnProbeFunction on a zeroed record: "result x"
//   locallog     the lines in the arm's own call log (va_log_count)
//   unload       FreeLibrary of the arm library
//   exit         ends the process
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "winrds/rds_records.h"

namespace {

HMODULE g_arm = nullptr;

template <typename Fn>
Fn entry(const char* name) {
    return g_arm ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(g_arm, name)))
                 : nullptr;
}

std::string run(const std::string& command) {
    char text[300] = "";
    if (command == "version") {
        auto getVersion = entry<void(KVO_STDCALL*)(RdsVersion*)>("RDS_GetVersion");
        if (!getVersion) return "none";
        RdsVersion version{};
        getVersion(&version);
        snprintf(text, sizeof text, "%d.%d.%d", version.major, version.minor, version.build);
    } else if (command == "connect" || command == "disconnect") {
        int32_t result = -1;
        if (command == "connect") {
            auto connect = entry<int32_t(KVO_STDCALL*)(int32_t)>("RDS_InitializeAndConnect");
            if (connect) result = connect(0);
        } else {
            auto disconnect = entry<int32_t(KVO_STDCALL*)()>("RDS_Disconnect");
            if (disconnect) result = disconnect();
        }
        snprintf(text, sizeof text, "%d", result);
    } else if (command == "error") {
        auto message = entry<void(KVO_STDCALL*)(char*, int32_t)>("RDS_GetErrorMessage");
        if (message) message(text, 260);
        text[260] = '\0';
    } else if (command == "wait") {
        auto wait = entry<int32_t(KVO_STDCALL*)(ProbeSample*)>("RDS_WaitAndRecordOnProbeFunction");
        if (!wait) return "no library";
        ProbeSample sample;
        memset(&sample, 0, sizeof sample);
        int32_t result = wait(&sample);
        snprintf(text, sizeof text, "%d %g", result, sample.position[0]);
    } else if (command == "locallog") {
        auto count = entry<int (*)()>("va_log_count");
        snprintf(text, sizeof text, "%d", count ? count() : -1);
    } else if (command == "unload") {
        FreeLibrary(g_arm);
        g_arm = nullptr;
        return "unloaded";
    } else {
        return "unknown command '" + command + "'";
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: kvo-arm-peer ARM_LIBRARY\n");
        return 2;
    }
    g_arm = LoadLibraryA(argv[1]);
    printf("%s\n", g_arm ? "ready" : "cannot load the arm library");
    fflush(stdout);
    if (!g_arm) return 3;
    for (char line[256]; fgets(line, sizeof line, stdin);) {
        std::string command(line);
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
            command.pop_back();
        }
        if (command == "exit") break;
        printf("%s\n", run(command).c_str());
        fflush(stdout);
    }
    return 0;
}
