// Host threads calling at once, and a sink call that outlasts MeasureStop: no memory is
// corrupted, never two loops run, no handle is released twice, and no sink call comes after
// MeasureStop has returned or once the plug-in is unloaded.
#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <utility>

#include "tests/plugin/session.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A host thread's sink: a call is expected only while its owner is between a MeasureStart and
// the return of a MeasureStop.
class OwnedSink : public testenv::RecordingSink {
  public:
    OwnedSink() {
        onCall = [this](const std::string&) {
            if (!expecting.load()) ++unexpected;
        };
    }
    std::atomic<bool> expecting{false};
    std::atomic<int> unexpected{0};
};

TEST_F(PluginTest, TwoHostThreadsCallingAtOnceNeverCorruptOrRunTwoLoops) {
    connect();
    constexpr int kRounds = 400;
    // Moving samples with strokes, enough for every measurement of the run.
    for (int i = 0; i < 20000; ++i) arm->queueSample(i, 0, 0, 0, 0, 1, (i / 5) % 2, 0);
    std::atomic<bool> done{false};
    std::atomic<int> mostWaits{0};
    std::atomic<int> badResults{0};
    auto check = [&](bool ok) {
        if (!ok) ++badResults;
    };
    // Two loops at once would sit in two waits at once.
    std::thread watcher([&] {
        while (!done.load()) {
            int waits = arm->waitsInProgress();
            if (waits > mostWaits.load()) mostWaits = waits;
            std::this_thread::yield();
        }
    });
    auto host = [&](unsigned seed, OwnedSink& sink) {
        std::mt19937 random(seed);
        for (int i = 0; i < kRounds; ++i) {
            switch (random() % 8) {
                case 0:
                    check(plugin->Connect(0) == 0);
                    break;
                case 1: {
                    int32_t r = plugin->Connect(1);
                    check(r == 0 || r == 2);
                    break;
                }
                case 2:
                case 3: {
                    plugin->ButtonModeSet(static_cast<int32_t>(random() % 3));
                    sink.expecting = true;
                    int32_t r = plugin->MeasureStart(&sink);
                    check(r == 0 || r == 2);
                    testenv::sleepMs(static_cast<int>(random() % 10));  // let it take samples
                    break;
                }
                case 4:
                case 5: {
                    int32_t r = plugin->MeasureStop();
                    check(r == 0 || r == 1);
                    sink.expecting = false;
                    break;
                }
                case 6:
                    check(plugin->SetDiameter(random() % 2 ? 2.0f : 1e10f) == 0);
#ifndef _WIN32
                    // Headless here; under Wine the real dialog would wait for a click.
                    check(plugin->Config() == 0);
#endif
                    break;
                default: {
                    int32_t sensor = -1, third = -1;
                    double radius = -1;
                    check(plugin->SensorGet(&sensor, &radius, &third) == 0);
                    // The arm's 6.0, or one of the diameters set, halved: never a torn value.
                    check(radius == 3.0 || radius == 1.0 || radius == 5e9 || radius == 0.0);
                    check(sensor == 1 && third == 1);
                    break;
                }
            }
        }
    };
    OwnedSink first, second;
    std::thread other(host, 2u, std::ref(second));
    host(1u, first);
    other.join();
    EXPECT_GE(plugin->MeasureStop(), 0);
    first.expecting = second.expecting = false;
    done = true;
    watcher.join();
    EXPECT_EQ(badResults.load(), 0);
    EXPECT_LE(mostWaits.load(), 1);
    EXPECT_EQ(first.unexpected.load() + second.unexpected.load(), 0);
    EXPECT_EQ(first.badRecords.load() + second.badRecords.load(), 0);
    EXPECT_TRUE(messages.texts().empty());
    printf("[ info ] %zu and %zu sink calls\n", first.count(), second.count());
}

// Runs call on two threads released at the same moment; their results, in no order.
template <typename Call>
std::pair<int32_t, int32_t> atOnce(Call call) {
    std::atomic<int> arrived{0};
    int32_t results[2] = {-1, -1};
    auto side = [&](int index) {
        ++arrived;
        while (arrived.load() < 2) {
        }
        results[index] = call(index);
    };
    std::thread other(side, 1);
    side(0);
    other.join();
    return {std::min(results[0], results[1]), std::max(results[0], results[1])};
}

// Starting or stopping on two threads at the same moment: exactly one of them does it.
TEST_F(PluginTest, SimultaneousStartsAndStopsTakeEffectOnce) {
    connect();
    plugin->ButtonModeSet(1);
    OwnedSink sinks[2];
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto started = atOnce([&](int i) { return plugin->MeasureStart(&sinks[i]); });
        EXPECT_EQ(started, std::make_pair(0, 2));
        testenv::sleepMs(3);
        EXPECT_LE(arm->waitsInProgress(), 1);
        auto stopped = atOnce([&](int) { return plugin->MeasureStop(); });
        EXPECT_EQ(stopped, std::make_pair(0, 1));
        EXPECT_EQ(plugin->MeasureStop(), 1);
    }
}

