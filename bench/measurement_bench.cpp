// Whole measurements through the built plug-in and the virtual arm: samples per second through
// the real acquisition thread against a bare loop of 1 ms sleeps, the latency of MeasureStop
// for a loop that stops by itself, and heap allocations per sample while a measurement runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "tests/support/hosts.h"

// GCC cannot see that the replaced operator new below pairs with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every operator new in the process, the plug-in's and the arm's included, comes here.
static std::atomic<long> g_allocations{0};

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using Clock = std::chrono::steady_clock;

class CountingSink : public MeasureSink {
  public:
    std::atomic<long> calls{0};
    std::atomic<long> begins{0};
    void Unused() override {}
    void ButtonClick() override { ++calls; }
    void ButtonPress() override { ++calls; }
    void AcquisitionBegin() override {
        ++calls;
        ++begins;
    }
    void StrokePoint(PointRecord*) override { ++calls; }
    void StrokeBegin() override { ++calls; }
    void StrokeEnd() override { ++calls; }
    void TrackPoint(PointRecord*) override { ++calls; }
    void ButtonDown(int32_t) override { ++calls; }
};

// The plug-in connected to the virtual arm, in button mode 1.
struct Rig {
    testenv::VirtualArm arm;
    std::unique_ptr<testenv::Plugin> plugin;
    Rig() {
        testenv::setInstallDirectory(arm.directory);
        plugin = std::make_unique<testenv::Plugin>();
        if (plugin->Connect(1) != 0) std::abort();
        plugin->ButtonModeSet(1);
    }
    ~Rig() {
        plugin->Connect(0);
        plugin.reset();
        arm.reset();
        testenv::deleteArmKey();
    }
    // Samples that each move by 1, so that every one reaches the sink as a track point.
    void queueMoving(int count) {
        for (int i = 0; i < count; ++i) arm.queueSample(i, 0, 0, 0, 0, 1, 0, 0);
    }
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void waitForBegin(CountingSink& sink) {
    for (int i = 0; i < 5000 && sink.begins.load() == 0; ++i) platform::sleepMs(1);
}

// (b) Samples per second through the acquisition thread over ~2 s, against a bare loop of
// platform::sleepMs(1) over the same time.
void BM_ThreadThroughput(benchmark::State& state) {
    for (auto _ : state) {
        Rig rig;
        CountingSink sink;
        rig.queueMoving(10000);  // more than 2 s can take
        const double window = 2.0;
        if (rig.plugin->MeasureStart(&sink) != 0) std::abort();
        waitForBegin(sink);
        int delivered0 = rig.arm.samplesDelivered();
        long calls0 = sink.calls.load();
        Clock::time_point start = Clock::now();
        platform::sleepMs(static_cast<uint32_t>(window * 1000));
        int delivered = rig.arm.samplesDelivered() - delivered0;
        long calls = sink.calls.load() - calls0;
        double took = secondsSince(start);
        rig.plugin->MeasureStop();

        long bare = 0;
        start = Clock::now();
        while (secondsSince(start) < window) {
            platform::sleepMs(1);
            ++bare;
        }
        double bareTook = secondsSince(start);

        double loopRate = delivered / took;
        double bareRate = bare / bareTook;
        state.counters["samples_per_s"] = loopRate;
        state.counters["sink_calls_per_s"] = calls / took;
        state.counters["bare_sleep1_per_s"] = bareRate;
        state.counters["ratio"] = loopRate / bareRate;
        printf(
            "[figure] thread: %.0f samples/s (%.0f sink calls/s); bare sleepMs(1) loop: %.0f/s; "
            "ratio %.3f\n",
            loopRate, calls / took, bareRate, loopRate / bareRate);
    }
}

// (c) MeasureStop for a loop that is not blocked: the median and the worst of 20 stops.
void BM_MeasureStopLatency(benchmark::State& state) {
    for (auto _ : state) {
        Rig rig;
        std::vector<double> stops;
        for (int i = 0; i < 20; ++i) {
            CountingSink sink;
            if (rig.plugin->MeasureStart(&sink) != 0) std::abort();
            waitForBegin(sink);
            platform::sleepMs(20);
            Clock::time_point start = Clock::now();
            rig.plugin->MeasureStop();
            stops.push_back(secondsSince(start) * 1000.0);
        }
        std::sort(stops.begin(), stops.end());
        double median = (stops[9] + stops[10]) / 2;
        state.counters["stop_median_ms"] = median;
        state.counters["stop_max_ms"] = stops.back();
        printf("[figure] MeasureStop: median %.3f ms, min %.3f ms, max %.3f ms (20 stops)\n",
               median, stops.front(), stops.back());
    }
}

// Heap allocations while a measurement runs, in the steady state (after the start-up): per
// delivered sample with queued samples (the virtual arm's own call log included), and per
// second with the queue empty (the arm then logs nothing).
void BM_AllocationsWhileMeasuring(benchmark::State& state) {
    for (auto _ : state) {
        Rig rig;
        CountingSink sink;
        rig.queueMoving(10000);
        if (rig.plugin->MeasureStart(&sink) != 0) std::abort();
        waitForBegin(sink);
        platform::sleepMs(200);
        long a0 = g_allocations.load();
        int d0 = rig.arm.samplesDelivered();
        platform::sleepMs(1000);
        long allocations = g_allocations.load() - a0;
        int delivered = rig.arm.samplesDelivered() - d0;
        rig.plugin->MeasureStop();
        double perSample = delivered ? static_cast<double>(allocations) / delivered : -1;

        rig.arm.reset();
        rig.plugin->Connect(1);
        rig.plugin->ButtonModeSet(1);
        CountingSink idle;
        if (rig.plugin->MeasureStart(&idle) != 0) std::abort();
        waitForBegin(idle);
        platform::sleepMs(200);
        long e0 = g_allocations.load();
        Clock::time_point start = Clock::now();
        platform::sleepMs(1000);
        long emptyAllocations = g_allocations.load() - e0;
        double perSecond = emptyAllocations / secondsSince(start);
        rig.plugin->MeasureStop();

        state.counters["allocs_per_sample"] = perSample;
        state.counters["allocs_per_s_empty_queue"] = perSecond;
        printf(
            "[figure] allocations: %.3f per sample (%ld over %d samples, arm log included); "
            "%.1f per second with an empty queue\n",
            perSample, allocations, delivered, perSecond);
    }
}

}  // namespace

BENCHMARK(BM_ThreadThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureStopLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocationsWhileMeasuring)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
