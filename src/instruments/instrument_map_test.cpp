#include "instruments/instrument_map.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelkon {
namespace {

struct Lookup {
    uint32_t track;
    uint8_t program;
    std::optional<std::string> name;
};

struct GoodMap {
    const char* name;
    std::string text;
    std::vector<Lookup> lookups;
};

const GoodMap kGoodMaps[] = {
    {"Empty", "", {{0, 0, std::nullopt}, {3, 255, std::nullopt}}},
    {"CommentsAndBlankLinesOnly", "# nothing yet\n\n   \t\n  # indented\n", {{0, 7, std::nullopt}}},
    {"MostSpecificWins",
     "*      GM###\n7      PIANO\n1:7    HARP\n",
     {{0, 7, "PIANO"}, {1, 7, "HARP"}, {2, 7, "PIANO"}, {1, 8, "GM008"}, {0, 0, "GM000"}, {9, 255, "GM255"}}},
    {"EntryOrderDoesNotMatter", "1:7 HARP\n7 PIANO\n* GM###\n", {{1, 7, "HARP"}, {0, 7, "PIANO"}, {0, 6, "GM006"}}},
    {"TrackEntryAlone", "2:0 KICK\n", {{2, 0, "KICK"}, {0, 0, std::nullopt}, {2, 1, std::nullopt}}},
    {"BlanksTabsCrLfAndTrailingComments",
     "\t7\t piano.ins  # the grand\r\n0003:009 kit/Snare\r\n",
     {{0, 7, "piano.ins"}, {3, 9, "kit/Snare"}, {0, 9, std::nullopt}}},
    {"HashInANameIsKept", "5 A#B  #comment\n  # comment\n* ###.x # a bank named by number\n",
     {{0, 5, "A#B"}, {0, 6, "006.x"}}},
    {"LastLineWithoutLineEnd", "255 LAST", {{7, 255, "LAST"}}},
    {"HighestTrack", "65535:1 FAR\n", {{65535, 1, "FAR"}}},
};

class InstrumentMapGood : public ::testing::TestWithParam<GoodMap> {};

TEST_P(InstrumentMapGood, AnswersByTheMostSpecificEntry) {
    const GoodMap& c = GetParam();
    InstrumentMap map;
    MapFault fault;
    ASSERT_TRUE(map.parse(c.text, fault)) << fault.line << ": " << fault.what;
    for (const Lookup& l : c.lookups) {
        std::optional<MapAnswer> answer = map.answerFor(l.track, 0, l.program);
        std::optional<std::string> first;
        if (answer) first = answer->names.at(0);
        EXPECT_EQ(first, l.name) << l.track << ":" << int(l.program);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InstrumentMapGood, ::testing::ValuesIn(kGoodMaps),
                         [](const ::testing::TestParamInfo<GoodMap>& info) { return info.param.name; });

TEST(InstrumentMap, RefusedTextLeavesTheMapAsItWas) {
    InstrumentMap map;
    MapFault fault;
    ASSERT_TRUE(map.parse("7 PIANO\n", fault));
    EXPECT_FALSE(map.parse("8 ORGAN\n9\n", fault));
    EXPECT_EQ(fault.line, 2);
    EXPECT_EQ(fault.what, "no instrument name after '9'");
    EXPECT_EQ(map.answerFor(0, 0, 7), (MapAnswer{{"PIANO"}, false}));
    EXPECT_EQ(map.answerFor(0, 0, 8), std::nullopt);
}

TEST(InstrumentMap, ProgramNumberInTheDefaultName) {
    const struct {
        const char* pattern;
        uint8_t program;
        const char* name;
    } cases[] = {
        {"GM###", 7, "GM007"},   {"GM###", 127, "GM127"}, {"GM#", 7, "GM7"},    {"GM##", 127, "GM127"},
        {"#-####", 5, "5-0005"}, {"P##X###", 12, "P12X012"}, {"BANK", 3, "BANK"}, {"#", 0, "0"},
        {"##", 255, "255"},
    };
    for (const auto& c : cases) EXPECT_EQ(expandProgramNumber(c.pattern, c.program), c.name) << c.pattern;
}

// Any text either parses, and then every program has an answer or none, or
// is refused at a line that exists: never a read past the text (the
// sanitizer builds run this too).
TEST(InstrumentMap, ArbitraryTextIsTakenOrRefusedByLine) {
    const char alphabet[] = "0123456789:*# \t\r\nAB.\x01";
    uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    int taken = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (uint32_t n = next() % 40; n > 0; --n) text.push_back(alphabet[(next() >> 8) % (sizeof alphabet - 1)]);
        InstrumentMap map;
        MapFault fault;
        if (map.parse(text, fault)) {
            ++taken;
            for (int program = 0; program < 256; ++program) {
                std::optional<MapAnswer> name = map.answerFor(next() % 4, 0, static_cast<uint8_t>(program));
                if (name) {
                    EXPECT_FALSE(name->names.empty()) << text;
                }
            }
        } else {
            int lines = 1;
            for (char c : text) lines += c == '\n';
            EXPECT_GE(fault.line, 1) << text;
            EXPECT_LE(fault.line, lines) << text;
            EXPECT_FALSE(fault.what.empty());
        }
    }
    EXPECT_GT(taken, 100);  // the alphabet makes good maps often enough to matter
}

}  // namespace
}  // namespace pelkon
