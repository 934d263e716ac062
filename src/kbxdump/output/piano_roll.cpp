#include "kbxdump/output/piano_roll.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

#include "general_midi/general_midi.h"
#include "kbxdump/common/text.h"
#include "kbxdump/kbx/kbx_dump.h"
#include "kbxdump/source/source_player.h"

namespace pelkon::kbxdump {

namespace {

constexpr int kKeys = 128;
constexpr int kRight = RollLayout::kRight;
constexpr int kAxisHeight = 34;
constexpr int kLegendRow = 18;
// A legend line's characters at most: about 7 pixels each at 12 pixels,
// so a line ends well before RollLayout::kLegendWidth.
constexpr std::size_t kLegendChars = 150;
constexpr int kLabelEvery = 1000;  // pixels between the pitch names along the roll
// Velocity bands of a note's shade: 1-32, 33-64, 65-96, 97-127.
constexpr int kBands = 4;
// Source notes of a pair that no output channel repeats.
constexpr int kUnpaired = kChannelCount;
const char kUnpairedColour[] = "#000000";
// Bars met while the lines are placed, at most: past that many (days of
// music) the rest of the piece has no bar lines.
constexpr std::size_t kMostBars = 200000;

const char* const kPalette[kChannelCount] = {
    "#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf",
    "#bcbd22", "#393b79", "#637939", "#8c6d31", "#843c39", "#7b4173", "#3182bd", "#e6550d",
};

__attribute__((format(printf, 2, 3))) void put(std::string& out, const char* text, ...) {
    va_list args;
    va_start(args, text);
    out += formattedList(text, args);
    va_end(args);
}

// Text from the file as XML character data.
std::string xmlText(const std::string& text) {
    return markupText(text);
}

std::string keyName(int key) {
    static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return std::string(names[key % 12]) + std::to_string(key / 12 - 1);
}

bool isBlackKey(int key) {
    int n = key % 12;
    return n == 1 || n == 3 || n == 6 || n == 8 || n == 10;
}

int bandOf(int velocity) {
    return std::clamp((velocity - 1) / 32, 0, kBands - 1);
}

// Horizontal segments per group (a colour) and key, in whole pixels, merged
// where they meet. Each group's segments go into path elements of a bounded
// length (an XML reader may refuse an attribute of many megabytes).
class Segments {
public:
    Segments(const RollLayout& layout, bool outlines, int groups)
        : layout_(layout), outlines_(outlines), pending_(static_cast<std::size_t>(groups) * kKeys),
          paths_(static_cast<std::size_t>(groups)) {}

    void add(int group, int key, double from, double to) {
        int a = layout_.x(from);
        int b = std::max(layout_.x(to), a + 1);
        Pending& p = pending(group, key);
        if (p.open && a <= p.to) {
            // A note struck as the one before ends: a pixel's gap keeps
            // them two bars wherever the one before is two pixels long.
            if (a >= p.to - 1 && a - p.from >= 2) {
                p.to = static_cast<int16_t>(a - 1);
                flush(group, key);
                p = Pending{true, static_cast<int16_t>(a), static_cast<int16_t>(b)};
                return;
            }
            p.to = static_cast<int16_t>(std::max<int>(p.to, b));
            return;
        }
        flush(group, key);
        p = Pending{true, static_cast<int16_t>(a), static_cast<int16_t>(b)};
    }

    // Closes every segment and gives the path elements, group by group;
    // `element(group)` opens a path element up to its d attribute.
    template <typename Element>
    std::string finish(const Element& element) {
        for (std::size_t g = 0; g < paths_.size(); ++g) {
            for (int k = 0; k < kKeys; ++k) flush(static_cast<int>(g), k);
        }
        std::string out;
        for (std::size_t g = 0; g < paths_.size(); ++g) {
            for (const std::string& d : paths_[g]) out += element(static_cast<int>(g)) + d + "\"/>\n";
        }
        return out;
    }

private:
    static constexpr std::size_t kPathLength = 60000;

    // Pixels fit 16 bits: the picture is at most 16000 wide.
    struct Pending {
        bool open = false;
        int16_t from = 0;
        int16_t to = 0;
    };

    Pending& pending(int group, int key) { return pending_[static_cast<std::size_t>(group) * kKeys + static_cast<std::size_t>(key)]; }

