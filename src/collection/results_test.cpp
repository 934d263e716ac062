/*
 * Checks how a job's exit status and the slot it filled become a judged result, and how that
 * result becomes output lines and the final counts. SlotMaker fills a slot by hand, so judgeJob
 * can be given an outcome without a job being run. The other tests cover the slot's bounded string
 * area, the facts read from KBX bytes whole or in pieces, the survey record written and read back,
 * and the times in the progress line.
 */
#include "collection/results.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "collection/progress.h"
#include "collection/survey_record.h"
#include "collection/target_facts.h"

namespace pelkon {
namespace {

// exited(1) is 256: the low byte stays 0, which means no signal. A bare signal number passed as a
// status, as SIGSEGV is below, therefore stands for a job ended by that signal.
int exited(int status) { return status << 8; }  // as waitpid reports an exit

// A slot as a job leaves it: its messages, then what it kept when its target
// took its name, then its first failure.
struct SlotMaker {
    // The unique_ptr makes a SlotMaker move-only. The setters return an lvalue reference, so a
    // chain begun on a temporary needs std::move before it can be passed by value.
    std::unique_ptr<JobSlot> slot = std::make_unique<JobSlot>();
    SlotMaker& message(const std::string& text) {
        ++slot->warnings;
        slot->messages.add(text);
        return *this;
    }
    // Sets the facts and the mark of a named target together; a test that needs the one without
    // the other fills the slot directly.
    SlotMaker& named(std::vector<std::string> instruments, uint32_t channels, uint64_t ticks, uint32_t rate) {
        for (const std::string& name : instruments) slot->instruments.add(name);
        slot->factsValid = 1;
        slot->channels = channels;
        slot->clockTicks = ticks;
        slot->clockRate = rate;
        slot->targetNamed = 1;
        return *this;
    }
    // The two strings are told apart by their order, console text first, so an empty one is added
    // too and holds its place.
    SlotMaker& failure(int number, const std::string& console, const std::string& words) {
        slot->failureNumber = number;
        slot->failure.add(console);
        slot->failure.add(words);
        return *this;
    }
    SlotMaker& ended() {
        slot->ended = 1;
        return *this;
    }
};

TEST(CollectionResults, JudgedFromStatusAndSlot) {
    CollectionFile file{"midi/a.mid", "out/a.kbx", "", false, false, ""};
    SlotMaker ok;
    // 615 ticks at 64 a second are 9.609375 seconds, printed as 9.609s.
    ok.named({"GM001", "lib/BASS"}, 3, 615, 64).ended();
    FileResult done = judgeJob(file, exited(0), *ok.slot, "");
    EXPECT_EQ(resultLine(file, done),
              "converted\tmidi/a.mid\tout/a.kbx\tinstruments=GM001,lib/BASS\tchannels=3\tduration=9.609s\n");

    SlotMaker warnedSlot;
    // The message begins with the source's name, as a job writes it. judgeJob takes that name off,
    // and errorLine puts it back behind the program's name.
    warnedSlot.message("midi/a.mid: file ends early").named({"GM001"}, 3, 615, 64).ended();
    FileResult warned = judgeJob(file, exited(0), *warnedSlot.slot, "");
    EXPECT_EQ(warned.errors, std::vector<std::string>{"file ends early"});
    EXPECT_EQ(errorLine(file, warned.errors[0]), "pelkon: midi/a.mid: file ends early\n");
    EXPECT_NE(resultLine(file, warned).find("\twarnings=1\n"), std::string::npos);

    struct Case {
        const char* what;
        int status;
        SlotMaker slot;
        const char* reason;
        std::vector<std::string> errors;
    };
    std::vector<Case> cases;
    // Cases are pushed one at a time because the elements of an initializer list can only be
    // copied, and a SlotMaker cannot be.
    auto add = [&](const char* what, int status, SlotMaker slot, const char* reason, std::vector<std::string> errors) {
        cases.push_back(Case{what, status, std::move(slot), reason, std::move(errors)});
    };
    {
        SlotMaker s;
        // The message and the failure's words say the same thing, so the expected errors hold it
        // once.
        s.message("midi/a.mid: not a MIDI file (error 9)").failure(9, "Unknown file format", "not a MIDI file (error 9)").ended();
        add("numbered", exited(1), std::move(s), "not a MIDI file (error 9)", {"not a MIDI file (error 9)"});
    }
    {
        SlotMaker s;
        // No message was left here, so the one error comes from the failure's words, which are
        // preferred to the console text.
        s.failure(0, "Process on independant track ! Program abort", "format 2 (independent tracks) cannot be converted")
            .ended();
        add("told, standard error shared", exited(1), std::move(s), "format 2 (independent tracks) cannot be converted",
            {"format 2 (independent tracks) cannot be converted"});
    }
    {
        SlotMaker s;
        s.message("midi/a.mid: no answer for program 25").failure(0, "", "no answer for program 25").ended();
        add("words alone", exited(1), std::move(s), "no answer for program 25", {"no answer for program 25"});
    }
    // With neither message nor failure in the slot, the exit status is all there is to report.
    add("silent", exited(1), std::move(SlotMaker{}.ended()), "exit status 1", {"exit status 1"});
    {
        // Warned, then crashed: the crash is said as well.
        SlotMaker s;
        s.message("midi/a.mid: the file ends inside track 0");
        add("crashed", SIGSEGV, std::move(s), "ended by signal 11 (Segmentation fault)",
            {"the file ends inside track 0", "ended by signal 11 (Segmentation fault)"});
    }
    // Text that reached standard error past the slot is told, never judged.
    add("other text", exited(1), std::move(SlotMaker{}.failure(3, "Memory allocation error -WORK MEMORY", "").ended()),
        "Error XX03 : Memory allocation error -WORK MEMORY", {"==1==ERROR: something", "second line"});
    for (Case& c : cases) {
        // Only the last case has such text, and its two lines become two errors. Its reason still
        // comes from the slot: with the words empty, failure number 3 and the console text make
        // "Error XX03 : ...".
        std::string other = std::string(c.what) == "other text" ? "==1==ERROR: something\nsecond line\n" : "";
        FileResult r = judgeJob(file, c.status, *c.slot.slot, other);
        EXPECT_EQ(r.kind, FileResult::failed) << c.what;
        EXPECT_EQ(r.reason, c.reason) << c.what;
        EXPECT_EQ(r.errors, c.errors) << c.what;
    }

    // The warned file counts twice, as converted and as one with warnings, so four results give 2,
    // 1, 1 and 1.
    Tally tally;
    for (const FileResult* r : {&done, &warned}) tally.add(*r);
    // The temporary SlotMaker lives to the end of the full expression, so its slot is still there
    // while judgeJob reads it.
    tally.add(judgeJob(file, exited(1), *SlotMaker{}.ended().slot, ""));
    tally.add(FileResult{FileResult::skipped, "", {}, {}, 0, 0});
    EXPECT_EQ(summaryLine(tally), "2 converted, 1 failed, 1 skipped, 1 with warnings\n");
}

TEST(CollectionResults, ATargetInPlaceIsConvertedWhateverCameAfter) {
    CollectionFile file{"midi/a.mid", "out/a.kbx", "", false, false, ""};
    SlotMaker named;
    // ended() is left out: this job was cut off after its target took its name. 64 ticks at 64 a
    // second give the 1.000s below.
    named.named({"GM001"}, 1, 64, 64);
    for (int status : {SIGKILL, SIGTERM, exited(1)}) {
        FileResult r = judgeJob(file, status, *named.slot, "");
        EXPECT_EQ(r.kind, FileResult::converted) << status;
        // rfind with position 0 can match only at the start, so this is a test for a prefix. The
        // single warning is the "converted, then" error checked below.
        EXPECT_EQ(resultLine(file, r).rfind("converted\tmidi/a.mid\tout/a.kbx\tinstruments=GM001\tchannels=1\tduration=1.000s\twarnings=1\n", 0), 0u)
            << resultLine(file, r);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].rfind("converted, then ", 0), 0u) << r.errors[0];
    }
    // The collection's own stop is no fault of the job's.
    EXPECT_TRUE(judgeJob(file, SIGTERM, *named.slot, "", true).errors.empty());
    // Facts that could not be kept: what is known, and a warning.
    SlotMaker unknown;
    // Set by hand because named() would also mark the facts as valid. The status is 0 and there is
    // no message, so the one warning expected comes from the missing facts.
    unknown.slot->targetNamed = 1;
    unknown.slot->instruments.add("GM001");
    unknown.ended();
    FileResult r = judgeJob(file, exited(0), *unknown.slot, "");
    EXPECT_EQ(resultLine(file, r), "converted\tmidi/a.mid\tout/a.kbx\tinstruments=GM001\tchannels=0\tduration=0.000s\twarnings=1\n");
}

