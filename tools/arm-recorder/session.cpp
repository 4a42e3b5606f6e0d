// The recording session: settings, files, the real library, trace rows and the call log.
#include "tools/arm-recorder/session.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tools/arm-recorder/recorder_os.h"
#include "tools/arm-recorder/settings.h"
#include "tools/common/shown_text.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVO_RECORDER_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
#define KVO_RECORDER_LSAN 1
#endif
#if defined(KVO_RECORDER_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace recorder {

const char* const kEntryNames[kEntryCount] = {
#define KVO_RECORDER_NAME(name, result, parameters) #name,
    KVO_RDS_ENTRY_POINTS(KVO_RECORDER_NAME)
#undef KVO_RECORDER_NAME
};
const char* const kTraceCallNames[kTraceCallCount] = {"va_trace_status", "va_trace_served",
                                                      "va_trace_finished"};

void* g_real[kEntryCount] = {};
void* g_realTrace[kTraceCallCount] = {};

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPrefix = "winrds recorder: ";
constexpr int kMostNameTries = 1000;  // recording-<time>-2 ... before giving up
// "YYYY-MM-DD HH:MM:SS" in this variable stands for the local time of the start, so that a
// test can foresee the recording's file names; a value of any other form is not used.
constexpr const char* kTimeVariable = "KVO_RECORDER_TIME";
// Counts of waits reach the log at the next other call, at unload, and at least this often.
constexpr auto kTallyPeriod = std::chrono::seconds(10);

// The waits of one entry point since their last line in the log.
struct WaitTally {
    uint64_t calls = 0;
    uint64_t rows = 0;
    uint64_t nonZero = 0;  // calls whose result was not 0
    double firstMs = 0;
    uint64_t thread = 0;
};

struct Session {
    std::mutex mutex;
    Clock::time_point start;
    os::File trace, log;
    std::string tracePath, logPath;
    void* real = nullptr;
    bool waitedYet = false;
    bool versionNoted = false;
    bool writeFailed = false;
    bool skippedNonFinite = false;
    WaitTally tallies[2];  // the plain and the Ex wait
    Clock::time_point lastTally;
    uint64_t rows = 0, events = 0, waits = 0;
};

Session* g_session = nullptr;

double elapsedMs(const Session& s) {
    return std::chrono::duration<double, std::milli>(Clock::now() - s.start).count();
}

void writeOrReport(Session& s, os::File& file, const std::string& text) {
    if (file.write(text) || s.writeFailed) return;
    s.writeFailed = true;  // once: a full disk would otherwise flood the debugger output
    os::debugOutput(std::string(kPrefix) + "cannot write the recording (" + os::lastErrorText() +
                    "): later rows and log lines may be missing");
}

void logLineLocked(Session& s, double ms, uint64_t thread, const std::string& text) {
    char head[64];
    snprintf(head, sizeof head, "%10.3f [%lu] ", ms, static_cast<unsigned long>(thread));
    writeOrReport(s, s.log, head + kvo_tools::shownText(text) + "\n");
}

void flushTalliesLocked(Session& s) {
    for (int n = 0; n < 2; ++n) {
        WaitTally& tally = s.tallies[n];
        if (tally.calls == 0) continue;
        char text[256];
        snprintf(text, sizeof text,
                 "%s x %llu since %.3f ms: %llu recorded as rows, %llu returned the record "
                 "unchanged; results: %llu non-zero, %llu zero",
                 kEntryNames[n == 0 ? k_RDS_WaitAndRecordOnProbeFunction
                                    : k_RDS_WaitAndRecordOnProbeFunctionEx],
                 static_cast<unsigned long long>(tally.calls), tally.firstMs,
                 static_cast<unsigned long long>(tally.rows),
                 static_cast<unsigned long long>(tally.calls - tally.rows),
                 static_cast<unsigned long long>(tally.nonZero),
                 static_cast<unsigned long long>(tally.calls - tally.nonZero));
        logLineLocked(s, elapsedMs(s), tally.thread, text);
        tally = WaitTally();
    }
    s.lastTally = Clock::now();
}

// The shortest of 15 to 17 significant digits that reads back as the same double.
std::string number(double value) {
    char text[32];
    for (int digits = 15; digits <= 17; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, value);
        if (strtod(text, nullptr) == value) break;
    }
    return text;
}

// The local time of the start, readable and compact (for file names): the clock's, or the one
// KVO_RECORDER_TIME gives.
void startTime(std::string& readable, std::string& compact) {
    os::localTime(readable, compact);
    std::string given = os::environment(kTimeVariable);
    const char form[] = "0000-00-00 00:00:00";
    if (given.size() != sizeof form - 1) return;
    for (size_t i = 0; i < given.size(); ++i) {
        bool digit = given[i] >= '0' && given[i] <= '9';
        if (form[i] == '0' ? !digit : given[i] != form[i]) return;
    }
    readable = given;
    compact = given.substr(0, 4) + given.substr(5, 2) + given.substr(8, 2) + "-" +
              given.substr(11, 2) + given.substr(14, 2) + given.substr(17, 2);
}

