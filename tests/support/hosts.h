// What the tests drive: the built plug-in loaded as a host loads it, the virtual arm it talks
// to, and a sink that records every call.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acquisition/measure_sink.h"
#include "driver/sensor_entry.h"
#include "tests/support/test_env.h"

namespace testenv {

// The virtual arm of one variant ("full", "no-setprobenumber", "no-getversion"), loaded from
// the same path the plug-in is pointed at, so both see one instance.
struct VirtualArm {
    explicit VirtualArm(const std::string& variant = "full");
    std::string directory;
    Library library;

    void (*reset)();
    void (*setVersion)(int, int, int);
    void (*setConnectResult)(int);
    void (*setResetResult)(int);
    void (*setErrorText)(const char*);
    void (*setErrorUnterminated)(int);
    void (*setBallDiameter)(double);
    void (*setProbeData)(int, double);
    void (*queueSample)(double, double, double, double, double, double, int, int);
    void (*queueEvent)(int, int);
    void (*fireEventAsync)(int, int);
    // 1: every wait blocks; 2: blocks spinning, never at a cancellation point; 0: not.
    void (*setBlocking)(int);
    // After this many more samples the arm serves none (negative: no limit).
    void (*setSampleLimit)(int);
    // The next call of this entry point throws as the arm maker's library would (null: none).
    void (*setRaise)(const char*);
    // Calls of this entry point do not return while on (spinning, no cancellation point).
    void (*setHang)(const char*, int);
    int (*waitUntilConsumed)(int);
    int (*waitsInProgress)();
    int (*samplesDelivered)();
    int (*logText)(char*, int);
    void (*logClear)();

    // The call log, one entry per call; waits left out unless asked for.
    std::vector<std::string> calls(bool withWaits = false);
};

// One fresh copy of the built plug-in under the given file stem, loaded by path.
struct Plugin {
    explicit Plugin(const std::string& stem = "KvoScannerCimcore");
    ~Plugin();
    TempDir folder;
    Library library;
    void unload() { library.unload(); }

    int32_t (*ButtonModeAvailable)();
    int32_t (*ButtonModeGet)();
    int32_t (*ButtonModeSet)(int32_t);
    int32_t (*Config)();
    int32_t (*Connect)(int32_t);
    int32_t (*DetectGet)();
    int32_t (*DetectSet)(int32_t);
    int32_t (*GetPluginVersion)(int32_t, int32_t);
    int32_t (*IsConnected)();
    int32_t (*MeasureStart)(MeasureSink*);
    int32_t (*MeasureStop)();
    int32_t (*MouseGet)();
    int32_t (*MouseSet)(int32_t);
    int32_t (*Reset)();
    int32_t (*SensorGet)(int32_t*, double*, int32_t*);
    int32_t (*SensorGetList)(SensorEntry*, int32_t, int32_t*);
    int32_t (*SensorSet)(int32_t);
    int32_t (*SetDiameter)(float);
    bool (*SoundGet)();
    int32_t (*SoundSet)(int32_t);
};

// Records sink calls as short strings: "AB" AcquisitionBegin, "T(x,y,z)" TrackPoint,
// "SB" StrokeBegin, "SP(x,y,z)" StrokePoint, "SE" StrokeEnd, "BD1" ButtonDown(1),
// "BC" ButtonClick, "BP" ButtonPress. Optionally throws from the n-th call.
class RecordingSink : public MeasureSink {
  public:
    std::vector<std::string> calls() const;
    size_t count() const;
    // Position and direction of every point record handed over, in order.
    struct Point {
        std::array<double, 3> position;
        std::array<double, 3> direction;
    };
    std::vector<Point> points() const;
    int throwOnCall = -1;  // 0-based index of the call that throws
    // Called (outside the lock) at every call, with the call's text.
    std::function<void(const std::string&)> onCall;
    // Checks that the record handed over is the one record with its pointers inside it.
    std::atomic<int> badRecords{0};

    void Unused() override {}
    void ButtonClick() override { record("BC"); }
    void ButtonPress() override { record("BP"); }
    void AcquisitionBegin() override { record("AB"); }
    void StrokePoint(PointRecord* p) override { record("SP" + point(p)); }
    void StrokeBegin() override { record("SB"); }
    void StrokeEnd() override { record("SE"); }
    void TrackPoint(PointRecord* p) override { record("T" + point(p)); }
    void ButtonDown(int32_t value) override { record("BD" + std::to_string(value)); }

  private:
    std::string point(PointRecord* p);
    void record(const std::string& text);
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<Point> m_points;
    PointRecord* m_record = nullptr;
};

}  // namespace testenv
