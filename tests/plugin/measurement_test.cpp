// Starting and stopping measurements, and tearing the plug-in down while one runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "tests/plugin/session.h"
#ifdef _WIN32
#include <windows.h>
#endif
#ifndef _WIN32
#include "platform/platform.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST_F(SessionTest, FullSessionInEachButtonMode) {
    for (int32_t mode : {0, 1, 2}) {
        testenv::RecordingSink fresh;
        connect();
        plugin->ButtonModeSet(mode);
        plugin->DetectSet(1);
        // The release sample is taken by the classifier; the repeat of it reaches the point step.
        queue({S(0), S(1, 1), S(2, 1), S(3), S(4), S(5, 0, 1), S(6), S(6)});
        ASSERT_EQ(plugin->MeasureStart(&fresh), 0);
        ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
        EXPECT_EQ(plugin->MeasureStop(), 0);
        EXPECT_EQ(plugin->Connect(0), 0);
        EXPECT_EQ(arm->calls().back(), "RDS_Disconnect()");
        const Calls expected[3] = {
            {"AB", "T(0,0,0)", "SB", "SP(1,0,0)", "T(2,0,0)", "T(3,0,0)", "SE", "T(4,0,0)", "BD1",
             "BC", "T(6,0,0)"},
            {"AB", "T(0,0,0)", "SB", "SP(1,0,0)", "SP(2,0,0)", "SE", "T(3,0,0)", "T(4,0,0)", "BD1",
             "BC", "T(6,0,0)"},
            {"AB", "T(0,0,0)", "SB", "SP(1,0,0)", "SP(2,0,0)", "SP(3,0,0)", "SP(4,0,0)", "BD1",
             "BC", "SP(6,0,0)"},
        };
        EXPECT_EQ(fresh.calls(), expected[mode]) << "mode " << mode;
    }
}

