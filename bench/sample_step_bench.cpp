// The work the acquisition loop does per sample, without the wait: copy of the sample's fields
// into the driver's point record and button states, the press classifier, the distance test
// and the reference update, with a sink that does nothing.
#include <benchmark/benchmark.h>

#include <cstring>

#include "acquisition/loops.h"
#include "driver/kvo_scan3d_cimcore.h"

namespace {

class NullSink : public MeasureSink {
  public:
    void Unused() override {}
    void ButtonClick() override {}
    void ButtonPress() override {}
    void AcquisitionBegin() override {}
    void StrokePoint(PointRecord* point) override { benchmark::DoNotOptimize(point); }
    void StrokeBegin() override {}
    void StrokeEnd() override {}
    void TrackPoint(PointRecord* point) override { benchmark::DoNotOptimize(point); }
    void ButtonDown(int32_t) override {}
};

struct StepState {
    double reference[3] = {1e38, 0.0, 0.0};
};

// One sample through the loop's steps (mode 1 with button 1 up: a track point when moved).
__attribute__((noinline)) void sampleStep(KvoScan3DCimcore& d, const ProbeSample& sample,
                                          StepState& state) {
    memcpy(d.m_point.positionValues, sample.position, sizeof sample.position);
    memcpy(d.m_point.directionValues, sample.direction, sizeof sample.direction);
    d.m_button1.store(sample.button1State, std::memory_order_relaxed);
    d.m_button2.store(sample.button2State, std::memory_order_relaxed);
    if (d.ClassifyPress() != 0) return;
    MeasureSink* current = d.m_sink.load(std::memory_order_acquire);
    if (!current) return;
    if (!IsNear(state.reference, d.m_point.positionValues, 0.5)) current->TrackPoint(&d.m_point);
    memcpy(state.reference, d.m_point.positionValues, sizeof state.reference);
}

void runSteps(benchmark::State& benchState, double stepX) {
    KvoScan3DCimcore driver;
    NullSink sink;
    driver.m_sink.store(&sink);
    driver.m_detectMode.store(1);  // the classifier runs its reading path
    ProbeSample sample;
    memset(&sample, 0, sizeof sample);
    sample.direction[2] = 1.0;
    StepState state;
    for (auto _ : benchState) {
        sample.position[0] += stepX;
        sampleStep(driver, sample, state);
        benchmark::ClobberMemory();
    }
    driver.m_sink.store(nullptr);
    benchState.SetItemsProcessed(benchState.iterations());
}

// Every sample moved: a track point per sample.
void BM_SampleStepMoving(benchmark::State& state) {
    runSteps(state, 1.0);
}
// The probe at rest: the distance test filters every sample.
void BM_SampleStepAtRest(benchmark::State& state) {
    runSteps(state, 0.0);
}
// A fixed count for instruction counting under callgrind.
void BM_SampleStepFixed(benchmark::State& state) {
    runSteps(state, 1.0);
}

}  // namespace

BENCHMARK(BM_SampleStepMoving);
BENCHMARK(BM_SampleStepAtRest);
BENCHMARK(BM_SampleStepFixed)->Iterations(100000);

BENCHMARK_MAIN();
