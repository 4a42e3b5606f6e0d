// Exceptions thrown by the arm library: from a wait they end the measurement quietly, from the
// connection they make Connect answer 2. On Windows the virtual arm throws the way code built
// with Microsoft's compiler does (a structured exception), elsewhere a C++ exception.
#include <chrono>
#include <cstdio>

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
    EXPECT_LT(took, 1000);  // the thread had ended: no bounded wait ran out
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

}  // namespace