TEST_F(SessionTest, AnArmThatStopsDeliveringServesNothingPastItsLimit) {
    connect();
    plugin->ButtonModeSet(0);
    arm->setSampleLimit(2);
    queue({S(0), S(1), S(2), S(3)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    for (int i = 0; i < 20000 && arm->samplesDelivered() < 2; ++i) testenv::sleepMs(1);
    testenv::sleepMs(100);  // room for a third sample, which must not come
    EXPECT_EQ(arm->samplesDelivered(), 2);
    EXPECT_EQ(sink.calls(), (Calls{"AB", "T(0,0,0)", "T(1,0,0)"}));
    // The arm delivers again once the limit is lifted: the rest of the script was kept.
    arm->setSampleLimit(-1);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(sink.calls(), (Calls{"AB", "T(0,0,0)", "T(1,0,0)", "T(2,0,0)", "T(3,0,0)"}));
}

TEST_F(PluginTest, StopWithoutMeasurementReappliesTheMouseMode) {
    connect();
    plugin->MouseSet(4);
    arm->logClear();
    EXPECT_EQ(plugin->MeasureStop(), 1);
    EXPECT_EQ(arm->calls(), Calls{"RDS_RemoteMouseFunction(1)"});
}

TEST_F(PluginTest, StartIsRefusedWhileAThreadIsHeldOrWithoutConnection) {
    testenv::RecordingSink sink;
    // Disconnected with the arm library loaded, so that its log would show any call.
    connect();
    ASSERT_EQ(plugin->Connect(0), 0);
    arm->logClear();
    EXPECT_EQ(plugin->MeasureStart(&sink), 2);
    EXPECT_TRUE(arm->calls().empty());
    // Not measuring: SensorGet still asks the arm.
    plugin->SensorGet(nullptr, nullptr, nullptr);
    EXPECT_EQ(arm->calls(), (Calls{"RDS_ValidateCurrentProbe()", "RDS_GetProbeData()",
                                   "RDS_GetBallProbeDiameter()"}));

    connect();
    arm->queueSample(1, 0, 0, 0, 0, 1, 0, 0);
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    arm->logClear();
    // Refused while the first runs: no call, and the first keeps its sink.
    testenv::RecordingSink second;
    EXPECT_EQ(plugin->MeasureStart(&second), 2);
    EXPECT_TRUE(arm->calls().empty());
    arm->queueSample(2, 0, 0, 0, 0, 1, 0, 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(sink.calls(), (Calls{"AB", "T(1,0,0)", "T(2,0,0)"}));
    EXPECT_TRUE(second.calls().empty());
}

// A start that is refused leaves nothing behind: no thread, no sink, no measuring state (so
// SensorGet still asks the arm), and the next start works.
TEST_F(PluginTest, RefusedStartsChangeNothing) {
    const struct {
        const char* name;
        int32_t buttonMode;
        bool nullSink;
    } cases[] = {
        {"button mode 3", 3, false}, {"button mode -1", -1, false}, {"null sink", 1, true}};
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::RecordingSink sink;
        plugin->ButtonModeSet(c.buttonMode);
        arm->logClear();
        EXPECT_EQ(plugin->MeasureStart(c.nullSink ? nullptr : &sink), 2);
        EXPECT_TRUE(arm->calls().empty());
        plugin->SensorGet(nullptr, nullptr, nullptr);
        EXPECT_EQ(arm->calls(), (Calls{"RDS_ValidateCurrentProbe()", "RDS_GetProbeData()",
                                       "RDS_GetBallProbeDiameter()"}));
        EXPECT_EQ(plugin->MeasureStop(), 1);
        EXPECT_TRUE(sink.calls().empty());
    }
    testenv::RecordingSink sink;
    plugin->ButtonModeSet(1);
    arm->queueSample(1, 0, 0, 0, 0, 1, 0, 0);
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(sink.calls(), (Calls{"AB", "T(1,0,0)"}));
}

// Waits until the loop sits in a wait that the arm holds: waits follow each other 1 ms apart,
// so one that lasts is the held one.
bool blockedInTheArm(testenv::VirtualArm& arm) {
    for (int i = 0, inside = 0; i < 5000; ++i) {
        inside = arm.waitsInProgress() > 0 ? inside + 1 : 0;
        if (inside >= 20) return true;
        testenv::sleepMs(1);
    }
    return false;
}

struct StopCase {
    const char* name;
    bool blocked;    // the arm holds the loop in its wait when the stop comes
    int forcedEnds;  // threads the stop ends by force
    long minMs;      // how long the stop lasts, generously
    long maxMs;
};

class StopTest : public SessionTest, public ::testing::WithParamInterface<StopCase> {};

// A loop that notices the stop ends by itself; one the arm holds is ended by force after the
// bounded wait. Either way nothing of the loop runs on once the arm lets go.
TEST_P(StopTest, EndsTheLoopAndNothingFollows) {
    const StopCase& c = GetParam();
    // The 64-bit plug-in gives up on the bridge's answer instead of ending its thread. The
    // wait it gave up on stays in the arm library, in the bridge, and takes the first sample
    // the arm hands out once it lets go, for no one.
    const bool waitLeftInBridge = c.blocked && testenv::kArmBehindBridge;
    connect();
    plugin->ButtonModeSet(1);
    testenv::SystemWatch watch(&plugin->library);
    queue({S(0)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    if (c.blocked) {
        arm->setBlocking(1);
        ASSERT_TRUE(blockedInTheArm(*arm));
    }

    Clock::time_point start = Clock::now();
    EXPECT_EQ(plugin->MeasureStop(), 0);
    long took = msSince(start);
    printf("[ info ] %s stop took %ld ms\n", c.name, took);
    EXPECT_EQ(watch.forcedThreadEnds(), waitLeftInBridge ? 0 : c.forcedEnds);
    EXPECT_GE(took, c.minMs);
    EXPECT_LT(took, c.maxMs);

    // The arm lets go, with samples to hand out: no wait takes them, no sink call follows.
    // (x64: but for the wait left in the bridge, which takes the first once the bridge's
    // thread runs again.)
    queue({S(1, 1), S(2, 1)});
    arm->setBlocking(0);
    const int delivered = waitLeftInBridge ? 2 : 1;
    for (int i = 0; i < 20000 && arm->samplesDelivered() < delivered; ++i) testenv::sleepMs(1);
    testenv::sleepMs(100);  // room for a sample taken that must not be
    EXPECT_EQ(arm->samplesDelivered(), delivered);
    EXPECT_EQ(sink.calls(), (Calls{"AB", "T(0,0,0)"}));
    // The handle was released: a new measurement starts and takes them.
    testenv::RecordingSink next;
    ASSERT_EQ(plugin->MeasureStart(&next), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(next.calls(), (waitLeftInBridge ? Calls{"AB", "SB", "SP(2,0,0)"}
                                              : Calls{"AB", "SB", "SP(1,0,0)", "SP(2,0,0)"}));
}

INSTANTIATE_TEST_SUITE_P(Stop, StopTest,
                         ::testing::Values(StopCase{"Cooperative", false, 0, 0, 2500},
                                           StopCase{"Blocked", true, 1, 2000, 6000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Button 2 comes up in the very sample the stop is waiting for: the classifier ends the press
// (a click or a long press) and finds the sink withdrawn, so nothing is called and the loop
// ends by itself.
class StopAtReleaseTest : public SessionTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(StopAtReleaseTest, EndsThePressWithoutACall) {
    connect();
    plugin->ButtonModeSet(1);
    plugin->DetectSet(GetParam());
    testenv::SystemWatch watch(&plugin->library);
    queue({S(0), S(0, 0, 1)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    arm->setBlocking(1);
    ASSERT_TRUE(blockedInTheArm(*arm));
    queue({S(0)});  // the release
    arm->logClear();

    // Let the arm go once the stop has withdrawn the sink (its first step), well inside the
    // bounded wait.
    std::atomic<bool> stopping{false};
    std::thread armSide([&] {
        for (int i = 0; i < 5000 && !stopping.load(); ++i) testenv::sleepMs(1);
        testenv::sleepMs(200);
        arm->setBlocking(0);
    });
    stopping.store(true);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    armSide.join();
    EXPECT_EQ(arm->samplesDelivered(), 3);  // the release was served
    EXPECT_EQ(sink.calls(), (Calls{"AB", "T(0,0,0)", "BD1"}));
    EXPECT_EQ(watch.forcedThreadEnds(), 0);
}

INSTANTIATE_TEST_SUITE_P(Detect, StopAtReleaseTest, ::testing::Values(1, 2), [](const auto& info) {
    return std::string(info.param == 1 ? "Click" : "LongPress");
});

TEST_F(SessionTest, RestartBeginsWithNoPress) {
    // The first measurement ends with button 2 held.
    Calls first = session(1, 1, {S(0), S(0, 0, 1)});
    EXPECT_EQ(first, (Calls{"AB", "T(0,0,0)", "BD1"}));
    testenv::RecordingSink second;
    connect();
    // Its first reading of button 2 is no valid one: the last valid reading counts, which a
    // new measurement has forgotten, so the button is up.
    queue({S(0, 0, 2), S(0, 0, 1), S(0)});
    ASSERT_EQ(plugin->MeasureStart(&second), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(second.calls(), (Calls{"AB", "T(0,0,0)", "BD1", "BC"}));
}

// MeasureStop made inside a sink call: it returns at once, and no further sink call comes,
// not even the rest of that sample's calls.
TEST_F(SessionTest, StopFromInsideEachKindOfSinkCallEndsTheCalls) {
    // Every kind of call occurs in every mode, and calls follow each of them.
    const std::vector<Step> script = {S(0),    S(1, 1), S(2, 1), S(3),  S(4),  S(5, 0, 1),  S(6),
                                      S(7, 1), S(8),    S(9, 1), S(10), S(11), S(11, 0, 1), S(12)};
    const char* kinds[] = {"AB", "T", "SB", "SP", "SE", "BD1", "BC", "BP"};
    connect();
    for (int32_t mode : {0, 1, 2}) {
        for (const char* kind : kinds) {
            SCOPED_TRACE(std::string("mode ") + std::to_string(mode) + ", stop in " + kind);
            arm->reset();
            plugin->ButtonModeSet(mode);
            // Detection mode 1 ends a short press as a click, mode 2 as a long press.
            plugin->DetectSet(std::string(kind) == "BP" ? 2 : 1);
            queue(script);
            testenv::RecordingSink stopping;
            std::atomic<int32_t> inner{-1};
            std::atomic<long> took{-1};
            std::atomic<size_t> stoppedAt{0};
            stopping.onCall = [&](const std::string& call) {
                if (inner != -1 || call.rfind(kind, 0) != 0) return;
                Clock::time_point start = Clock::now();
                inner = plugin->MeasureStop();
                took = msSince(start);
                stoppedAt = stopping.count();
            };
            ASSERT_EQ(plugin->MeasureStart(&stopping), 0);
            for (int i = 0; i < 10000 && inner == -1; ++i) testenv::sleepMs(1);
            ASSERT_EQ(inner, 0);
            EXPECT_LT(took, 2000);  // no 2500 ms bounded wait ran out
            // The handle is released by the next stop from the host's own thread; until
            // then a new measurement is refused.
            EXPECT_EQ(plugin->MeasureStart(&stopping), 2);
            EXPECT_EQ(plugin->MeasureStop(), 0);
            EXPECT_EQ(plugin->MeasureStop(), 1);
            Calls calls = stopping.calls();
            EXPECT_EQ(calls.size(), stoppedAt.load());
            EXPECT_EQ(calls.back().rfind(kind, 0), 0u) << calls.back();
        }
    }
}

// The script above gives calls after every kind in every mode, so the test above would see
// any call that followed a stop.
TEST_F(SessionTest, StopScriptHasCallsAfterEveryKind) {
    const std::vector<Step> script = {S(0),    S(1, 1), S(2, 1), S(3),  S(4),  S(5, 0, 1),  S(6),
                                      S(7, 1), S(8),    S(9, 1), S(10), S(11), S(11, 0, 1), S(12)};
    connect();
    for (int32_t mode : {0, 1, 2}) {
        for (int32_t detect : {1, 2}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", detect " + std::to_string(detect));
            arm->reset();
            plugin->ButtonModeSet(mode);
            plugin->DetectSet(detect);
            queue(script);
            testenv::RecordingSink full;
            ASSERT_EQ(plugin->MeasureStart(&full), 0);
            ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
            EXPECT_EQ(plugin->MeasureStop(), 0);
            Calls calls = full.calls();
            for (const char* kind : {"AB", "T", "SB", "SP", "SE", "BD1"}) {
                auto first = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) {
                    return c.rfind(kind, 0) == 0;
                });
                ASSERT_NE(first, calls.end()) << kind;
                EXPECT_NE(first + 1, calls.end()) << kind;
            }
            const char* ending = detect == 1 ? "BC" : "BP";
            auto end = std::find(calls.begin(), calls.end(), ending);
            ASSERT_NE(end, calls.end());
            EXPECT_NE(end + 1, calls.end());
        }
    }
}

#ifndef _WIN32
TEST_F(PluginTest, TimerResolutionIsRaisedOnlyWhileMeasuring) {
    connect();
    testenv::RecordingSink sink;
    int before = platform::timerResolutionRaises();
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    EXPECT_EQ(platform::timerResolutionRaises(), before + 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(platform::timerResolutionRaises(), before);
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    plugin->unload();
    EXPECT_EQ(platform::timerResolutionRaises(), before);
}
#endif

#ifdef _WIN32
// The process's power throttling state before a measurement, and the calls by which the
// measurement raises the timer resolution and keeps Windows 11 honouring it while the host's
// windows are hidden; everything is put back as found when it ends.
struct ResolutionCase {
    const char* name;
    bool readable;  // false: the state cannot be read, as before Windows 11
    unsigned control, state;
    Calls atStart, atEnd;
    bool endByUnload;
};

class TimerResolutionTest : public SessionTest,
                            public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(TimerResolutionTest, IsRaisedAndKeptHonouredOnlyWhileMeasuring) {
    const ResolutionCase& c = GetParam();
    connect();
    plugin->ButtonModeSet(0);
    testenv::TimerCallLog log(plugin->library, c.readable, c.control, c.state);
    queue({S(0)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(log.calls(), c.atStart);
    Calls all = c.atStart;
    all.insert(all.end(), c.atEnd.begin(), c.atEnd.end());
    if (c.endByUnload) {
        plugin->unload();
    } else {
        EXPECT_EQ(plugin->MeasureStop(), 0);
    }
    EXPECT_EQ(log.calls(), all);
    EXPECT_EQ(log.controlMask(), c.control) << "the state is not put back as found";
    EXPECT_EQ(log.stateMask(), c.state);
}

const char* const kGet = "GetProcessInformation(throttling)";
const char* const kBegin = "timeBeginPeriod(1)";
const char* const kEnd = "timeEndPeriod(1)";

INSTANTIATE_TEST_SUITE_P(
    Resolution, TimerResolutionTest,
    ::testing::Values(
        // A process that never set its state: the resolution bit is taken over, then given back.
        ResolutionCase{"Untouched",
                       true,
                       0,
                       0,
                       {kGet, "SetProcessInformation(throttling, control=0x4, state=0x0)", kBegin},
                       {kEnd, kGet, "SetProcessInformation(throttling, control=0x0, state=0x0)"},
                       false},
        // The host's own choices (efficiency mode here) stay as they are.
        ResolutionCase{"HostEfficiencyMode",
                       true,
                       0x1,
                       0x1,
                       {kGet, "SetProcessInformation(throttling, control=0x5, state=0x1)", kBegin},
                       {kEnd, kGet, "SetProcessInformation(throttling, control=0x1, state=0x1)"},
                       false},
        // A host that asked for its resolution to be ignored gets that back after.
        ResolutionCase{"HostIgnoresResolution",
                       true,
                       0x4,
                       0x4,
                       {kGet, "SetProcessInformation(throttling, control=0x4, state=0x0)", kBegin},
                       {kEnd, kGet, "SetProcessInformation(throttling, control=0x4, state=0x4)"},
                       true},
        ResolutionCase{"AlreadyHonoured", true, 0x4, 0x0, {kGet, kBegin}, {kEnd}, false},
        ResolutionCase{"Unreadable", false, 0, 0, {kGet, kBegin}, {kEnd}, true}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

struct UnloadCase {
    const char* name;
    bool blocked;
};

class UnloadTest : public SessionTest, public ::testing::WithParamInterface<UnloadCase> {};

TEST_P(UnloadTest, UnloadDuringAMeasurementStopsItFirst) {
    connect();
    plugin->ButtonModeSet(1);
    arm->setBlocking(GetParam().blocked ? 1 : 0);
    for (int i = 0; i < 20; ++i) arm->queueSample(i, 0, 0, 0, 0, 1, i % 2, 0);
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    for (int i = 0; i < 5000 && arm->waitsInProgress() == 0; ++i) testenv::sleepMs(1);
    Clock::time_point start = Clock::now();
    plugin->unload();
    long took = msSince(start);
    printf("[ info ] unload during a %s measurement took %ld ms\n",
           GetParam().blocked ? "blocked" : "running", took);
    size_t after = sink.count();
    arm->setBlocking(0);
    testenv::sleepMs(100);
    EXPECT_EQ(sink.count(), after);
    EXPECT_LT(took, 10000);
    // The arm library is no longer held by the plug-in: disconnect never reached it.
    for (const std::string& call : arm->calls()) EXPECT_NE(call, "RDS_Disconnect()");
}

INSTANTIATE_TEST_SUITE_P(Teardown, UnloadTest,
                         ::testing::Values(UnloadCase{"Running", false},
                                           UnloadCase{"Blocked", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Durations are measured on a monotonic clock: the system's clock being set, forward or back,
// changes neither how long a stop waits for the loop nor how long a press lasts. The clock is
// made to jump an hour at every read the plug-in makes of it.
constexpr int64_t kHourMs = 3600 * 1000;

// A sink call that takes 300 ms, well inside the bounded wait, while the stop waits for it.
TEST_F(SessionTest, ClockJumpingForwardDoesNotCutAStopShort) {
    if (!testenv::WallClockJumps::supported()) GTEST_SKIP() << "no import table to redirect";
    connect();
    plugin->ButtonModeSet(1);
    std::atomic<bool> inSlowCall{false}, slowCallReturned{false};
    sink.onCall = [&](const std::string& call) {
        if (call.rfind("T(1,", 0) != 0) return;
        inSlowCall.store(true);
        testenv::sleepMs(300);
        slowCallReturned.store(true);
    };
    testenv::SystemWatch watch(&plugin->library);
    queue({S(0), S(1)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    for (int i = 0; i < 5000 && !inSlowCall.load(); ++i) testenv::sleepMs(1);
    ASSERT_TRUE(inSlowCall.load());
    testenv::WallClockJumps jumps(&plugin->library, kHourMs);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_TRUE(slowCallReturned.load());
    EXPECT_EQ(watch.forcedThreadEnds(), 0);
}

struct PressCase {
    const char* name;
    int64_t jumpMs;  // at every read of the wall clock
    int heldMs;      // how long button 2 is really held
    const char* ends;
};

class ClockJumpPressTest : public SessionTest, public ::testing::WithParamInterface<PressCase> {};

TEST_P(ClockJumpPressTest, PressLastsWhatItReallyLasts) {
    if (!testenv::WallClockJumps::supported()) GTEST_SKIP() << "no import table to redirect";
    const PressCase& c = GetParam();
    connect();
    plugin->ButtonModeSet(1);
    plugin->DetectSet(1);
    testenv::WallClockJumps jumps(&plugin->library, c.jumpMs);
    queue({S(0, 0, 1)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    // With nothing queued each wait hands back the same record: button 2 stays down.
    testenv::sleepMs(c.heldMs);
    queue({S(0)});
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    // (A wait with nothing to serve hands back the last record: it may be tracked once more.)
    Calls calls = sink.calls();
    calls.resize(std::min<size_t>(calls.size(), 3));
    EXPECT_EQ(calls, (Calls{"AB", "BD1", c.ends}));
}

INSTANTIATE_TEST_SUITE_P(Clock, ClockJumpPressTest,
                         ::testing::Values(PressCase{"ForwardClick", kHourMs, 200, "BC"},
                                           PressCase{"BackwardLongPress", -kHourMs, 1300, "BP"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A thread given up on: its forced end has not taken effect when the stop's bounds run out
// (POSIX: the thread is busy where no cancellation point comes). It must do nothing more that a
// later measurement, or an unload, would notice.

constexpr const char* kExWait = "RDS_WaitAndRecordOnProbeFunctionEx";
constexpr const char* kPlainWait = "RDS_WaitAndRecordOnProbeFunction";

class GivenUpTest : public SessionTest {
  protected:
    // Starts a measurement in button mode 1 and leaves its thread held in the arm library's
    // wait, spinning; the stop gives up on it.
    void measureAndGiveUp() {
        plugin->ButtonModeSet(1);
        plugin->DetectSet(1);
        queue({S(0)});
        ASSERT_EQ(plugin->MeasureStart(&sink), 0);
        ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
        arm->setHang(kExWait, 1);
        ASSERT_TRUE(blockedInTheArm(*arm));
        EXPECT_EQ(plugin->MeasureStop(), 0);
    }
};

// x64: the wait given up on is the one the bridge still holds in the arm library; its late
// answer must reach nothing of the next measurement either.
TEST_F(GivenUpTest, WritesNothingTheNextMeasurementUses) {
#if defined(_WIN32) && !defined(_WIN64)
    GTEST_SKIP() << "a forced end takes effect at once here: no thread is given up on";
#endif
    connect();
    measureAndGiveUp();
    // The next measurement, in button mode 0: its waits are held too until the old thread
    // has come back from its own with button 2 down.
    arm->setHang(kPlainWait, 1);
    plugin->ButtonModeSet(0);
    testenv::RecordingSink next;
    ASSERT_EQ(plugin->MeasureStart(&next), 0);
    queue({S(3, 0, 1)});
    arm->setHang(kExWait, 0);
    for (int i = 0; i < 5000 && arm->samplesDelivered() < 2; ++i) testenv::sleepMs(1);
    ASSERT_EQ(arm->samplesDelivered(), 2) << "the old thread took its sample";
    testenv::sleepMs(50);
    // Button 2 up: to the new measurement no press ever began.
    queue({S(4)});
    arm->setHang(kPlainWait, 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(next.calls(), (Calls{"AB", "T(4,0,0)"}));
    EXPECT_EQ(sink.calls(), (Calls{"AB", "T(0,0,0)"}));
}

TEST_F(GivenUpTest, UnloadWhileItMayStillRunKeepsTheCode) {
#if defined(_WIN64)
    GTEST_SKIP() << "the wait given up on is the bridge's, and the bridge ends with the unload: "
                    "nothing comes back into the plug-in's code";
#elif defined(_WIN32)
    GTEST_SKIP() << "a forced end takes effect at once here: no thread is given up on";
#endif
    connect();
    measureAndGiveUp();
    plugin->unload();
    // The thread comes back from the arm library into the plug-in's code: still mapped.
    queue({S(5, 0, 1)});
    arm->setHang(kExWait, 0);
    for (int i = 0; i < 5000 && arm->samplesDelivered() < 2; ++i) testenv::sleepMs(1);
    EXPECT_EQ(arm->samplesDelivered(), 2) << "the old thread took its sample";
    testenv::sleepMs(100);
    EXPECT_EQ(sink.calls(), (Calls{"AB", "T(0,0,0)"}));
}

// A sink call that outlasts both bounds: the thread is given up on inside it. Once it returns,
// the thread serves its own measurement only, which is over: a newer measurement's sink hears
// from its own thread alone, also before the old thread reaches a point where its pending
// forced end takes effect (POSIX).
TEST_F(GivenUpTest, NeverCallsANewerMeasurementsSink) {
    connect();
    plugin->ButtonModeSet(1);
    // The stroke's begin spins; its point, in the same sample, comes once it returns. The sink
    // and its flags outlive the test: the thread given up on may still be inside it.
    static std::atomic<bool> spin, spinning;
    spin = true;
    spinning = false;
    static testenv::RecordingSink* lasting = new testenv::RecordingSink;
    lasting->onCall = [](const std::string& call) {
        if (call != "SB") return;
        spinning.store(true);
        while (spin.load()) {
        }
    };
    queue({S(0), S(1, 1)});
    ASSERT_EQ(plugin->MeasureStart(lasting), 0);
    for (int i = 0; i < 5000 && !spinning.load(); ++i) testenv::sleepMs(1);
    ASSERT_TRUE(spinning.load());
    EXPECT_EQ(plugin->MeasureStop(), 0);

    std::mutex mutex;
    std::set<std::thread::id> callers;
    testenv::RecordingSink next;
    next.onCall = [&](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        callers.insert(std::this_thread::get_id());
    };
    queue({S(2), S(3)});
    ASSERT_EQ(plugin->MeasureStart(&next), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    spin.store(false);  // the old thread comes back while the new measurement runs
    testenv::sleepMs(100);
    queue({S(4), S(5)});
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(callers.size(), 1u);
    EXPECT_EQ(next.calls(), (Calls{"AB", "T(2,0,0)", "T(3,0,0)", "T(4,0,0)", "T(5,0,0)"}));
}

}  // namespace

#ifdef _WIN32
namespace {

// The stop delivers the messages a sink sends to the host's window on the stopping thread: the
// window procedure then runs inside MeasureStop, and a host that starts or stops measurements
// from its window procedure calls the plug-in again from there. Those calls answer at once.
constexpr UINT kPointMessage = WM_APP + 5;

struct ReentrantHost {
    testenv::Plugin* plugin = nullptr;
    std::atomic<int> delivered{0};
    int32_t innerStop = -1, innerStart = -1;
};
ReentrantHost* g_reentrant = nullptr;

LRESULT CALLBACK reentrantWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kPointMessage && g_reentrant) {
        if (g_reentrant->delivered.fetch_add(1) == 0) {
            testenv::RecordingSink other;
            g_reentrant->innerStart = g_reentrant->plugin->MeasureStart(&other);
            g_reentrant->innerStop = g_reentrant->plugin->MeasureStop();
        }
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

TEST_F(SessionTest, WindowProcedureCallingThePlugInDuringTheStopIsAnsweredAtOnce) {
    connect();
    plugin->ButtonModeSet(1);
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = reentrantWindow;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "KvoReentrantHost";
    RegisterClassA(&windowClass);
    HWND window = CreateWindowA("KvoReentrantHost", "host", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    ReentrantHost host;
    host.plugin = plugin.get();
    g_reentrant = &host;
    // One point handed over once MeasureStart has returned (its own wait delivers sent
    // messages too), so that it reaches the window while MeasureStop waits.
    std::atomic<bool> started{false}, sending{false};
    sink.onCall = [&](const std::string& call) {
        if (call[0] != 'T' || !started.load() || sending.exchange(true)) return;
        SendMessageA(window, kPointMessage, 0, 0);
    };
    queue({S(0), S(1), S(2), S(3), S(4), S(5), S(6), S(7), S(8), S(9)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    started.store(true);
    for (int i = 0; i < 5000 && !sending.load(); ++i) testenv::sleepMs(1);
    ASSERT_TRUE(sending.load());
    Clock::time_point start = Clock::now();
    EXPECT_EQ(plugin->MeasureStop(), 0);
    long took = msSince(start);
    g_reentrant = nullptr;
    DestroyWindow(window);
    EXPECT_EQ(host.delivered.load(), 1);
    EXPECT_EQ(host.innerStart, 2);  // the measurement being stopped is still held
    EXPECT_EQ(host.innerStop, 0);   // the outer stop ends it
    EXPECT_LT(took, 2000);          // no 2500 ms bounded wait ran out
    EXPECT_EQ(plugin->MeasureStop(), 1);
}

}  // namespace
#endif
