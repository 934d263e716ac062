// Standard MIDI Files whose channel events each carry a tag number in their
// two data bytes, the true clock time of every tag from the file's tempo map
// (an exact fraction, reckoned here independently of the converter), and the
// clock time each tag got in a KBX music stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "midi_builder.h"

namespace pelkon::testing {

// A non-negative fraction, kept reduced.
struct Fraction {
    unsigned __int128 num = 0;
    unsigned __int128 den = 1;
};

inline unsigned __int128 gcd128(unsigned __int128 a, unsigned __int128 b) {
    while (b != 0) a = std::exchange(b, a % b);
    return a;
}

inline Fraction reduced(unsigned __int128 num, unsigned __int128 den) {
    unsigned __int128 g = gcd128(num, den);
    return g == 0 ? Fraction{0, 1} : Fraction{num / g, den / g};
}

inline Fraction operator+(Fraction a, Fraction b) {
    unsigned __int128 g = gcd128(a.den, b.den);
    return reduced(a.num * (b.den / g) + b.num * (a.den / g), a.den / g * b.den);
}

inline Fraction times(Fraction a, uint64_t factor, uint64_t divisor) {
    Fraction f = reduced(factor, divisor);
    Fraction left = reduced(a.num, f.den), right = reduced(f.num, a.den);
    return reduced(left.num * right.num, left.den * right.den);
}

// The whole number nearest to a fraction, halves upwards.
inline uint64_t roundHalfUp(Fraction f) {
    return static_cast<uint64_t>((2 * f.num + f.den) / (2 * f.den));
}

// Whether `ticks` lies within half a tick of `f`.
inline bool withinHalfTick(uint64_t ticks, Fraction f) {
    unsigned __int128 twice = 2 * static_cast<unsigned __int128>(ticks) * f.den, exact = 2 * f.num;
    return (twice > exact ? twice - exact : exact - twice) <= f.den;
}

inline std::string text(Fraction f) {
    auto digits = [](unsigned __int128 v) {
        std::string s;
        do s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10))); while ((v /= 10) != 0);
        return s;
    };
    return digits(f.num) + "/" + digits(f.den);
}

struct SongShape {
    uint16_t format = 1;
    uint16_t division = 96;
    int tracks = 3;                    // 1 to 8, two source channels each
    int eventsPerTrack = 200;
    uint32_t maxDelta = 200;           // the longest delta between events
    std::vector<uint32_t> tempoMicros; // Set Tempo events, spread over the tracks
    uint32_t seed = 1;
};

struct TaggedSong {
    Bytes file;
    uint16_t division = 0;
    std::vector<uint64_t> tagTicks;                        // source time of each tag
    std::vector<std::pair<uint64_t, uint32_t>> tempoMap;   // (source time, microseconds), in time order
};

