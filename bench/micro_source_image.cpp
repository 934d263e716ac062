// Micro-benchmarks of the source readers over a 64 KiB in-memory image.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "midi_builder.h"
#include "midi_in/source_image.h"

namespace {

using pelkon::ByteCursor;
using pelkon::bench::ImageScope;
using pelkon::bench::Lcg;

// Must stay even: BM_PeekByte reads in pairs, the last one at offsets 65534 and 65535.
constexpr std::size_t kReaderBytes = 64 * 1024;

std::vector<uint8_t> randomBytes(std::size_t n, uint64_t seed) {
    Lcg rng(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng.next());
    return bytes;
}

void BM_NextByte(benchmark::State& state) {
    std::vector<uint8_t> bytes = randomBytes(kReaderBytes, 1);
    // Declared after bytes, so it is destroyed first and the image ends before its storage does.
    ImageScope scope(bytes);
    for (auto _ : state) {
        ByteCursor cursor = 0;
        uint32_t sum = 0;
        for (std::size_t i = 0; i < kReaderBytes; ++i) sum += pelkon::nextByte(cursor);
        // Uses the sum, so the compiler cannot drop the reads that feed it.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReaderBytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReaderBytes));
}
BENCHMARK(BM_NextByte);

void BM_PeekByte(benchmark::State& state) {
    std::vector<uint8_t> bytes = randomBytes(kReaderBytes, 2);
    ImageScope scope(bytes);
    for (auto _ : state) {
        uint32_t sum = 0;
        // The loop itself moves the cursor, by the two bytes that each pass peeks at.
        for (ByteCursor cursor = 0; cursor < kReaderBytes; cursor += 2) {
            sum += pelkon::peekByte(cursor, 0) + pelkon::peekByte(cursor, 1);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReaderBytes));
}
BENCHMARK(BM_PeekByte);

// Quantities of at most range(0) bytes, each length equally likely.
void BM_ReadVarLen(benchmark::State& state) {
    const auto maxBytes = static_cast<uint32_t>(state.range(0));
    Lcg rng(3);
    std::vector<uint8_t> bytes;
    std::size_t count = 0;
    // The last quantity starts at 65527 at the latest, so with at most 4 bytes it still ends
    // inside kReaderBytes.
    while (bytes.size() < kReaderBytes - 8) {
        uint32_t length = 1 + rng.below(maxBytes);
        // Values of exactly this length lie in [low, limit): length 2 gives 128 to 16383. Length 1
        // starts at 0, not 1, so that zero occurs too. maxBytes must stay at 4 or below, as a
        // length of 5 would shift a 32-bit value by 35.
        uint32_t limit = 1u << (7 * length);
        uint32_t low = length == 1 ? 0 : 1u << (7 * (length - 1));
        pelkon::testing::append(bytes, pelkon::testing::varLen(low + rng.below(limit - low)));
        ++count;
    }
    ImageScope scope(bytes);
    // Only whole quantities were appended, so the last read should leave the cursor exactly here.
    const auto end = static_cast<ByteCursor>(bytes.size());
    for (auto _ : state) {
        ByteCursor cursor = 0;
        uint32_t sum = 0;
        while (cursor < end) sum += pelkon::readVarLen(cursor);
        benchmark::DoNotOptimize(sum);
    }
    if (pelkon::source.endOfInput) state.SkipWithError("read past the image");
    // Items are quantities here, not bytes, so the rates of different arguments cover different
    // byte counts.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ReadVarLen)->Arg(1)->Arg(2)->Arg(4);

void BM_ReadBe16Be32(benchmark::State& state) {
    std::vector<uint8_t> bytes = randomBytes(kReaderBytes, 4);
    ImageScope scope(bytes);
    for (auto _ : state) {
        ByteCursor cursor = 0;
        uint32_t sum = 0;
        while (cursor + 6 <= kReaderBytes) sum += pelkon::readBe16(cursor) + pelkon::readBe32(cursor);
        benchmark::DoNotOptimize(sum);
    }
    // Each pass takes 2 + 4 bytes in two reads: 10922 passes, 21844 items, with the last 4 bytes
    // unread.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kReaderBytes / 6) * 2));
}
BENCHMARK(BM_ReadBe16Be32);

}  // namespace
