#include "kbxdump/source/source_check.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <deque>

#include "kbxdump/common/text.h"
#include "general_midi/general_midi.h"
#include "kbxdump/source/source_player.h"

namespace pelkon::kbxdump {

namespace {

// What two events must share to be the same event: kind and data bytes; a
// program change only its kind.
uint32_t eventKey(uint8_t status, const uint8_t data[2]) {
    uint32_t kind = status >> 4;
    if (kind == 0xC) return kind;
    return kind | static_cast<uint32_t>(data[0]) << 8 | static_cast<uint32_t>(data[1]) << 16;
}

uint32_t eventKey(const MusicEvent& ev) {
    uint8_t data[2] = {ev.data[0], ev.dataCount > 1 ? ev.data[1] : uint8_t{0}};
    return eventKey(ev.status, data);
}

uint32_t eventKey(const SourceEvent& ev) {
    uint8_t data[2] = {ev.data[0], ev.dataCount > 1 ? ev.data[1] : uint8_t{0}};
    return eventKey(ev.status, data);
}

// A running fingerprint of an event sequence; equal sequences give equal
// values, and the pairing checks every event afterwards anyway.
uint64_t extend(uint64_t hash, uint32_t key) {
    uint64_t z = key + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return hash * 0x100000001B3ull + z;
}

struct KbxChannelTally {
    std::array<std::size_t, kChannelCount> counts{};
    std::array<uint64_t, kChannelCount> hashes{};
    // The fingerprint of each channel's events after its first, and whether
    // that first is a program change at the time of the second: one the
    // converter may have added.
    std::array<uint64_t, kChannelCount> tailHashes{};
    std::array<bool, kChannelCount> leadingProgram{};

    bool mayBeAdded(int k) const { return leadingProgram[k] && counts[k] >= 2; }
};

KbxChannelTally tallyKbx(const KbxDocument& doc) {
    KbxChannelTally t;
    std::array<uint64_t, kChannelCount> firstTime{};
    MusicReader reader(doc);
    MusicEvent ev;
    while (reader.next(ev)) {
        if (ev.kind == EventKind::EndOfTrack) continue;
        uint8_t k = ev.channel();
        std::size_t n = ++t.counts[k];
        uint32_t key = eventKey(ev);
        t.hashes[k] = extend(t.hashes[k], key);
        if (n == 1) {
            t.leadingProgram[k] = ev.kind == EventKind::ProgramChange;
            firstTime[k] = ev.time;
            continue;
        }
        if (n == 2 && ev.time != firstTime[k]) t.leadingProgram[k] = false;
        t.tailHashes[k] = extend(t.tailHashes[k], key);
    }
    return t;
}

// First pass over the source: each pair's events, fingerprint, programs,
// and its fingerprint after as many events as each KBX channel holds.
class PairTally : public SourceVisitor {
public:
    explicit PairTally(const KbxChannelTally& kbx) : kbx_(kbx) {}

    void channelEvent(const SourceEvent& ev) override {
        // The output channel the converter gives a pair names it: one each.
        Entry& e = entries_[ev.outputChannel];
        if (!e.seen) {
            e.seen = true;
            e.pair.track = ev.track;
            e.pair.channel = ev.channel();
            order_.push_back(ev.outputChannel);
        }
        ++e.pair.events;
        e.hash = extend(e.hash, eventKey(ev));
        uint8_t kind = ev.status >> 4;
        if (kind == 0xC) e.pair.programs.push_back(ev.data[0]);
        // As the converter looks ahead: a note struck before any program
        // change of the pair is what gets it one added.
        if (kind == 0x9 && ev.data[1] != 0 && e.pair.programs.empty()) e.playsFirst = true;
        for (int k = 0; k < kChannelCount; ++k) {
            if (kbx_.counts[k] == e.pair.events) e.prefix[k] = e.hash;
            if (kbx_.counts[k] == e.pair.events + 1) e.tailPrefix[k] = e.hash;
        }
    }

