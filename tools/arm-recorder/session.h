// One recording session: from the recorder's load to its unload. It loads the real arm
// library, resolves its entry points, and writes the recording: a trace of every sample and
// button event in the virtual arm's trace format, and a call log.
#pragma once

#include <cstdint>
#include <string>

#include "winrds/rds_entry_points.h"

namespace recorder {

enum EntryIndex {
#define KVO_RECORDER_INDEX(name, result, parameters) k_##name,
    KVO_RDS_ENTRY_POINTS(KVO_RECORDER_INDEX)
#undef KVO_RECORDER_INDEX
        kEntryCount
};
extern const char* const kEntryNames[kEntryCount];

// The virtual arm's trace calls, forwarded when the real library has them.
enum TraceCall { kTraceStatus, kTraceServed, kTraceFinished, kTraceCallCount };
extern const char* const kTraceCallNames[kTraceCallCount];

// Addresses in the real library, null for a name it lacks. Written once by start(), before
// the loader hands the recorder to anyone; read-only afterwards.
extern void* g_real[kEntryCount];
extern void* g_realTrace[kTraceCallCount];

// At load: reads the settings, creates the recording's files, loads the real library and
// resolves its names. False when the recorder cannot work (the reason has gone to the
// debugger output, and to the call log when it could be created); nothing is then offered.
bool start();
// At unload. With processExiting the real library stays (other threads of the process may
// be inside it, or already gone while holding our lock: nothing is waited for).
void stop(bool processExiting);

// What a wait call leaves in the record that the trace keeps.
struct SampleValues {
    double position[3];
    double direction[3];
    uint16_t button1;
    uint16_t button2;
};
SampleValues valuesOf(const ProbeSample& record);

// After a wait call returned: a trace row when the record changed (and always for the first
// wait of the session); the call counted for the log.
void recordWait(EntryIndex entry, const SampleValues& before, const ProbeSample& after,
                int32_t result);
// A button event the real library handed to the callback: a trace row and a log line, written
// before the plug-in's callback sees the event (so a callback that never returns loses nothing).
void recordEvent(uint16_t button1, uint16_t button2);
// One line of the call log, e.g. "RDS_ResetArm(1,1,null) = 1".
void logCall(const std::string& text);
// The version the real library reported to the plug-in: into the log and the trace.
void noteVersion(int32_t major, int32_t minor, int32_t build);

}  // namespace recorder