// Both files of the recording, named after the start time; never an existing file.
bool createFiles(Session& s, const std::string& folder, const std::string& stamp,
                 std::string& error) {
    for (int n = 1; n <= kMostNameTries; ++n) {
        std::string base = folder + "recording-" + stamp + (n > 1 ? "-" + std::to_string(n) : "");
        bool exists = false;
        if (!s.trace.createNew(base + ".csv", exists, error)) {
            if (exists) continue;
            error = "cannot create " + base + ".csv: " + error;
            return false;
        }
        if (!s.log.createNew(base + ".log", exists, error)) {
            s.trace.close();
            os::removeFile(base + ".csv");
            if (exists) continue;
            error = "cannot create " + base + ".log: " + error;
            return false;
        }
        s.tracePath = base + ".csv";
        s.logPath = base + ".log";
        return true;
    }
    error = "cannot find a free file name for recording-" + stamp + " in " + folder;
    return false;
}

// The reason the recorder cannot work: to the debugger output and the call log; the trace,
// which would hold nothing, goes.
bool refuse(Session& s, const std::string& reason) {
    os::debugOutput(std::string(kPrefix) + kvo_tools::shownText(reason));
    if (s.log.isOpen()) {
        logLineLocked(s, elapsedMs(s), os::threadId(),
                      "load failed: " + reason + "; the recorder offers no entry point");
        s.log.close();
    }
    if (s.trace.isOpen()) {
        s.trace.close();
        os::removeFile(s.tracePath);
    }
    if (s.real) os::freeLibrary(s.real);
    s.real = nullptr;
    for (void*& entry : g_real) entry = nullptr;
    for (void*& entry : g_realTrace) entry = nullptr;
    return false;
}

}  // namespace

bool start() {
    if (g_session) return true;
    Session* s = new Session;
#if defined(KVO_RECORDER_LSAN)
    // On Linux the session outlives the recorder's unload (a destructor cannot tell dlclose
    // from the process's exit, when another thread may still be inside a wrapper): a leak on
    // purpose, not one for the leak checker to report.
    __lsan_ignore_object(s);
#endif
    s->start = Clock::now();
    s->lastTally = s->start;
    std::lock_guard<std::mutex> lock(s->mutex);

    std::string ownPath = os::ownPath();
    Settings settings = findSettings(os::directoryOf(ownPath));
    std::string readable, stamp;
    startTime(readable, stamp);
    std::string error;
    if (!createFiles(*s, settings.out, stamp, error)) {
        bool ok =
            refuse(*s, error + " (the recording's folder comes from " + settings.outSource + ")");
        delete s;
        return ok;
    }
    writeOrReport(*s, s->log,
                  "# call log of the winrds recorder " + kvo_tools::shownText(ownPath) +
                      ", started " + readable +
                      " (local time)\n# time in ms since the load [thread] call\n");
    auto fail = [&](const std::string& reason) {
        bool ok = refuse(*s, reason);
        delete s;
        return ok;
    };
    if (!settings.error.empty()) return fail(settings.error);
    if (settings.real.empty()) {
        return fail(std::string("no real arm library named: set ") + kRealVariable +
                    " or real= in " + kSettingsFileName + " beside the recorder");
    }
    std::string realName =
        kvo_tools::shownText(settings.real) + " (from " + settings.realSource + ")";
    s->real = os::loadLibrary(settings.real, error);
    if (!s->real) return fail("cannot load the real arm library " + realName + ": " + error);
    if (os::isOwnModule(s->real)) {
        os::freeLibrary(s->real);
        s->real = nullptr;
        return fail("the real arm library " + realName +
                    " is this recorder itself: name the arm maker's library");
    }

    std::string missing;
    for (int n = 0; n < kEntryCount; ++n) {
        g_real[n] = os::findSymbol(s->real, kEntryNames[n]);
        if (!g_real[n]) missing += std::string(missing.empty() ? "" : ", ") + kEntryNames[n];
    }
    for (int n = 0; n < kTraceCallCount; ++n) {
        g_realTrace[n] = os::findSymbol(s->real, kTraceCallNames[n]);
    }
    logLineLocked(*s, elapsedMs(*s), os::threadId(),
                  "load: real arm library " + realName + "; missing names: " +
                      (missing.empty() ? std::string("none") : missing + " (not offered either)") +
                      "; trace " + s->tracePath +
                      (g_realTrace[kTraceStatus] ? "; it replays traces (va_trace_status)" : ""));
    writeOrReport(*s, s->trace,
                  "# recorded by the winrds recorder from the real arm library " +
                      kvo_tools::shownText(settings.real) + "\n# started " + readable +
                      " (local time); t_ms counts from the recorder's load\n"
                      "# waits that returned the record unchanged are no rows: see the call "
                      "log " +
                      kvo_tools::shownText(s->logPath) + "\nt_ms,x,y,z,i,j,k,button1,button2\n");
    g_session = s;
    return true;
}

