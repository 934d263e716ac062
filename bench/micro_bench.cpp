// Micro-benchmarks of the conversion's hot paths: the source readers, the
// output byte stream with its spill writes, delta-time output, and whole
// format 1 / format 0 conversions of small in-memory files.
//
// Console output is swallowed by a quiet platform; spill writes go to
// /dev/null or to an unlinked temporary file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/errors.h"
#include "app/job.h"
#include "convert/events.h"
#include "convert/scheduler.h"
#include "convert/time_base.h"
#include "kbx_out/output_stream.h"
#include "midi_in/header.h"
#include "midi_in/source_image.h"
#include "platform/platform.h"

namespace {

using pelkon::ByteCursor;

// The real platform with the console silenced and no answers to read.
class QuietPlatform final : public pelkon::Platform {
public:
    // File and memory calls go straight to the real platform, so spill writes and allocations cost
    // what they do outside a benchmark.
    pelkon::SysResult openRead(const std::string& path) override { return real().openRead(path); }
    pelkon::SysResult createTruncate(const std::string& path) override { return real().createTruncate(path); }
    pelkon::SysResult createUnique(std::string& dirPath) override { return real().createUnique(dirPath); }
    int close(int fd) override { return real().close(fd); }
    pelkon::SysResult read(int fd, void* buf, std::size_t count) override { return real().read(fd, buf, count); }
    pelkon::SysResult write(int fd, const void* buf, std::size_t count) override {
        return real().write(fd, buf, count);
    }
    pelkon::SysResult seek(int fd, int64_t offset, int whence) override { return real().seek(fd, offset, whence); }
    bool removeFile(const std::string& path) override { return real().removeFile(path); }
    bool fileExists(const std::string& path) override { return real().fileExists(path); }
    std::optional<std::string> findNameIgnoringCase(const std::string& dir, const std::string& name) override {
        return real().findNameIgnoringCase(dir, name);
    }
    bool sameFile(const std::string& a, const std::string& b) override { return real().sameFile(a, b); }
    std::string currentDirectory() override { return real().currentDirectory(); }
    std::optional<std::string> environment(const std::string& name) override { return real().environment(name); }
    // Forwarded as a pair with release(), so a block goes back to the platform that handed it out.
    void* allocate(std::size_t bytes) override { return real().allocate(bytes); }
    void release(void* block) override { real().release(block); }

