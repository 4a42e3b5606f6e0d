// Exceptions thrown by the arm library: from a wait they end the measurement quietly, from the
// connection they make Connect answer 2. On Windows the virtual arm throws the way code built
// with Microsoft's compiler does (a structured exception), elsewhere a C++ exception.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/plugin/session.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool armLogs(testenv::VirtualArm& arm, const std::string& line, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 2) {
        for (const std::string& call : arm.calls()) {
            if (call == line) return true;
        }
        testenv::sleepMs(2);
    }
    return false;
}

struct WaitCase {
    const char* name;
    int32_t mode;
    const char* entryPoint;
};

std::ostream& operator<<(std::ostream& out, const WaitCase& c) {
    return out << c.name;
}

class WaitThrowsTest : public SessionTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitThrowsTest, EndsTheMeasurementQuietly) {
    const WaitCase& c = GetParam();
    connect();
    plugin->ButtonModeSet(c.mode);
    plugin->DetectSet(1);
    arm->setRaise(c.entryPoint);
    queue({S(0), S(1), S(2)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    ASSERT_TRUE(armLogs(*arm, std::string("raise(") + c.entryPoint + ")", 5000));
    testenv::sleepMs(100);  // room for any call that must not come
    EXPECT_EQ(sink.calls(), Calls{"AB"});
    // The loop waits no more: the queued samples stay where they are.
    EXPECT_EQ(arm->samplesDelivered(), 0);
    EXPECT_EQ(arm->waitsInProgress(), 0);

    Clock::time_point start = Clock::now();
    EXPECT_EQ(plugin->MeasureStop(), 0);
    long took = msSince(start);
    printf("[ info ] stop after a throwing wait (mode %d) took %ld ms\n", c.mode, took);
    EXPECT_LT(took, 2000);  // the thread had ended: no 2500 ms bounded wait ran out
    EXPECT_TRUE(messages.texts().empty());

    // The next measurement runs as usual and takes the samples left over.
    testenv::RecordingSink next;
    ASSERT_EQ(plugin->MeasureStart(&next), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(next.calls(), (Calls{"AB", "T(0,0,0)", "T(1,0,0)", "T(2,0,0)"}));
}

INSTANTIATE_TEST_SUITE_P(
    Arm, WaitThrowsTest,
    ::testing::Values(WaitCase{"SinglePoint", 0, "RDS_WaitAndRecordOnProbeFunction"},
                      WaitCase{"HeldStroke", 1, "RDS_WaitAndRecordOnProbeFunctionEx"},
                      WaitCase{"ToggledStroke", 2, "RDS_WaitAndRecordOnProbeFunctionEx"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ConnectCase {
    const char* name;
    int32_t mode;
    Calls calls;  // from the arm's log, once the plug-in was pointed at a disconnected arm
};

std::ostream& operator<<(std::ostream& out, const ConnectCase& c) {
    return out << c.name;
}

class ConnectThrowsTest : public PluginTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectThrowsTest, AnswersTwoWithoutMessage) {
    const ConnectCase& c = GetParam();
    if (c.mode == 2) {
        // A reset needs the library loaded: connect once, then disconnect.
        connect();
        ASSERT_EQ(plugin->Connect(0), 0);
        arm->logClear();
    }
    arm->setRaise("RDS_InitializeAndConnect");
    EXPECT_EQ(plugin->Connect(c.mode), 2);
    EXPECT_EQ(plugin->IsConnected(), 0);
    // Nothing after the throw: no reset, no error text.
    EXPECT_EQ(arm->calls(), c.calls);
    EXPECT_TRUE(messages.texts().empty());

    arm->logClear();
    EXPECT_EQ(plugin->Connect(1), 0);
    EXPECT_EQ(plugin->IsConnected(), 1);
    EXPECT_EQ(arm->calls(),
              (Calls{"RDS_GetVersion()", "RDS_InitializeAndConnect(0)", "RDS_ResetArm(0,0,0)"}));
}

INSTANTIATE_TEST_SUITE_P(Arm, ConnectThrowsTest,
                         ::testing::Values(ConnectCase{"Connect",
                                                       1,
                                                       {"RDS_GetVersion()",
                                                        "RDS_InitializeAndConnect(0)",
                                                        "raise(RDS_InitializeAndConnect)"}},
                                           ConnectCase{"ResetThenConnect",
                                                       2,
                                                       {"RDS_ResetArm(1,1,0)", "RDS_GetVersion()",
                                                        "RDS_InitializeAndConnect(0)",
                                                        "raise(RDS_InitializeAndConnect)"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// An exception from the arm library never leaves an export, whichever of the export's calls
// into it throws: each answers its failure value, and the plug-in goes on working. A stop
// whose mouse-mode call throws has still stopped: the sink is withdrawn and the thread gone
// before the arm library is called. The table gives every export's calls in the order it makes
// them; a case for each of them throws from that call, after the ones before it returned.
struct ExportCase {
    const char* name;
    std::vector<const char*> calls;  // the entry points it calls, in order
    bool measuring;                  // called while a measurement runs (its loop has begun)
    int32_t (*call)(testenv::Plugin& p);
    int32_t result;
};

int32_t sensorGet(testenv::Plugin& p) {
    int32_t sensor = -5;
    double radius = -5;
    int32_t result = p.SensorGet(&sensor, &radius, nullptr);
    // Nothing is written when the arm library threw.
    return sensor == -5 && radius == -5 ? result : -1;
}

int32_t sensorGetList(testenv::Plugin& p) {
    SensorEntry entries[2];
    int32_t count = -1;
    int32_t result = p.SensorGetList(entries, 0, &count);
    return count == 0 ? result : -1;
}

const ExportCase kExports[] = {
    {"MeasureStart",
     {"RDS_ValidateCurrentProbe"},
     false,
     [](testenv::Plugin& p) {
         static testenv::RecordingSink unused;
         return p.MeasureStart(&unused);
     },
     2},
    {"MeasureStop",
     {"RDS_RemoteMouseFunction"},
     true,
     [](testenv::Plugin& p) { return p.MeasureStop(); },
     0},
    {"MouseSet",
     {"RDS_RemoteMouseFunction"},
     false,
     [](testenv::Plugin& p) { return p.MouseSet(4); },
     1},
    {"SensorSetManual",
     {"RDS_ValidateCurrentProbe", "RDS_SetProbeAutoDetect", "RDS_GetBallProbeDiameter"},
     false,
     [](testenv::Plugin& p) { return p.SensorSet(0); },
     1},
    {"SensorSetAutomatic",
     {"RDS_ValidateCurrentProbe", "RDS_SetProbeAutoDetect"},
     false,
     [](testenv::Plugin& p) { return p.SensorSet(1); },
     1},
    {"SensorGet", {"RDS_ValidateCurrentProbe", "RDS_GetProbeData"}, false, sensorGet, 1},
    {"SensorGetList", {"RDS_ValidateCurrentProbe"}, false, sensorGetList, 0},
    {"Disconnect",
     {"RDS_Disconnect"},
     false,
     [](testenv::Plugin& p) {
         int32_t result = p.Connect(0);
         // The state as it was when the arm library threw.
         return p.IsConnected() == 1 ? result : -1;
     },
     2},
};

struct ThrowCase {
    const ExportCase* e;
    size_t throwing;  // index into e->calls
};

std::ostream& operator<<(std::ostream& out, const ThrowCase& c) {
    return out << c.e->name << "_call" << c.throwing + 1 << "_" << c.e->calls[c.throwing];
}

std::vector<ThrowCase> everyCallOfEveryExport() {
    std::vector<ThrowCase> cases;
    for (const ExportCase& e : kExports) {
        for (size_t i = 0; i < e.calls.size(); ++i) cases.push_back({&e, i});
    }
    return cases;
}

// The entry point's name of a line of the arm's call log ("RDS_SetProbeAutoDetect(1)"); the
// line of a raise ("raise(NAME)") as it is.
std::string entryOf(const std::string& line) {
    return line.rfind("raise(", 0) == 0 ? line : line.substr(0, line.find('('));
}

class ExportThrowsTest : public SessionTest, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ExportThrowsTest, AnswersItsErrorResult) {
    const ExportCase& c = *GetParam().e;
    const size_t throwing = GetParam().throwing;
    const std::string raising = c.calls[throwing];
    connect();
    if (c.measuring) startIdleMeasurement(sink);
    // The throwing call is the n-th of its entry point in this export's calls.
    int nth = 0;
    for (size_t i = 0; i <= throwing; ++i) nth += raising == c.calls[i];
    size_t logged = arm->calls().size();
    arm->setRaise((raising + "#" + std::to_string(nth)).c_str());
    EXPECT_EQ(c.call(*plugin), c.result);
    // The calls before it were made and returned; the throwing one was the last.
    Calls made, expected;
    Calls log = arm->calls();
    for (size_t i = logged; i < log.size(); ++i) made.push_back(entryOf(log[i]));
    for (size_t i = 0; i <= throwing; ++i) expected.push_back(c.calls[i]);
    expected.push_back("raise(" + raising + ")");
    EXPECT_EQ(made, expected);
    EXPECT_TRUE(messages.texts().empty());
    // No measurement is left running, and sink calls have ended.
    EXPECT_EQ(plugin->MeasureStop(), 1);
    size_t calls = sink.count();
    arm->queueSample(7, 0, 0, 0, 0, 1, 0, 0);
    testenv::sleepMs(50);
    EXPECT_EQ(sink.count(), calls);
    // And the next measurement works.
    testenv::RecordingSink next;
    ASSERT_EQ(plugin->MeasureStart(&next), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(next.calls(), (Calls{"AB", "T(7,0,0)"}));
}

INSTANTIATE_TEST_SUITE_P(Arm, ExportThrowsTest, ::testing::ValuesIn(everyCallOfEveryExport()),
                         [](const auto& info) {
                             std::ostringstream name;
                             name << info.param;
                             return name.str();
                         });

// A mouse-mode call that never returns holds up the stop's caller, but the measurement is over
// before it is made: no sink call comes while it hangs.
TEST_F(SessionTest, StopWhoseMouseModeCallHangsHasEndedTheMeasurement) {
    connect();
    startIdleMeasurement(sink);
    arm->setHang("RDS_RemoteMouseFunction", 1);
    std::atomic<int32_t> result{-1};
    std::thread host([&] { result.store(plugin->MeasureStop()); });
    ASSERT_TRUE(armLogs(*arm, "RDS_RemoteMouseFunction(0)", 5000));
    size_t calls = sink.count();
    arm->queueSample(7, 0, 0, 0, 0, 1, 0, 0);
    testenv::sleepMs(100);
    EXPECT_EQ(sink.count(), calls);
    EXPECT_EQ(arm->samplesDelivered(), 0);  // no loop is waiting for samples
    EXPECT_EQ(result.load(), -1);
    arm->setHang("RDS_RemoteMouseFunction", 0);
    host.join();
    EXPECT_EQ(result.load(), 0);
}

}  // namespace
