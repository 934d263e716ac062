#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conv_support.h"
#include "fixture.h"
#include "instruments/instruments.h"
#include "kbx_out/output_stream.h"

namespace pelkon::testing {
namespace {

const Bytes kClosing{0x00, 0xFF, 0x2F, 0x00};
const char kPrompt[] = " Enter instrument name:";

// Runs take place in <temp>/work; instrument files live there and in other
// directories of the temp dir. "$D" in paths, SOUND values and answers
// stands for the temp dir.
class InstrumentTest : public ConvTest {
protected:
    void SetUp() override {
        ConvTest::SetUp();
        ::mkdir(dir.file("work").c_str(), 0755);
    }

    std::string expand(const std::string& text) const {
        std::string out = text;
        for (std::size_t at = out.find("$D"); at != std::string::npos; at = out.find("$D", at)) {
            out.replace(at, 2, dir.path());
        }
        return out;
    }

    // Writes a file at a path below the temp dir, making its directories.
    void put(const std::string& relative, const Bytes& bytes) {
        std::string path = dir.path();
        std::size_t start = 0;
        for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', start)) {
            path += '/';
            path.append(relative, start, slash - start);
            ::mkdir(path.c_str(), 0755);
            start = slash + 1;
        }
        writeBytes(dir.file(relative), bytes);
    }

    void setSound(const std::optional<std::string>& value, FakePlatform& on) {
        on.environmentVars.clear();
        if (value) on.environmentVars.push_back("SOUND=" + expand(*value));
    }

    int convertInWork(const Bytes& midi) {
        ScopedWorkingDirectory cwd(dir.file("work"));
        return convert(midi);
    }