    struct Entry {
        bool seen = false;
        SourcePair pair;
        uint64_t hash = 0;
        bool playsFirst = false;  // a note before any program change
        std::array<uint64_t, kChannelCount> prefix{};
        // The fingerprint after one event fewer than each KBX channel holds.
        std::array<uint64_t, kChannelCount> tailPrefix{};
    };
    std::array<Entry, kChannelCount> entries_{};
    std::vector<uint8_t> order_;  // output channels in order of first appearance

private:
    const KbxChannelTally& kbx_;
};

// How many leading events of KBX channel `k` stand for no event of the
// pair `e` for the two to match (0 or 1, the added program change), or -1
// when they do not match.
int leadingAdded(const KbxChannelTally& kbx, int k, const PairTally::Entry& e) {
    std::size_t n = kbx.counts[k];
    if (e.pair.events >= n && e.prefix[k] == kbx.hashes[k]) return 0;
    if (kbx.mayBeAdded(k) && e.playsFirst && e.pair.events >= n - 1 && e.tailPrefix[k] == kbx.tailHashes[k]) return 1;
    return -1;
}

// Each KBX channel takes the first free pair whose events it repeats: a
// whole match before one that the KBX channel only begins, and among
// equals the pair the converter would have given that channel.
void pairChannels(SourceComparison& cmp, const KbxChannelTally& kbx, const PairTally& tally) {
    for (int k = 0; k < kChannelCount; ++k) {
        std::size_t n = kbx.counts[k];
        cmp.channels[k].events = n;
        if (n == 0) continue;
        int best = -1;
        int bestRank = 0;
        int bestAdded = 0;
        for (std::size_t i = 0; i < tally.order_.size(); ++i) {
            const PairTally::Entry& e = tally.entries_[tally.order_[i]];
            if (cmp.pairs[i].outputChannel >= 0) continue;
            int added = leadingAdded(kbx, k, e);
            if (added < 0) continue;
            int rank = (e.pair.events + static_cast<std::size_t>(added) == n ? 2 : 0) + (tally.order_[i] == k ? 1 : 0);
            if (best < 0 || rank > bestRank) {
                best = static_cast<int>(i);
                bestRank = rank;
                bestAdded = added;
            }
        }
        if (best >= 0) {
            cmp.channels[k].pair = best;
            cmp.channels[k].added = static_cast<std::size_t>(bestAdded);
            cmp.pairs[static_cast<std::size_t>(best)].outputChannel = k;
        }
    }
}

// Second pass: the source again, and the KBX events of each paired channel
// taken in step with its pair's events, checked and timed.
class TimingCheck : public SourceVisitor {
public:
    TimingCheck(const KbxDocument& doc, SourceComparison& cmp, const PairTally& tally, uint16_t division)
        : reader_(doc), cmp_(cmp), clock_(division), rate_(doc.header.clockTicksPerSecond) {
        for (std::size_t i = 0; i < tally.order_.size(); ++i) pairOfOutput_[tally.order_[i]] = static_cast<int>(i);
        for (int k = 0; k < kChannelCount; ++k) unread_[k] = cmp.channels[k].added;
    }

    void channelEvent(const SourceEvent& ev) override {
        int pair = pairOfOutput_[ev.outputChannel];
        if (pair < 0) return;
        int k = cmp_.pairs[static_cast<std::size_t>(pair)].outputChannel;
        if (k < 0) return;
        ChannelComparison& ch = cmp_.channels[static_cast<std::size_t>(k)];
        if (ch.compared == ch.fromSource()) return;  // the KBX channel holds no more
        Pending got;
        if (!take(k, got)) return;
        ++ch.compared;
        bool same = got.key == eventKey(ev);
        if (!same) ++ch.differing;
        if (rate_ == 0) return;
        double sourceMicros = clock_.microsAt(ev.tick);
        double kbxMicros = static_cast<double>(got.time) * 1e6 / rate_;
        // Events come in time order: the last note struck so far is the latest.
        if (same && (ev.status >> 4) == 0x9 && ev.data[1] != 0) {
            cmp_.lastNoteKnown = true;
            cmp_.lastNoteKbxSeconds = kbxMicros / 1e6;
            cmp_.lastNoteSourceSeconds = sourceMicros / 1e6;
        }
        double diff = (kbxMicros - sourceMicros) / 1000.0;
        if (std::fabs(diff) > std::fabs(ch.largestMs)) ch.largestMs = diff;
        sums_[static_cast<std::size_t>(k)] += diff;
    }

    void tempoChange(uint64_t tick, uint32_t micros) override { clock_.tempoChange(tick, micros); }

    void finish() {
        double sum = 0;
        for (int k = 0; k < kChannelCount; ++k) {
            ChannelComparison& ch = cmp_.channels[k];
            if (ch.compared == 0) continue;
            ch.meanMs = sums_[k] / static_cast<double>(ch.compared);
            if (std::fabs(ch.largestMs) > std::fabs(cmp_.largestMs)) cmp_.largestMs = ch.largestMs;
            sum += sums_[k];
            cmp_.compared += ch.compared;
        }
        if (cmp_.compared > 0) cmp_.meanMs = sum / static_cast<double>(cmp_.compared);
    }

