// The driver object on its own: initial state, the point record, the button press classifier
// (with a clock the test steps), the distance test, the settings dialog's "one at a time".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "acquisition/elapsed.h"
#include "acquisition/loops.h"
#include "driver/dlg_cfg_cimcore.h"
#include "driver/kvo_scan3d_cimcore.h"
#include "tests/support/hosts.h"

#ifndef _WIN32
#include "platform/posix_hooks.h"
#endif

namespace {

TEST(DriverObject, StartsWithItsInitialValues) {
    KvoScan3DCimcore d;
    EXPECT_EQ(d.IsConnected(), 0);
    EXPECT_EQ(d.ButtonModeGet(), 0);
    EXPECT_EQ(d.MouseGet(), 3);
    EXPECT_EQ(d.DetectGet(), 0);
    EXPECT_EQ(d.SoundGet(), 0);
    EXPECT_EQ(d.m_autoDetect.load(), 1);
    EXPECT_EQ(d.m_sensorIndex.load(), 1);
    EXPECT_EQ(d.m_diameter, 0.0);
    EXPECT_EQ(d.m_thread, nullptr);
    EXPECT_EQ(d.m_sink.load(), nullptr);
    EXPECT_EQ(d.m_settingsDialog.m_open.load(), 0);
    const PointRecord& p = d.m_point;
    EXPECT_EQ(p.position, p.positionValues);
    EXPECT_EQ(p.direction, p.directionValues);
    EXPECT_EQ(p.reserved08, 0);
    EXPECT_EQ(p.reserved0C, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.positionValues[i], 0.0);
    EXPECT_EQ(p.directionValues[0], 0.0);
    EXPECT_EQ(p.directionValues[1], 0.0);
    EXPECT_EQ(p.directionValues[2], 1.0);
}

TEST(Elapsed, Uses32BitArithmeticOnTheLowSeconds) {
    using platform::Timestamp;
    EXPECT_EQ(elapsedMs(Timestamp{10, 900}, Timestamp{11, 899}), 999);
    EXPECT_EQ(elapsedMs(Timestamp{10, 500}, Timestamp{9, 500}), -1000);
    // Across the 32-bit wrap of the seconds the difference still comes out right.
    EXPECT_EQ(elapsedMs(Timestamp{0xFFFFFFFFll, 0}, Timestamp{0x100000000ll, 0}), 1000);
}

TEST(IsNear, ThresholdIsExclusive) {
    const double origin[3] = {0, 0, 0};
    const double half[3] = {0.5, 0, 0};
    const double almost[3] = {0.4999, 0, 0};
    const double diagonal[3] = {0.3, 0.4, 0};  // exactly 0.5 away
    EXPECT_EQ(IsNear(origin, half, 0.5), 0);
    EXPECT_EQ(IsNear(origin, almost, 0.5), 1);
    EXPECT_EQ(IsNear(origin, diagonal, 0.5), 0);
}

// --- classifier --------------------------------------------------------------------------

platform::Timestamp g_clock{1000, 0};
platform::Timestamp fakeClock() {
    return g_clock;
}

void advance(int32_t ms) {
    int64_t total = g_clock.seconds * 1000 + g_clock.milliseconds + ms;
    g_clock.seconds = total / 1000;
    g_clock.milliseconds = static_cast<uint16_t>(total % 1000);
}

class ClassifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_clock = platform::Timestamp{1000, 0};
        platform::setClockSource(fakeClock);
        d.m_sink.store(&sink);
    }
    void TearDown() override { platform::setClockSource(nullptr); }

    // Feeds button-2 readings, `stepMs` apart; returns the classifier's results.
    std::vector<int> feed(std::initializer_list<int> readings, int32_t stepMs = 10) {
        std::vector<int> results;
        for (int reading : readings) {
            d.m_button2.store(reading);
            results.push_back(d.ClassifyPress());
            advance(stepMs);
        }
        return results;
    }

    KvoScan3DCimcore d;
    testenv::RecordingSink sink;
};

