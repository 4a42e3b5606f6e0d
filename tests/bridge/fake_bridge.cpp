// Stands in for kvo-arm-bridge.exe when a test copies it beside the 64-bit plug-in under that
// name: a bridge that goes wrong in one way, chosen by KVO_FAKE_BRIDGE:
//   exit   ends at once, before it has read anything
//   hang   never answers (and never ends by itself)
//   crash  answers the load as a complete library would, every call with 1, and crashes at
//          the first wait for a sample (ending as the bridge ends on a crash)
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "bridge/end_on_crash.h"
#include "bridge/protocol.h"

namespace {

HANDLE g_in, g_out;

bool transfer(void* data, DWORD size, bool write) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        DWORD done = 0;
        BOOL ok = write ? WriteFile(g_out, bytes, size, &done, nullptr)
                        : ReadFile(g_in, bytes, size, &done, nullptr);
        if (!ok || done == 0) return false;
        bytes += done;
        size -= done;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    char mode[16] = "";
    GetEnvironmentVariableA("KVO_FAKE_BRIDGE", mode, sizeof mode);
    if (strcmp(mode, "exit") == 0) return 3;
    if (strcmp(mode, "hang") == 0) {
        for (;;) Sleep(INFINITE);
    }
    if (argc < 5 || strcmp(argv[1], "--in") != 0 || strcmp(argv[3], "--out") != 0) return 2;
    bridge::endProcessOnCrash();  // as the bridge itself does
    g_in = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(argv[2], nullptr, 10)));
    g_out = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(argv[4], nullptr, 10)));
    bridge::Message message;
    while (transfer(&message, sizeof message, false)) {
        if (message.function == bridge::kRDS_WaitAndRecordOnProbeFunction ||
            message.function == bridge::kRDS_WaitAndRecordOnProbeFunctionEx) {
            *static_cast<volatile int*>(nullptr) = 1;
        }
        message.kind = bridge::kReply;
        message.status = bridge::kReturned;
        message.args[0] = message.function == bridge::kLoad ? 0 : 1;
        message.entryPoints = (1u << bridge::kEntryPointCount) - 1;
        message.value = 6.0;
        if (!transfer(&message, sizeof message, true)) break;
    }
    return 0;
}
