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
    double kbxSeconds = 0;
    double sourceSeconds = 0;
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
};

// Pairs and checks `doc` against the source file `smf`, named `sourceName`
// in messages and report.
SourceComparison compareWithSource(const KbxDocument& doc, const SmfFile& smf, const std::string& sourceName);

// The report:
//   source NAME: format F, T tracks, division D
//   channel K: track T channel C, N events, largest difference X ms, mean difference Y ms
//   channel K: track T channel C, N events, a program change added, largest ...
//   channel K: no source pair, N events
//   track T channel C: N events, not in the KBX file
//   duration: KBX X s, source Y s, drift Z %
// Differences are KBX time minus the source's exact time (negative: early);
// without a clock rate they and the KBX duration read "-".
void writeComparison(std::ostream& out, const SourceComparison& cmp);

}  // namespace pelkon::kbxdump
