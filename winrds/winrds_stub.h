// The only code that touches WinRDS.dll directly: finds it through the registry or the
// current directory, loads it, checks its version, resolves its entry points, and offers one
// null-safe call per entry point used, so the rest of the plug-in may call the arm library
// whether it is loaded or not.
#pragma once

#include <atomic>
#include <cstdint>

#include "winrds/rds_entry_points.h"

namespace winrds {

#define KVO_RDS_FN_TYPE(name, result, params) using name##_fn = result(KVO_STDCALL*) params;
KVO_RDS_ENTRY_POINTS(KVO_RDS_FN_TYPE)
#undef KVO_RDS_FN_TYPE

// One resolved address per entry point, in resolution order; null until resolved. Each is read
// once per call, as one aligned pointer, by the host's and the acquisition thread alike.
struct RdsFunctionTable {
#define KVO_RDS_FIELD(name, result, params) std::atomic<name##_fn> name{nullptr};
    KVO_RDS_ENTRY_POINTS(KVO_RDS_FIELD)
#undef KVO_RDS_FIELD
};

constexpr int kEntryPointCount = 26;
constexpr const char* kRegistryKey = "SOFTWARE\\Romer\\WinRDS\\General";
constexpr const char* kRegistryValue = "InstallDirectory";

// 0 loaded with all entry points; 1 not found or not loadable; 2 version below minimum or an
// entry point missing. minimum is 100 * major + 10 * minor + build.
int32_t LoadWinRds(uint32_t minimum);
// Clears every entry point and releases every reference to an arm library this stub holds:
// after any number of connection attempts, nothing of it stays loaded on our account. With
// release false (the process is exiting, or a thread that could not be stopped may still be
// inside the library) the references are kept and the library stays loaded.
void UnloadWinRds(bool release = true);
// 1 when the loaded library's version is at least minimum; 0 below it or with no library.
int32_t CheckWinRdsVersion(uint32_t minimum);

const RdsFunctionTable& functionTable();
bool libraryLoaded();

// What a call of the 64-bit stub throws when the arm library raised an exception in the
// bridge, or when a wait can no longer be answered (the bridge is gone). The callers' guards
// stop it as they stop the library's own exceptions.
struct ArmLibraryFault {};
// True once the arm library that a connection was made with has gone with its bridge (64-bit
// stub): the arm must be connected anew. The 32-bit stub's library never goes while in use.
bool LinkLost();
// A host's exception, from a window procedure run while this thread waited for the arm
// library, has unwound the call past frames that undo nothing: what the wait had taken on this
// thread goes (the 64-bit stub: the host's window it disabled, the bridge's start it owned).
void CallUnwound();
// The 64-bit stub's own fault, when the last LoadWinRds found no arm library because its
// bridge (kvo-arm-bridge.exe) is missing, would not start, or failed, or when the bridge that
// load started was lost since (it ended, froze, or did not answer in time): the text to show,
// which names the bridge and the plug-in's folder, into `text` (at most `size` bytes,
// terminated). False when there is no such fault (and always for the 32-bit stub).
bool BridgeFault(char* text, uint32_t size);
// A measurement starts (true) or has ended (false): the 64-bit stub asks its bridge for the
// 1 ms timer resolution the measurement's pauses need, since a raise holds for the process that
// asks only. The 32-bit stub's library shares the plug-in's process: nothing to do.
void MeasurementTimer(bool running);

// While it lives, the calls this thread makes into the arm library give up after `ms` at most
// (fewer when their own limit is shorter): for an export that has a bound of its own to keep.
// The 64-bit stub then counts its bridge as gone; the 32-bit stub cannot bound a call into the
// library in its process, and does nothing.
class CallBound {
  public:
    explicit CallBound(uint32_t ms);
    ~CallBound();
    CallBound(const CallBound&) = delete;
    CallBound& operator=(const CallBound&) = delete;

  private:
    uint32_t m_previous;
};

// Lets every wait for a sample in progress return at once with nothing (64-bit stub: the
// bridge's answer is no longer waited for). True when there was one. The 32-bit stub cannot
// interrupt a call into the library: false.
bool AbandonWaits();

// The measurement loop's pause before each wait for a sample: about `milliseconds`. The 64-bit
// stub starts the thread's next wait with it, with the record as it is: the bridge runs the
// wait during the pause, and the thread's next RDS_WaitAndRecordOnProbeFunction(Ex) with the
// same record collects the answer (the record must not change in between). The 32-bit stub
// only pauses: its wait starts when it is called.
void PauseStartingWait(ProbeSample* sample, uint32_t milliseconds);
void PauseStartingWait(ProbeSampleEx* sample, uint32_t milliseconds);

// Null-safe calls: with the entry point missing they return 0 (0.0) and touch no argument.
void RDS_GetErrorMessage(char* buffer, int32_t size);
int32_t RDS_InitializeAndConnect(int32_t flags);
int32_t RDS_OutputSpeakerSound(int32_t a, int32_t b);
int32_t RDS_ResetArm(int32_t a, int32_t b, void* window);
int32_t RDS_Disconnect();
int32_t RDS_WaitAndRecordOnProbeFunction(ProbeSample* sample);
int32_t RDS_WaitAndRecordOnProbeFunctionEx(ProbeSampleEx* sample);
void RDS_SpecialFunctionsDialog(int32_t a);
int32_t RDS_EditProfileSettings(int32_t a, int32_t b);
int32_t RDS_ValidateCurrentProbe();
double RDS_GetBallProbeDiameter();
int32_t RDS_RemoteMouseFunction(int32_t on);
int32_t RDS_GetProbeData(ProbeInfo* info);
void RDS_SetProbeAutoDetect(int32_t on);

}  // namespace winrds
