// Micro-benchmarks of the format drivers: one format 1 merge step on the
// calendar of due tracks, and whole format 1 / format 0 conversions of
// small in-memory files, the spill file a real (temporary) file.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "app/driver.h"
#include "bench_support.h"
#include "convert/due_calendar.h"
#include "convert/scheduler.h"
#include "job/errors.h"
#include "job/job.h"
#include "kbx_out/output_stream.h"
#include "midi_builder.h"
#include "midi_in/header.h"
#include "midi_in/source_image.h"

namespace {

using pelkon::ByteCursor;
using pelkon::bench::Lcg;
using pelkon::bench::SpillScope;
namespace midi = pelkon::testing;

// ---------------------------------------------------------------- merge step

// What one merge step does to the calendar: take the tracks due at the next
// time, then put each back at the time of its next event. range(0) tracks,
// every one of them busy; the gaps to the next event are mostly short, a
// few thousands of ticks long.
void BM_CalendarMergeStep(benchmark::State& state) {
    const auto tracks = static_cast<uint32_t>(state.range(0));
    constexpr std::size_t kGaps = 4096;  // a power of two
    Lcg rng(11);
    std::vector<uint32_t> gaps(kGaps);
    for (auto& g : gaps) {
        uint32_t pick = rng.below(100);
        g = pick < 97 ? 1 + rng.below(120) : 5000 + rng.below(5000);
    }
    pelkon::DueCalendar calendar(tracks);
    for (uint32_t t = 0; t < tracks; ++t) calendar.add(t, gaps[t % kGaps]);
    std::vector<uint32_t> due(tracks);
    std::size_t gap = tracks;
    uint64_t moved = 0;
    uint64_t now = 0;
    for (auto _ : state) {
        if (!calendar.next(now)) {
            state.SkipWithError("the calendar lost its tracks");
            break;
        }
        uint32_t count = calendar.takeDue(now, due.data());
        for (uint32_t i = 0; i < count; ++i) calendar.add(due[i], now + gaps[gap++ % kGaps]);
        moved += count;
        benchmark::DoNotOptimize(now);
    }
    benchmark::DoNotOptimize(due.data());
    state.SetItemsProcessed(static_cast<int64_t>(moved));
    state.counters["tracks/step"] =
        state.iterations() == 0 ? 0.0 : static_cast<double>(moved) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CalendarMergeStep)->Arg(16)->Arg(1000);

// ---------------------------------------------------------------- conversion

// One track's events at absolute times, with running status, and the times
// at which they fall.
class TimedTrack {
public:
    void channel(uint32_t time, uint8_t status, uint8_t first, uint8_t second) {
        uint32_t delta = at(time);
        if (status != lastStatus_) {
            track_.event(delta, {status, first, second});
        } else {
            track_.event(delta, {first, second});
        }
        lastStatus_ = status;
    }
    void text(uint32_t time, uint8_t type, const std::string& text) {
        track_.text(at(time), type, text);
        lastStatus_ = 0;  // a meta event ends running status
    }
    void end(uint32_t time) {
        track_.end(at(time));
        lastStatus_ = 0;
    }
    uint32_t lastTime() const { return lastTime_; }
    std::size_t events() const { return times_.size(); }
    const midi::Bytes& data() const { return track_.data(); }
    const std::vector<uint32_t>& times() const { return times_; }

private:
    uint32_t at(uint32_t time) {
        uint32_t delta = time - lastTime_;
        lastTime_ = time;
        times_.push_back(time);
        return delta;
    }
    midi::Track track_;
    std::vector<uint32_t> times_;
    uint32_t lastTime_ = 0;
    uint8_t lastStatus_ = 0;
};

// A voice on `channel`: one note at a time, released by Note On with
// velocity 0, with control-change and pitch-bend runs between the notes.
void writeVoice(TimedTrack& track, uint8_t channel, std::size_t events, Lcg& rng) {
    uint32_t t = rng.below(8);
    while (track.events() < events) {
        uint32_t pick = rng.below(10);
        if (pick < 7) {
            auto key = static_cast<uint8_t>(36 + rng.below(48));
            track.channel(t, static_cast<uint8_t>(0x90 | channel), key, static_cast<uint8_t>(40 + rng.below(80)));
            t += 10 + rng.below(110);
            track.channel(t, static_cast<uint8_t>(0x90 | channel), key, 0);
        } else if (pick < 9) {
            for (int i = 0; i < 6; ++i) {
                track.channel(t, static_cast<uint8_t>(0xB0 | channel), 11, static_cast<uint8_t>(rng.below(128)));
                t += 1 + rng.below(20);
            }
        } else {
            for (int i = 0; i < 6; ++i) {
                auto low = static_cast<uint8_t>(rng.below(128));  // drawn before the high byte
                track.channel(t, static_cast<uint8_t>(0xE0 | channel), low, static_cast<uint8_t>(64 + rng.below(16)));
                t += 1 + rng.below(12);
            }
        }
        t += rng.below(30);
    }
}

struct TestFile {
    midi::Bytes bytes;
    std::size_t events = 0;
    std::size_t steps = 0;  // distinct event times: merge steps of format 1
};

TestFile assemble(uint16_t format, const std::vector<TimedTrack>& tracks) {
    TestFile file;
    file.bytes = midi::headerChunk(format, static_cast<uint16_t>(tracks.size()), 480);
    std::set<uint32_t> times;
    for (const TimedTrack& t : tracks) {
        midi::append(file.bytes, midi::trackChunk(t.data()));
        file.events += t.events();
        times.insert(t.times().begin(), t.times().end());
    }
    file.steps = times.size();
    return file;
}

// `trackCount` tracks: min(16, trackCount) voices of `eventsPerVoice`
// events, the rest text-only tracks that stay live to the end.
TestFile format1File(int trackCount, std::size_t eventsPerVoice) {
    Lcg rng(7);
    int voices = trackCount < 16 ? trackCount : 16;
    std::vector<TimedTrack> tracks(static_cast<std::size_t>(trackCount));
    uint32_t end = 0;
    for (int v = 0; v < voices; ++v) {
        TimedTrack& t = tracks[static_cast<std::size_t>(v)];
        t.text(0, 0x03, "voice");
        writeVoice(t, static_cast<uint8_t>(v), eventsPerVoice, rng);
        if (t.lastTime() > end) end = t.lastTime();
    }
    for (int x = voices; x < trackCount; ++x) {
        TimedTrack& t = tracks[static_cast<std::size_t>(x)];
        t.text(0, 0x03, "lyrics");
        for (int k = 1; k <= 4; ++k) t.text(end / 5 * static_cast<uint32_t>(k) + static_cast<uint32_t>(x), 0x01, "la la");
    }
    end += 16;
    for (TimedTrack& t : tracks) t.end(end);
    return assemble(1, tracks);
}

// One track with 16 channels interleaved.
TestFile format0File(std::size_t events) {
    Lcg rng(9);
    std::vector<TimedTrack> tracks(1);
    TimedTrack& t = tracks[0];
    t.text(0, 0x03, "all");
    uint32_t time = 0;
    while (t.events() < events) {
        auto channel = static_cast<uint8_t>(rng.below(16));
        uint32_t pick = rng.below(10);
        auto status = static_cast<uint8_t>((pick < 7 ? 0x90 : pick < 9 ? 0xB0 : 0xE0) | channel);
        auto first = static_cast<uint8_t>(rng.below(128));  // drawn before the second data byte
        t.channel(time, status, first, static_cast<uint8_t>(rng.below(128)));
        uint32_t gap = rng.below(4);
        time += gap == 0 ? 0 : rng.below(60);
    }
    t.end(time + 16);
    return assemble(0, tracks);
}

// The conversion stage over an image the benchmark owns: state as at
// program start, spill file set, header read, the format's driver run.
void convertImage(midi::Bytes& image, int spillFd) {
    pelkon::source.image.storage = nullptr;  // not ours to free
    pelkon::resetProgramState();
    pelkon::source.image.storage = image.data();
    pelkon::source.image.imageLength = static_cast<uint32_t>(image.size());
    pelkon::job.spillHandle = spillFd;
    ByteCursor cursor = 0;
    pelkon::runHeaderStage(cursor);
    if (!pelkon::source.endOfInput && pelkon::jobOk()) pelkon::formatHandlers[pelkon::header.smfFormat](cursor);
}

void runConversion(benchmark::State& state, TestFile& file) {
    SpillScope spill(true);
    if (!spill.ok()) {
        state.SkipWithError("no spill file");
        return;
    }
    uint64_t expected = 0;
    for (auto _ : state) {
        convertImage(file.bytes, spill.fd());
        state.PauseTiming();
        // The whole music data came out, the same every time.
        uint64_t emitted = spill.fileBytes() + pelkon::heldBytes();
        bool ended = pelkon::source.endOfInput && pelkon::jobOk();
        if (expected == 0) expected = emitted;
        spill.rewind();
        state.ResumeTiming();
        if (!ended || emitted != expected || emitted == 0) {
            state.SkipWithError("the conversion failed or changed its output");
            break;
        }
    }
    pelkon::source.image.storage = nullptr;
    pelkon::source.image.imageLength = 0;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * file.events));
    state.counters["events"] = static_cast<double>(file.events);
    state.counters["steps/s"] =
        benchmark::Counter(static_cast<double>(file.steps), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["out_bytes"] = static_cast<double>(expected);
}

// range(0) tracks; 16 voices carry the channel events (at most 16 pairs of
// track and channel can), the others only text events.
void BM_ConvertFormat1(benchmark::State& state) {
    TestFile file = format1File(static_cast<int>(state.range(0)), 4000);
    runConversion(state, file);
}
BENCHMARK(BM_ConvertFormat1)->Arg(2)->Arg(16)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ConvertFormat0(benchmark::State& state) {
    TestFile file = format0File(64000);
    runConversion(state, file);
}
BENCHMARK(BM_ConvertFormat0)->Unit(benchmark::kMicrosecond);

}  // namespace
