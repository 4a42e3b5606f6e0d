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
// the same path the plug-in is pointed at, so both see one instance. The 64-bit Windows build
// points the plug-in at the i686 build's arms (its bridge process loads them) and drives the
// arm through the arm's control channel (tools/virtual-arm/arm_channel_client.h).
struct VirtualArm {
    explicit VirtualArm(const std::string& variant = "full");
    std::string directory;
    Library library;  // not loaded where the channel drives the arm

    std::function<void()> reset;
    std::function<void(int, int, int)> setVersion;
    std::function<void(int)> setConnectResult;
    std::function<void(int)> setResetResult;
    std::function<void(const char*)> setErrorText;
    std::function<void(int)> setErrorUnterminated;
    std::function<void(double)> setBallDiameter;
    std::function<void(int, double)> setProbeData;
    std::function<void(double, double, double, double, double, double, int, int)> queueSample;
    std::function<void(int, int)> queueEvent;
    std::function<void(int, int)> fireEventAsync;
    // 1: every wait blocks; 2: blocks spinning, never at a cancellation point; 0: not.
    std::function<void(int)> setBlocking;
    // After this many more samples the arm serves none (negative: no limit).
    std::function<void(int)> setSampleLimit;
    // The next call of this entry point throws as the arm maker's library would (null: none).
    std::function<void(const char*)> setRaise;
    // Calls of this entry point do not return while on (spinning, no cancellation point).
    std::function<void(const char*, int)> setHang;
    std::function<int(int)> waitUntilConsumed;
    std::function<int()> waitsInProgress;
    std::function<int()> samplesDelivered;
    std::function<int(char*, int)> logText;
    std::function<void()> logClear;

    // The call log, one entry per call; waits left out unless asked for.
    std::vector<std::string> calls(bool withWaits = false);
};

// True where the plug-in reaches the arm library through its bridge process (the 64-bit
// Windows build): the arm lives in another process.
constexpr bool kArmBehindBridge =
#ifdef _WIN64
    true;
#else
    false;
#endif

#ifdef _WIN64
// The folder of the i686 build whose arms and bridge the 64-bit tests use.
std::string i686BuildDir();
#endif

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