    void flush(int group, int key) {
        Pending& p = pending(group, key);
        if (!p.open) return;
        auto& paths = paths_[static_cast<std::size_t>(group)];
        if (paths.empty() || paths.back().size() >= kPathLength) paths.emplace_back();
        std::string& d = paths.back();
        int top = layout_.rowTop(key);
        if (outlines_) {
            put(d, "M%d %dh%dv%dh%dz", p.from, top, p.to - p.from, RollLayout::kRowHeight - 1, p.from - p.to);
        } else {
            put(d, "M%d %dh%d", p.from, top + RollLayout::kRowHeight / 2, p.to - p.from);
        }
        p.open = false;
    }

    const RollLayout& layout_;
    bool outlines_;
    std::vector<Pending> pending_;
    std::vector<std::vector<std::string>> paths_;
};

// Notes from their starts and releases: a Note On of velocity 0 releases
// too, and a key struck again while it sounds ends the note before. With
// `shaded`, a note's group is its channel's and its velocity band's
// (channel * kBands + band); without, its channel's.
class NoteTracker {
public:
    NoteTracker(Segments& out, int channels, bool shaded)
        : out_(out), shaded_(shaded), sounding_(static_cast<std::size_t>(channels) * kKeys) {}

    void event(int channel, uint8_t status, uint8_t key, uint8_t velocity, double at) {
        uint8_t kind = status & 0xF0;
        if ((kind != 0x80 && kind != 0x90) || key >= kKeys) return;
        Sounding& s = sounding_[static_cast<std::size_t>(channel) * kKeys + key];
        if (s.start >= 0) out_.add(groupOf(channel, s.band), key, s.start, at);
        s.start = (kind == 0x90 && velocity != 0) ? at : -1.0;
        s.band = bandOf(velocity);
    }

    // Notes still sounding end at `at`.
    void finish(double at) {
        for (std::size_t i = 0; i < sounding_.size(); ++i) {
            Sounding& s = sounding_[i];
            if (s.start >= 0) out_.add(groupOf(static_cast<int>(i / kKeys), s.band), static_cast<int>(i % kKeys), s.start, at);
            s.start = -1.0;
        }
    }

private:
    struct Sounding {
        double start = -1.0;  // in seconds; -1 when silent
        int band = 0;
    };

    int groupOf(int channel, int band) const { return shaded_ ? channel * kBands + band : channel; }

    Segments& out_;
    bool shaded_;
    std::vector<Sounding> sounding_;
};

struct KbxSurvey {
    int lowKey = kKeys;
    int highKey = -1;
    std::array<std::size_t, kChannelCount> events{};
    std::array<std::set<uint8_t>, kChannelCount> instruments;
    std::array<std::array<bool, kKeys>, kChannelCount> keys{};  // the keys each channel strikes

    void key(uint8_t k) {
        if (k >= kKeys) return;
        lowKey = std::min(lowKey, static_cast<int>(k));
        highKey = std::max(highKey, static_cast<int>(k));
    }
};

KbxSurvey surveyKbx(const KbxDocument& doc) {
    KbxSurvey s;
    MusicReader reader(doc);
    MusicEvent ev;
    while (reader.next(ev)) {
        if (ev.kind == EventKind::EndOfTrack) continue;
        ++s.events[ev.channel()];
        if (ev.kind == EventKind::NoteOn && ev.data[1] != 0) {
            s.key(ev.data[0]);
            if (ev.data[0] < kKeys) s.keys[ev.channel()][ev.data[0]] = true;
        }
        if (ev.kind == EventKind::ProgramChange && s.instruments[ev.channel()].size() < 64) {
            s.instruments[ev.channel()].insert(ev.data[0]);
        }
    }
    return s;
}

// The source's meter: its time signatures and tempo changes, in time order.
struct Meter {
    struct Signature {
        uint64_t tick;
        int numerator;
        int power;  // the beat is a 1/2^power note
    };
    struct Tempo {
        uint64_t tick;
        uint32_t micros;
    };
    std::vector<Signature> signatures;
    std::vector<Tempo> tempos;
};

// The source's notes: first only their keys (and its meter), then drawn.
class SourceNotes : public SourceVisitor {
public:
    SourceNotes(const SourceComparison& cmp, uint16_t division, NoteTracker* draw, KbxSurvey* survey, Meter* meter)
        : cmp_(cmp), clock_(division), draw_(draw), survey_(survey), meter_(meter) {}

