// The KBX reader on arbitrary bytes: it must stay inside the buffer,
// describe what it decoded consistently and decode the same events on every
// pass. The same bytes also go through the listing, the MIDI export, the
// piano roll and, read as a Standard MIDI File, the source comparison.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "kbxdump/common/text.h"
#include "kbxdump/kbx/kbx_dump.h"
#include "kbxdump/kbx/kbx_reader.h"
#include "kbxdump/output/midi_export.h"
#include "kbxdump/output/piano_roll.h"
#include "kbxdump/output/report.h"
#include "kbxdump/source/smf_reader.h"
#include "kbxdump/source/source_check.h"
#include "platform/utf8.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "kbxdump_fuzz: %s\n", what);
    std::abort();
}

bool sameEvent(const pelkon::kbxdump::MusicEvent& a, const pelkon::kbxdump::MusicEvent& b) {
    return a.offset == b.offset && a.delta == b.delta && a.time == b.time && a.kind == b.kind && a.status == b.status &&
           a.statusInStream == b.statusInStream && a.dataCount == b.dataCount && a.data[0] == b.data[0] &&
           a.data[1] == b.data[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace pelkon::kbxdump;
    // A copy of exactly `size` bytes, so that any read past it is caught.
    std::vector<uint8_t> bytes(data, data + size);
    AnomalyLog anomalies;
    KbxDocument doc = parseKbx(bytes.empty() ? nullptr : bytes.data(), bytes.size(), anomalies);

    if (doc.fileSize != size) fail("fileSize is not the size given");
    if (doc.headerComplete != (size >= static_cast<std::size_t>(pelkon::kHeaderSize))) fail("headerComplete disagrees with the size");
    if (anomalies.kept().size() > AnomalyLog::kMaxKept) fail("more anomalies kept than the cap");
    if (anomalies.total() < anomalies.kept().size()) fail("fewer anomalies counted than kept");
    for (const Anomaly& a : anomalies.kept()) {
        if (a.offset > size) fail("an anomaly offset lies past the end");
        if (a.message.empty()) fail("an anomaly without a message");
    }

    // Two passes over the music: the same events, in file order, timed by
    // their deltas, adding up to the document's summary.
    MusicReader first(doc);
    MusicReader second(doc);
    MusicEvent a, b;
    uint64_t time = 0;
    std::size_t lastOffset = 0;
    std::size_t count = 0;
    bool sawEnd = false;
    std::size_t kinds[kEventKindCount] = {};
    while (first.next(a)) {
        if (!second.next(b) || !sameEvent(a, b)) fail("a second pass decodes another event");
        if (sawEnd) fail("an event after End of Track");
        if (a.offset >= size) fail("an event starts past the end");
        if (count > 0 && a.offset <= lastOffset) fail("events out of file order");
        if (a.dataCount > 2) fail("more than two data bytes");
        if (static_cast<int>(a.kind) >= kEventKindCount) fail("an unknown event kind");
        time += a.delta;
        if (a.time != time) fail("an event time is not the sum of the deltas");
        lastOffset = a.offset;
        sawEnd = a.kind == EventKind::EndOfTrack;
        ++kinds[static_cast<std::size_t>(a.kind)];
        ++count;
    }
    if (second.next(b)) fail("a second pass decodes more events");
    if (count != doc.music.events) fail("the summary counts other events than a pass decodes");
    for (int k = 0; k < kEventKindCount; ++k) {
        if (kinds[k] != doc.music.counts[static_cast<std::size_t>(k)]) fail("the summary's count of a kind is wrong");
    }
    if (doc.duration() != time) fail("duration is not the last event's time");
    if (doc.endOfTrack != sawEnd) fail("endOfTrack disagrees with a closing End of Track event");
    if (doc.instruments.size() > 255) fail("more instrument rows than the count can hold");
    for (const InstrumentRow& row : doc.instruments) {
        if (row.offset + 16 > size) fail("an instrument row past the end");
    }

    // What a user reaches with the same bytes must not fail either: the
    // listing, the export (a header-complete file always exports), the roll.
    std::ostringstream listing;
    writeDump(listing, doc, "fuzz.kbx");
    if (doc.headerComplete) {
        std::vector<uint8_t> midi;
        std::string error;
        if (!buildMidi(doc, chooseTiming(doc.header.clockTicksPerSecond), midi, error)) fail("the export failed");
        // Header chunk, track chunk head, Set Tempo, a delta and End of Track at least.
        if (midi.size() < 14 + 8 + 7 + 1 + 3) fail("an export without header, tempo and end");
        std::size_t track = static_cast<std::size_t>(midi[18]) << 24 | static_cast<std::size_t>(midi[19]) << 16 |
                            static_cast<std::size_t>(midi[20]) << 8 | midi[21];
        if (track != midi.size() - 22) fail("an export whose track length is not its size");
        if (midi[midi.size() - 3] != 0xFF || midi[midi.size() - 2] != 0x2F || midi.back() != 0x00) {
            fail("an export that does not end with End of Track");
        }
    }
    std::string svg = renderPianoRoll(doc, "fuzz.kbx", nullptr, nullptr);
    if (svg.rfind("</svg>\n") != svg.size() - 7) fail("a piano roll that is not closed");
    // Its size follows the events, never the duration.
    if (svg.size() > (64u << 10) + 64 * doc.music.events) fail("a piano roll larger than its events allow");

    // The bytes as a string of the file: character data in UTF-8, with no
    // markup of its own, in a picture and on the report page.
    std::string text(bytes.begin(), bytes.end());
    std::string shown = markupText(text);
    if (!pelkon::isUtf8(shown)) fail("a string shown as something else than UTF-8");
    if (shown.find_first_of("<>\"") != std::string::npos) fail("a string shown with markup characters");
    // Nothing XML refuses: controls, non-characters.
    for (std::size_t at = 0; at < shown.size();) {
        pelkon::Utf8Char c = pelkon::readUtf8(shown.data() + at, shown.size() - at);
        if (c.code < 0x20 || (c.code >= 0x7F && c.code < 0xA0) || (c.code & 0xFFFE) == 0xFFFE ||
            (c.code >= 0xFDD0 && c.code <= 0xFDEF)) {
            fail("a string shown with a character XML does not allow");
        }
        at += c.length;
    }
    ReportRow row;
    row.name = text;
    row.source = text;
    row.picture = pictureName(0, text);
    row.problem = text;
    row.instrumentNames = text;
    std::string page = reportPage({row}, text, kDefaultToleranceMs);
    if (page.find("<tbody>\n<tr") == std::string::npos || page.rfind("</html>\n") != page.size() - 8) fail("a report page not whole");
    for (char c : row.picture) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') fail("a picture name that needs quoting");
    }

    // The bytes as a source file, against a KBX file made of the same bytes:
    // every count the comparison gives must be consistent.
    SmfFile smf = readSmf(bytes);
    SourceComparison cmp = compareWithSource(doc, smf, "fuzz.mid");
    std::size_t paired = 0;
    for (int k = 0; k < pelkon::kChannelCount; ++k) {
        const ChannelComparison& ch = cmp.channels[static_cast<std::size_t>(k)];
        if (ch.added > 1 || ch.added > ch.events) fail("more than one program change added to a channel");
        if (ch.compared > ch.fromSource()) fail("more events compared than the channel holds from its source");
        if (ch.pair < 0) continue;
        ++paired;
        if (static_cast<std::size_t>(ch.pair) >= cmp.pairs.size()) fail("a pairing with no source pair");
        const SourcePair& p = cmp.pairs[static_cast<std::size_t>(ch.pair)];
        if (p.outputChannel != k) fail("a pairing that is not mutual");
        if (p.events < ch.fromSource()) fail("a channel paired with a shorter source pair");
        if (ch.added > 0 && (p.programs.size() + 1 != cmp.exportChannels().programs[static_cast<std::size_t>(k)].size()))
            fail("an added program change without its program in the export");
    }
    if (cmp.pairs.size() > 16) fail("more than 16 source pairs");
    std::size_t claimed = 0;
    for (const SourcePair& p : cmp.pairs) claimed += p.outputChannel >= 0 ? 1 : 0;
    if (claimed != paired) fail("pairs and channels disagree on the pairing");
    if (cmp.timingOff(kDefaultToleranceMs) && !cmp.differenceKnown()) fail("timing off without a difference");
    if (cmp.driftKnown() && !std::isfinite(cmp.driftPercent())) fail("a drift that is no number");
    // The roll with the source: its bars, drum names and legend stay
    // within the picture's bounds whatever the meter.
    std::string withSource = renderPianoRoll(doc, "fuzz.kbx", &cmp, &smf);
    if (withSource.rfind("</svg>\n") != withSource.size() - 7) fail("a piano roll with its source that is not closed");
    return 0;
}