// Channel events of kinds 8n, 9n, An, Bn and En (running status where the
// status repeats), now and then a text event between them, and the Set Tempo
// events at distinct times in random tracks.
inline TaggedSong makeTaggedSong(const SongShape& shape) {
    std::mt19937 rng(shape.seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    struct Item {
        uint64_t tick;
        int order;
        Bytes bytes;  // the event without its delta
        bool channelEvent;
        uint8_t status;
    };
    std::vector<std::vector<Item>> tracks(static_cast<std::size_t>(shape.tracks));
    TaggedSong song;
    song.division = shape.division;
    uint64_t lastTick = 0;
    int order = 0;
    for (int t = 0; t < shape.tracks; ++t) {
        uint64_t tick = 0;
        for (int n = 0; n < shape.eventsPerTrack; ++n) {
            uint32_t pick = below(100);
            tick += pick < 25 ? 0 : pick < 95 ? 1 + below(std::min<uint32_t>(shape.maxDelta, 60)) : 1 + below(shape.maxDelta);
            auto tag = static_cast<uint32_t>(song.tagTicks.size());
            song.tagTicks.push_back(tick);
            static constexpr uint8_t kKinds[] = {0x80, 0x90, 0x90, 0xA0, 0xB0, 0xE0};
            uint8_t status = static_cast<uint8_t>(kKinds[below(6)] | ((t * 2 + below(2)) & 0x0F));
            tracks[static_cast<std::size_t>(t)].push_back(
                {tick, order++, {status, uint8_t(tag >> 7), uint8_t(tag & 0x7F)}, true, status});
            if (below(20) == 0) {
                tracks[static_cast<std::size_t>(t)].push_back({tick + below(3), order++, {0xFF, 0x01, 1, 'x'}, false, 0});
            }
        }
        lastTick = std::max(lastTick, tick);
    }
    std::vector<uint64_t> tempoTicks;
    while (tempoTicks.size() < shape.tempoMicros.size()) {
        uint64_t at = lastTick == 0 ? tempoTicks.size() : (static_cast<uint64_t>(rng()) * 7919 + rng()) % lastTick;
        if (std::find(tempoTicks.begin(), tempoTicks.end(), at) == tempoTicks.end()) tempoTicks.push_back(at);
    }
    for (std::size_t i = 0; i < tempoTicks.size(); ++i) {
        uint32_t micros = shape.tempoMicros[i];
        auto t = static_cast<std::size_t>(below(static_cast<uint32_t>(shape.tracks)));
        tracks[t].push_back({tempoTicks[i], -1, {0xFF, 0x51, 3, uint8_t(micros >> 16), uint8_t(micros >> 8), uint8_t(micros)},
                             false, 0});
        song.tempoMap.emplace_back(tempoTicks[i], micros);
    }
    std::sort(song.tempoMap.begin(), song.tempoMap.end());
    // Format 0: one track holding all events in time order.
    if (shape.format == 0) {
        std::vector<Item> all;
        for (auto& tr : tracks) all.insert(all.end(), tr.begin(), tr.end());
        tracks.assign(1, all);
    }
    Bytes chunks;
    for (auto& items : tracks) {
        std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
            return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
        });
        Track track;
        uint64_t now = 0;
        uint8_t running = 0;
        for (const Item& item : items) {
            Bytes event = item.bytes;
            if (item.channelEvent && item.status == running) event.erase(event.begin());
            running = item.channelEvent ? item.status : 0;
            track.raw(varLen(static_cast<uint32_t>(item.tick - now))).raw(event);
            now = item.tick;
        }
        append(chunks, trackChunk(track.end().data()));
    }
    song.file = headerChunk(shape.format, static_cast<uint16_t>(tracks.size()), shape.division);
    append(song.file, chunks);
    return song;
}

// True clock time of every tag: seconds from the tempo map (before its first
// Set Tempo 60,000,000 / tempoBpm microseconds per quarter note) times the
// clock rate.
inline std::vector<Fraction> trueClockTimes(const TaggedSong& song, uint16_t clockRate, uint16_t tempoBpm) {
    std::vector<Fraction> out;
    for (uint64_t tick : song.tagTicks) {
        Fraction micros;  // since the start
        uint64_t at = 0;
        Fraction perQuarter = reduced(60000000, tempoBpm);
        for (const auto& [when, value] : song.tempoMap) {
            if (when >= tick) break;
            micros = micros + times(perQuarter, when - at, song.division);
            at = when;
            perQuarter = Fraction{value, 1};
        }
        micros = micros + times(perQuarter, tick - at, song.division);
        out.push_back(times(micros, clockRate, 1000000));
    }
    return out;
}

// Clock ticks per quarter note at the last tempo of the map, rounded, at
// most 65535.
inline uint16_t exactTicksPerQuarter(const TaggedSong& song, uint16_t clockRate, uint16_t tempoBpm) {
    Fraction micros = song.tempoMap.empty() ? reduced(60000000, tempoBpm) : Fraction{song.tempoMap.back().second, 1};
    uint64_t ticks = roundHalfUp(times(micros, clockRate, 1000000));
    return static_cast<uint16_t>(ticks > 0xFFFF ? 0xFFFF : ticks);
}

// Tag and clock time of every event of a KBX music stream, in stream order;
// `problem` says when the stream does not end with its End of Track.
inline std::vector<std::pair<uint32_t, uint64_t>> tagTimes(const Bytes& music, std::string& problem) {
    std::vector<std::pair<uint32_t, uint64_t>> events;
    uint64_t now = 0;
    std::size_t at = 0;
    while (at < music.size()) {
        uint32_t delta = 0;
        while (at < music.size() && (music[at] & 0x80)) delta = (delta << 7) | (music[at++] & 0x7F);
        if (at >= music.size()) break;
        delta = (delta << 7) | music[at++];
        now += delta;
        if (at < music.size() && music[at] == 0xFF) return events;  // the closing End of Track
        if (at < music.size() && (music[at] & 0x80)) ++at;  // a status byte, not running status
        if (at + 2 > music.size()) break;
        events.emplace_back(static_cast<uint32_t>(music[at]) << 7 | music[at + 1], now);
        at += 2;
    }
    problem = "music data without its End of Track";
    return events;
}

}  // namespace pelkon::testing
