// Whole measurements through the built plug-in and the virtual arm: samples per second through
// the real acquisition thread against a bare loop of 1 ms sleeps, the latency of MeasureStop
// for a loop that stops by itself, and heap allocations per sample while a measurement runs,
// the plug-in's counted apart from the virtual arm's (its call log allocates for every sample
// it serves).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "tests/support/hosts.h"

// GCC cannot see that the replaced operator new below pairs with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ---- heap allocations, by whose code made them -----------------------------------------------
//
// Every operator new in the process comes here (the plug-in's, the virtual arm's and this
// program's alike: the libraries' calls bind to the program's replacement). While attribution
// is on, each allocation walks its call stack from the innermost frame outwards and goes to
// the first of these whose code it meets: the plug-in (its DLL and its platform library) or
// the virtual arm. One made by neither (this program's own, the benchmark library's) counts
// as "other". So an allocation by the arm's call log, made through libstdc++ from the arm's
// entry point, is the arm's even though the plug-in's loop called that entry point, and one
// the plug-in made from a callback the arm called would be the plug-in's.
namespace allocations {

enum Owner { kPlugin, kArm, kOther, kOwners };

struct Range {
    uintptr_t begin = 0, end = 0;
    Owner owner = kOther;
};

constexpr int kRangeLimit = 32;
Range g_ranges[kRangeLimit];
std::atomic<int> g_rangeCount{0};
std::atomic<bool> g_attributing{false};
std::atomic<long> g_total{0};
std::atomic<long> g_byOwner[kOwners];
// Set while this thread walks its stack: an allocation made meanwhile (backtrace allocates
// nothing once primed, but should it) is counted without a second walk.
thread_local bool t_walking = false;

Owner ownerOf(uintptr_t address) {
    int count = g_rangeCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        if (address >= g_ranges[i].begin && address < g_ranges[i].end) return g_ranges[i].owner;
    }
    return kOther;
}

void count() {
    g_total.fetch_add(1, std::memory_order_relaxed);
    if (!g_attributing.load(std::memory_order_relaxed) || t_walking) return;
    t_walking = true;
    void* frames[48];
    int depth = backtrace(frames, 48);
    Owner owner = kOther;
    for (int i = 1; i < depth && owner == kOther; ++i) {
        // A return address: the call lies just before it.
        owner = ownerOf(reinterpret_cast<uintptr_t>(frames[i]) - 1);
    }
    g_byOwner[owner].fetch_add(1, std::memory_order_relaxed);
    t_walking = false;
}

struct Search {
    const char* path;
    Owner owner;
};

int addSegments(dl_phdr_info* info, size_t, void* argument) {
    auto* search = static_cast<Search*>(argument);
    if (!info->dlpi_name || strcmp(info->dlpi_name, search->path) != 0) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
        int index = g_rangeCount.load(std::memory_order_relaxed);
        if (index == kRangeLimit) return 1;
        g_ranges[index].begin = info->dlpi_addr + segment.p_vaddr;
        g_ranges[index].end = g_ranges[index].begin + segment.p_memsz;
        g_ranges[index].owner = search->owner;
        g_rangeCount.store(index + 1, std::memory_order_release);
    }
    return 1;
}

// The code of the loaded library that holds `function` counts as `owner`'s.
bool addLibraryOf(const void* function, Owner owner) {
    Dl_info info;
    if (!function || !dladdr(function, &info) || !info.dli_fname) return false;
    int before = g_rangeCount.load();
    Search search{info.dli_fname, owner};
    dl_iterate_phdr(addSegments, &search);
    return g_rangeCount.load() > before;
}

// Attribution on, for the libraries loaded now (they must stay loaded while it is on).
bool start(const void* pluginFunction, const void* platformFunction, const void* armFunction) {
    g_attributing.store(false);
    g_rangeCount.store(0);
    void* frames[4];
    backtrace(frames, 4);  // its first call loads the unwinder: not while counting
    bool found = addLibraryOf(pluginFunction, kPlugin) && addLibraryOf(platformFunction, kPlugin) &&
                 addLibraryOf(armFunction, kArm);
    g_attributing.store(found);
    return found;
}