void stop(bool processExiting) {
    Session* s = g_session;
    if (!s) return;
    std::unique_lock<std::mutex> lock(s->mutex, std::defer_lock);
    if (processExiting) {
        // A thread ended by the system may have held the lock: never wait for it.
        if (!lock.try_lock()) return;
    } else {
        lock.lock();
    }
    flushTalliesLocked(*s);
    char text[160];
    snprintf(text, sizeof text, "unload: %llu trace rows (%llu button events) from %llu waits",
             static_cast<unsigned long long>(s->rows), static_cast<unsigned long long>(s->events),
             static_cast<unsigned long long>(s->waits));
    logLineLocked(*s, elapsedMs(*s), os::threadId(), text);
    s->trace.close();
    s->log.close();
    if (processExiting) return;  // the session stays: a late caller finds closed files
    g_session = nullptr;
    void* real = s->real;
    lock.unlock();
    delete s;
    for (void*& entry : g_real) entry = nullptr;
    for (void*& entry : g_realTrace) entry = nullptr;
    os::freeLibrary(real);
}

SampleValues valuesOf(const ProbeSample& record) {
    SampleValues values;
    memcpy(values.position, record.position, sizeof values.position);
    memcpy(values.direction, record.direction, sizeof values.direction);
    values.button1 = record.button1State;
    values.button2 = record.button2State;
    return values;
}

void recordWait(EntryIndex entry, const SampleValues& before, const ProbeSample& after,
                int32_t result) {
    Session* s = g_session;
    if (!s) return;
    SampleValues now = valuesOf(after);
    std::lock_guard<std::mutex> lock(s->mutex);
    double ms = elapsedMs(*s);
    WaitTally& tally = s->tallies[entry == k_RDS_WaitAndRecordOnProbeFunction ? 0 : 1];
    if (tally.calls == 0) {
        tally.firstMs = ms;
        tally.thread = os::threadId();
    }
    ++tally.calls;
    ++s->waits;
    if (result != 0) ++tally.nonZero;
    // The first wait always gives a row: the virtual arm serves a trace's first row at once,
    // whatever the record held before.
    bool changed = !s->waitedYet ||
                   memcmp(before.position, now.position, sizeof now.position) != 0 ||
                   memcmp(before.direction, now.direction, sizeof now.direction) != 0 ||
                   before.button1 != now.button1 || before.button2 != now.button2;
    s->waitedYet = true;
    if (changed) {
        char time[32];
        snprintf(time, sizeof time, "%.3f", ms);
        bool finite = true;
        std::string row = time;
        for (double v : {now.position[0], now.position[1], now.position[2], now.direction[0],
                         now.direction[1], now.direction[2]}) {
            finite = finite && std::isfinite(v);
            row += "," + number(v);
        }
        row += "," + std::to_string(now.button1) + "," + std::to_string(now.button2) + "\n";
        if (finite) {
            ++tally.rows;
            ++s->rows;
            writeOrReport(*s, s->trace, row);
        } else {
            // The trace format has no infinity or NaN: kept as a comment, said once in the log.
            writeOrReport(*s, s->trace, "# not replayable, a number is not finite: " + row);
            if (!s->skippedNonFinite) {
                s->skippedNonFinite = true;
                logLineLocked(*s, ms, os::threadId(),
                              "a sample with a number that is not finite: kept as a comment "
                              "in the trace, not as a row");
            }
        }
    }
    if (Clock::now() - s->lastTally >= kTallyPeriod) flushTalliesLocked(*s);
}

void recordEvent(uint16_t button1, uint16_t button2) {
    Session* s = g_session;
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    double ms = elapsedMs(*s);
    char row[64];
    snprintf(row, sizeof row, "%.3f,event,%u,%u\n", ms, button1, button2);
    writeOrReport(*s, s->trace, row);
    ++s->rows;
    ++s->events;
    flushTalliesLocked(*s);
    snprintf(row, sizeof row, "ButtonEvent(%u,%u)", button1, button2);
    logLineLocked(*s, ms, os::threadId(), row);
}

void logCall(const std::string& text) {
    Session* s = g_session;
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    flushTalliesLocked(*s);
    logLineLocked(*s, elapsedMs(*s), os::threadId(), text);
}

void noteVersion(int32_t major, int32_t minor, int32_t build) {
    Session* s = g_session;
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->versionNoted) return;
    s->versionNoted = true;
    writeOrReport(*s, s->trace,
                  "# real library version " + std::to_string(major) + "." + std::to_string(minor) +
                      "." + std::to_string(build) + " (RDS_GetVersion)\n");
}

}  // namespace recorder
