#include "winrds/winrds_stub.h"

#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace winrds {

namespace {

RdsFunctionTable g_table;
std::atomic<platform::LibraryHandle> g_library{nullptr};
// Where LoadWinRds builds the path handed to the loader: the registry's 260 bytes at most,
// then "\\winrds". Two host threads connecting at once take turns through the lock; it is
// never held while the loader or the arm library runs.
constexpr size_t kValueSize = 260;
char g_path[kValueSize + sizeof "\\winrds"];
std::mutex g_pathLock;

template <typename Fn>
Fn entry(const std::atomic<Fn>& slot) {
    return slot.load(std::memory_order_acquire);
}

template <typename Fn>
void resolve(std::atomic<Fn>& slot, platform::LibraryHandle library, const char* name) {
    slot.store(reinterpret_cast<Fn>(platform::findSymbol(library, name)),
               std::memory_order_release);
}

void resolveAll(platform::LibraryHandle library) {
#define KVO_RDS_RESOLVE(name, result, params) resolve(g_table.name, library, #name);
    KVO_RDS_ENTRY_POINTS(KVO_RDS_RESOLVE)
#undef KVO_RDS_RESOLVE
}

bool anyMissing() {
    bool missing = false;
#define KVO_RDS_MISSING(name, result, params) missing = missing || !entry(g_table.name);
    KVO_RDS_ENTRY_POINTS(KVO_RDS_MISSING)
#undef KVO_RDS_MISSING
    return missing;
}

void clearAll() {
#define KVO_RDS_CLEAR(name, result, params) g_table.name.store(nullptr);
    KVO_RDS_ENTRY_POINTS(KVO_RDS_CLEAR)
#undef KVO_RDS_CLEAR
}

// Steps from the registry to the finished path (into `path`, a copy of g_path); false when
// there is no path (key missing or value empty).
bool buildPath(char (&path)[sizeof g_path]) {
    char buffer[kValueSize];
    buffer[0] = 0;
    platform::RegistryRead read =
        platform::readCurrentUserValue(kRegistryKey, kRegistryValue, buffer, sizeof buffer);
    if (read == platform::RegistryRead::KeyMissing) return false;

    std::lock_guard<std::mutex> lock(g_pathLock);
    // The value's text up to its first NUL, never beyond the buffer (it may hold none).
    // A failed read starts from an empty path rather than reusing an earlier call's.
    size_t length = read == platform::RegistryRead::Read ? strnlen(buffer, sizeof buffer) : 0;
    memcpy(g_path, buffer, length);
    g_path[length] = 0;
    if (length == 0) return false;

    if (platform::existsInCurrentDirectory("WinRDS.dll")) strcpy(g_path, "winrds");
    platform::debugOutput("WinRDS stub - Found path\n");

    if (strcmp(g_path, "winrds") != 0) {
        length = strlen(g_path);
        strcpy(g_path + length, g_path[length - 1] == '\\' ? "winrds" : "\\winrds");
    }
    memcpy(path, g_path, sizeof g_path);
    return true;
}

}  // namespace

int32_t LoadWinRds(uint32_t minimum) {
    platform::debugOutput("WinRDS stub - Starting\n");

    char path[sizeof g_path];
    if (!buildPath(path)) return 1;

    platform::LibraryHandle library = platform::loadLibrary(path);
    g_library.store(library);
    if (!library) return 1;
    if (!CheckWinRdsVersion(minimum)) return 2;

    platform::debugOutput("WinRDS stub - Loaded WinRDS\n");
    resolveAll(library);
    return anyMissing() ? 2 : 0;
}

int32_t CheckWinRdsVersion(uint32_t minimum) {
    platform::LibraryHandle library = g_library.load();
    if (!library) return 0;
    resolve(g_table.RDS_GetVersion, library, "RDS_GetVersion");
    RdsVersion version;
    memset(&version, 0, sizeof version);
    if (RDS_GetVersion_fn getVersion = entry(g_table.RDS_GetVersion)) getVersion(&version);
    uint32_t value = 100u * static_cast<uint32_t>(version.major) +
                     10u * static_cast<uint32_t>(version.minor) +
                     static_cast<uint32_t>(version.build);
    return value >= minimum ? 1 : 0;
}

void UnloadWinRds() {
    platform::LibraryHandle library = g_library.exchange(nullptr);
    clearAll();
    if (library) platform::freeLibrary(library);
}

const RdsFunctionTable& functionTable() {
    return g_table;
}

bool libraryLoaded() {
    return g_library.load() != nullptr;
}

void RDS_GetErrorMessage(char* buffer, int32_t size) {
    if (auto fn = entry(g_table.RDS_GetErrorMessage)) fn(buffer, size);
}

int32_t RDS_InitializeAndConnect(int32_t flags) {
    auto fn = entry(g_table.RDS_InitializeAndConnect);
    return fn ? fn(flags) : 0;
}

int32_t RDS_OutputSpeakerSound(int32_t a, int32_t b) {
    auto fn = entry(g_table.RDS_OutputSpeakerSound);
    return fn ? fn(a, b) : 0;
}

int32_t RDS_ResetArm(int32_t a, int32_t b, void* window) {
    auto fn = entry(g_table.RDS_ResetArm);
    return fn ? fn(a, b, window) : 0;
}

int32_t RDS_Disconnect() {
    auto fn = entry(g_table.RDS_Disconnect);
    return fn ? fn() : 0;
}

int32_t RDS_WaitAndRecordOnProbeFunction(ProbeSample* sample) {
    auto fn = entry(g_table.RDS_WaitAndRecordOnProbeFunction);
    return fn ? fn(sample) : 0;
}

int32_t RDS_WaitAndRecordOnProbeFunctionEx(ProbeSampleEx* sample) {
    auto fn = entry(g_table.RDS_WaitAndRecordOnProbeFunctionEx);
    return fn ? fn(sample) : 0;
}

void RDS_SpecialFunctionsDialog(int32_t a) {
    if (auto fn = entry(g_table.RDS_SpecialFunctionsDialog)) fn(a);
}

int32_t RDS_EditProfileSettings(int32_t a, int32_t b) {
    auto fn = entry(g_table.RDS_EditProfileSettings);
    return fn ? fn(a, b) : 0;
}

int32_t RDS_ValidateCurrentProbe() {
    auto fn = entry(g_table.RDS_ValidateCurrentProbe);
    return fn ? fn() : 0;
}

double RDS_GetBallProbeDiameter() {
    auto fn = entry(g_table.RDS_GetBallProbeDiameter);
    return fn ? fn() : 0.0;
}

int32_t RDS_RemoteMouseFunction(int32_t on) {
    auto fn = entry(g_table.RDS_RemoteMouseFunction);
    return fn ? fn(on) : 0;
}

int32_t RDS_GetProbeData(ProbeInfo* info) {
    auto fn = entry(g_table.RDS_GetProbeData);
    return fn ? fn(info) : 0;
}

void RDS_SetProbeAutoDetect(int32_t on) {
    if (auto fn = entry(g_table.RDS_SetProbeAutoDetect)) fn(on);
}

}  // namespace winrds