TEST_F(ClassifierTest, DetectionOffTakesNothing) {
    d.DetectSet(0);
    EXPECT_EQ(feed({1, 1, 0, 1, 0}), (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(sink.calls().empty());
}

struct PressCase {
    int32_t detect;
    int32_t heldMs;  // time from the press to the last sample that sees it down
    int release;     // result at the release sample
};

class ClassifierPressTest : public ClassifierTest,
                            public ::testing::WithParamInterface<PressCase> {};

TEST_P(ClassifierPressTest, ClassifiesAtRelease) {
    const PressCase& c = GetParam();
    d.DetectSet(c.detect);
    EXPECT_EQ(feed({0}), std::vector<int>{0});
    EXPECT_EQ(feed({1}, c.heldMs), std::vector<int>{1});
    EXPECT_EQ(feed({1}), std::vector<int>{1});  // measures heldMs
    EXPECT_EQ(feed({0, 0}), (std::vector<int>{c.release, 0}));
    EXPECT_EQ(sink.calls(), std::vector<std::string>{"BD1"});
}

INSTANTIATE_TEST_SUITE_P(Durations, ClassifierPressTest,
                         ::testing::Values(PressCase{1, 999, 2}, PressCase{1, 1000, 3},
                                           PressCase{3, 0, 2}, PressCase{-1, 500, 2},
                                           PressCase{2, 999, 3}, PressCase{2, 0, 3},
                                           PressCase{4, 5000, 3}));

TEST_F(ClassifierTest, PressSeenOnOneSampleIsAClickWithOddDetection) {
    d.DetectSet(1);
    EXPECT_EQ(feed({1, 0}), (std::vector<int>{1, 2}));
    d.DetectSet(2);
    EXPECT_EQ(feed({1, 0}), (std::vector<int>{1, 3}));
}

TEST_F(ClassifierTest, InvalidReadingsKeepTheLastValidOne) {
    d.DetectSet(1);
    // Idle stays idle; a press in progress goes on.
    EXPECT_EQ(feed({2, 65535, 1, 2, 65535, 0, 2}), (std::vector<int>{0, 0, 1, 1, 1, 2, 0}));
    EXPECT_EQ(d.m_lastButton2, 0);
}

TEST_F(ClassifierTest, ClockSteppedBackwardsKeepsThePressGoing) {
    d.DetectSet(1);
    EXPECT_EQ(feed({1}), std::vector<int>{1});
    advance(-5000);
    EXPECT_EQ(feed({1}), std::vector<int>{1});
    EXPECT_EQ(d.m_pressTime, 1);
    EXPECT_EQ(feed({0}), std::vector<int>{2});
}

TEST_F(ClassifierTest, SinkWithdrawnAtPressStartStillTimesThePress) {
    d.DetectSet(1);
    d.m_sink.store(nullptr);
    EXPECT_EQ(feed({1}, 1500), std::vector<int>{1});
    EXPECT_EQ(feed({1, 0}), (std::vector<int>{1, 3}));
    EXPECT_TRUE(sink.calls().empty());
}

TEST_F(ClassifierTest, PressGoesOnAcrossDetectionSwitchedOff) {
    d.DetectSet(1);
    feed({1});
    d.DetectSet(0);
    EXPECT_EQ(feed({0, 1}, 2000), (std::vector<int>{0, 0}));
    d.DetectSet(1);
    // Still down: timed from the old start.
    EXPECT_EQ(feed({1}), std::vector<int>{1});
    EXPECT_GE(d.m_pressTime, 4000);
    EXPECT_EQ(feed({0}), std::vector<int>{3});
}

#ifndef _WIN32
// Two Config calls that meet where the dialog's flag is taken: the first caller is held there
// until the second has arrived too, or, when the second cannot get there while the first is on
// its way (as it must not), for a second. Either way one dialog shows, and the second call
// returns while it is up.
namespace meeting {
std::atomic<int> arrived{0};
std::atomic<bool> firstHeld{false};

template <class Condition>
bool waitFor(Condition done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

void holdTheFirst() {
    if (arrived.fetch_add(1) != 0) return;
    firstHeld.store(true);
    waitFor([] { return arrived.load() >= 2; }, std::chrono::seconds(1));
}
}  // namespace meeting

TEST(SettingsDialog, TwoConfigsMeetingWhereTheFlagIsTakenShowOneDialog) {
    DlgCfgCimcore dialog;
    std::atomic<int> shown{0}, returned{0};
    std::atomic<bool> otherReturnedWhileShown{false};
    platform::posix::setDialogScript([&](platform::WindowHandle w, platform::DialogEvents& events) {
        shown.fetch_add(1);
        // Up until the other call is back, or has wrongly shown a second dialog.
        meeting::waitFor([&] { return returned.load() > 0 || shown.load() > 1; },
                         std::chrono::seconds(20));
        otherReturnedWhileShown.store(returned.load() == 1 && shown.load() == 1);
        events.onCommand(w, platform::kIdOk);
    });
    meeting::arrived = 0;
    meeting::firstHeld = false;
    DlgCfgCimcore::s_takingOpenFlag = meeting::holdTheFirst;
    int32_t results[2] = {-1, -1};
    std::thread first([&] {
        results[0] = dialog.Config();
        returned.fetch_add(1);
    });
    while (!meeting::firstHeld.load()) std::this_thread::yield();
    std::thread second([&] {
        results[1] = dialog.Config();
        returned.fetch_add(1);
    });
    first.join();
    second.join();
    DlgCfgCimcore::s_takingOpenFlag = nullptr;
    platform::posix::setDialogScript(nullptr);
    EXPECT_EQ(shown.load(), 1);
    EXPECT_TRUE(otherReturnedWhileShown.load());
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(dialog.m_open.load(), 0);
}
#endif

}  // namespace
