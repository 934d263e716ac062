#include "kbxdump/output/piano_roll.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <vector>

#include "kbxdump/common/text.h"
#include "kbxdump/kbx/kbx_dump.h"
#include "kbxdump/source/source_player.h"

namespace pelkon::kbxdump {

namespace {

constexpr int kKeys = 128;
constexpr int kRight = RollLayout::kRight;
constexpr int kAxisHeight = 34;
constexpr int kLegendRow = 18;
constexpr int kLegendColumn = 300;
constexpr int kLabelEvery = 1000;  // pixels between the pitch names along the roll
// Source notes of a pair that no output channel repeats.
constexpr int kUnpaired = kChannelCount;
const char kUnpairedColour[] = "#000000";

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

// Horizontal segments per colour and key, in whole pixels, merged where they
// meet. Each colour's segments go into path elements of a bounded length
// (an XML reader may refuse an attribute of many megabytes).
class Segments {
public:
    // `element(group)` opens a path element up to its d attribute.
    Segments(const RollLayout& layout, bool outlines) : layout_(layout), outlines_(outlines) {}

    void add(int group, int key, double from, double to) {
        int a = layout_.x(from);
        int b = std::max(layout_.x(to), a + 1);
        Pending& p = pending_[static_cast<std::size_t>(group)][static_cast<std::size_t>(key)];
        if (p.open && a <= p.to) {
            // A note struck as the one before ends: a pixel's gap keeps
            // them two bars wherever the one before is two pixels long.
            if (a >= p.to - 1 && a - p.from >= 2) {
                p.to = a - 1;
                flush(group, key);
                p = Pending{true, a, b};
                return;
            }
            p.to = std::max(p.to, b);
            return;
        }
        flush(group, key);
        p = Pending{true, a, b};
    }

    // Closes every segment and gives the path elements, colour by colour.
    std::string finish(const std::array<std::string, kChannelCount + 1>& element) {
        for (int g = 0; g <= kUnpaired; ++g) {
            for (int k = 0; k < kKeys; ++k) flush(g, k);
        }
        std::string out;
        for (int g = 0; g <= kUnpaired; ++g) {
            for (const std::string& d : paths_[static_cast<std::size_t>(g)]) out += element[static_cast<std::size_t>(g)] + d + "\"/>\n";
        }
        return out;
    }

private:
    static constexpr std::size_t kPathLength = 60000;

    struct Pending {
        bool open = false;
        int from = 0;
        int to = 0;
    };

    void flush(int group, int key) {
        Pending& p = pending_[static_cast<std::size_t>(group)][static_cast<std::size_t>(key)];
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
    std::array<std::array<Pending, kKeys>, kChannelCount + 1> pending_{};
    std::array<std::vector<std::string>, kChannelCount + 1> paths_;
};

// Notes from their starts and releases: a Note On of velocity 0 releases
// too, and a key struck again while it sounds ends the note before.
class NoteTracker {
public:
    NoteTracker(Segments& out, int groups) : out_(out), sounding_(static_cast<std::size_t>(groups) * kKeys, -1.0) {}

    void event(int group, uint8_t status, uint8_t key, uint8_t velocity, double at) {
        uint8_t kind = status & 0xF0;
        if ((kind != 0x80 && kind != 0x90) || key >= kKeys) return;
        double& start = sounding_[static_cast<std::size_t>(group) * kKeys + key];
        if (start >= 0) out_.add(group, key, start, at);
        start = (kind == 0x90 && velocity != 0) ? at : -1.0;
    }