    const ExactClock& clock() const { return clock_; }

private:
    struct Pending {
        uint64_t time;
        uint32_t key;
    };

    // The next KBX event of channel k: held over, or read on, keeping the
    // other paired channels' events for later.
    bool take(int k, Pending& got) {
        auto& queue = held_[static_cast<std::size_t>(k)];
        if (!queue.empty()) {
            got = queue.front();
            queue.pop_front();
            return true;
        }
        MusicEvent ev;
        while (reader_.next(ev)) {
            if (ev.kind == EventKind::EndOfTrack) break;
            if (unread_[ev.channel()] > 0) {  // the added program change: no source event of its own
                --unread_[ev.channel()];
                continue;
            }
            Pending p{ev.time, eventKey(ev)};
            if (ev.channel() == k) {
                got = p;
                return true;
            }
            if (cmp_.channels[ev.channel()].pair >= 0) held_[ev.channel()].push_back(p);
        }
        return false;
    }

    MusicReader reader_;
    SourceComparison& cmp_;
    ExactClock clock_;
    uint16_t rate_;
    std::array<int, kChannelCount> pairOfOutput_{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::array<std::deque<Pending>, kChannelCount> held_;
    std::array<std::size_t, kChannelCount> unread_{};  // leading events each channel adds
    std::array<double, kChannelCount> sums_{};
};


void noteAnomalies(SourceComparison& cmp) {
    for (int k = 0; k < kChannelCount; ++k) {
        const ChannelComparison& ch = cmp.channels[k];
        if (ch.events == 0) continue;
        if (ch.pair < 0) {
            cmp.anomalies.push_back(formatted("channel %d matches no track and channel of %s", k, cmp.sourceName.c_str()));
        } else if (!ch.matches()) {
            const SourcePair& p = cmp.pairs[static_cast<std::size_t>(ch.pair)];
            cmp.anomalies.push_back(formatted("channel %d: %zu events differ from track %u channel %u of %s", k,
                                              ch.differingEvents(), p.track, p.channel,
                                              cmp.sourceName.c_str()));
        }
    }
    for (const SourcePair& p : cmp.pairs) {
        std::size_t kept = cmp.kept(p);
        if (kept < p.events) {
            cmp.anomalies.push_back(formatted("track %u channel %u of %s: %zu of its %zu channel events are not in the KBX file",
                                              p.track, p.channel, cmp.sourceName.c_str(), p.events - kept, p.events));
        }
    }
}

}  // namespace

SourceChannels SourceComparison::exportChannels() const {
    SourceChannels out;
    for (int k = 0; k < kChannelCount; ++k) {
        int pair = channels[k].pair;
        if (pair < 0) continue;
        const SourcePair& p = pairs[static_cast<std::size_t>(pair)];
        out.paired[k] = true;
        out.channel[k] = p.channel;
        // The added program change stands for program 0, as the converter
        // asks for it.
        out.programs[k].assign(channels[k].added, 0);
        out.programs[k].insert(out.programs[k].end(), p.programs.begin(), p.programs.end());
    }
    return out;
}

std::size_t SourceComparison::kept(const SourcePair& pair) const {
    if (pair.outputChannel < 0) return 0;
    return channels[static_cast<std::size_t>(pair.outputChannel)].fromSource();
}

std::size_t SourceComparison::addedPrograms() const {
    std::size_t n = 0;
    for (const ChannelComparison& ch : channels) n += ch.added;
    return n;
}

double SourceComparison::driftPercent() const {
    if (!driftKnown()) return 0;
    return (lastNoteKbxSeconds - lastNoteSourceSeconds) / lastNoteSourceSeconds * 100.0;
}

bool SourceComparison::timingOff(double toleranceMs) const {
    // At the microsecond the lines show: "500.000 ms" is within 500 ms.
    return differenceKnown() && std::round(std::fabs(largestMs) * 1000) / 1000 > toleranceMs;
}

std::string programNames(const SourceComparison& cmp, int channel) {
    int pair = cmp.channels[static_cast<std::size_t>(channel)].pair;
    if (pair < 0) return "";
    const SourcePair& p = cmp.pairs[static_cast<std::size_t>(pair)];
    if (p.channel == kDrumChannel) return "drums";
    std::vector<uint8_t> programs;
    for (uint8_t n : p.programs) {
        if (std::find(programs.begin(), programs.end(), n) == programs.end()) programs.push_back(n);
    }
    if (programs.empty()) return "no program";
    std::string text = programs.size() == 1 ? "program " : "programs ";
    for (std::size_t i = 0; i < programs.size(); ++i) {
        if (i == 4) return text + ", ...";
        if (i > 0) text += ", ";
        text += std::to_string(programs[i]) + " " + std::string(gmProgramName(programs[i]));
    }
    return text;
}

std::string millisText(double ms) {
    std::string text = formatted("%.6f", ms);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

std::string timingOffText(const SourceComparison& cmp, double toleranceMs) {
    return formatted("timing off (largest difference %.3f ms, over %s ms)", cmp.largestMs, millisText(toleranceMs).c_str());
}

int SourceComparison::findPair(uint32_t track, uint8_t channel) const {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].track == track && pairs[i].channel == channel) return static_cast<int>(i);
    }
    return -1;
}