TEST(CollectionResults, SlotStringsKeepWhatFitsAndCountTheRest) {
    // "one" and the next string take 11 bytes of text, so 60 more cannot fit in 64. The empty
    // string added afterwards is still kept: one dropped string does not close the area.
    SlotStrings<64> strings;
    strings.add("one");
    // The explicit length of 8 carries the zero byte along; without it the string would end at
    // "two".
    strings.add(std::string("two\0zero", 8));
    strings.add(std::string(60, 'x'));  // no room left for it
    strings.add("");
    EXPECT_EQ(strings.all(), (std::vector<std::string>{"one", std::string("two\0zero", 8), ""}));
    EXPECT_EQ(strings.dropped, 1u);
    // A count that says more than the area holds is read no further than it.
    strings.count = 1000;
    EXPECT_EQ(strings.all().size(), 3u);
}

TEST(CollectionResults, JobLinesOfASourceWithALineEndInItsName) {
    // The job names the source as it is, line end and all: each of its
    // messages stays one line, named once, the line end escaped.
    CollectionFile file{"odd/nl\nx.mid", "out/nl\nx.kbx", "", false, false, ""};
    SlotMaker s;
    // The first message matches the source's raw name, line end included, and loses it. The second
    // has no such prefix and is kept whole.
    s.message("odd/nl\nx.mid: unknown file format (error 9)").message("a second line").failure(9, "Unknown file format", "").ended();
    FileResult bad = judgeJob(file, exited(1), *s.slot, "");
    EXPECT_EQ(bad.errors, (std::vector<std::string>{"unknown file format (error 9)", "a second line"}));
    EXPECT_EQ(errorLine(file, bad.errors[0]), "pelkon: odd/nl\\nx.mid: unknown file format (error 9)\n");
}