    std::string workPath() const { return dir.file("work"); }
};

// One program change (program 5 on source channel 0), then a note.
Bytes oneProgramChange() {
    Track t;
    t.event(0, {0xC0, 5}).event(0, {0x90, 60, 100}).end();
    return midiFile(0, 96, {t});
}

TEST_F(InstrumentTest, NewProgramAsksAndLoadsTheRow) {
    put("work/PIANO.TVQ", instrumentFile(1));
    fake.answers = {"piano"};
    ASSERT_EQ(convertInWork(oneProgramChange()), 0) << fake.output;
    EXPECT_NE(fake.output.find(" Change instrument to 05 on Channel 00\n Enter instrument name:\n"), std::string::npos)
        << fake.output;
    EXPECT_EQ(countIn(fake.output, kPrompt), 1u);
    Bytes all = target();
    ASSERT_GE(all.size(), 37u + 16);
    EXPECT_EQ(all[36], 1);
    EXPECT_EQ(le16(all, 6), 37);
    EXPECT_EQ(le16(all, 8), 53);
    EXPECT_EQ(instrumentBlock(all), instrumentRow(1));
    EXPECT_EQ(music(), concat({{0x00, 0xC0, 0x00, 0x00, 0x90, 60, 100}, kClosing}));
}

// ---- Where the file is found ----

struct SearchCase {
    const char* name;
    std::vector<std::pair<std::string, uint8_t>> files;  // path below the temp dir, seed
    std::optional<std::string> sound;
    std::string answer;
    int seed;  // the row loaded; -1: not found (the second answer, ORGAN, is taken)
    std::string directory = {};  // a directory made below the temp dir
};

class InstrumentSearch : public InstrumentTest, public ::testing::WithParamInterface<SearchCase> {
protected:
    // `listed`: as in a collection, the current directory and SOUND read
    // once before the conversion, and not again.
    void checkSearch(bool listed) {
        const SearchCase& c = GetParam();
        put("work/ORGAN.TVQ", instrumentFile(99));
        for (const auto& [path, seed] : c.files) put(path, instrumentFile(seed));
        if (!c.directory.empty()) ::mkdir(dir.file(c.directory).c_str(), 0755);
        setSound(c.sound, fake);
        fake.caseMatchPicksLast = true;  // the exact name must win on its own
        fake.inputTerminal = true;       // a name not found is asked again
        fake.answers = {expand(c.answer), "organ"};
        if (listed) {
            ScopedWorkingDirectory cwd(workPath());
            listInstrumentPlaces();
        }
        fake.caseSearches = 0;
        int status = convertInWork(oneProgramChange());
        forgetInstrumentPlaces();
        ASSERT_EQ(status, 0) << fake.output;
        // Not read again, but where it is not there to be read.
        bool unlisted = c.answer.find('/') != std::string::npos || (c.sound && c.sound->find("none") != std::string::npos);
        if (listed && !unlisted) {
            EXPECT_EQ(fake.caseSearches, 0);
        }
        if (c.seed < 0) {
            EXPECT_EQ(countIn(fake.output, "Instrument file not found!\n"), 1u) << fake.output;
            EXPECT_NE(fake.output.find(" Enter instrument name:\nInstrument file not found!\n Enter instrument name:\n"),
                      std::string::npos)
                << fake.output;
            EXPECT_EQ(instrumentBlock(target()), instrumentRow(99));
        } else {
            EXPECT_EQ(countIn(fake.output, "Instrument file not found!"), 0u) << fake.output;
            EXPECT_EQ(fake.answers.size(), 1u);
            EXPECT_EQ(instrumentBlock(target()), instrumentRow(static_cast<uint8_t>(c.seed)));
        }
    }
};

TEST_P(InstrumentSearch, FindsTheRightFile) {
    checkSearch(false);
}

TEST_P(InstrumentSearch, FindsTheSameFileInPlacesReadOnce) {
    checkSearch(true);
}

INSTANTIATE_TEST_SUITE_P(
    Places, InstrumentSearch,
    ::testing::Values(
        SearchCase{"CurrentDirectoryBeforeSound", {{"work/PIANO.TVQ", 1}, {"snd1/PIANO.TVQ", 2}}, "$D/snd1", "piano", 1},
        SearchCase{"SoundWhenNotInTheCurrentDirectory", {{"snd1/PIANO.TVQ", 2}}, "$D/snd1", "piano", 2},
        SearchCase{"SoundEntriesInOrder", {{"snd1/PIANO.TVQ", 2}, {"snd2/PIANO.TVQ", 3}}, "$D/snd2;$D/snd1", "piano", 3},
        SearchCase{"EntriesWithoutTheFileAreSkipped", {{"snd2/PIANO.TVQ", 3}}, "$D/snd1;$D/none;$D/snd2", "piano", 3},
        SearchCase{"SoundUnset", {{"snd1/PIANO.TVQ", 2}}, std::nullopt, "piano", -1},
        SearchCase{"SoundEmpty", {{"snd1/PIANO.TVQ", 2}}, "", "piano", -1},
        SearchCase{"SoundWithTrailingSlash", {{"snd1/PIANO.TVQ", 2}}, "$D/snd1/", "piano", 2},
        SearchCase{"EmptyEntriesAreSkipped", {{"snd1/PIANO.TVQ", 2}}, ";;$D/snd1;", "piano", 2},
        SearchCase{"RelativeSoundEntry", {{"snd1/PIANO.TVQ", 2}}, "../snd1", "piano", 2},
        SearchCase{"NotFoundAnywhere", {{"snd1/OTHER.TVQ", 2}}, "$D/snd1", "piano", -1},
        // Letter case: the exact name first, then any case, in each place.
        SearchCase{"UpperAnswerFindsLowerFile", {{"work/piano.tvq", 4}}, std::nullopt, "PIANO.TVQ", 4},
        SearchCase{"MixedCaseFile", {{"work/Piano.Tvq", 4}}, std::nullopt, "piano", 4},
        SearchCase{"ExactNameWins", {{"work/piano.tvq", 4}, {"work/PIANO.TVQ", 1}}, std::nullopt, "piano", 1},
        SearchCase{"AnyCaseInSound", {{"snd1/piano.tvq", 2}}, "$D/snd1", "piano", 2},
        SearchCase{"AnyCaseInCurrentBeforeSound", {{"work/piano.tvq", 4}, {"snd1/PIANO.TVQ", 2}}, "$D/snd1", "piano", 4},
        // Extension rule: the last dot of the name decides.
        SearchCase{"OtherExtensionIsReplaced", {{"work/PIANO.TVQ", 1}}, std::nullopt, "PIANO.INS", 1},
        SearchCase{"TrailingDot", {{"work/PIANO.TVQ", 1}}, std::nullopt, "PIANO.", 1},
        SearchCase{"LowerCaseExtension", {{"work/PIANO.TVQ", 1}}, std::nullopt, "piano.tvq", 1},
        SearchCase{"OnlyTvqFilesCount", {{"work/PIANO.INS", 5}, {"work/PIANO", 6}}, std::nullopt, "piano.ins", -1},
        SearchCase{"DirectoryNamedLikeTheFileIsSkipped", {{"snd1/PIANO.TVQ", 2}}, "$D/snd1", "piano", 2,
                   "work/PIANO.TVQ"},
        // Directory parts are used as typed; only the last component is
        // upper-cased and only its dot is the extension's.
        SearchCase{"DirectoryPart", {{"work/inst.d/PIANO.TVQ", 6}}, std::nullopt, "inst.d/piano", 6},
        SearchCase{"DirectoryPartKeepsItsCase", {{"work/inst.d/PIANO.TVQ", 6}}, std::nullopt, "INST.D/piano", -1},
        SearchCase{"DirectoryPartInSound", {{"snd1/kit/PIANO.TVQ", 7}}, "$D/snd1", "kit/piano", 7},
        SearchCase{"AbsoluteAnswer", {{"snd1/PIANO.TVQ", 2}}, std::nullopt, "$D/snd1/piano", 2},
        SearchCase{"AbsoluteAnswerIsSearchedThereOnly", {{"work/PIANO.TVQ", 1}, {"snd1/PIANO.TVQ", 2}}, "$D/snd1",
                   "$D/none/piano", -1}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

TEST_F(InstrumentTest, AnswerEndsAtANulByte) {
    // "pi", NUL, "ano": the name is PI and the file PI.TVQ, never the bare
    // file PI that the text before the NUL names.
    put("work/PI", instrumentFile(5));
    put("work/PI.TVQ", instrumentFile(6));
    fake.answers = {std::string("pi\0ano", 6)};
    ASSERT_EQ(convertInWork(oneProgramChange()), 0) << fake.output;
    Bytes converted = target();
    EXPECT_EQ(instrumentBlock(converted), instrumentRow(6));

    freshRun();
    fake.answers = {std::string("\0piano", 6)};  // nothing before the NUL: an empty answer
    EXPECT_EQ(convertInWork(oneProgramChange()), 1);
    EXPECT_EQ(fake.output.find("Error"), std::string::npos) << fake.output;
    EXPECT_EQ(target(), converted);  // the first run's target, as it was
}

// ---- Known instruments ----

TEST_F(InstrumentTest, SameKeyAgainReusesWithoutAsking) {
    put("work/PIANO.TVQ", instrumentFile(1));
    fake.answers = {"piano"};
    Track t;
    t.event(0, {0xC0, 5}).event(0, {0x90, 60, 100}).event(0, {0xC0, 5}).end();
    ASSERT_EQ(convertInWork(midiFile(0, 96, {t})), 0) << fake.output;
    EXPECT_EQ(countIn(fake.output, kPrompt), 1u);
    EXPECT_NE(fake.output.find(" Change instrument to 05 on Channel 00\n Instrument name defined : PIANO\n\n"),
              std::string::npos)
        << fake.output;
    EXPECT_EQ(target()[36], 1);
    EXPECT_EQ(music(), concat({{0x00, 0xC0, 0x00, 0x00, 0x90, 60, 100, 0x00, 0xC0, 0x00}, kClosing}));
}

TEST_F(InstrumentTest, KnownNameReusesItsNumberAndRemembersThePair) {
    // Program 5 on track 0, then twice on track 1 (key 261), answered PIANO:
    // each new pair asks once, so the second one on track 1 is a pair met
    // before, and the third answer goes to program 6.
    put("work/PIANO.TVQ", instrumentFile(1));
    put("work/ORGAN.TVQ", instrumentFile(2));
    fake.answers = {"piano", "Piano", "organ"};
    Track a, b;
    a.event(0, {0xC0, 5}).end();
    b.event(10, {0xC0, 5}).event(10, {0xC0, 5}).event(10, {0xC0, 6}).end();
    ASSERT_EQ(convertInWork(midiFile(1, 96, {a, b})), 0) << fake.output;
    EXPECT_EQ(countIn(fake.output, kPrompt), 3u);
    EXPECT_EQ(countIn(fake.output, " Instrument name defined : PIANO\n"), 1u) << fake.output;
    Bytes all = target();
    EXPECT_EQ(all[36], 2);
    EXPECT_EQ(instrumentBlock(all), concat({instrumentRow(1), instrumentRow(2)}));
    // Track 1's pair gets output channel 1; its numbers are 0, 0, then 1.
    EXPECT_EQ(music(), concat({{0x00, 0xC0, 0x00, 0x03, 0xC1, 0x00, 0x04, 0x00, 0x03, 0x01}, kClosing}));
}

TEST_F(InstrumentTest, ProgramChangeUnderRunningStatusStaysOnItsSourceChannel) {
    // Track 1: C0 05 gets output status C1; the data byte 07 after it is
    // decoded from the source's C0, so it goes to output channel 1 too (the
    // output running status leaves its status out).
    put("work/PIANO.TVQ", instrumentFile(1));
    put("work/ORGAN.TVQ", instrumentFile(2));
    fake.answers = {"piano", "organ"};
    Track a, b;
    a.event(0, {0x90, 60, 100}).end(50);
    b.event(1, {0xC0, 5}).raw({0x00, 0x07}).end();
    ASSERT_EQ(convertInWork(midiFile(1, 96, {a, b})), 0) << fake.output;
    EXPECT_NE(fake.output.find(" Change instrument to 05 on Channel 00\n"), std::string::npos);
    EXPECT_NE(fake.output.find(" Change instrument to 07 on Channel 00\n"), std::string::npos) << fake.output;
    EXPECT_EQ(music(), (Bytes{0x00, 0x90, 60, 100, 0x00, 0xC1, 0x00, 0x00, 0x01,
                              static_cast<uint8_t>(outTime96(50)), 0xFF, 0x2F, 0x00}));
    Bytes all = target();
    Bytes want(16, 0);
    want[0] = want[1] = 1;
    EXPECT_EQ(Bytes(all.begin() + 20, all.begin() + 36), want);
}

// ---- Instrument files ----

TEST_F(InstrumentTest, ShortFilesFillWhatExists) {
    struct Case {
        std::size_t length;
        std::size_t filled;
    };
    for (Case c : {Case{40, 4}, Case{52, 16}, Case{36, 0}, Case{10, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.length);
        freshRun();
        put("work/PIANO.TVQ", instrumentFile(1, c.length));
        fake.answers = {"piano"};
        ASSERT_EQ(convertInWork(oneProgramChange()), 0) << fake.output;
        Bytes want = instrumentRow(1);
        for (std::size_t i = c.filled; i < 16; ++i) want[i] = 0;
        EXPECT_EQ(instrumentBlock(target()), want);
    }
}

TEST_F(InstrumentTest, UnopenableFileReportsErrorFourWithTheFoundPath) {
    struct Case {
        std::string file;         // below the temp dir
        std::optional<std::string> sound;
        std::string reported;     // the path in the message
    };
    std::vector<Case> cases{
        {"work/PIANO.TVQ", std::nullopt, "$D/work/PIANO.TVQ"},
        {"work/piano.tvq", std::nullopt, "$D/work/piano.tvq"},
        {"snd1/PIANO.TVQ", "$D/snd1", "$D/snd1/PIANO.TVQ"},
        {"snd1/PIANO.TVQ", "$D/snd1/", "$D/snd1/PIANO.TVQ"},
    };
    placeOldTarget();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        freshRun();
        std::string cleanup = dir.file(c.file);
        put(c.file, instrumentFile(1));
        RefusingPlatform refusing;
        refusing.refuseOpenOf = c.file.substr(c.file.rfind('/'));
        setSound(c.sound, refusing);
        refusing.answers = {"piano"};
        EXPECT_EQ(convertInWork(oneProgramChange()), 1);
        EXPECT_NE(refusing.output.find("\nError XX04 : Cannot open file - " + expand(c.reported) + "\n"),
                  std::string::npos)
            << refusing.output;
        EXPECT_EQ(refusing.errors, "pelkon: cannot open " + expand(c.reported) + ": Permission denied\n");
        EXPECT_EQ(target(), kOldTarget);
        // The number still goes out and the count still grows.
        EXPECT_EQ(Bytes(outputBuffer.bytes, outputBuffer.bytes + heldBytes()), (Bytes{0x00, 0xC0, 0x00}));
        EXPECT_EQ(instruments.instrumentCount, 1);
        ::unlink(cleanup.c_str());
    }
}

TEST_F(InstrumentTest, UnreadableFileReportsErrorFiveAndIsClosed) {
    put("work/PIANO.TVQ", instrumentFile(1));
    RefusingPlatform refusing;
    refusing.failReadsOf = "/PIANO.TVQ";
    refusing.answers = {"piano"};
    placeOldTarget();
    EXPECT_EQ(convertInWork(oneProgramChange()), 1);
    EXPECT_NE(refusing.output.find("\nError XX05 : Cannot read file - " + workPath() + "/PIANO.TVQ\n"),
              std::string::npos)
        << refusing.output;
    EXPECT_EQ(refusing.errors, "pelkon: cannot read " + workPath() + "/PIANO.TVQ: Input/output error\n");
    EXPECT_EQ(refusing.closedFailing, 1);
    EXPECT_EQ(target(), kOldTarget);
    EXPECT_EQ(instruments.instrumentCount, 1);
}

TEST_F(InstrumentTest, ListEntryThatCannotBeAllocatedIsErrorThree) {
    put("work/PIANO.TVQ", instrumentFile(1));
    fake.answers = {"piano"};
    fake.failAllocationAt = 3;  // source image, channel map, then the list entry
    EXPECT_EQ(convertInWork(oneProgramChange()), 1);
    EXPECT_NE(fake.output.find("\nError XX03 : Memory allocation error -LIST NODE\n"), std::string::npos)
        << fake.output;
    EXPECT_EQ(instruments.instrumentCount, 0);
    EXPECT_EQ(Bytes(outputBuffer.bytes, outputBuffer.bytes + heldBytes()), (Bytes{0x00, 0xC0}));
    EXPECT_FALSE(exists(dir.file("out.kbx")));
}

// ---- Limits and ending answers ----

// Programs 0 to 127 on track 0 (one status byte, then running status), and
// optionally program 0 on track 1 as a 129th key, or program 127 again.
Bytes manyPrograms(bool oneMore, bool lastAgain = false) {
    Track a, b;
    a.event(0, {0xC0, 0});
    for (int p = 1; p < 128; ++p) a.event(0, {static_cast<uint8_t>(p)});
    if (lastAgain) a.event(0, {127});
    a.end();
    b.event(1, {0xC0, 0}).end();
    return oneMore ? midiFile(1, 96, {a, b}) : midiFile(1, 96, {a});
}

std::string instrumentName(int n) {
    char name[8];
    std::snprintf(name, sizeof name, "I%03d", n);
    return name;
}

TEST_F(InstrumentTest, TheHundredTwentyEighthInstrumentIsAccepted) {
    for (int n = 0; n < 128; ++n) {
        put("work/" + instrumentName(n) + ".TVQ", instrumentFile(static_cast<uint8_t>(n)));
        fake.answers.push_back(instrumentName(n));
    }
    // A known key after the 128th still converts.
    ASSERT_EQ(convertInWork(manyPrograms(false, true)), 0) << fake.output.substr(fake.output.size() - 500);
    EXPECT_NE(fake.output.find(" Change instrument to 127 on Channel 00\n Instrument name defined : I127\n\n"),
              std::string::npos);
    Bytes all = target();
    ASSERT_GE(all.size(), 37u + 128 * 16);
    EXPECT_EQ(all[36], 128);
    EXPECT_EQ(le16(all, 8), 37 + 128 * 16);
    Bytes block;
    for (int n = 0; n < 128; ++n) append(block, instrumentRow(static_cast<uint8_t>(n)));
    EXPECT_EQ(instrumentBlock(all), block);
    Bytes expected{0x00, 0xC0, 0x00};
    for (int n = 1; n < 128; ++n) append(expected, {0x00, static_cast<uint8_t>(n)});
    append(expected, {0x00, 0x7F});
    append(expected, kClosing);
    EXPECT_EQ(music(), expected);
}

TEST_F(InstrumentTest, TheHundredTwentyNinthFailsBeforeAnyPrompt) {
    for (int n = 0; n < 128; ++n) {
        put("work/" + instrumentName(n) + ".TVQ", instrumentFile(static_cast<uint8_t>(n)));
        fake.answers.push_back(instrumentName(n));
    }
    fake.answers.push_back("I000");  // a known name: still refused, never asked
    placeOldTarget();
    EXPECT_EQ(convertInWork(manyPrograms(true)), 1);
    EXPECT_NE(fake.output.find("\nError XX10 : Instrument number exceeds 128\n"), std::string::npos);
    EXPECT_EQ(countIn(fake.output, kPrompt), 128u);
    EXPECT_EQ(fake.answers.size(), 1u);
    EXPECT_EQ(target(), kOldTarget);
    // No data byte for the refused program change.
    Bytes m(outputBuffer.bytes, outputBuffer.bytes + heldBytes());
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), 0xC1);
}

// The old target stays as it was; where there was none, none is made.
TEST_F(InstrumentTest, EmptyAnswerOrEndOfInputEndsTheJobSilently) {
    put("work/PIANO.TVQ", instrumentFile(1));
    struct Case {
        std::deque<std::string> answers;
        std::size_t prompts;
        bool oldTarget;
    };
    for (const Case& c : {Case{{""}, 1, true}, Case{{}, 1, false}, Case{{"nothing", ""}, 2, false},
                          Case{{"nothing"}, 2, true}}) {
        SCOPED_TRACE(c.answers.size());
        SCOPED_TRACE(c.oldTarget ? "over an old target" : "no target before");
        freshRun();
        fake.inputTerminal = true;  // "nothing" is asked again
        ::unlink(dir.file("out.kbx").c_str());
        if (c.oldTarget) placeOldTarget();
        fake.answers = c.answers;
        EXPECT_EQ(convertInWork(oneProgramChange()), 1);
        EXPECT_EQ(fake.output.find("Error"), std::string::npos) << fake.output;
        EXPECT_EQ(countIn(fake.output, kPrompt), c.prompts);
        if (c.oldTarget) {
            EXPECT_EQ(target(), kOldTarget);
        } else {
            EXPECT_FALSE(exists(dir.file("out.kbx")));
        }
        EXPECT_EQ(strayFiles(), std::vector<std::string>{});
        // Nothing after the status byte: no data byte, no later event.
        EXPECT_EQ(Bytes(outputBuffer.bytes, outputBuffer.bytes + heldBytes()), (Bytes{0x00, 0xC0}));
    }
}

// ---- Scripted answers ----

// Answers from a file or a pipe: a name not found ends the job with error 4
// (the next line would otherwise answer this prompt); at a terminal the
// prompt repeats.
TEST_F(InstrumentTest, NameNotFoundAskedAgainOnlyAtATerminal) {
    put("work/PIANO.TVQ", instrumentFile(1));
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "file");
        freshRun();
        fake.errors.clear();
        fake.inputTerminal = terminal;
        fake.outputTerminal = terminal;
        fake.answers = {"pinao", "piano"};
        int status = convertInWork(oneProgramChange());
        EXPECT_EQ(countIn(fake.output, "Instrument file not found!\n"), 1u) << fake.output;
        if (terminal) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(instrumentBlock(target()), instrumentRow(1));
            // Where it was looked for, and the prompt again.
            EXPECT_EQ(fake.errors, "pelkon: " + dir.file("in.mid") +
                                       ": instrument file PINAO.TVQ not found in the current directory (SOUND is not set)\n");
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_NE(fake.output.find("Instrument file not found!\n\nError XX04 : Cannot open file - PINAO.TVQ\n"),
                      std::string::npos)
                << fake.output;
            EXPECT_EQ(countIn(fake.output, kPrompt), 1u);
            EXPECT_EQ(fake.answers.size(), 1u);
            EXPECT_EQ(fake.errors, "pelkon: " + dir.file("in.mid") +
                                       ": instrument file PINAO.TVQ not found in the current directory (SOUND is not "
                                       "set) (error 4)\n");
            EXPECT_TRUE(target().empty());
        }
    }
}

