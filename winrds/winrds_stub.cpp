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
platform::Mutex g_pathLock;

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

// Appends the library's base name to an install directory.
void appendLibraryName(char* path) {
    size_t length = strlen(path);
    strcpy(path + length, path[length - 1] == '\\' ? "winrds" : "\\winrds");
}

// Steps from the registry to the finished path (into `path`, a copy of g_path); false when
// there is no path (key missing, value missing, empty or not a string). `installed` gets the
// path in the install directory even when the current directory's library is to be tried
// first.
bool buildPath(char (&path)[sizeof g_path], char (&installed)[sizeof g_path]) {
    char buffer[kValueSize];
    buffer[0] = 0;
    uint32_t stored = 0;
    platform::RegistryRead read = platform::readCurrentUserValue(kRegistryKey, kRegistryValue,
                                                                 buffer, sizeof buffer, &stored);
    if (read == platform::RegistryRead::KeyMissing) return false;

    std::lock_guard<platform::Mutex> lock(g_pathLock);
    // The value's text up to its first NUL, never beyond the bytes stored (a value may hold
    // no NUL at all). A failed read starts from an empty path rather than reusing an earlier
    // call's.
    size_t length = read == platform::RegistryRead::Read ? strnlen(buffer, stored) : 0;
    memcpy(g_path, buffer, length);
    g_path[length] = 0;
    if (length == 0) return false;
    strcpy(installed, g_path);
    appendLibraryName(installed);

    if (platform::existsInCurrentDirectory("WinRDS.dll")) strcpy(g_path, "winrds");
    platform::debugOutput("WinRDS stub - Found path\n");

    if (strcmp(g_path, "winrds") != 0) appendLibraryName(g_path);
    memcpy(path, g_path, sizeof g_path);
    return true;
}

// Every module this stub loaded and still holds a reference to, beyond the current one: a
// connection attempt that loaded another library file (the install directory changed), or
// whose load failed. The unload releases them all.
constexpr size_t kRetainedLimit = 16;
platform::LibraryHandle g_retained[kRetainedLimit];
size_t g_retainedCount = 0;
platform::Mutex g_retainedLock;

// Takes over the reference to `previous` now that `current` is the library in use. The same
// module loaded again is one reference too many: it goes at once. Another one may still be
// running a call another thread made (a measurement goes on across a reconnection), so it is
// kept until the unload.
void retire(platform::LibraryHandle previous, platform::LibraryHandle current) {
    if (!previous) return;
    if (previous == current) {
        platform::freeLibrary(previous);
        return;
    }
    std::lock_guard<platform::Mutex> lock(g_retainedLock);
    for (size_t i = 0; i < g_retainedCount; ++i) {
        if (g_retained[i] == previous) {
            // Already held once: this reference is a second one.
            platform::freeLibrary(previous);
            return;
        }
    }
    if (g_retainedCount < kRetainedLimit) {
        g_retained[g_retainedCount++] = previous;
    }
    // Past the limit the reference stays: a module that can no longer be unloaded is better
    // than one unloaded under a call.
}

}  // namespace

int32_t LoadWinRds(uint32_t minimum) {
    platform::debugOutput("WinRDS stub - Starting\n");

    char path[sizeof g_path];
    char installed[sizeof g_path];
    if (!buildPath(path, installed)) return 1;

    platform::LibraryHandle library = platform::loadLibrary(path);
    // A host that took the current directory out of the library search cannot load the bare
    // name: the install directory's library is the one it gets.
    if (!library && strcmp(path, "winrds") == 0) library = platform::loadLibrary(installed);
    retire(g_library.exchange(library), library);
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

void UnloadWinRds(bool release) {
    platform::LibraryHandle library = g_library.exchange(nullptr);
    clearAll();
    std::lock_guard<platform::Mutex> lock(g_retainedLock);
    if (!release) return;
    if (library) platform::freeLibrary(library);
    for (size_t i = 0; i < g_retainedCount; ++i) platform::freeLibrary(g_retained[i]);
    g_retainedCount = 0;
}

const RdsFunctionTable& functionTable() {
    return g_table;
}

bool libraryLoaded() {
    return g_library.load() != nullptr;
}

void CallUnwound() {}

bool LinkLost() {
    return false;
}

bool BridgeFault(char*, uint32_t) {
    return false;
}

void MeasurementTimer(bool) {}

CallBound::CallBound(uint32_t) : m_previous(0) {}
CallBound::~CallBound() = default;

bool AbandonWaits() {
    return false;
}

void PauseStartingWait(ProbeSample*, uint32_t milliseconds) {
    platform::sleepMs(milliseconds);
}

void PauseStartingWait(ProbeSampleEx*, uint32_t milliseconds) {
    platform::sleepMs(milliseconds);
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