TEST(CollectionResults, FieldsKeepOneFileALine) {
    // The empty target is printed as "-", so the line keeps its number of fields.
    CollectionFile odd{"midi/x\ny.mid", "", "cannot read the folder: Permission denied", false, false, ""};
    FileResult failed{FileResult::failed, odd.problem, {}, {}, 0, 0};
    EXPECT_EQ(resultLine(odd, failed), "failed\tmidi/x\\ny.mid\t-\tcannot read the folder: Permission denied\n");
    // Names and texts of every field by the one rule: C1 controls, raw or
    // as UTF-8, and bytes that are not UTF-8 never reach a terminal as they are.
    CollectionFile c1{"m/\x9b" "2J\xc2\x9b.mid", "k/\xe9.kbx", "", false, false, ""};
    FileResult faulted{FileResult::failed, "bad \x1b]0;t\x07 text", {}, {}, 0, 0};
    // The name is written as two literals because a hex escape would otherwise take the 2 after
    // \x9b as another digit.
    EXPECT_EQ(resultLine(c1, faulted), "failed\tm/\\x9b2J\\xc2\\x9b.mid\tk/\\xe9.kbx\tbad \\x1b]0;t\\x07 text\n");
    // A raw tab in an instrument's name would start a new field, so it must come out escaped; the
    // plain comma separates the names.
    FileResult named{FileResult::converted, "", {}, {"A\tB", "\xc2\x85"}, 1, 64, 64};
    EXPECT_EQ(resultLine(c1, named).substr(resultLine(c1, named).find("\tinstruments=")),
              "\tinstruments=A\\tB,\\xc2\\x85\tchannels=1\tduration=1.000s\n");
}

