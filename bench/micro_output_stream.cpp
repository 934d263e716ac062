// Micro-benchmark of the output byte stream with its spill writes.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "bench_support.h"
#include "job/errors.h"
#include "kbx_out/output_stream.h"

namespace {

using pelkon::bench::SpillScope;

constexpr std::size_t kEmitBytes = 64 * 1024;  // eight spill writes

// range(0): 0 spills to /dev/null, 1 to a real (temporary) file.
void BM_EmitByte(benchmark::State& state) {
    SpillScope spill(state.range(0) != 0);
    if (!spill.ok()) {
        state.SkipWithError("no spill file");
        return;
    }
    pelkon::reports = pelkon::ReportState{};
    std::size_t sinceRewind = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kEmitBytes; ++i) pelkon::emitByte(static_cast<unsigned>(i));
        benchmark::ClobberMemory();
        if (state.range(0) != 0 && (sinceRewind += kEmitBytes) >= (16u << 20)) {
            spill.rewind();
            sinceRewind = 0;
        }
    }
    if (!pelkon::jobOk()) state.SkipWithError("a spill write failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEmitBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEmitBytes));
}
BENCHMARK(BM_EmitByte)->Arg(0)->Arg(1);

}  // namespace