    void channelEvent(const SourceEvent& ev) override {
        uint8_t kind = ev.status & 0xF0;
        if (kind != 0x80 && kind != 0x90) return;
        if (survey_) {
            if (kind == 0x90 && ev.data[1] != 0) {
                survey_->key(ev.data[0]);
                if (ev.channel() == kDrumChannel && ev.data[0] < kKeys) drumKeys[ev.data[0]] = true;
            }
            return;
        }
        draw_->event(groupOf(ev), ev.status, ev.data[0], ev.data[1], clock_.microsAt(ev.tick) / 1e6);
    }
    void tempoChange(uint64_t tick, uint32_t micros) override {
        clock_.tempoChange(tick, micros);
        if (meter_ && meter_->tempos.size() < kMostBars) meter_->tempos.push_back({tick, micros});
    }
    void timeSignature(uint64_t tick, uint8_t numerator, uint8_t power) override {
        if (!meter_ || numerator == 0 || power > 16 || meter_->signatures.size() >= kMostBars) return;
        if (!meter_->signatures.empty() && meter_->signatures.back().tick == tick) meter_->signatures.pop_back();
        meter_->signatures.push_back({tick, numerator, power});
    }

    std::array<bool, kKeys> drumKeys{};  // the keys the source's drum channel strikes

private:
    // The colour of the output channel paired with the event's pair.
    int groupOf(const SourceEvent& ev) {
        int& cached = groupOfOutput_[ev.outputChannel];
        if (cached == -2) {
            int pair = cmp_.findPair(ev.track, ev.channel());
            int k = pair < 0 ? -1 : cmp_.pairs[static_cast<std::size_t>(pair)].outputChannel;
            cached = k < 0 ? kUnpaired : k;
        }
        return cached;
    }