TEST(CollectionResults, TargetFactsFromTheKbxBytes) {
    // Header: clock 100 Hz, channels 0 and 2 in use; music: deltas 10, 0x81 0x00
    // (128) with running status, a one-byte event, then End of Track after 5.
    uint8_t kbx[37 + 14] = {'K', 'W', 'A', 'Z', 0, 1, 0, 0, 37, 0, 0, 0, 100, 0};
    // The flag of channel n is at byte 20 + n.
    kbx[20] = 1;
    kbx[22] = 1;
    // Read as delta and event: 10, note 60 on; 128, the same status with 60 and 0; 0, 0xC2 with 5;
    // 5, End of Track. That makes 143 ticks. 0x81 0x00 is 1 * 128 + 0.
    const uint8_t music[] = {10, 0x90, 60, 100, 0x81, 0x00, 60, 0, 0, 0xC2, 5, 5, 0xFF, 0x2F};
    std::copy(std::begin(music), std::end(music), kbx + 37);
    JobFacts facts = kbxFacts(kbx, sizeof kbx);
    EXPECT_EQ(facts.valid, 1u);
    EXPECT_EQ(facts.channels, 2u);
    EXPECT_EQ(facts.clockRate, 100u);
    EXPECT_EQ(facts.clockTicks, 10u + 128u + 5u);
    // One byte short of the 37-byte header gives no valid facts.
    EXPECT_EQ(kbxFacts(kbx, 36).valid, 0u);
    // The same bytes written a piece at a time, as a job writes them.
    for (std::size_t piece : {1u, 5u, 36u, 37u, 40u}) {
        // The sizes cut inside the header, just before its last byte, exactly at its end, and
        // inside the first event (40), so state must carry over between calls.
        WrittenKbx written;
        for (std::size_t at = 0; at < sizeof kbx; at += piece) written.feed(kbx + at, std::min(piece, sizeof kbx - at));
        JobFacts again = written.facts();
        EXPECT_EQ(again.clockTicks, facts.clockTicks) << piece;
        EXPECT_EQ(again.channels, facts.channels) << piece;
    }
}

TEST(CollectionResults, SurveyRecordsRoundTrip) {
    SourceSurvey survey;
    survey.converts = true;
    survey.outputChannels = 4;
    survey.durationTicks = 1234;
    survey.clockRate = 100;
    // Tabs and line ends separate the record's fields and lines, so this text survives only if it
    // is escaped.
    survey.diagnostics = "pelkon: a\tline\nand \x1b another\x7f\n";
    InstrumentNeed asked;
    asked.key = 0x1019;
    asked.track = 16;
    asked.channel = 9;
    asked.program = 25;
    asked.programChanges = 2;
    InstrumentNeed found = asked;
    // The record stores neither the mapped name nor its flag. The decoder takes them from answer
    // and byChannel, so those are given matching values below.
    found.mapped = MapAnswer{{"GM025"}, true};
    found.mapped->line = 7;
    found.byChannel = true;
    found.added = 1;
    found.answer = "GM025";
    found.path = "/snd/with blank/GM025.TVQ";
    found.tried = {"GM025.TVQ", "X\\Y.TVQ"};
    survey.needs = {asked, found};
    survey.drumAnswers = {{2, "*", "GM\t000"}, {5, "25", "KIT"}};
    SourceSurvey back;
    ASSERT_TRUE(decodeSurvey(encodeSurvey(survey), back));
    // Equal encodings cover all that the record writes; the checks below look at single decoded
    // fields.
    EXPECT_EQ(encodeSurvey(back), encodeSurvey(survey));
    EXPECT_TRUE(back.needs[0].asksPerson());
    EXPECT_EQ(back.needs[1].path, found.path);
    EXPECT_EQ(back.needs[1].tried, found.tried);
    EXPECT_EQ(back.needs[1].mapped->line, 7);
    ASSERT_EQ(back.drumAnswers.size(), 2u);
    EXPECT_EQ(back.drumAnswers[0].name, "GM\t000");
    EXPECT_EQ(back.drumAnswers[1].line, 5);
    EXPECT_EQ(back.drumAnswers[1].key, "25");
    EXPECT_EQ(back.diagnostics, survey.diagnostics);
    // The four bytes cut are "end\n". What remains is whole lines, so only the absent end line can
    // make decoding fail.
    std::string cut = encodeSurvey(survey);
    EXPECT_FALSE(decodeSurvey(cut.substr(0, cut.size() - 4), back));  // no end line: a worker that died
}

TEST(CollectionResults, ProgressText) {
    // With no file done there is no rate to go by, so no time left is given.
    EXPECT_EQ(ProgressLine::text(0, 10, 0, 0.2), "0/10 files, 0 failed, 0:00 elapsed");
    // 12 seconds for 3 files is 4 each, and 7 files remain: 28 seconds.
    EXPECT_EQ(ProgressLine::text(3, 10, 1, 12.0), "3/10 files, 1 failed, 0:12 elapsed, about 0:28 left");
    EXPECT_EQ(ProgressLine::text(1, 2, 0, 3725.0), "1/2 files, 0 failed, 1:02:05 elapsed, about 1:02:05 left");
}

}  // namespace
}  // namespace pelkon
