// The 64-bit plug-in's bridge process (kvo-arm-bridge.exe, which holds the arm library) ended
// from outside in the middle of a measurement: the measurement ends quietly, the plug-in is no
// longer connected, and a later Connect(1) starts a fresh bridge that works.
#include <windows.h>

#include <chrono>

#include "tests/plugin/session.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The bridge processes this process has started and that are still running.
std::vector<uint32_t> bridgeProcesses() {
    return testenv::bridgeProcessesOf(GetCurrentProcessId());
}

bool endProcess(DWORD id) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (!process) return false;
    bool ended =
        TerminateProcess(process, 1) && WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

struct KillCase {
    const char* name;
    bool insideAWait;  // the arm holds the loop in its wait when the bridge goes
};

class BridgeKilledTest : public SessionTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(BridgeKilledTest, EndsTheMeasurementQuietlyAndAFreshBridgeConnects) {
    connect();
    plugin->ButtonModeSet(1);
    std::vector<uint32_t> bridges = bridgeProcesses();
    ASSERT_EQ(bridges.size(), 1u) << "one bridge, started by Connect";
    queue({S(0), S(1), S(2)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    if (GetParam().insideAWait) {
        arm->setBlocking(1);
        for (int i = 0; i < 5000 && arm->waitsInProgress() == 0; ++i) testenv::sleepMs(1);
        ASSERT_EQ(arm->waitsInProgress(), 1);
    }

    ASSERT_TRUE(endProcess(bridges[0]));
    arm->setBlocking(0);  // for the fresh arm
    testenv::sleepMs(200);
    const Calls before = {"AB", "T(0,0,0)", "T(1,0,0)", "T(2,0,0)"};
    EXPECT_EQ(sink.calls(), before);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(plugin->MeasureStop(), 0);
    long took = msSince(start);
    printf("[ info ] stop after the bridge was ended (%s) took %ld ms\n", GetParam().name, took);
    EXPECT_LT(took, 2000);  // below the 2500 ms bounded wait, with room for a loaded emulator
    EXPECT_EQ(sink.calls(), before);
    EXPECT_TRUE(messages.texts().empty());
    EXPECT_EQ(plugin->IsConnected(), 0);

    // A fresh bridge, with a fresh arm, on the next Connect; it measures as the first did.
    arm->logClear();
    EXPECT_EQ(plugin->Connect(1), 0);
    EXPECT_EQ(plugin->IsConnected(), 1);
    EXPECT_EQ(arm->calls(),
              (Calls{"RDS_GetVersion()", "RDS_InitializeAndConnect(0)", "RDS_ResetArm(0,0,0)"}));
    std::vector<uint32_t> fresh = bridgeProcesses();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0], bridges[0]);
    testenv::RecordingSink next;
    queue({S(5), S(6)});
    ASSERT_EQ(plugin->MeasureStart(&next), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(next.calls(), (Calls{"AB", "T(5,0,0)", "T(6,0,0)"}));
    // And it goes with the plug-in.
    plugin->unload();
    EXPECT_TRUE(bridgeProcesses().empty());
}

INSTANTIATE_TEST_SUITE_P(Bridge, BridgeKilledTest,
                         ::testing::Values(KillCase{"LoopRunning", false},
                                           KillCase{"WaitHeldByTheArm", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
