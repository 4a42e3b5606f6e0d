// Seeded random sequences of calls over every export, from the host's thread and a second
// host thread, while the virtual arm injects faults. Invariants: no crash, no hang,
// AcquisitionBegin first in every measurement, no sink call after MeasureStop returns, every
// result one of its defined values. KVO_SOAK_SEED and KVO_SOAK_CALLS choose the run.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/plugin/plugin_fixture.h"

namespace {

unsigned envNumber(const char* name, unsigned fallback) {
    const char* text = getenv(name);
    return text && *text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : fallback;
}

// Checks the sink's side of the contract as calls arrive.
class CheckingSink : public MeasureSink {
  public:
    std::atomic<bool> active{false};       // between MeasureStart and the return of MeasureStop
    std::atomic<bool> expectBegin{false};  // the next call must be AcquisitionBegin
    std::atomic<int> violations{0};
    std::atomic<int> calls{0};
    std::atomic<bool> throwSometimes{false};
    std::string firstViolation;

    void Unused() override { violation("slot 0 called"); }
    void ButtonClick() override { arrive(false); }
    void ButtonPress() override { arrive(false); }
    void AcquisitionBegin() override { arrive(true); }
    void StrokePoint(PointRecord* p) override { point(p); }
    void StrokeBegin() override { arrive(false); }
    void StrokeEnd() override { arrive(false); }
    void TrackPoint(PointRecord* p) override { point(p); }
    void ButtonDown(int32_t value) override {
        if (value != 1) violation("ButtonDown value");
        arrive(false);
    }

  private:
    void violation(const char* what) {
        if (violations.fetch_add(1) == 0) firstViolation = what;
    }
    void point(PointRecord* p) {
        if (!p || p->position != p->positionValues || p->direction != p->directionValues) {
            violation("point record");
        }
        arrive(false);
    }
    void arrive(bool isBegin) {
        int n = calls.fetch_add(1);
        if (!active.load()) violation("sink call after MeasureStop returned");
        if (expectBegin.exchange(false) != isBegin) violation("AcquisitionBegin not first");
#ifndef _WIN32
        // An exception cannot cross into the DLL on Windows (separate static runtimes).
        if (throwSometimes.load() && n % 97 == 13) throw std::runtime_error("sink failure");
#else
        (void)n;
#endif
    }
};

// The connection as the host's thread can foresee it: whether the arm is connected, and which
// library the stub's table points into (a library that cannot be loaded leaves the table as it
// was; an incomplete one fills it with what it has).
struct ConnectionModel {
    enum Table { kNone, kFull, kIncomplete };
    bool connected = false;
    Table table = kNone;

    // The result of Connect(mode) with the fault the host arranged: 0 the library is missing,
    // 1 it is incomplete, 2 the arm refuses to connect, 3 it refuses every reset; others none.
    int32_t connect(int32_t mode, int fault) {
        switch (mode) {
            case 0:
                connected = false;
                return 0;
            case 1:
                return connected || connectArm(fault) == 0 ? 0 : 2;
            case 2:
                // The reset reaches whichever library the table points into, if any.
                if (table == kNone || (table == kFull && fault == 3)) {
                    connected = false;
                    return 2;
                }
                return !connected && connectArm(fault) == 0 ? 0 : 2;
            default:
                return 0;
        }
    }
    void reset(bool resetSucceeds) {
        if (connected && !resetSucceeds) connected = false;
    }