SourceComparison compareWithSource(const KbxDocument& doc, const SmfFile& smf, const std::string& sourceName) {
    SourceComparison cmp;
    cmp.sourceName = sourceName;
    cmp.format = smf.format;
    cmp.trackCount = smf.trackCount;
    cmp.division = smf.division;
    KbxChannelTally kbx = tallyKbx(doc);
    PairTally tally(kbx);
    PlayOutcome played = playSmf(smf, tally);
    if (!played.problem.empty()) {
        cmp.anomalies.push_back(formatted("%s: offset %llu: %s; the converter makes no music file of it", sourceName.c_str(),
                                          static_cast<unsigned long long>(played.problemAt), played.problem.c_str()));
    }
    for (uint8_t output : tally.order_) cmp.pairs.push_back(tally.entries_[output].pair);
    pairChannels(cmp, kbx, tally);

    TimingCheck check(doc, cmp, tally, smf.division);
    playSmf(smf, check);
    check.finish();
    cmp.timed = doc.header.clockTicksPerSecond != 0;
    if (cmp.timed) cmp.kbxSeconds = static_cast<double>(doc.duration()) / doc.header.clockTicksPerSecond;
    cmp.sourceSeconds = check.clock().microsAt(played.endTick) / 1e6;
    noteAnomalies(cmp);
    return cmp;
}

void writeComparison(std::ostream& out, const SourceComparison& cmp, double toleranceMs) {
    out << formatted("source %s: format %u, %u tracks, division %u\n", cmp.sourceName.c_str(), cmp.format, cmp.trackCount,
                     cmp.division);
    for (int k = 0; k < kChannelCount; ++k) {
        const ChannelComparison& ch = cmp.channels[k];
        if (ch.events == 0) continue;
        if (ch.pair < 0) {
            out << formatted("channel %d: no source pair, %zu events\n", k, ch.events);
            continue;
        }
        const SourcePair& p = cmp.pairs[static_cast<std::size_t>(ch.pair)];
        out << formatted("channel %d: track %u channel %u, %zu events, ", k, p.track, p.channel, ch.events);
        if (ch.added > 0) out << "a program change added, ";
        if (cmp.timed && ch.compared > 0) {
            out << formatted("largest difference %.3f ms, mean difference %.3f ms\n", ch.largestMs, ch.meanMs);
        } else {
            out << "largest difference - ms, mean difference - ms\n";
        }
    }
    for (const SourcePair& p : cmp.pairs) {
        std::size_t kept = cmp.kept(p);
        if (kept < p.events) {
            out << formatted("track %u channel %u: %zu events, %zu not in the KBX file\n", p.track, p.channel, p.events,
                             p.events - kept);
        }
    }
    if (cmp.timed) {
        out << formatted("duration: KBX %.3f s, source %.3f s\n", cmp.kbxSeconds, cmp.sourceSeconds);
    } else {
        out << formatted("duration: KBX - s, source %.3f s\n", cmp.sourceSeconds);
    }
    if (cmp.driftKnown()) {
        out << formatted("drift: %+.3f %% at the last note both files hold (KBX %.3f s, source %.3f s)\n", cmp.driftPercent(),
                         cmp.lastNoteKbxSeconds, cmp.lastNoteSourceSeconds);
    } else {
        out << "drift: - %\n";
    }
    if (!cmp.differenceKnown()) {
        out << "timing: -\n";
    } else if (cmp.timingOff(toleranceMs)) {
        out << timingOffText(cmp, toleranceMs) << '\n';
    } else {
        out << "timing: within " << millisText(toleranceMs) << " ms\n";
    }
}

}  // namespace pelkon::kbxdump