void stop() {
    g_attributing.store(false);
}

struct Snapshot {
    long total, byOwner[kOwners];
};
Snapshot snapshot() {
    Snapshot s;
    s.total = g_total.load();
    for (int i = 0; i < kOwners; ++i) s.byOwner[i] = g_byOwner[i].load();
    return s;
}
Snapshot since(const Snapshot& a) {
    Snapshot now = snapshot(), d;
    d.total = now.total - a.total;
    for (int i = 0; i < kOwners; ++i) d.byOwner[i] = now.byOwner[i] - a.byOwner[i];
    return d;
}

}  // namespace allocations

void* operator new(std::size_t size) {
    allocations::count();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    allocations::count();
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

// Heap allocations while a measurement runs, in the steady state (after the start-up), by
// owner (see allocations:: above): per delivered sample with queued samples, and per second
// with the queue empty (the arm then serves and logs nothing). The plug-in's figure is the
// one that matters; the arm's and the rest are shown so that the three add up to the total.
void BM_AllocationsWhileMeasuring(benchmark::State& state) {
    for (auto _ : state) {
        Rig rig;
        if (!allocations::start(reinterpret_cast<void*>(rig.plugin->MeasureStart),
                                reinterpret_cast<void*>(&platform::sleepMs),
                                rig.arm.library.symbol("va_queue_sample"))) {
            state.SkipWithError("the plug-in's or the arm's code cannot be located");
            break;
        }
        CountingSink sink;
        rig.queueMoving(10000);
        if (rig.plugin->MeasureStart(&sink) != 0) std::abort();
        waitForBegin(sink);
        platform::sleepMs(200);
        allocations::Snapshot a0 = allocations::snapshot();
        int d0 = rig.arm.samplesDelivered();
        platform::sleepMs(1000);
        allocations::Snapshot busy = allocations::since(a0);
        int delivered = rig.arm.samplesDelivered() - d0;
        rig.plugin->MeasureStop();

        rig.arm.reset();
        rig.plugin->Connect(1);
        rig.plugin->ButtonModeSet(1);
        CountingSink idle;
        if (rig.plugin->MeasureStart(&idle) != 0) std::abort();
        waitForBegin(idle);
        platform::sleepMs(200);
        allocations::Snapshot e0 = allocations::snapshot();
        Clock::time_point start = Clock::now();
        platform::sleepMs(1000);
        allocations::Snapshot empty = allocations::since(e0);
        double seconds = secondsSince(start);
        rig.plugin->MeasureStop();
        allocations::stop();

        auto perSample = [&](long n) {
            return delivered ? static_cast<double>(n) / delivered : -1;
        };
        using allocations::kArm;
        using allocations::kOther;
        using allocations::kPlugin;
        state.counters["plugin_allocs_per_sample"] = perSample(busy.byOwner[kPlugin]);
        state.counters["arm_allocs_per_sample"] = perSample(busy.byOwner[kArm]);
        state.counters["plugin_allocs_per_s_empty_queue"] = empty.byOwner[kPlugin] / seconds;
        printf(
            "[figure] allocations by the plug-in: %.3f per sample (%ld over %d samples), %.1f per "
            "second with an empty queue; not counted in these: the virtual arm's %ld (%.3f per "
            "sample, its call log) and %ld by neither (this program, the benchmark library)\n",
            perSample(busy.byOwner[kPlugin]), busy.byOwner[kPlugin], delivered,
            empty.byOwner[kPlugin] / seconds, busy.byOwner[kArm], perSample(busy.byOwner[kArm]),
            busy.byOwner[kOther]);
    }
}

}  // namespace

BENCHMARK(BM_ThreadThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureStopLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocationsWhileMeasuring)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