    // Notes still sounding end at `at`.
    void finish(double at) {
        for (std::size_t i = 0; i < sounding_.size(); ++i) {
            if (sounding_[i] >= 0) out_.add(static_cast<int>(i / kKeys), static_cast<int>(i % kKeys), sounding_[i], at);
            sounding_[i] = -1.0;
        }
    }

private:
    Segments& out_;
    std::vector<double> sounding_;  // start in seconds; -1 when silent
};

struct KbxSurvey {
    int lowKey = kKeys;
    int highKey = -1;
    std::array<std::size_t, kChannelCount> events{};
    std::array<std::set<uint8_t>, kChannelCount> instruments;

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
        if (ev.kind == EventKind::NoteOn && ev.data[1] != 0) s.key(ev.data[0]);
        if (ev.kind == EventKind::ProgramChange && s.instruments[ev.channel()].size() < 64) {
            s.instruments[ev.channel()].insert(ev.data[0]);
        }
    }
    return s;
}

// The source's notes: first only their keys, then drawn.
class SourceNotes : public SourceVisitor {
public:
    SourceNotes(const SourceComparison& cmp, uint16_t division, NoteTracker* draw, KbxSurvey* survey)
        : cmp_(cmp), clock_(division), draw_(draw), survey_(survey) {}

    void channelEvent(const SourceEvent& ev) override {
        uint8_t kind = ev.status & 0xF0;
        if (kind != 0x80 && kind != 0x90) return;
        if (survey_) {
            if (kind == 0x90 && ev.data[1] != 0) survey_->key(ev.data[0]);
            return;
        }
        draw_->event(groupOf(ev), ev.status, ev.data[0], ev.data[1], clock_.microsAt(ev.tick) / 1e6);
    }
    void tempoChange(uint64_t tick, uint32_t micros) override { clock_.tempoChange(tick, micros); }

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

void drawGrid(std::string& svg, const RollLayout& L) {
    int left = RollLayout::kLeft;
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
            text += " \xC2\xB7 track " + std::to_string(p.track) +
                    (p.channel == 9 ? std::string(" drums") : formatted(" channel %02u", p.channel));
            std::set<uint8_t> programs(p.programs.begin(), p.programs.end());
            text += " \xC2\xB7 " + numberList(programs, "no program", "program ", "programs ");
            if (source->channels[static_cast<std::size_t>(k)].added > 0) text += " \xC2\xB7 program 0 added";
            return text;
        }
    }
    text += " \xC2\xB7 " + numberList(survey.instruments[static_cast<std::size_t>(k)], "no instrument", "instrument ", "instruments ");
    return text;
}

}  // namespace

RollLayout RollLayout::choose(double seconds, int low, int high) {
    RollLayout L;
    L.seconds = seconds > 0 ? seconds : 0;
    double wanted = L.seconds * kPixelsPerSecond;
    L.plotWidth = static_cast<int>(std::clamp(std::ceil(wanted), static_cast<double>(kMinWidth), static_cast<double>(kMaxPlotWidth)));
    L.pixelsPerSecond = L.seconds > 0 ? L.plotWidth / L.seconds : kPixelsPerSecond;
    if (L.seconds == 0) L.seconds = L.plotWidth / kPixelsPerSecond;
    if (low <= high) {
        L.lowKey = low / 12 * 12;
        L.highKey = high / 12 * 12 + 11;
    }
    return L;
}

int RollLayout::x(double at) const {
    return kLeft + static_cast<int>(std::lround(std::clamp(at, 0.0, seconds) * pixelsPerSecond));
}

int RollLayout::rowTop(int key) const {
    return kTop + (highKey - key) * kRowHeight;
}

const char* channelColour(int channel) {
    return kPalette[static_cast<std::size_t>(channel) & 0x0F];
}

