// A KBX music file held against the Standard MIDI File it was made from.
// Every (track, channel) pair of the source keeps the order of its channel
// events in the KBX file, so each output channel is paired with the source
// pair whose event sequence it repeats (kind and data bytes; a program
// change by its place alone, since the KBX file carries an instrument number
// there). The pairing is then checked event by event, and each event's
// clock time is held against its exact time from the source's tempo map.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kbxdump/kbx/kbx_reader.h"
#include "kbxdump/source/smf_reader.h"

namespace pelkon::kbxdump {

// Where the events of each output channel came from, for an export that
// plays as the source does: the source channel, and the source's program
// numbers in the order of the channel's program changes.
struct SourceChannels {
    std::array<bool, kChannelCount> paired{};
    std::array<uint8_t, kChannelCount> channel{};
    std::array<std::vector<uint8_t>, kChannelCount> programs;
};

struct SourcePair {
    uint32_t track = 0;
    uint8_t channel = 0;             // source channel, 0 to 15 (9 is MIDI channel 10, drums)
    std::size_t events = 0;          // its channel events in the source
    std::vector<uint8_t> programs;   // its program numbers, in order
    int outputChannel = -1;          // the KBX channel paired with it; -1 for none
};

struct ChannelComparison {
    std::size_t events = 0;  // the KBX channel's events
    int pair = -1;           // index into SourceComparison::pairs; -1 when nothing matches
    // 1 when the channel begins with a program change its pair lacks, at the
    // time of its next event: the one the converter writes (from a channel
    // entry of its instrument map) for a pair that plays a note before
    // setting its program. Not compared with anything.
    std::size_t added = 0;
    std::size_t compared = 0;       // events checked against their source event
    std::size_t differing = 0;      // of those, events whose kind or data differ (none when paired truly)
    double largestMs = 0;    // the timing difference of largest size (KBX time minus exact source time)
    double meanMs = 0;       // the mean timing difference

    // The events that stand for source events.
    std::size_t fromSource() const { return events - added; }
    // The events that stand for source events and are not them (differing,
    // or never met in step with the source).
    std::size_t differingEvents() const { return differing + (fromSource() - compared); }
    // Paired, and every event that stands for a source event is it.
    bool matches() const { return pair >= 0 && differingEvents() == 0; }
};

struct SourceComparison {
    std::string sourceName;
    uint16_t format = 0;
    uint16_t trackCount = 0;
    uint16_t division = 0;
    std::vector<SourcePair> pairs;  // in order of first appearance
    std::array<ChannelComparison, kChannelCount> channels{};
    bool timed = false;  // the KBX file has a clock rate, so times compare
    double kbxSeconds = 0;     // the whole durations, trailing silence included
    double sourceSeconds = 0;
    // Every paired channel together: the events compared, the timing
    // difference of largest size and the mean difference.
    std::size_t compared = 0;
    double largestMs = 0;
    double meanMs = 0;
    // The last note struck that both files hold (a Note On that is its
    // source's), at its time in each: the drift is reckoned on it.
    bool lastNoteKnown = false;
    double lastNoteKbxSeconds = 0;
    double lastNoteSourceSeconds = 0;
    // One line each (without the program's name): what does not match.
    std::vector<std::string> anomalies;

    // The source channels and programs of each paired output channel.
    SourceChannels exportChannels() const;
    // The pair with that track and channel, or -1.
    int findPair(uint32_t track, uint8_t channel) const;
    // How many of the pair's events its channel holds.
    std::size_t kept(const SourcePair& pair) const;
    // The program changes added at the start of channels, over all channels.
    std::size_t addedPrograms() const;
    // Times compare and some event was compared.
    bool differenceKnown() const { return timed && compared > 0; }
    // (KBX time - source time) / source time of the last note both hold.
    bool driftKnown() const { return timed && lastNoteKnown && lastNoteSourceSeconds > 0; }
    double driftPercent() const;
    // Some event lies farther than `toleranceMs` from its source time.
    bool timingOff(double toleranceMs) const;
};

// What a paired KBX channel plays, in the source's words: "drums" for the
// drum channel, else its General MIDI programs ("program 33 Electric Bass
// (finger)", "programs 5 Electric Piano 2, 20 Reed Organ", four at most, then
// "..."), or "no program"; "" for a channel without a pair.
std::string programNames(const SourceComparison& cmp, int channel);

// The default of --tolerance: the milliseconds an event may lie from its
// source time.
constexpr double kDefaultToleranceMs = 50;

// A number of milliseconds as the messages give it, to the nanosecond:
// "50", "2.5", "0.125".
std::string millisText(double ms);
// "timing off (largest difference -4407.292 ms, over 50 ms)"
std::string timingOffText(const SourceComparison& cmp, double toleranceMs);

// Pairs and checks `doc` against the source file `smf`, named `sourceName`
// in messages and report.
SourceComparison compareWithSource(const KbxDocument& doc, const SmfFile& smf, const std::string& sourceName);

// The report:
//   source NAME: format F, T tracks, division D
//   channel K: track T channel C, N events, largest difference X ms, mean difference Y ms
//   channel K: track T channel C, N events, a program change added, largest ...
//   channel K: no source pair, N events
//   track T channel C: N events, not in the KBX file
//   duration: KBX X s, source Y s
//   drift: Z % at the last note both files hold (KBX X s, source Y s)
//   timing: within T ms  |  timing off (largest difference X ms, over T ms)
// Differences are KBX time minus the source's exact time (negative: early);
// without a clock rate they, the KBX duration, the drift and the timing
// read "-".
void writeComparison(std::ostream& out, const SourceComparison& cmp, double toleranceMs = kDefaultToleranceMs);

}  // namespace pelkon::kbxdump