    void consoleWrite(const char*, std::size_t) override {}
    // Clears the line as well as returning false, so a caller that ignores the result finds no
    // stale text.
    bool consoleReadLine(std::string& line) override {
        line.clear();
        return false;
    }
    void consoleFlush() override {}
    bool consoleIsTerminal() override { return false; }
    void setVideoMode(int) override {}
    uint16_t getCursor(int) override { return 0; }
    void setCursor(uint16_t, int) override {}

private:
    // Names the POSIX platform directly instead of asking for the installed one. Once this object
    // is installed, that lookup would lead back here and the forwarding calls would recurse.
    static pelkon::Platform& real() { return pelkon::posixPlatform(); }
};

// A small deterministic generator (the same bytes on every platform).
class Lcg {
public:
    explicit Lcg(uint64_t seed) : state_(seed) {}
    uint32_t next() {
        // Unsigned overflow wraps, which makes this arithmetic modulo 2^64. The whole sequence
        // follows from the seed.
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // Keeps the top 31 bits, so results lie below 2^31. The low bits of such a generator
        // repeat with short periods and are dropped.
        return static_cast<uint32_t>(state_ >> 33);
    }
    // n must not be 0. A call uses up one draw, so adding or removing a call changes all the data
    // generated after it.
    uint32_t below(uint32_t n) { return next() % n; }

private:
    uint64_t state_;
};

// Points the source image at bytes the benchmark owns, for its lifetime.
class ImageScope {
public:
    // Stores the vector's pointer, not a copy. The vector must outlive the scope and must not grow
    // or be reassigned while the scope lives.
    explicit ImageScope(std::vector<uint8_t>& bytes) {
        pelkon::source.image.storage = bytes.data();
        pelkon::source.image.imageLength = static_cast<uint32_t>(bytes.size());
        pelkon::source.endOfInput = false;
    }
    // Clears the pointer without freeing it, since the vector owns the memory.
    ~ImageScope() {
        pelkon::source.image.storage = nullptr;
        pelkon::source.image.imageLength = 0;
        pelkon::source.endOfInput = false;
    }
    // A copy's destructor would clear the shared image while the first scope still relied on it.
    ImageScope(const ImageScope&) = delete;
    ImageScope& operator=(const ImageScope&) = delete;
};

// The spill file: /dev/null, or an unlinked temporary file.
class SpillScope {
public:
    explicit SpillScope(bool realFile) {
        if (realFile) {
            // A writable array, because mkstemp replaces the X characters in place and unlink then
            // needs the resulting name.
            char name[] = "/tmp/pelkon-bench-spill-XXXXXX";
            fd_ = mkstemp(name);
            // The file stays usable through its descriptor and disappears when that is closed, so
            // nothing is left in /tmp even if the run aborts.
            if (fd_ >= 0) unlink(name);
        } else {
            fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
        }
        // On a failed open this is -1. Callers have to check ok() before they emit anything.
        pelkon::job.spillHandle = fd_;
        // Starts from an empty buffer, so bytes held over from an earlier benchmark are neither
        // written here nor counted.
        pelkon::outputBuffer = pelkon::OutputBuffer{};
    }
    ~SpillScope() {
        if (fd_ >= 0) ::close(fd_);
        pelkon::job.spillHandle = -1;
    }
    SpillScope(const SpillScope&) = delete;
    SpillScope& operator=(const SpillScope&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Empties a real spill file so that it does not grow without bound.
    void rewind() const {
        // Both calls are needed: truncating leaves the file offset where it was, and the next
        // write would then leave a hole that fileBytes() counts as output. Call this for a real
        // file only, as /dev/null cannot be truncated and the failure aborts.
        if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) std::abort();
    }
    uint64_t fileBytes() const {
        struct stat st {};
        return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }

private:
    int fd_ = -1;
};

// The same n and seed give the same bytes, so runs can be compared.
std::vector<uint8_t> randomBytes(std::size_t n, uint64_t seed) {
    Lcg rng(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng.next());
    return bytes;
}

// Appends value in MIDI's variable-length form: seven bits to a byte, most significant group
// first, the top bit set on all bytes but the last. 200 splits into the groups 0x48 and 0x01 and
// is written as 0x81 0x48.
void appendVarLen(std::vector<uint8_t>& out, uint32_t value) {
    // Five groups hold 35 bits, enough for any 32-bit value.
    uint8_t groups[5];
    int n = 0;
    // The body runs at least once, so 0 still yields one group and is written as a single zero
    // byte.
    do {
        groups[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
    // The lowest group goes last with its top bit clear, which tells a reader where the quantity
    // ends.
    out.push_back(groups[0]);
}

// ---------------------------------------------------------------- readers

constexpr std::size_t kReaderBytes = 64 * 1024;

void BM_NextByte(benchmark::State& state) {
    std::vector<uint8_t> bytes = randomBytes(kReaderBytes, 1);
    ImageScope scope(bytes);
    for (auto _ : state) {
        ByteCursor cursor = 0;
        uint32_t sum = 0;
        // Makes exactly as many reads as the image has bytes, so the measured path is the one
        // inside the image, not the end-of-input case.
        for (std::size_t i = 0; i < kReaderBytes; ++i) sum += pelkon::nextByte(cursor);
        // Without a visible use of the sum the compiler could drop the reads being measured.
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
        // Peeking leaves the cursor alone, so the loop advances it by hand. Steps of two with
        // offsets 0 and 1 touch each byte once, and the even image size keeps the second peek
        // inside.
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
    // The margin of 8 exceeds the longest quantity used here, 4 bytes, so the image stays below
    // kReaderBytes.
    while (bytes.size() < kReaderBytes - 8) {
        uint32_t length = 1 + rng.below(maxBytes);
        // The values that need exactly `length` bytes run from low to limit - 1: 0 to 127 for one
        // byte, 128 to 16383 for two. maxBytes must not exceed 4, since a length of 5 would shift
        // a 32-bit value by 35.
        uint32_t limit = 1u << (7 * length);
        uint32_t low = length == 1 ? 0 : 1u << (7 * (length - 1));
        appendVarLen(bytes, low + rng.below(limit - low));
        ++count;
    }
    ImageScope scope(bytes);
    const auto end = static_cast<ByteCursor>(bytes.size());
    for (auto _ : state) {
        ByteCursor cursor = 0;
        uint32_t sum = 0;
        while (cursor < end) sum += pelkon::readVarLen(cursor);
        benchmark::DoNotOptimize(sum);
    }
    // The flag was cleared when the scope was set up. Finding it set means that decoding ran
    // beyond the quantities encoded above, and the timing is then worthless.
    if (pelkon::source.endOfInput) state.SkipWithError("read past the image");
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
    // A round reads two items from 6 bytes. 65536 / 6 gives 10922 rounds, or 21844 items, and the
    // last 4 bytes stay unread.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kReaderBytes / 6) * 2));
}
BENCHMARK(BM_ReadBe16Be32);

// ---------------------------------------------------------------- output

constexpr std::size_t kEmitBytes = 64 * 1024;  // eight spill writes

// range(0): 0 spills to /dev/null, 1 to a real (temporary) file.
void BM_EmitByte(benchmark::State& state) {
    SpillScope spill(state.range(0) != 0);
    if (!spill.ok()) {
        state.SkipWithError("no spill file");
        return;
    }
    // Clears earlier reports, so that jobOk() after the loop speaks for this run alone.
    pelkon::reports = pelkon::ReportState{};
    std::size_t sinceRewind = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kEmitBytes; ++i) pelkon::emitByte(static_cast<unsigned>(i));
        // The test of range(0) comes first, so /dev/null is never rewound. For a real file 16 MiB
        // is reached after 256 iterations of 64 KiB, which spreads the cost of truncating thinly
        // over the timed loop.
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

// Source deltas as a 16-voice file at division 480 has them: mostly small,
// a quarter of them 0 (chords, events at one time).
std::vector<uint32_t> typicalDeltas(std::size_t n) {
    Lcg rng(5);
    std::vector<uint32_t> deltas(n);
    for (auto& d : deltas) {
        uint32_t pick = rng.below(100);
        // Picks 0 to 24 give 0, picks 25 to 94 give 1 to 60, and the remaining five in a hundred
        // give 60 to 4059.
        d = pick < 25 ? 0 : pick < 95 ? 1 + rng.below(60) : 60 + rng.below(4000);
    }
    return deltas;
}

void BM_EmitDelta(benchmark::State& state) {
    SpillScope spill(false);
    pelkon::reports = pelkon::ReportState{};
    pelkon::timing = pelkon::TimeBase{};
    // The division has to be in place before initTickRatio(), which works out the ratio for it.
    // The order is the same in BM_OutputTimeOf.
    pelkon::timing.division = 480;
    pelkon::initTickRatio();
    std::vector<uint32_t> deltas = typicalDeltas(4096);
    for (auto _ : state) {
        // Timing state is not reset between iterations, so the deltas continue one long piece of
        // music.
        for (uint32_t d : deltas) pelkon::emitDelta(d);
    }
    if (!pelkon::jobOk()) state.SkipWithError("emitDelta reported an error");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * deltas.size()));
}
BENCHMARK(BM_EmitDelta);

// The rounding division alone, at the default ratio of division 480.
void BM_OutputTimeOf(benchmark::State& state) {
    pelkon::timing = pelkon::TimeBase{};
    pelkon::timing.division = 480;
    pelkon::initTickRatio();
    std::vector<uint32_t> deltas = typicalDeltas(4096);
    // Declared outside the loop, so time keeps rising across iterations. It is 64 bits wide
    // because a long run can pass the 32-bit range.
    uint64_t elapsed = 0;
    for (auto _ : state) {
        uint64_t sum = 0;
        // The function takes absolute time, so the delta is added first and the new total passed
        // on.
        for (uint32_t d : deltas) sum += pelkon::outputTimeOf(elapsed += d);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * deltas.size()));
}
BENCHMARK(BM_OutputTimeOf);

// ---------------------------------------------------------------- conversion

// One track chunk's events with running status.
class TrackWriter {
public:
    // Takes absolute times, which must not decrease from one call to the next. A negative `second`
    // marks a message with one data byte.
    void channel(uint32_t time, uint8_t status, uint8_t first, int second = -1) {
        delta(time);
        // A status equal to the previous one is left out. Two Note Ons on channel 0 in a row store
        // 0x90 once, and the second event is just its delta and two data bytes.
        if (status != lastStatus_) data_.push_back(status);
        lastStatus_ = status;
        data_.push_back(first);
        if (second >= 0) data_.push_back(static_cast<uint8_t>(second));
        ++events_;
    }
    void meta(uint32_t time, uint8_t type, const std::string& payload) {
        delta(time);
        data_.push_back(0xFF);
        data_.push_back(type);
        appendVarLen(data_, static_cast<uint32_t>(payload.size()));
        data_.insert(data_.end(), payload.begin(), payload.end());
        // 0 is no channel status, so the next channel event is bound to write its status byte.
        lastStatus_ = 0;  // a meta event ends running status
        ++events_;
    }
    void end(uint32_t time) { meta(time, 0x2F, ""); }
    uint32_t lastTime() const { return lastTime_; }
    std::size_t events() const { return events_; }
    const std::vector<uint8_t>& data() const { return data_; }
    const std::vector<uint32_t>& times() const { return times_; }

private:
    // Turns an absolute time into the delta that the format stores. The subtraction is unsigned,
    // so an earlier time than the last would wrap to a huge delta. times_ gets one entry per
    // event, duplicates included.
    void delta(uint32_t time) {
        appendVarLen(data_, time - lastTime_);
        lastTime_ = time;
        times_.push_back(time);
    }
    std::vector<uint8_t> data_;
    std::vector<uint32_t> times_;
    uint32_t lastTime_ = 0;
    uint8_t lastStatus_ = 0;
    std::size_t events_ = 0;
};

// A voice on `channel`: one note at a time, released by Note On with
// velocity 0, with control-change and pitch-bend runs between the notes.
void writeVoice(TrackWriter& track, uint8_t channel, std::size_t events, Lcg& rng) {
    // Events already in the track, such as its name, count towards the target. The target is
    // tested only between groups of 2 or 6 events, so a track can end up to 5 events above it.
    uint32_t t = rng.below(8);
    while (track.events() < events) {
        uint32_t pick = rng.below(10);
        if (pick < 7) {
            uint8_t key = static_cast<uint8_t>(36 + rng.below(48));
            // Keys run from 36 to 83 and velocities from 40 to 119. The velocity is never 0 here,
            // as that would make the event a release.
            track.channel(t, static_cast<uint8_t>(0x90 | channel), key, 40 + static_cast<int>(rng.below(80)));
            t += 10 + rng.below(110);
            // Has the same status as the note's start, so the release is stored without a status
            // byte.
            track.channel(t, static_cast<uint8_t>(0x90 | channel), key, 0);
        } else if (pick < 9) {
            for (int i = 0; i < 6; ++i) {
                track.channel(t, static_cast<uint8_t>(0xB0 | channel), 11, static_cast<int>(rng.below(128)));
                t += 1 + rng.below(20);
            }
        } else {
            for (int i = 0; i < 6; ++i) {
                // The first data byte holds the low seven bits of the bend and the second the high
                // seven, where 64 is the centre.
                track.channel(t, static_cast<uint8_t>(0xE0 | channel), static_cast<uint8_t>(rng.below(128)),
                              static_cast<int>(64 + rng.below(16)));
                t += 1 + rng.below(12);
            }
        }
        t += rng.below(30);
    }
}

struct TestFile {
    std::vector<uint8_t> bytes;
    std::size_t events = 0;
    std::size_t steps = 0;  // distinct event times: merge steps of format 1
};

// Lays out the header chunk and then one chunk per track, in vector order, and gathers the totals
// that the rates are computed from. Multi-byte numbers go out high byte first, as the file format
// demands.
TestFile assemble(uint16_t format, std::vector<TrackWriter>& tracks) {
    TestFile file;
    auto put16 = [&](uint16_t v) {
        file.bytes.push_back(static_cast<uint8_t>(v >> 8));
        file.bytes.push_back(static_cast<uint8_t>(v));
    };
    auto put32 = [&](uint32_t v) {
        put16(static_cast<uint16_t>(v >> 16));
        put16(static_cast<uint16_t>(v));
    };
    auto putId = [&](const char* id) {
        for (int i = 0; i < 4; ++i) file.bytes.push_back(static_cast<uint8_t>(id[i]));
    };
    putId("MThd");
    // The header body is three 16-bit fields, 6 bytes: format, track count and division.
    put32(6);
    put16(format);
    put16(static_cast<uint16_t>(tracks.size()));
    put16(480);
    // The set merges equal times within and across tracks. Events at 0, 0 and 10 make two steps.
    std::set<uint32_t> times;
    for (const TrackWriter& t : tracks) {
        putId("MTrk");
        put32(static_cast<uint32_t>(t.data().size()));
        file.bytes.insert(file.bytes.end(), t.data().begin(), t.data().end());
        file.events += t.events();
        times.insert(t.times().begin(), t.times().end());
    }
    file.steps = times.size();
    return file;
}

// `trackCount` tracks: min(16, trackCount) voices of `eventsPerVoice`
// events, the rest text-only tracks that stay live to the end.
TestFile format1File(int trackCount, std::size_t eventsPerVoice) {
    // One generator serves all voices in turn, so their contents differ, and changing one voice
    // changes those after it.
    Lcg rng(7);
    int voices = trackCount < 16 ? trackCount : 16;
    std::vector<TrackWriter> tracks(static_cast<std::size_t>(trackCount));
    // The latest voice time. It must be final before the text tracks are written, because their
    // events are spread over it.
    uint32_t end = 0;
    for (int v = 0; v < voices; ++v) {
        TrackWriter& t = tracks[static_cast<std::size_t>(v)];
        t.meta(0, 0x03, "voice");
        writeVoice(t, static_cast<uint8_t>(v), eventsPerVoice, rng);
        if (t.lastTime() > end) end = t.lastTime();
    }
    for (int x = voices; x < trackCount; ++x) {
        TrackWriter& t = tracks[static_cast<std::size_t>(x)];
        t.meta(0, 0x03, "lyrics");
        // Places four texts at fifths of the piece, shifted by the track number so that the text
        // tracks do not all fall due together. With end at 1000, track 20 gets 220, 420, 620 and
        // 820. The last one must not lie beyond the common end time, or the closing delta would
        // wrap.
        for (int k = 1; k <= 4; ++k) t.meta(end / 5 * static_cast<uint32_t>(k) + static_cast<uint32_t>(x), 0x01, "la la");
    }
    end += 16;
    // All tracks close at the same time, which keeps them in the merge until its last step.
    for (TrackWriter& t : tracks) t.end(end);
    return assemble(1, tracks);
}

// One track with 16 channels interleaved.
TestFile format0File(std::size_t events) {
    Lcg rng(9);
    std::vector<TrackWriter> tracks(1);
    TrackWriter& t = tracks[0];
    t.meta(0, 0x03, "all");
    uint32_t time = 0;
    while (t.events() < events) {
        uint8_t channel = static_cast<uint8_t>(rng.below(16));
        uint32_t pick = rng.below(10);
        // Seven picks in ten are Note On, two control change and one pitch bend. With a random
        // channel the status changes often, so running status saves little here, unlike in
        // writeVoice().
        uint8_t status = static_cast<uint8_t>((pick < 7 ? 0x90 : pick < 9 ? 0xB0 : 0xE0) | channel);
        t.channel(time, status, static_cast<uint8_t>(rng.below(128)), static_cast<int>(rng.below(128)));
        uint32_t gap = rng.below(4);
        // A quarter of the gaps are forced to 0, so several events share a time.
        time += gap == 0 ? 0 : rng.below(60);
    }
    t.end(time + 16);
    return assemble(0, tracks);
}

// The conversion stage over an image the benchmark owns: state as at
// program start, spill file set, header read, the format's driver run.
void convertImage(std::vector<uint8_t>& image, int spillFd) {
    pelkon::source.image.storage = nullptr;  // not ours to free
    // Must come before the image and the spill handle are set, since it puts the program state
    // back to its start values.
    pelkon::resetProgramState();
    pelkon::source.image.storage = image.data();
    pelkon::source.image.imageLength = static_cast<uint32_t>(image.size());
    pelkon::job.spillHandle = spillFd;
    ByteCursor cursor = 0;
    pelkon::readHeaderChunk(cursor);
    // The cursor now stands where the header reader left it, and the driver goes on from there. At
    // this point endOfInput means that the header was cut short; after the driver has run,
    // runConversion() requires it as the sign that the input was used up. smfFormat picks the
    // driver from the table, 0 or 1 for the files built here.
    if (!pelkon::source.endOfInput && pelkon::jobOk()) pelkon::formatHandlers[pelkon::header.smfFormat](cursor);
}

void runConversion(benchmark::State& state, TestFile& file) {
    // A real file is needed because the check below reads its size, which /dev/null cannot supply.
    SpillScope spill(true);
    if (!spill.ok()) {
        state.SkipWithError("no spill file");
        return;
    }
    // 0 stands for no result yet. The first iteration sets the size that later ones must match.
    uint64_t expected = 0;
    for (auto _ : state) {
        convertImage(file.bytes, spill.fd());
        // The check and the truncation stay out of the measured time.
        state.PauseTiming();
        // The whole music data came out, the same every time.
        uint64_t emitted = spill.fileBytes() + pelkon::heldBytes();
        // Together the two conditions tell a finished conversion from one that stopped early or
        // reported an error.
        bool ended = pelkon::source.endOfInput && pelkon::jobOk();
        if (expected == 0) expected = emitted;
        // Comes after the size has been read and before the next conversion, whose output would
        // otherwise be added to this one's.
        spill.rewind();
        state.ResumeTiming();
        if (!ended || emitted != expected || emitted == 0) {
            state.SkipWithError("the conversion failed or changed its output");
            break;
        }
    }
    // convertImage() set these without an ImageScope, so they are cleared by hand before the
    // caller's file, and the bytes in it, go away.
    pelkon::source.image.storage = nullptr;
    pelkon::source.image.imageLength = 0;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * file.events));
    state.counters["events"] = static_cast<double>(file.events);
    // The counter is scaled by the iteration count and divided by the time, so the steps of one
    // file are enough here.
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(file.steps), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["out_bytes"] = static_cast<double>(expected);
}

// range(0) tracks; 16 voices carry the channel events (at most 16 pairs of
// track and channel can), the others only text events.
void BM_ConvertFormat1(benchmark::State& state) {
    // The file is built once, ahead of the timed loop.
    TestFile file = format1File(static_cast<int>(state.range(0)), 4000);
    runConversion(state, file);
}
// With 2 and 16 tracks all are voices. With 1000, 984 are text tracks, which shows what many
// mostly idle tracks cost the merge.
BENCHMARK(BM_ConvertFormat1)->Arg(2)->Arg(16)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ConvertFormat0(benchmark::State& state) {
    // 64000 events equal 16 voices of 4000, so the result can be set beside the 16-track format 1
    // run.
    TestFile file = format0File(64000);
    runConversion(state, file);
}
BENCHMARK(BM_ConvertFormat0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QuietPlatform quiet;
    // Installed before the benchmarks run, so that none of their console output mixes with the
    // report.
    pelkon::installPlatform(&quiet);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Removes the pointer to the local platform object before that object is destroyed on return.
    pelkon::installPlatform(nullptr);
    return 0;
}