// The map's answer goes through the same rules as a typed one: case,
// extension, search, reuse by name. Keys it does not cover are asked.
TEST_F(InstrumentTest, MappedAnswersAreTakenAsTyped) {
    put("work/PIANO.TVQ", instrumentFile(1));
    put("work/ORGAN.TVQ", instrumentFile(2));
    MapFault fault;
    ASSERT_TRUE(instruments.map.parse("5 piano.ins\n1:5 Piano\n", fault));
    fake.answers = {"organ"};
    Track a, b;
    a.event(0, {0xC0, 5}).event(0, {0xC0, 6}).end();
    b.event(10, {0xC0, 5}).end();
    ASSERT_EQ(convertInWork(midiFile(1, 96, {a, b})), 0) << fake.output;
    EXPECT_NE(fake.output.find(" Change instrument to 05 on Channel 00\n Enter instrument name:piano.ins\n"
                               " Change instrument to 06 on Channel 00\n Enter instrument name:\n"),
              std::string::npos)
        << fake.output;
    EXPECT_NE(fake.output.find(" Enter instrument name:Piano\n"), std::string::npos) << fake.output;
    EXPECT_TRUE(fake.answers.empty());
    EXPECT_EQ(target()[36], 2);  // PIANO loaded once, for both tracks
    EXPECT_EQ(instrumentBlock(target()), concat({instrumentRow(1), instrumentRow(2)}));
}