std::string renderPianoRoll(const KbxDocument& doc, const std::string& fileName, const SourceComparison* source,
                            const SmfFile* smf) {
    if (!smf) source = nullptr;
    KbxSurvey survey = surveyKbx(doc);
    uint16_t rate = doc.header.clockTicksPerSecond;
    double kbxSeconds = rate ? static_cast<double>(doc.duration()) / rate : 0;
    double seconds = kbxSeconds;
    if (source) {
        SourceNotes keys(*source, smf->division, nullptr, &survey);
        playSmf(*smf, keys);
        seconds = std::max(seconds, source->sourceSeconds);
    }
    RollLayout L = RollLayout::choose(seconds, survey.lowKey, survey.highKey);

    std::vector<int> shown;
    for (int k = 0; k < kChannelCount; ++k) {
        if (survey.events[static_cast<std::size_t>(k)] > 0) shown.push_back(k);
    }
    int legendColumns = std::max(1, (L.plotWidth + RollLayout::kLeft) / kLegendColumn);
    int legendRows = static_cast<int>((shown.size() + static_cast<std::size_t>(legendColumns) - 1) / static_cast<std::size_t>(legendColumns));
    if (shown.empty()) legendRows = 1;
    if (source) ++legendRows;
    int legendTop = RollLayout::kTop + L.plotHeight() + kAxisHeight + 8;
    int width = RollLayout::kLeft + L.plotWidth + kRight;
    int height = legendTop + legendRows * kLegendRow + 8;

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

    std::array<std::string, kChannelCount + 1> element;
    if (rate != 0) {
        Segments notes(L, false);
        NoteTracker tracker(notes, kChannelCount);
        MusicReader reader(doc);
        MusicEvent ev;
        while (reader.next(ev)) {
            if (ev.kind == EventKind::EndOfTrack) break;
            tracker.event(ev.channel(), ev.status, ev.data[0], ev.data[1], static_cast<double>(ev.time) / rate);
        }
        tracker.finish(kbxSeconds);
        for (int k = 0; k < kChannelCount; ++k) {
            element[static_cast<std::size_t>(k)] = std::string("<path stroke=\"") + channelColour(k) + "\" stroke-width=\"" +
                                                   std::to_string(RollLayout::kRowHeight - 1) + "\" fill=\"none\" d=\"";
        }
        svg += notes.finish(element);
    }
    if (source) {
        Segments outlines(L, true);
        NoteTracker tracker(outlines, kChannelCount + 1);
        SourceNotes draw(*source, smf->division, &tracker, nullptr);
        playSmf(*smf, draw);
        tracker.finish(source->sourceSeconds);
        for (int g = 0; g <= kUnpaired; ++g) {
            element[static_cast<std::size_t>(g)] = std::string("<path stroke=\"") +
                                                   (g == kUnpaired ? kUnpairedColour : channelColour(g)) +
                                                   "\" stroke-width=\"1\" fill=\"none\" d=\"";
        }
        svg += outlines.finish(element);
    }

    svg += "<g font-size=\"12\" fill=\"#222222\">\n";
    for (std::size_t i = 0; i < shown.size(); ++i) {
        int k = shown[i];
        int col = static_cast<int>(i % static_cast<std::size_t>(legendColumns));
        int row = static_cast<int>(i / static_cast<std::size_t>(legendColumns));
        int x = RollLayout::kLeft + col * kLegendColumn;
        int y = legendTop + row * kLegendRow;
        put(svg, "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"%s\"/>", x, y, channelColour(k));
        svg += "<text x=\"" + std::to_string(x + 18) + "\" y=\"" + std::to_string(y + 10) + "\">" +
               legendText(k, survey, source) + "</text>\n";
    }
    if (source) {
        int y = legendTop + (legendRows - 1) * kLegendRow;
        put(svg, "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"%d\" fill=\"none\" stroke=\"#222222\"/>", RollLayout::kLeft, y,
            RollLayout::kRowHeight - 1);
        svg += "<text x=\"" + std::to_string(RollLayout::kLeft + 18) + "\" y=\"" + std::to_string(y + 10) +
               "\">outlines: the source's notes at their exact times</text>\n";
    }
    if (shown.empty()) {
        svg += "<text x=\"" + std::to_string(RollLayout::kLeft) + "\" y=\"" + std::to_string(legendTop + 10) +
               "\">no channel events</text>\n";
    }
    svg += "</g>\n</svg>\n";
    return svg;
}

}  // namespace pelkon::kbxdump