    const SourceComparison& cmp_;
    ExactClock clock_;
    NoteTracker* draw_;
    KbxSurvey* survey_;
    Meter* meter_;
    std::array<int, kChannelCount> groupOfOutput_{-2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2};
};

// A step of the seconds axis that leaves room for its labels, so the axis
// has at most one mark per 64 pixels whatever the duration: past two hours,
// 1, 2 and 5 times a power of ten hours.
double axisStep(double pixelsPerSecond) {
    const double steps[] = {0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200};
    for (double s : steps) {
        if (s * pixelsPerSecond >= 64) return s;
    }
    for (double hours = 5;; hours *= 10) {
        for (double f : {1.0, 2.0, 4.0}) {
            if (hours * f * 3600 * pixelsPerSecond >= 64) return hours * f * 3600;
        }
    }
}

std::string axisLabel(double seconds) {
    double whole = std::floor(seconds + 1e-9);
    double part = seconds - whole;
    if (whole >= 1e15) return formatted("%.0fh", whole / 3600);
    auto n = static_cast<long long>(whole);
    if (part > 1e-6) return formatted("%lld:%02lld.5", n / 60, n % 60);
    if (n >= 3600) return formatted("%lld:%02lld:%02lld", n / 3600, n / 60 % 60, n % 60);
    return formatted("%lld:%02lld", n / 60, n % 60);
}

// Whether a drum name has one of the key next to it: they need two columns.
bool drumNamesTouch(const std::array<bool, kKeys>& drums) {
    for (int key = 1; key < kKeys; ++key) {
        if (drums[static_cast<std::size_t>(key)] && drums[static_cast<std::size_t>(key) - 1] && !gmPercussionName(key).empty() &&
            !gmPercussionName(key - 1).empty()) {
            return true;
        }
    }
    return false;
}

// The names of the drum keys left of the pitch names, in two columns when
// two keys next to each other have names (odd keys in the first, even ones
// in the second, so no two names of adjacent rows touch), and again beside
// the pitch names along the roll.
void drawDrumNames(std::string& svg, const RollLayout& L, const std::array<bool, kKeys>& drums) {
    bool two = drumNamesTouch(drums);
    std::string names;
    std::string repeated;
    for (int key = L.lowKey; key <= std::min(L.highKey, kKeys - 1); ++key) {
        if (!drums[static_cast<std::size_t>(key)] || gmPercussionName(key).empty()) continue;
        std::string text = std::to_string(key) + " " + std::string(gmPercussionName(key));
        int y = L.rowTop(key) + RollLayout::kRowHeight;
        int column = two && key % 2 == 0 ? RollLayout::kDrumNameColumn : 0;
        names += "<text x=\"" + std::to_string(4 + column) + "\" y=\"" + std::to_string(y) + "\">" + text + "</text>";
        for (int x = L.left + kLabelEvery; x + 40 < L.left + L.plotWidth; x += kLabelEvery) {
            repeated += "<text x=\"" + std::to_string(x + 26 + column) + "\" y=\"" + std::to_string(y - 1) + "\">" + text + "</text>";
        }
    }
    if (!names.empty()) svg += "<g font-size=\"8\" fill=\"#333333\">" + names + "</g>\n";
    if (!repeated.empty()) svg += "<g font-size=\"8\" fill=\"#777777\">" + repeated + "</g>\n";
}

// The source's bars from its time signatures (4/4 until the first) and its
// tempo map: a line at each bar that stands at least 4 pixels from the last
// one drawn, its number above the plot where it stands at least 64 pixels
// from the last number, and faint beat lines inside a bar whose beats stand
// at least 8 pixels apart.
void drawBars(std::string& svg, const RollLayout& L, const Meter& meter, uint16_t division, double endSeconds) {
    ExactClock clock(division);
    std::size_t nextTempo = 0;
    // Seconds at `tick`, the tempo changes up to it applied (ticks only grow).
    auto secondsAt = [&](double tick) {
        auto whole = static_cast<uint64_t>(std::floor(tick));
        while (nextTempo < meter.tempos.size() && meter.tempos[nextTempo].tick <= whole) {
            clock.tempoChange(meter.tempos[nextTempo].tick, meter.tempos[nextTempo].micros);
            ++nextTempo;
        }
        // The part of a tick between whole ticks, at the tempo then.
        double at = clock.microsAt(whole);
        double next = clock.microsAt(whole + 1);
        return (at + (next - at) * (tick - static_cast<double>(whole))) / 1e6;
    };
    int top = RollLayout::kTop;
    std::string bars, beats, labels;
    int lastBar = -1000, lastLabel = -1000;
    double tick = 0;
    std::size_t nextSignature = 0;
    int numerator = 4, power = 2;
    uint64_t quarter = division ? division : 1;
    for (std::size_t bar = 1; bar <= kMostBars; ++bar) {
        // A new time signature at or before this bar's start begins it.
        while (nextSignature < meter.signatures.size() && static_cast<double>(meter.signatures[nextSignature].tick) <= tick + 1e-9) {
            numerator = meter.signatures[nextSignature].numerator;
            power = meter.signatures[nextSignature].power;
            tick = static_cast<double>(meter.signatures[nextSignature].tick);
            ++nextSignature;
        }
        double beatTicks = static_cast<double>(quarter) * 4.0 / std::ldexp(1.0, power);
        double barTicks = beatTicks * numerator;
        // A time signature inside this bar ends it early.
        double end = tick + barTicks;
        if (nextSignature < meter.signatures.size()) end = std::min(end, static_cast<double>(meter.signatures[nextSignature].tick));
        double start = secondsAt(tick);
        if (start > endSeconds + 1e-9) break;
        int x = L.x(start);
        if (x - lastBar >= 4) {
            put(bars, "M%d %dv%d", x, top, L.plotHeight());
            lastBar = x;
        }
        if (x - lastLabel >= 64) {
            labels += "<text x=\"" + std::to_string(x + 2) + "\" y=\"" + std::to_string(top - 3) + "\">" + std::to_string(bar) + "</text>";
            lastLabel = x;
        }
        double beatPixels = (secondsAt(std::min(tick + beatTicks, end)) - start) * L.pixelsPerSecond;
        if (beatPixels >= 8) {
            for (double b = tick + beatTicks; b < end - 1e-9; b += beatTicks) {
                double at = secondsAt(b);
                if (at > endSeconds + 1e-9) break;
                put(beats, "M%d %dv%d", L.x(at), top, L.plotHeight());
            }
        }
        tick = end;
    }
    if (!beats.empty()) svg += "<path stroke=\"#eeeeee\" d=\"" + beats + "\"/>\n";
    if (!bars.empty()) svg += "<path stroke=\"#c8c8c8\" d=\"" + bars + "\"/>\n";
    if (!labels.empty()) svg += "<g font-size=\"9\" fill=\"#555555\">" + labels + "</g>\n";
}

void drawGrid(std::string& svg, const RollLayout& L) {
    int left = L.left;
    int top = RollLayout::kTop;
    int bottom = top + L.plotHeight();
    put(svg, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#ffffff\" stroke=\"#999999\"/>\n", left, top,
        L.plotWidth, L.plotHeight());
    std::string black;
    for (int key = L.lowKey; key <= L.highKey; ++key) {
        if (isBlackKey(key)) put(black, "M%d %dh%dv%dh%dz", left, L.rowTop(key), L.plotWidth, RollLayout::kRowHeight, -L.plotWidth);
    }
    svg += "<path fill=\"#f0f0f0\" d=\"" + black + "\"/>\n";
    double step = axisStep(L.pixelsPerSecond);
    std::string grid;
    std::string labels;
    for (int n = 0;; ++n) {
        double t = n * step;
        if (t > L.seconds + 1e-9) break;
        int x = L.x(t);
        put(grid, "M%d %dv%d", x, top, L.plotHeight() + 4);
        labels += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(bottom + 16) + "\">" + axisLabel(t) + "</text>";
    }
    svg += "<path stroke=\"#e4e4e4\" d=\"" + grid + "\"/>\n";
    svg += "<g font-size=\"11\" text-anchor=\"middle\" fill=\"#333333\">" + labels + "</g>\n";
    put(svg, "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#333333\">seconds (m:ss)</text>\n", left, bottom + 30);
    // A line under every C, with its name.
    std::string octaves;
    std::string names;
    for (int key = L.lowKey; key <= L.highKey; key += 12) {
        int y = L.rowTop(key) + RollLayout::kRowHeight;
        put(octaves, "M%d %dh%d", left - 4, y, L.plotWidth + 4);
        names += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(y - 1) + "\">" + keyName(key) + "</text>";
    }
    svg += "<path stroke=\"#b0b0b0\" d=\"" + octaves + "\"/>\n";
    svg += "<g font-size=\"10\" text-anchor=\"end\" fill=\"#333333\">" + names + "</g>\n";
    // The names again every kLabelEvery pixels along the roll, inside it.
    std::string repeated;
    for (int x = left + kLabelEvery; x + 40 < left + L.plotWidth; x += kLabelEvery) {
        for (int key = L.lowKey; key <= L.highKey; key += 12) {
            int y = L.rowTop(key) + RollLayout::kRowHeight - 1;
            repeated += "<text x=\"" + std::to_string(x + 2) + "\" y=\"" + std::to_string(y) + "\">" + keyName(key) + "</text>";
        }
    }
    if (!repeated.empty()) svg += "<g font-size=\"9\" fill=\"#777777\">" + repeated + "</g>\n";
}

// "instrument 3", "instruments 1, 2, 5, 7, ..." (four at most), or `none`.
std::string numberList(const std::set<uint8_t>& numbers, const char* none, const char* one, const char* several) {
    if (numbers.empty()) return none;
    std::string text = numbers.size() == 1 ? one : several;
    int shown = 0;
    for (uint8_t n : numbers) {
        if (shown == 4) return text + ", ...";
        text += (shown++ ? ", " : "") + std::to_string(n);
    }
    return text;
}

std::string legendText(int k, const KbxSurvey& survey, const SourceComparison* source) {
    std::string text = "channel " + std::to_string(k);
    if (source) {
        int pair = source->channels[static_cast<std::size_t>(k)].pair;
        if (pair < 0) {
            text += " \xC2\xB7 no source pair";
        } else {
            // The source's own names: its track, channel and programs.
            const SourcePair& p = source->pairs[static_cast<std::size_t>(pair)];
            text += " \xC2\xB7 track " + std::to_string(p.track);
            if (p.channel != kDrumChannel) text += formatted(" channel %02u", p.channel);
            text += " \xC2\xB7 " + programNames(*source, k);
            if (source->channels[static_cast<std::size_t>(k)].added > 0) text += " \xC2\xB7 program 0 added";
            return text;
        }
    }
    text += " \xC2\xB7 " + numberList(survey.instruments[static_cast<std::size_t>(k)], "no instrument", "instrument ", "instruments ");
    return text;
}

// A legend text cut into lines of kLegendChars characters at most, at a
// blank where there is one (the bytes of a character kept together).
std::vector<std::string> wrapped(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (text.size() - at > kLegendChars) {
        std::size_t cut = text.rfind(' ', at + kLegendChars);
        if (cut == std::string::npos || cut <= at) {
            cut = at + kLegendChars;
            while (cut > at && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        }
        lines.push_back(text.substr(at, cut - at));
        at = cut < text.size() && text[cut] == ' ' ? cut + 1 : cut;
    }
    lines.push_back(text.substr(at));
    return lines;
}

}  // namespace

RollLayout RollLayout::choose(double seconds, int low, int high, int left) {
    RollLayout L;
    L.left = left;
    L.seconds = seconds > 0 ? seconds : 0;
    double wanted = L.seconds * kPixelsPerSecond;
    double most = static_cast<double>(kMaxWidth - left - kRight);
    L.plotWidth = static_cast<int>(std::clamp(std::ceil(wanted), static_cast<double>(kMinWidth), most));
    L.pixelsPerSecond = L.seconds > 0 ? L.plotWidth / L.seconds : kPixelsPerSecond;
    if (L.seconds == 0) L.seconds = L.plotWidth / kPixelsPerSecond;
    if (low <= high) {
        L.lowKey = low / 12 * 12;
        L.highKey = high / 12 * 12 + 11;
    }
    return L;
}

int RollLayout::x(double at) const {
    return left + static_cast<int>(std::lround(std::clamp(at, 0.0, seconds) * pixelsPerSecond));
}

int RollLayout::rowTop(int key) const {
    return kTop + (highKey - key) * kRowHeight;
}

const char* channelColour(int channel) {
    return kPalette[static_cast<std::size_t>(channel) & 0x0F];
}

std::string noteColour(int channel, int velocity) {
    const char* base = channelColour(channel);
    // Towards white by a fifth of the way for each band below the loudest.
    double white = 0.2 * (kBands - 1 - bandOf(velocity));
    std::string out = "#";
    for (int i = 0; i < 3; ++i) {
        int c = std::stoi(std::string(base + 1 + 2 * i, 2), nullptr, 16);
        int shaded = static_cast<int>(std::lround(c + (255 - c) * white));
        out += formatted("%02x", shaded);
    }
    return out;
}

std::string renderPianoRoll(const KbxDocument& doc, const std::string& fileName, const SourceComparison* source,
                            const SmfFile* smf) {
    if (!smf) source = nullptr;
    KbxSurvey survey = surveyKbx(doc);
    uint16_t rate = doc.header.clockTicksPerSecond;
    double kbxSeconds = rate ? static_cast<double>(doc.duration()) / rate : 0;
    double seconds = kbxSeconds;
    Meter meter;
    std::array<bool, kKeys> drumKeys{};
    bool drumNames = false;
    if (source) {
        SourceNotes keys(*source, smf->division, nullptr, &survey, &meter);
        playSmf(*smf, keys);
        seconds = std::max(seconds, source->sourceSeconds);
        // The drum keys: what the source's drum channel strikes and what
        // the KBX channels paired with it strike.
        drumKeys = keys.drumKeys;
        for (int k = 0; k < kChannelCount; ++k) {
            int pair = source->channels[static_cast<std::size_t>(k)].pair;
            if (pair < 0 || source->pairs[static_cast<std::size_t>(pair)].channel != kDrumChannel) continue;
            for (int key = 0; key < kKeys; ++key) drumKeys[static_cast<std::size_t>(key)] |= survey.keys[static_cast<std::size_t>(k)][static_cast<std::size_t>(key)];
        }
        for (int key = 0; key < kKeys; ++key) drumNames |= drumKeys[static_cast<std::size_t>(key)] && !gmPercussionName(key).empty();
    }
    int left = RollLayout::kLeft + (drumNames ? (drumNamesTouch(drumKeys) ? 2 : 1) * RollLayout::kDrumNameColumn : 0);
    RollLayout L = RollLayout::choose(seconds, survey.lowKey, survey.highKey, left);

    // The legend: a line per channel (wrapped when long), then what the
    // shades and the outlines mean.
    struct LegendLine {
        int channel;  // its swatch's colour; -1 for none, -2 for the outline's
        std::string text;
    };
    std::vector<LegendLine> legend;
    for (int k = 0; k < kChannelCount; ++k) {
        if (survey.events[static_cast<std::size_t>(k)] == 0) continue;
        std::vector<std::string> lines = wrapped(legendText(k, survey, source));
        for (std::size_t i = 0; i < lines.size(); ++i) legend.push_back({i == 0 ? k : -1, xmlText(lines[i])});
    }
    if (legend.empty()) {
        legend.push_back({-1, "no channel events"});
    } else {
        legend.push_back({-1, "a note's shade: the channel's colour from velocity 97 up, lighter for softer notes"});
    }
    if (source) legend.push_back({-2, "outlines: the source's notes at their exact times"});
    int legendTop = RollLayout::kTop + L.plotHeight() + kAxisHeight + 8;
    int width = L.left + L.plotWidth + kRight;
    int height = legendTop + static_cast<int>(legend.size()) * kLegendRow + 8;

    std::string svg;
    svg.reserve(1 << 16);
    put(svg,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
        "font-family=\"sans-serif\">\n",
        width, height, width, height);
    put(svg, "<rect width=\"%d\" height=\"%d\" fill=\"#fafafa\"/>\n", width, height);

    const KbxString& title = doc.strings[0];
    std::string heading = title.offset != 0 && !title.text.empty() ? title.text : fileName;
    svg += "<text x=\"" + std::to_string(RollLayout::kLeft) + "\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" +
           xmlText(heading) + "</text>\n";
    std::string line;
    for (std::size_t i = 1; i < 3; ++i) {
        const KbxString& s = doc.strings[i];
        if (s.offset == 0 || s.text.empty()) continue;
        if (!line.empty()) line += " \xC2\xB7 ";
        line += xmlText(s.text);
    }
    if (heading != fileName) {
        if (!line.empty()) line += " \xC2\xB7 ";
        line += xmlText(fileName);
    }
    if (!line.empty()) line += " \xC2\xB7 ";
    line += "duration " + clockTime(doc.duration(), rate);
    if (source) line += " \xC2\xB7 source " + xmlText(source->sourceName);
    svg += "<text x=\"" + std::to_string(RollLayout::kLeft) + "\" y=\"44\" font-size=\"12\" fill=\"#333333\">" + line +
           "</text>\n";
    if (rate == 0) {
        svg += "<text x=\"" + std::to_string(RollLayout::kLeft) +
               "\" y=\"62\" font-size=\"12\" fill=\"#d62728\">clock rate 0: the music has no time base</text>\n";
    }

    drawGrid(svg, L);
    if (source) drawBars(svg, L, meter, smf->division, source->sourceSeconds);
    if (drumNames) drawDrumNames(svg, L, drumKeys);

    if (rate != 0) {
        Segments notes(L, false, kChannelCount * kBands);
        NoteTracker tracker(notes, kChannelCount, true);
        MusicReader reader(doc);
        MusicEvent ev;
        while (reader.next(ev)) {
            if (ev.kind == EventKind::EndOfTrack) break;
            tracker.event(ev.channel(), ev.status, ev.data[0], ev.data[1], static_cast<double>(ev.time) / rate);
        }
        tracker.finish(kbxSeconds);
        // Each channel's colour, then its velocity bands from the softest.
        svg += notes.finish([](int group) {
            int channel = group / kBands;
            int velocity = group % kBands * 32 + 1;
            return "<path stroke=\"" + noteColour(channel, velocity) + "\" stroke-width=\"" +
                   std::to_string(RollLayout::kRowHeight - 1) + "\" fill=\"none\" d=\"";
        });
    }
    if (source) {
        Segments outlines(L, true, kChannelCount + 1);
        NoteTracker tracker(outlines, kChannelCount + 1, false);
        SourceNotes draw(*source, smf->division, &tracker, nullptr, nullptr);
        playSmf(*smf, draw);
        tracker.finish(source->sourceSeconds);
        svg += outlines.finish([](int group) {
            return std::string("<path stroke=\"") + (group == kUnpaired ? kUnpairedColour : channelColour(group)) +
                   "\" stroke-width=\"1\" fill=\"none\" d=\"";
        });
    }

    svg += "<g font-size=\"12\" fill=\"#222222\">\n";
    for (std::size_t i = 0; i < legend.size(); ++i) {
        int x = RollLayout::kLeft;
        int y = legendTop + static_cast<int>(i) * kLegendRow;
        if (legend[i].channel >= 0) {
            put(svg, "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"%s\"/>", x, y, channelColour(legend[i].channel));
        } else if (legend[i].channel == -2) {
            put(svg, "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"%d\" fill=\"none\" stroke=\"#222222\"/>", x, y,
                RollLayout::kRowHeight - 1);
        }
        svg += "<text x=\"" + std::to_string(x + 18) + "\" y=\"" + std::to_string(y + 10) + "\">" + legend[i].text + "</text>\n";
    }
    svg += "</g>\n</svg>\n";
    return svg;
}

}  // namespace pelkon::kbxdump