// A prompt reaches standard error only when a person types at a terminal
// while standard output goes elsewhere; standard output is the same always.
TEST_F(InstrumentTest, PromptsOnStandardErrorBesideATypingPerson) {
    put("work/PIANO.TVQ", instrumentFile(1));
    const std::string notFound = "pelkon: " + dir.file("in.mid") +
                                 ": instrument file PINAO.TVQ not found in the current directory (SOUND is not set)";
    const std::string allPrompts =
        " Enter music title:  Enter name of composer:  Enter music remark:  Enter instrument name:"
        "Instrument file not found!\n" + notFound + "\n Enter instrument name:";
    std::string firstOutput;
    for (auto [input, output] : {std::pair{true, false}, std::pair{true, true}, std::pair{false, false}}) {
        SCOPED_TRACE(std::string("input ") + (input ? "terminal" : "file") + ", output " + (output ? "terminal" : "file"));
        freshRun();
        fake.errors.clear();
        fake.inputTerminal = input;
        fake.outputTerminal = output;
        fake.answers = {"T", "C", "R", "pinao", "piano"};
        int status = 0;
        {
            ScopedWorkingDirectory cwd(dir.file("work"));
            status = convert(oneProgramChange(), {"/P"});
        }
        if (!input) {  // a file's typo ends the job
            EXPECT_EQ(fake.errors, notFound + " (error 4)\n");
            continue;
        }
        EXPECT_EQ(fake.errors, output ? notFound + "\n" : allPrompts);
        EXPECT_EQ(status, 0) << fake.output;
        if (firstOutput.empty()) firstOutput = fake.output;
        EXPECT_EQ(fake.output, firstOutput);
    }
}

// The end of input typed at such a prompt echoes no line end: the failure
// that follows starts a line of its own on standard error.
TEST_F(InstrumentTest, NoAnswerBesideATypingPersonStartsItsOwnLine) {
    fake.inputTerminal = true;
    fake.answers = {};
    EXPECT_EQ(convert(oneProgramChange()), 1);
    EXPECT_EQ(fake.errors, " Enter instrument name:\npelkon: " + dir.file("in.mid") +
                               ": no answer for the instrument of program 5 (Electric Piano 2) on track 0\n");
}

}  // namespace
}  // namespace pelkon::testing