// The host holds something across MeasureStop that its sink waits for: the sink call outlasts
// the bounded waits. On Windows the thread is ended by force inside the call; on POSIX the
// forced end waits for a cancellation point the sink never reaches, so the thread is given up
// on and goes on once the sink returns: the plug-in's code stays mapped for it, also across an
// unload, and it makes no further sink call. The sink and its flags outlive the test, as the
// thread may still be inside it when the test ends.
TEST_F(SessionTest, SinkCallOutlastingTheStopMakesNoLaterCallAndUnloadKeepsTheCode) {
    connect();
    plugin->ButtonModeSet(1);
    static std::atomic<bool> release, blocked, stopReturned;
    static std::atomic<int> callsAfterStop;
    release = false;
    blocked = false;
    stopReturned = false;
    callsAfterStop = 0;
    static testenv::RecordingSink* lasting = new testenv::RecordingSink;
    testenv::RecordingSink& sink = *lasting;
    sink.onCall = [](const std::string& call) {
        if (stopReturned.load()) ++callsAfterStop;
        if (call != "SB") return;
        blocked = true;
        // Spins without a cancellation point, as a wait for a host's lock does.
        while (!release.load()) std::this_thread::yield();
    };
    queue({S(0), S(1, 1), S(2, 1), S(3, 1), S(4)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    for (int i = 0; i < 5000 && !blocked; ++i) testenv::sleepMs(1);
    ASSERT_TRUE(blocked.load());

    Clock::time_point start = Clock::now();
    EXPECT_EQ(plugin->MeasureStop(), 0);
    stopReturned = true;
    printf("[ info ] stop with the sink call blocked took %ld ms\n", msSince(start));
    size_t atStop = sink.count();

    // Unload while the sink call still blocks; it returns a little later.
    std::thread releaser([&] {
        testenv::sleepMs(300);
        release = true;
    });
    start = Clock::now();
    plugin->unload();
    printf("[ info ] unload with the sink call blocked took %ld ms\n", msSince(start));
    releaser.join();
    testenv::sleepMs(100);
    EXPECT_EQ(callsAfterStop.load(), 0);
    EXPECT_EQ(sink.count(), atStop);
    EXPECT_EQ(sink.calls(), (Calls{"AB", "T(0,0,0)", "SB"}));
}

#if defined(_WIN32)
// A host thread ended by force (a watchdog's TerminateThread) while its MeasureStop waits for a
// sink call to return leaves nothing held: the next MeasureStop, from another thread, takes the
// stop over and finishes it within a stop's bounds, and the plug-in measures and unloads.
TEST_F(SessionTest, AHostThreadEndedInsideMeasureStopLeavesNothingHeld) {
    connect();
    plugin->ButtonModeSet(1);
    std::atomic<bool> inCall{false}, release{false};
    sink.onCall = [&](const std::string& call) {
        if (call.rfind("T(", 0) != 0 || inCall.exchange(true)) return;
        while (!release.load()) testenv::sleepMs(1);
    };
    queue({S(1), S(2), S(3)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    Clock::time_point begun = Clock::now();
    while (!inCall.load() && msSince(begun) < 20000) testenv::sleepMs(1);
    ASSERT_TRUE(inCall.load());
    static std::atomic<bool> stopping;
    stopping = false;
    struct Stopper {
        static DWORD WINAPI run(void* plugin) {
            stopping = true;
            static_cast<testenv::Plugin*>(plugin)->MeasureStop();
            return 0;
        }
    };
    HANDLE stopper = CreateThread(nullptr, 0, Stopper::run, plugin.get(), 0, nullptr);
    ASSERT_NE(stopper, nullptr);
    while (!stopping.load()) testenv::sleepMs(1);
    // Well inside its wait by now (it waits up to 2.5 s for the sink call): whichever moment it
    // is ended at, nothing of it may stay held.
    testenv::sleepMs(300);
    ASSERT_TRUE(TerminateThread(stopper, 0));
    WaitForSingleObject(stopper, 10000);
    CloseHandle(stopper);
    release = true;
    std::atomic<int32_t> result{-1};
    std::thread next([&] { result = plugin->MeasureStop(); });
    begun = Clock::now();
    while (result.load() == -1 && msSince(begun) < 15000) testenv::sleepMs(10);
    long took = msSince(begun);
    ASSERT_NE(result.load(), -1) << "MeasureStop waits for a lock its dead thread held";
    next.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(took, 8000);
    testenv::RecordingSink again;
    queue({S(4), S(5)});
    ASSERT_EQ(plugin->MeasureStart(&again), 0);
    EXPECT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    std::vector<std::string> calls = again.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("T(5,0,0)")), calls.end());
    plugin->unload();
}
#endif

}  // namespace
