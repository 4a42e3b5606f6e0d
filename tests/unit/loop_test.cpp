// The acquisition loop and the button callback linked in: what they do with the arm library's
// records, the stub's table and the module's driver object.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "acquisition/loops.h"
#include "driver/kvo_scan3d_cimcore.h"
#include "plugin/module.h"
#include "tests/support/hosts.h"
#include "winrds/winrds_stub.h"

namespace {

// Makes a driver object the module's one driver for the object's lifetime.
class ModuleDriver {
  public:
    explicit ModuleDriver(KvoScan3DCimcore* driver) : m_previous(theApp.m_driver) {
        theApp.m_driver = driver;
    }
    ~ModuleDriver() { theApp.m_driver = m_previous; }

  private:
    KvoScan3DCimcore* m_previous;
};

TEST(ButtonEventCallback, StoresBothButtonsInTheModulesDriverAndAnswersOne) {
    KvoScan3DCimcore driver;
    ModuleDriver module(&driver);
    struct {
        uint16_t button1, button2;
    } const events[] = {{1, 0}, {0, 1}, {3, 65535}, {0, 0}};
    for (const auto& e : events) {
        ButtonEvent event;
        memset(&event, 0xEE, sizeof event);  // what precedes the buttons is not read
        event.button1State = e.button1;
        event.button2State = e.button2;
        EXPECT_EQ(ButtonEventCallback(&event), 1);
        EXPECT_EQ(driver.m_button1.load(), e.button1);
        EXPECT_EQ(driver.m_button2.load(), e.button2);
    }
}

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        testenv::sleepMs(1);
    }
    return done();
}

// When the wait entry point is missing its null-safe call returns at once and touches nothing:
// the loop handles the sample it got last once more on every turn.
TEST(AcquisitionLoop, MissingWaitEntryPointHandlesThePreviousSampleAgain) {
#if defined(_WIN32) && defined(__x86_64__)
    GTEST_SKIP() << "the 64-bit stub reaches the arm library through kvo-arm-bridge.exe, "
                    "beside the plug-in's DLL: the plug-in tests cover it";
#endif
    testenv::VirtualArm arm;
    testenv::setInstallDirectory(arm.directory);
    ASSERT_EQ(winrds::LoadWinRds(0), 0);
    KvoScan3DCimcore driver;
    testenv::RecordingSink sink;
    driver.m_sink.store(&sink);
    // Button 2 down while detection is off: tracked only.
    arm.queueSample(5, 0, 0, 0, 0, 1, 0, 1);
    driver.m_loopActive.store(KvoScan3DCimcore::kLoopStarting);  // as MeasureStart leaves it
    platform::ThreadHandle thread = platform::startThread(HeldStrokeLoop, &driver);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(arm.waitUntilConsumed(20000), 1);

    // Every entry point goes missing; the arm stays loaded, as this test holds it too.
    winrds::UnloadWinRds();
    // Detection on: the classifier sees button 2 down in the sample handled again. Its call
    // comes once that turn's wait has returned, whichever wait it was (one already on its way
    // into the arm before the unload, which a busy machine may hold up for long); every later
    // wait begins after the unload.
    driver.DetectSet(1);
    EXPECT_TRUE(waitFor([&] { return sink.count() >= 3; }));
    // Taken only by a wait that still reaches the arm: the loop turns every millisecond or so,
    // and none of its turns meanwhile may take it.
    arm.queueSample(9, 0, 0, 0, 0, 1, 0, 0);
    EXPECT_EQ(arm.waitUntilConsumed(300), 0) << "a wait reached the arm after the unload";

    driver.m_sink.store(nullptr);
    uint32_t code = platform::kStillActive;
    EXPECT_TRUE(waitFor(
        [&] { return platform::threadExitCode(thread, &code) && code != platform::kStillActive; }));
    platform::releaseThread(thread);
    EXPECT_EQ(sink.calls(), (std::vector<std::string>{"AB", "T(5,0,0)", "BD1"}));
    EXPECT_EQ(arm.samplesDelivered(), 1);
    testenv::deleteArmKey();
}

// A loop that leaves late, while the measurement after its own already runs (a thread given up
// on by its stop, coming back): it clears the loop flag of its own measurement only, never the
// newer one's, which a teardown of the newer measurement waits on. Here the old loop's first
// sink call is where its measurement ends and the next one's loop starts.
TEST(AcquisitionLoop, LoopLeavingLateLeavesTheNewerMeasurementsFlag) {
    using D = KvoScan3DCimcore;
    const struct {
        const char* name;
        platform::ThreadProc loop;
    } loops[] = {{"single points", SinglePointLoop},
                 {"held strokes", HeldStrokeLoop},
                 {"toggled strokes", ToggledStrokeLoop}};
    const struct {
        const char* name;
        bool newerStarts;
        uint32_t flagAfter;
    } cases[] = {{"its own measurement ended only", false, D::LoopState(1, D::kLoopNone)},
                 {"a newer measurement runs", true, D::LoopState(2, D::kLoopRunning)}};
    for (const auto& l : loops) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(l.name) + ", " + c.name);
            D driver;
            testenv::RecordingSink sink;
            sink.onCall = [&](const std::string&) {
                driver.m_sink.store(nullptr);
                if (!c.newerStarts) return;
                driver.m_run.store(2);
                driver.m_loopActive.store(D::LoopState(2, D::kLoopRunning));
            };
            driver.m_run.store(1);
            driver.m_loopActive.store(D::LoopState(1, D::kLoopStarting));  // as MeasureStart
            driver.m_sink.store(&sink);
            EXPECT_EQ(l.loop(&driver), 0u);
            EXPECT_EQ(sink.calls(), std::vector<std::string>{"AB"});
            EXPECT_EQ(driver.m_loopActive.load(), c.flagAfter);
        }
    }
}

}  // namespace
