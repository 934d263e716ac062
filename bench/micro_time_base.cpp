// Micro-benchmarks of delta-time output and of the output time of a
// source time, at the default ratio of division 480.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "convert/time_base.h"
#include "job/errors.h"

namespace {

using pelkon::bench::Lcg;
using pelkon::bench::SpillScope;

// Source deltas as a 16-voice file at division 480 has them: mostly small,
// a quarter of them 0 (chords, events at one time).
std::vector<uint32_t> typicalDeltas(std::size_t n) {
    Lcg rng(5);
    std::vector<uint32_t> deltas(n);
    for (auto& d : deltas) {
        uint32_t pick = rng.below(100);
        d = pick < 25 ? 0 : pick < 95 ? 1 + rng.below(60) : 60 + rng.below(4000);
    }
    return deltas;
}

void startTiming() {
    pelkon::timing = pelkon::TimeBase{};
    pelkon::timing.division = 480;
    pelkon::initTickRatio();
}

void BM_EmitDelta(benchmark::State& state) {
    SpillScope spill(false);
    pelkon::reports = pelkon::ReportState{};
    startTiming();
    std::vector<uint32_t> deltas = typicalDeltas(4096);
    for (auto _ : state) {
        for (uint32_t d : deltas) pelkon::emitDelta(d);
        benchmark::ClobberMemory();
    }
    if (!pelkon::jobOk()) state.SkipWithError("emitDelta reported an error");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * deltas.size()));
}
BENCHMARK(BM_EmitDelta);

// The rounding division alone.
void BM_OutputTimeOf(benchmark::State& state) {
    startTiming();
    std::vector<uint32_t> deltas = typicalDeltas(4096);
    uint64_t elapsed = 0;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint32_t d : deltas) sum += pelkon::outputTimeOf(elapsed += d);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * deltas.size()));
}
BENCHMARK(BM_OutputTimeOf);

}  // namespace
