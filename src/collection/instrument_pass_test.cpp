#include "collection/instrument_pass.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake_platform.h"

namespace pelkon {
namespace {

// With asked set, the map answer stays empty and the need becomes a question. Otherwise program 7
// is mapped to GM7 with GM7.TVQ as the name tried, and an empty path stands for a file that was
// not found.
InstrumentNeed need(uint8_t channel, uint8_t program, bool asked, const std::string& path = "") {
    InstrumentNeed n;
    n.channel = channel;
    n.program = program;
    if (!asked) {
        n.mapped = MapAnswer{{"GM" + std::to_string(program)}, false};
        n.answer = "GM" + std::to_string(program);
        n.tried = {n.answer + ".TVQ"};
    }
    n.path = path;
    return n;
}

SourceSurvey survey(std::vector<InstrumentNeed> needs) {
    SourceSurvey s;
    s.converts = true;
    s.needs = std::move(needs);
    return s;
}

TEST(CollectionInstrumentPass, EachOpenProgramOnceWithItsFiles) {
    // Program 25 on two tracks of one file counts that file once; program 0
    // on the drum channel is a question of its own.
    std::vector<SourceSurvey> surveys = {
        survey({need(0, 25, true), need(3, 25, true), need(9, 0, true)}),
        survey({need(9, 0, true), need(1, 7, false, "/snd/GM7.TVQ")}),
        survey({need(2, 0, true)}),
    };
    std::vector<OpenQuestion> questions = openQuestions(surveys);
    ASSERT_EQ(questions.size(), 3u);
    EXPECT_EQ(questionText(questions[0]), "program 0 (Acoustic Grand Piano), used by 1 file");
    EXPECT_EQ(questionText(questions[1]), "program 25 (Acoustic Guitar (steel)), used by 1 file");
    EXPECT_EQ(questionText(questions[2]), "program 0 on Channel 09 (drums), used by 2 files");
    EXPECT_EQ(questionKey(questions[2]), "ch09:0");

    EXPECT_EQ(missingForFile(surveys[0], questions, true),
              "the map has no instrument for programs 25 (Acoustic Guitar (steel)), 0 on channel 09 (drums)");
    // Without a map nothing speaks of one.
    EXPECT_EQ(missingForFile(surveys[0], questions, false),
              "no answer for programs 25 (Acoustic Guitar (steel)), 0 on channel 09 (drums); --instruments FILE "
              "answers them without asking");
    questions[1].answer = "my strings";
    questions[2].answer = "kit";
    EXPECT_EQ(answerLine(questions[1]), "25 \"my strings\"");
    EXPECT_EQ(answerLine(questions[2]), "ch09:0 kit");
    EXPECT_EQ(missingForFile(surveys[0], questions, false), "");
    EXPECT_EQ(missingForFile(surveys[2], questions, false),
              "no answer for program 0 (Acoustic Grand Piano); --instruments FILE answers it without asking");

    InstrumentMap map;
    addAnswers(questions, map);
    ASSERT_TRUE(map.answerFor(4, 9, 0));
    EXPECT_EQ(map.answerFor(4, 9, 0)->names, std::vector<std::string>{"kit"});
    EXPECT_EQ(map.answerFor(4, 3, 25)->names, std::vector<std::string>{"my strings"});
    EXPECT_FALSE(map.answerFor(4, 2, 0));  // left open
}

// The printed lines, read back by the map reader, answer with the very
// names typed: quotes, backslashes, blanks, a leading '#' or quote, control
// bytes.
TEST(CollectionInstrumentPass, PrintedMapLinesReadBack) {
    struct Case {
        const char* typed;
        const char* line;
    } cases[] = {
        {"piano", "25 piano"},
        {"my strings", "25 \"my strings\""},
        {"ins d\"q/piano", "25 \"ins d\\\"q/piano\""},
        {"d\"q", "25 d\"q"},
        {"\"lead", "25 \"\\\"lead\""},
        {"back\\slash", "25 back\\slash"},
        {"a \\\" b\\", "25 \"a \\\\\\\" b\\\\\""},
        {"#hash", "25 \"#hash\""},
        {"tab\there", "25 \"tab\there\""},
        {"GM##", "25 GM##"},
    };
    for (const Case& c : cases) {
        for (bool drums : {false, true}) {
            OpenQuestion q{drums, 25, 1, c.typed};
            std::string line = answerLine(q);
            if (!drums) {
                EXPECT_EQ(line, c.line) << c.typed;
            }
            InstrumentMap map;
            MapFault fault;
            ASSERT_TRUE(map.parse(line + "\n", fault)) << "[" << line << "]: " << fault.what;
            std::optional<MapAnswer> answer = map.answerFor(1, drums ? kDrumChannel : 0, 25);
            ASSERT_TRUE(answer) << line;
            EXPECT_EQ(answer->names, std::vector<std::string>{c.typed}) << line;
        }
    }
    // No map line holds a control byte: a comment says so, and reads as one.
    OpenQuestion odd{false, 25, 1, "cr\r"};
    EXPECT_EQ(answerLine(odd), "# 25: the answer holds a control byte, which no map line can hold");
    InstrumentMap map;
    MapFault fault;
    ASSERT_TRUE(map.parse(answerLine(odd) + "\n", fault)) << fault.what;
    EXPECT_TRUE(map.empty());
}

// A '#' answer is one "*" entry, the programs answered on their own beside
// it; the drums keep their own entry.
TEST(CollectionInstrumentPass, PatternAnswerIsOneAnyEntry) {
    std::vector<OpenQuestion> questions = {
        {false, 1, 2, "GM###", true}, {false, 7, 1, "piano"}, {false, 25, 1, "GM###", true}, {true, 0, 1, "kit"}};
    EXPECT_EQ(answerLine(questions[0]), "* GM###");
    EXPECT_EQ(answerLine(questions[1]), "7 piano");
    InstrumentMap map;
    addAnswers(questions, map);
    EXPECT_EQ(map.answerFor(0, 3, 40)->names, std::vector<std::string>{"GM040"});
    EXPECT_EQ(map.answerFor(0, 3, 7)->names, std::vector<std::string>{"piano"});
    EXPECT_EQ(map.answerFor(0, 9, 0)->names, std::vector<std::string>{"kit"});
    EXPECT_FALSE(map.addAnyEntry({"other"}));  // one "*" entry
}

TEST(CollectionInstrumentPass, MappedFilesNotFoundFailTheFile) {
    SourceSurvey s = survey({need(0, 5, false, "/snd/GM5.TVQ"), need(1, 6, false)});
    ::unsetenv("SOUND");
    EXPECT_EQ(missingForFile(s, {}, true), "instrument file GM6.TVQ not found in the current directory (SOUND is not set)");
    ::setenv("SOUND", "", 1);
    EXPECT_EQ(missingForFile(s, {}, true), "instrument file GM6.TVQ not found in the current directory (SOUND is empty)");
    ::setenv("SOUND", "/a:/b", 1);
    EXPECT_EQ(missingForFile(s, {}, true), "instrument file GM6.TVQ not found in the current directory or in SOUND (/a:/b)");
    ::unsetenv("SOUND");
}

// The stop comes with the signal that interrupts a read.
const testing::FakePlatform* stopWith = nullptr;
bool stopped() { return stopWith && stopWith->inputReads >= stopWith->interruptInputAt; }

// The questions go where the person sees them (standard error, else
// standard output, else nowhere, and only with a terminal at standard
// input); an empty answer leaves one open, the end of input or the stop
// every one left.
TEST(CollectionInstrumentPass, QuestionsAskedAtTheTerminalUntilTheInputEnds) {
    const std::vector<OpenQuestion> asked = {{false, 7, 1, ""}, {false, 25, 2, ""}};
    const std::string first = "pelkon: " + questionText(asked[0]) + " (question 1 of 2)\n Enter instrument name:";
    const std::string second = "pelkon: " + questionText(asked[1]) + " (question 2 of 2)\n Enter instrument name:";
    struct Case {
        const char* what;
        bool input, output, errors;
        int interruptAt;
        bool stop;
        std::string onOutput, onErrors, left;
    } cases[] = {
        {"at standard error", true, true, true, 0, false, "", first + second + "\n", ""},
        {"at standard output alone", true, true, false, 0, false, first + second + "\n", "", ""},
        {"stopped while it waits", true, false, true, 1, true, "", first + "\n", "\n"},
        {"nowhere to see them", true, false, false, 0, false, "", "", "\n"},
        {"no one to type", false, true, true, 0, false, "", "", "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FakePlatform fake;
        fake.keepStandardStreams = true;
        fake.scriptedInput = true;
        fake.standardInput = "\n";  // the first left open, then the end of input
        fake.interruptInputAt = c.interruptAt;
        fake.inputTerminal = c.input;
        fake.outputTerminal = c.output;
        fake.errorTerminal = c.errors;
        stopWith = c.stop ? &fake : nullptr;
        std::vector<OpenQuestion> questions = asked;
        askQuestions(questions, stopped);
        EXPECT_EQ(fake.standardOutput, c.onOutput);
        EXPECT_EQ(fake.standardError, c.onErrors);
        EXPECT_EQ(fake.standardInput, c.left);
        for (const OpenQuestion& q : questions) EXPECT_EQ(q.answer, "");
    }
    stopWith = nullptr;
}

}  // namespace
}  // namespace pelkon