  private:
    // Missing or incomplete: a message and 0. Refused: 1. Else connected and 0.
    int connectArm(int fault) {
        if (fault == 0) return 0;
        if (fault == 1) {
            table = kIncomplete;
            return 0;
        }
        table = kFull;
        if (fault == 2 || fault == 3) return 1;
        connected = true;
        return 0;
    }
};

class SoakTest : public PluginTest {};

TEST_F(SoakTest, RandomCallsKeepEveryInvariant) {
    const unsigned seed = envNumber("KVO_SOAK_SEED", 20261212u);
    const unsigned total = envNumber("KVO_SOAK_CALLS", 3000u);
    printf("[ info ] soak seed %u, %u calls\n", seed, total);
    std::atomic<int> badResults{0};
    std::atomic<bool> done{false};
    CheckingSink sink;
    auto expect = [&](bool ok) {
        if (!ok) ++badResults;
    };
    auto pick = [](std::mt19937& random, unsigned n) { return static_cast<int>(random() % n); };

    // Second host thread: settings and queries, and the arm's faults.
    std::thread second([&] {
        std::mt19937 random(seed ^ 0x9E3779B9u);
        while (!done.load()) {
            int32_t sensor = 0, third = 0, count = 0;
            double radius = 0;
            SensorEntry list[2];
            switch (pick(random, 16)) {
                case 0:
                    expect(plugin->SensorGet(&sensor, &radius, &third) == 0);
                    break;
                case 1:
                    expect(plugin->SensorGet(nullptr, nullptr, nullptr) == 0);
                    break;
                case 2:
                    expect(plugin->SensorSet(pick(random, 3)) == 0);
                    break;
                case 3:
                    expect(plugin->SensorGetList(list, 0, &count) == 2 && count == 2);
                    break;
                case 4:
                    expect(plugin->SensorGetList(nullptr, 0, nullptr) == 0);
                    break;
                case 5:
                    expect(plugin->DetectSet(pick(random, 4)) == 0);
                    break;
                case 6:
                    expect(plugin->MouseSet(pick(random, 6)) == 0);
                    break;
                case 7:
                    expect(plugin->SetDiameter(static_cast<float>(pick(random, 20)) - 1.0f) == 0);
                    break;
                case 8:
                    expect(plugin->SoundSet(pick(random, 2)) == 0);
                    break;
                case 9:
                    expect(plugin->ButtonModeAvailable() == 7 &&
                           plugin->GetPluginVersion(1, 2) == 0);
                    break;
                case 10: {
                    int32_t connected = plugin->IsConnected();
                    expect(connected == 0 || connected == 1);
                    break;
                }
                case 11:
                    // A button event from a thread of the arm's own.
                    arm->fireEventAsync(pick(random, 3), pick(random, 3));
                    break;
                case 12:
                    // Samples with odd values: NaN positions, button states 2 and 65535.
                    arm->queueSample(pick(random, 2) ? std::nan("") : pick(random, 10), 0, 0, 0, 0,
                                     1, 2, 65535);
                    arm->queueSample(pick(random, 10), 1, 2, 0, 0, 1, pick(random, 3),
                                     pick(random, 2));
                    break;
                case 13:
                    // A wait that hangs for a moment.
                    arm->setBlocking(1);
                    testenv::sleepMs(pick(random, 15));
                    arm->setBlocking(0);
                    break;
                case 14:
                    arm->queueEvent(pick(random, 2), pick(random, 2));
                    break;
                default: {
                    int32_t mode = plugin->MouseGet();
                    expect(mode >= 0 && mode <= 5);
                    break;
                }
            }
            testenv::sleepMs(pick(random, 3));
        }
    });

    // The host's thread: connection, measurements and the rest.
    std::mt19937 random(seed);
    std::string noLibrary = testenv::joinPath(arm->directory, "missing");
    testenv::VirtualArm incomplete("no-setprobenumber");
    bool held = false;  // the plug-in holds a measurement thread's handle
    ConnectionModel model;
    for (unsigned call = 0; call < total; ++call) {
        switch (pick(random, 14)) {
            case 0:
            case 1: {
                // Sometimes the library is missing or incomplete, or the arm refuses.
                int fault = pick(random, 6);
                testenv::setInstallDirectory(fault == 0   ? noLibrary
                                             : fault == 1 ? incomplete.directory
                                                          : arm->directory);
                arm->setConnectResult(fault == 2 ? 0 : 1);
                arm->setResetResult(fault == 3 ? 0 : 1);
                int32_t mode = pick(random, 4);
                expect(plugin->Connect(mode) == model.connect(mode, fault));
                expect(plugin->IsConnected() == (model.connected ? 1 : 0));
                arm->setConnectResult(1);
                arm->setResetResult(1);
                testenv::setInstallDirectory(arm->directory);
                break;
            }
            case 2:
                expect(plugin->Connect(0) == model.connect(0, -1));
                expect(plugin->IsConnected() == 0);
                break;
            case 3: {
                bool succeeds = pick(random, 4) != 0;
                arm->setResetResult(succeeds ? 1 : 0);
                expect(plugin->Reset() == 0);
                model.reset(succeeds);
                expect(plugin->IsConnected() == (model.connected ? 1 : 0));
                arm->setResetResult(1);
                break;
            }
            case 4:
            case 5:
            case 6: {
                int32_t buttonMode = pick(random, 4);
                expect(plugin->ButtonModeSet(buttonMode) == 0);
                if (held) {
                    expect(plugin->MeasureStart(&sink) == 2);
                    break;
                }
                sink.throwSometimes.store(pick(random, 4) == 0);
                sink.expectBegin.store(true);
                sink.active.store(true);
                // A thread only when connected and in a button mode that has a loop.
                held = model.connected && buttonMode <= 2;
                expect(plugin->MeasureStart(&sink) == (held ? 0 : 2));
                if (!held) {
                    sink.active.store(false);
                    sink.expectBegin.store(false);
                }
                break;
            }
            case 7:
            case 8:
                expect(plugin->MeasureStop() == (held ? 0 : 1));
                held = false;
                sink.active.store(false);
                sink.expectBegin.store(false);
                break;
            case 9:
                expect(plugin->ButtonModeGet() >= 0);
                break;
            case 10: {
                int32_t d = plugin->DetectGet();
                expect(d >= 0 && d <= 3);
                plugin->SoundGet();
                break;
            }
            case 11:
#ifndef _WIN32
                expect(plugin->Config() == 0);  // headless: ends at once
#endif
                break;
            default:
                for (int i = 0; i < 5; ++i) {
                    arm->queueSample(pick(random, 8) * 0.3, 0, 0, 0, 0, 1, pick(random, 3),
                                     pick(random, 2));
                }
                testenv::sleepMs(pick(random, 8));
                break;
        }
    }
    done.store(true);
    second.join();
    expect(plugin->MeasureStop() == (held ? 0 : 1));
    sink.active.store(false);
    EXPECT_EQ(badResults.load(), 0);
    EXPECT_EQ(sink.violations.load(), 0) << sink.firstViolation;
    printf("[ info ] %d sink calls checked\n", sink.calls.load());
}

}  // namespace
