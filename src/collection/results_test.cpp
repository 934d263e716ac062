#include "collection/results.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "collection/progress.h"
#include "collection/survey_record.h"
#include "collection/target_facts.h"

namespace pelkon {
namespace {

int exited(int status) { return status << 8; }  // as waitpid reports an exit

ConsoleScan scanned(const std::string& console) {
    ConsoleScan scan(false);
    // In pieces that cut lines, as pipes deliver them.
    for (std::size_t at = 0; at < console.size(); at += 7) scan.take(console.data() + at, std::min<std::size_t>(7, console.size() - at));
    scan.finish();
    return scan;
}

TEST(CollectionResults, ConsoleGivesTheInstrumentsAndTheFirstFault) {
    ConsoleScan scan = scanned(
        " Change instrument to 05 on Channel 00\n Enter instrument name:piano.ins\n"
        " Change instrument to 06 on Channel 01\n Enter instrument name:PIANO\n"
        " Change instrument to 07 on Channel 02\n Enter instrument name:lib/bass\n");
    EXPECT_EQ(scan.instruments(), (std::vector<std::string>{"PIANO", "lib/BASS"}));
    EXPECT_EQ(scan.firstFault(), "");

    struct Case {
        const char* console;
        const char* fault;
    } cases[] = {
        {"\nError XX09 : Unknown file format\n\nError XX09 : Unknown file format\n", "Error XX09 : Unknown file format"},
        {" Process on independant track ! Program abort\n", "Process on independant track ! Program abort"},
        {" Change instrument to 25 on Channel 03\n Enter instrument name:\n",
         "no instrument answer for: Change instrument to 25 on Channel 03"},
        {" Meta event         Text Event Track # 0 Error XX01 fake\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(scanned(c.console).firstFault(), c.fault) << c.console;
}

TEST(CollectionResults, JudgedFromStatusConsoleAndStandardError) {
    CollectionFile file{"midi/a.mid", "out/a.kbx", "", false, false};
    JobFacts facts{1, 3, 615, 64};
    ConsoleScan ok = scanned(" Enter instrument name:GM001\n");
    FileResult done = judgeJob(file, exited(0), ok, "", facts);
    EXPECT_EQ(resultLine(file, done), "converted\tmidi/a.mid\tout/a.kbx\tinstruments=GM001\tchannels=3\tduration=9.609s\n");

    FileResult warned = judgeJob(file, exited(0), ok, "pelkon: file ends early\n", facts);
    EXPECT_EQ(warned.errors, std::vector<std::string>{"file ends early"});
    EXPECT_EQ(resultLine(file, warned).substr(resultLine(file, done).size() - 1), "\twarnings=1\n");

    // The job's own line is kept; one is added only where it said nothing.
    FileResult bad = judgeJob(file, exited(1), scanned("\nError XX09 : Unknown file format\n"),
                              "pelkon: midi/a.mid: not a MIDI file (error 9)\n", facts);
    EXPECT_EQ(bad.errors, std::vector<std::string>{"not a MIDI file (error 9)"});
    EXPECT_EQ(resultLine(file, bad), "failed\tmidi/a.mid\tout/a.kbx\tError XX09 : Unknown file format\n");
    FileResult silent = judgeJob(file, exited(1), scanned(""), "", facts);
    EXPECT_EQ(silent.errors, std::vector<std::string>{"exit status 1"});
    FileResult crashed = judgeJob(file, SIGSEGV, scanned(""), "", facts);
    EXPECT_EQ(crashed.kind, FileResult::failed);
    EXPECT_EQ(crashed.reason.rfind("ended by signal 11", 0), 0u) << crashed.reason;

    Tally tally;
    for (const FileResult* r : {&done, &warned, &bad, &silent}) tally.add(*r);
    tally.add(FileResult{FileResult::skipped, "", {}, {}, 0, 0});
    EXPECT_EQ(summaryLine(tally), "2 converted, 2 failed, 1 skipped, 1 with warnings\n");
}

TEST(CollectionResults, JobLinesOfASourceWithALineEndInItsName) {
    // The job names the source as it is, line end and all: each of its lines
    // stays one line, named once.
    CollectionFile file{"odd/nl\nx.mid", "out/nl\nx.kbx", "", false, false};
    FileResult bad = judgeJob(file, exited(1), scanned("\nError XX09 : Unknown file format\n"),
                              "pelkon: odd/nl\nx.mid: unknown file format (error 9)\npelkon: a second line\n", JobFacts{});
    EXPECT_EQ(bad.errors, (std::vector<std::string>{"unknown file format (error 9)", "a second line"}));
    EXPECT_EQ(errorLine(file, bad.errors[0]), "pelkon: odd/nl\\nx.mid: unknown file format (error 9)\n");
    FileResult warned = judgeJob(file, exited(0), scanned(""), "pelkon: odd/nl\nx.mid: file ends early\n", JobFacts{});
    EXPECT_EQ(warned.errors.size(), 1u);
}

TEST(CollectionResults, FieldsKeepOneFileALine) {
    CollectionFile odd{"midi/x\ny.mid", "", "cannot read the folder: Permission denied", false, false};
    FileResult failed{FileResult::failed, odd.problem, {}, {}, 0, 0};
    EXPECT_EQ(resultLine(odd, failed), "failed\tmidi/x\\ny.mid\t-\tcannot read the folder: Permission denied\n");
    // Names and texts of every field by the one rule: C1 controls, raw or
    // as UTF-8, and bytes that are not UTF-8 never reach a terminal as they are.
    CollectionFile c1{"m/\x9b" "2J\xc2\x9b.mid", "k/\xe9.kbx", "", false, false};
    FileResult faulted{FileResult::failed, "bad \x1b]0;t\x07 text", {}, {}, 0, 0};
    EXPECT_EQ(resultLine(c1, faulted), "failed\tm/\\x9b2J\\xc2\\x9b.mid\tk/\\xe9.kbx\tbad \\x1b]0;t\\x07 text\n");
    FileResult named{FileResult::converted, "", {}, {"A\tB", "\xc2\x85"}, 1, 64, 64};
    EXPECT_EQ(resultLine(c1, named).substr(resultLine(c1, named).find("\tinstruments=")),
              "\tinstruments=A\\tB,\\xc2\\x85\tchannels=1\tduration=1.000s\n");
}

TEST(CollectionResults, TargetFactsFromTheKbxBytes) {
    // Header: clock 100 Hz, channels 0 and 2 in use; music: deltas 10, 0x81 0x00
    // (128) with running status, a one-byte event, then End of Track after 5.
    uint8_t kbx[37 + 14] = {'K', 'W', 'A', 'Z', 0, 1, 0, 0, 37, 0, 0, 0, 100, 0};
    kbx[20] = 1;
    kbx[22] = 1;
    const uint8_t music[] = {10, 0x90, 60, 100, 0x81, 0x00, 60, 0, 0, 0xC2, 5, 5, 0xFF, 0x2F};
    std::copy(std::begin(music), std::end(music), kbx + 37);
    JobFacts facts = kbxFacts(kbx, sizeof kbx);
    EXPECT_EQ(facts.valid, 1u);
    EXPECT_EQ(facts.channels, 2u);
    EXPECT_EQ(facts.clockRate, 100u);
    EXPECT_EQ(facts.clockTicks, 10u + 128u + 5u);
    EXPECT_EQ(kbxFacts(kbx, 36).valid, 0u);
}

TEST(CollectionResults, SurveyRecordsRoundTrip) {
    SourceSurvey survey;
    survey.converts = true;
    survey.outputChannels = 4;
    survey.durationTicks = 1234;
    survey.clockRate = 100;
    survey.diagnostics = "pelkon: a\tline\nand \x1b another\x7f\n";
    InstrumentNeed asked;
    asked.key = 0x1019;
    asked.track = 16;
    asked.channel = 9;
    asked.program = 25;
    asked.programChanges = 2;
    InstrumentNeed found = asked;
    found.mapped = MapAnswer{{"GM025"}, true};
    found.byChannel = true;
    found.added = 1;
    found.answer = "GM025";
    found.path = "/snd/with blank/GM025.TVQ";
    found.tried = {"GM025.TVQ", "X\\Y.TVQ"};
    survey.needs = {asked, found};
    SourceSurvey back;
    ASSERT_TRUE(decodeSurvey(encodeSurvey(survey), back));
    EXPECT_EQ(encodeSurvey(back), encodeSurvey(survey));
    EXPECT_TRUE(back.needs[0].asksPerson());
    EXPECT_EQ(back.needs[1].path, found.path);
    EXPECT_EQ(back.needs[1].tried, found.tried);
    EXPECT_EQ(back.diagnostics, survey.diagnostics);
    std::string cut = encodeSurvey(survey);
    EXPECT_FALSE(decodeSurvey(cut.substr(0, cut.size() - 4), back));  // no end line: a worker that died
}

TEST(CollectionResults, ProgressText) {
    EXPECT_EQ(ProgressLine::text(0, 10, 0, 0.2), "0/10 files, 0 failed, 0:00 elapsed");
    EXPECT_EQ(ProgressLine::text(3, 10, 1, 12.0), "3/10 files, 1 failed, 0:12 elapsed, about 0:28 left");
    EXPECT_EQ(ProgressLine::text(1, 2, 0, 3725.0), "1/2 files, 0 failed, 1:02:05 elapsed, about 1:02:05 left");
}

}  // namespace
}  // namespace pelkon
