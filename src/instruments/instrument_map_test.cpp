/*
 * Parses small text maps into an InstrumentMap, asks for the answer to a track, channel and
 * program, and compares it with what the entries should give. Two tables feed parameterised tests,
 * the first checking only the first name on channel 0, the second the whole answer with its
 * channel flag. The random tests go further: one keeps a plain model of the entries beside the
 * text it writes, the other checks a taken map against its own lines reversed and a refused one
 * against the lines before the fault. Each test builds its own maps, and the random ones start
 * from fixed seeds, so a failure repeats on the next run.
 */
#include "instruments/instrument_map.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelkon {
namespace {

// One question to a parsed map and the first name expected back; nullopt means that no entry
// covers the pair, so the map must give no answer at all.
struct Lookup {
    uint32_t track;
    uint8_t program;
    std::optional<std::string> name;
};

// The name becomes part of the test's name, for which GoogleTest takes only letters, digits and
// underscores, and no name twice in one suite.
struct GoodMap {
    const char* name;
    std::string text;
    std::vector<Lookup> lookups;
};

// Entries rank by kind and not by position. In MostSpecificWins, program 7 on track 1 gives HARP
// from "1:7", on track 2 it falls back to PIANO from "7", and program 8 on track 1 reaches "*",
// where GM### becomes GM008.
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
        // Channel 0 will do for the whole table, since none of its texts holds a channel entry.
        std::optional<MapAnswer> answer = map.answerFor(l.track, 0, l.program);
        std::optional<std::string> first;
        // An answer with an empty name list makes at() throw, which fails the test instead of
        // reading past the end.
        if (answer) first = answer->names.at(0);
        // The program is a uint8_t, which a stream would print as a character; the cast shows its
        // number.
        EXPECT_EQ(first, l.name) << l.track << ":" << int(l.program);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InstrumentMapGood, ::testing::ValuesIn(kGoodMaps),
                         [](const ::testing::TestParamInfo<GoodMap>& info) { return info.param.name; });

// The second text has a good first line and a bad second one. Program 8 must stay unanswered
// afterwards, so entries read before the fault may not reach the map, and program 7 must still
// give PIANO from the earlier parse.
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
    // Each run of # is replaced on its own and padded with zeros to the run's length: "#-####"
    // with 5 gives "5-0005". A number longer than its run is written in full, so "GM##" with 127
    // gives "GM127".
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

struct ChannelLookup {
    uint32_t track;
    uint8_t channel;
    uint8_t program;
    // Compared whole: the names in their order of fallback, and the flag that is true only when a
    // channel entry answered.
    std::optional<MapAnswer> answer;
};

struct ChannelCase {
    const char* name;
    std::string text;
    std::vector<ChannelLookup> lookups;
};

// Channels count from 0, and "drums" is another spelling of ch09. PrecedenceOfEveryKind fixes the
// ranking: track with program, channel with program, channel, program, then "*". So program 25 on
// channel 9 gives T on track 0 but CP on track 1, where program 24 falls to C. Only entries that
// name no program expand #: "ch09 KIT###" gives KIT025, while "ch09:5 A#B" stays as written.
const ChannelCase kChannelCases[] = {
    {"DrumsAndDefault",
     "drums DRUMKIT\n* GM###\n",
     {{0, 9, 0, MapAnswer{{"DRUMKIT"}, true}}, {0, 0, 0, MapAnswer{{"GM000"}, false}},
      {3, 9, 25, MapAnswer{{"DRUMKIT"}, true}}, {3, 10, 25, MapAnswer{{"GM025"}, false}}}},
    {"ChannelNamePutsTheProgramIn", "ch09 KIT###\n", {{0, 9, 25, MapAnswer{{"KIT025"}, true}}, {0, 8, 25, std::nullopt}}},
    {"ChannelProgramNameIsKeptAsWritten", "ch09:5 A#B\n", {{0, 9, 5, MapAnswer{{"A#B"}, true}}, {0, 9, 6, std::nullopt}}},
    {"SpellingsOfChannels", "CH3 X\nDrums:1 Y\nch00:0 Z\n",
     {{0, 3, 7, MapAnswer{{"X"}, true}}, {0, 9, 1, MapAnswer{{"Y"}, true}}, {0, 0, 0, MapAnswer{{"Z"}, true}}}},
    {"PrecedenceOfEveryKind",
     "0:25 T\nch09:25 CP\nch09 C\n25 P\n* A\nch09:26 CP26\n",
     {{0, 9, 25, MapAnswer{{"T"}, false}}, {1, 9, 25, MapAnswer{{"CP"}, true}}, {1, 9, 24, MapAnswer{{"C"}, true}},
      {1, 8, 25, MapAnswer{{"P"}, false}}, {1, 8, 24, MapAnswer{{"A"}, false}}, {0, 9, 26, MapAnswer{{"CP26"}, true}}}},
    {"FallbacksQuotedAndCommented",
     "* GM### PIANO \"my sounds/X##\" # the bank first\n",
     {{0, 0, 7, MapAnswer{{"GM007", "PIANO", "my sounds/X07"}, false}}}},
    {"EscapesInQuotes", "7 \"a \\\"b\\\" \\\\c\"\n", {{0, 0, 7, MapAnswer{{"a \"b\" \\c"}, false}}}},
    {"QuotedHashIsAName", "7 A \"#B\"\n8 A #B\n",
     {{0, 0, 7, MapAnswer{{"A", "#B"}, false}}, {0, 0, 8, MapAnswer{{"A"}, false}}}},
    {"QuoteInsideAWordIsKept", "7 ab\"c\n", {{0, 0, 7, MapAnswer{{"ab\"c"}, false}}}},
};

class InstrumentMapChannels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(InstrumentMapChannels, AnswersByTheMostSpecificEntry) {
    const ChannelCase& c = GetParam();
    InstrumentMap map;
    MapFault fault;
    ASSERT_TRUE(map.parse(c.text, fault)) << fault.line << ": " << fault.what;
    for (const ChannelLookup& l : c.lookups) {
        EXPECT_EQ(map.answerFor(l.track, l.channel, l.program), l.answer)
            << l.track << " ch" << int(l.channel) << " program " << int(l.program);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InstrumentMapChannels, ::testing::ValuesIn(kChannelCases),
                         [](const ::testing::TestParamInfo<ChannelCase>& info) { return info.param.name; });

TEST(InstrumentMap, EntriesAddedInMemory) {
    InstrumentMap map;
    MapFault fault;
    ASSERT_TRUE(map.parse("5 PIANO\nch09 KIT\n* GM###\n", fault));
    // The refused calls cover a key already present, an empty list, a list holding an empty name,
    // and channel 16, one past the last.
    EXPECT_FALSE(map.addProgramEntry(5, {"OTHER"}));  // there already
    EXPECT_FALSE(map.addProgramEntry(6, {}));
    EXPECT_FALSE(map.addProgramEntry(6, {"A", ""}));
    EXPECT_FALSE(map.addChannelEntry(16, 0, {"A"}));
    // Program 6 still falls through to "*", which shows that the two refused calls for it left
    // nothing behind.
    EXPECT_EQ(map.answerFor(0, 0, 6), (MapAnswer{{"GM006"}, false}));
    EXPECT_TRUE(map.addProgramEntry(6, {"ORGAN", "PIANO"}));
    EXPECT_EQ(map.answerFor(0, 0, 6), (MapAnswer{{"ORGAN", "PIANO"}, false}));  // above "*"
    // The parsed ch09 entry is no duplicate of this one: a channel alone and a channel with a
    // program are different kinds of key.
    EXPECT_TRUE(map.addChannelEntry(9, 25, {"BRUSHES"}));
    EXPECT_FALSE(map.addChannelEntry(9, 25, {"OTHER"}));
    EXPECT_EQ(map.answerFor(0, 9, 25), (MapAnswer{{"BRUSHES"}, true}));  // above ch09
    EXPECT_EQ(map.answerFor(0, 9, 24), (MapAnswer{{"KIT"}, true}));

    InstrumentMap plain;
    ASSERT_TRUE(plain.parse("* GM###\n", fault));
    // instrumentKey() asks for channel answers only when this is true, so an entry added in memory
    // has to switch it on just as a parsed one does.
    EXPECT_FALSE(plain.hasChannelEntries());
    ASSERT_TRUE(plain.addChannelEntry(9, 0, {"DRUMS"}));
    EXPECT_TRUE(plain.hasChannelEntries());
}

// Maps made from random entries, written in any of their spellings, answer
// as the precedence of their kinds says.
TEST(InstrumentMap, RandomMapsAnswerAsTheirEntriesSay) {
    uint32_t state = 2024;
    auto next = [&state](uint32_t n) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short cycles, so they are shifted out
        // before the remainder is taken. n must not be 0.
        return (state >> 8) % n;
    };
    // One container for each kind of key, so the expected answer comes from plain lookups tried in
    // order of precedence.
    struct Model {
        std::map<std::pair<uint32_t, int>, std::vector<std::string>> track, channelProgram;
        std::map<int, std::vector<std::string>> channel, program;
        std::optional<std::vector<std::string>> any;
    };
    // The pieces include blanks, quotes, backslashes and #, the characters that force a name into
    // quotes or an escape.
    const char* pieces[] = {"GM", "#", "##", "a b", "q\"", "s\\", "X", "7"};
    for (int round = 0; round < 300; ++round) {
        Model model;
        std::string text;
        for (uint32_t n = next(8); n > 0; --n) {
            std::vector<std::string> names;
            std::string written;
            for (uint32_t k = 1 + next(3); k > 0; --k) {
                std::string name;
                for (uint32_t p = 1 + next(3); p > 0; --p) name += pieces[next(8)];
                // Without quotes a blank would split the name and a leading # would start a
                // comment. "#7" is therefore always quoted, while "GM#" may be written either way.
                bool plain = name.find_first_of(" \"\\") == std::string::npos && name[0] != '#' && !next(2);
                std::string quoted = "\"";
                // Quotes and backslashes get a backslash before them; the closing quote is added
                // only when the name is written out.
                for (char c : name) quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
                written += (next(2) ? "\t" : " ") + (plain ? name : quoted + "\"");
                names.push_back(name);
            }
            // The ranges are kept small so that entries of different kinds often cover the same
            // lookup and their precedence gets tested.
            uint32_t track = next(3), channel = next(16), program = next(4);
            // A leading zero must not change a key: "03" and "3" both mean program 3.
            std::string pad = next(2) ? "0" : "";
            std::string ch = channel == 9 && next(2) ? "drums" : "ch" + pad + std::to_string(channel);
            std::string key;
            bool fresh = false;
            switch (next(5)) {
                case 0:
                    key = std::to_string(track) + ":" + pad + std::to_string(program);
                    fresh = model.track.emplace(std::pair{track, int(program)}, names).second;
                    break;
                case 1:
                    key = ch + ":" + std::to_string(program);
                    fresh = model.channelProgram.emplace(std::pair{channel, int(program)}, names).second;
                    break;
                case 2: key = ch, fresh = model.channel.emplace(channel, names).second; break;
                case 3: key = pad + std::to_string(program), fresh = model.program.emplace(program, names).second; break;
                default:
                    key = "*";
                    fresh = !model.any;
                    if (fresh) model.any = names;
            }
            // emplace() leaves an existing key alone, so the model keeps the first names and the
            // repeated line stays out of the text.
            if (!fresh) continue;  // a key given twice is another test
            text += key + written + (next(3) ? "" : "  # note") + (next(2) ? "\r\n" : "\n");
        }
        InstrumentMap map;
        MapFault fault;
        ASSERT_TRUE(map.parse(text, fault)) << text << fault.line << ": " << fault.what;
        // Takes the names by value, so the model keeps its # patterns for the next program.
        auto expand = [](std::vector<std::string> names, uint8_t program) {
            for (std::string& n : names) n = expandProgramNumber(n, program);
            return names;
        };
        for (uint32_t track = 0; track < 3; ++track) {
            for (uint8_t channel = 0; channel < 16; ++channel) {
                for (uint8_t program = 0; program < 4; ++program) {
                    std::optional<MapAnswer> want;
                    // The order of these branches is the precedence under test. Only the channel
                    // and "*" branches expand #; the kinds that name a program compare the names
                    // as written.
                    if (auto it = model.track.find({track, program}); it != model.track.end()) {
                        want = MapAnswer{it->second, false};
                    } else if (auto cp = model.channelProgram.find({channel, program}); cp != model.channelProgram.end()) {
                        want = MapAnswer{cp->second, true};
                    } else if (auto c = model.channel.find(channel); c != model.channel.end()) {
                        want = MapAnswer{expand(c->second, program), true};
                    } else if (auto p = model.program.find(program); p != model.program.end()) {
                        want = MapAnswer{p->second, false};
                    } else if (model.any) {
                        want = MapAnswer{expand(*model.any, program), false};
                    }
                    ASSERT_EQ(map.answerFor(track, channel, program), want)
                        << text << "track " << track << " ch" << int(channel) << " program " << int(program);
                }
            }
        }
    }
}

// Splits at line feeds only and keeps what follows the last one, even when empty: "a\n" gives "a"
// and "", and an empty text gives one empty line. A carriage return stays with its line.
std::vector<std::string> linesOfText(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

// Undoes linesOfText() exactly, adding no line feed after the last line.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

// Any text is taken or refused at a line that exists, never read past (the
// sanitizer builds run this too). A taken map answers the same whatever the
// order of its lines; a refused one holds good lines up to the bad one.
TEST(InstrumentMap, ArbitraryTextIsTakenOrRefusedByLine) {
    const char alphabet[] = "0123456789:*# \t\r\n\"\\chdrumsAB.\x01\x7F";
    uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    int taken = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Texts are 0 to 39 characters long; the size less one keeps the literal's closing NUL
        // from being picked.
        for (uint32_t n = next() % 40; n > 0; --n) text.push_back(alphabet[(next() >> 8) % (sizeof alphabet - 1)]);
        std::vector<std::string> lines = linesOfText(text);
        InstrumentMap map;
        MapFault fault;
        if (map.parse(text, fault)) {
            ++taken;
            // Reversing the lines must change no answer, because precedence goes by the kind of
            // entry and a taken text has no two lines competing for one key.
            std::vector<std::string> reversed(lines.rbegin(), lines.rend());
            InstrumentMap other;
            ASSERT_TRUE(other.parse(joined(reversed), fault)) << text;
            // Counted in an int, since a uint8_t could never reach 256 and the loop would not end.
            for (int program = 0; program < 256; program += 7) {
                for (uint8_t channel : {0, 9, 15}) {
                    uint32_t track = next() % 4;
                    auto p = static_cast<uint8_t>(program);
                    std::optional<MapAnswer> answer = map.answerFor(track, channel, p);
                    EXPECT_EQ(answer, other.answerFor(track, channel, p)) << text;
                    if (answer) {
                        // answerFromMap() reads the first name even when no file is found, so an
                        // answer without names would be read out of bounds there.
                        EXPECT_FALSE(answer->names.empty()) << text;
                    }
                }
            }
        } else {
            // Both bounds must hold before the lines are cut below, or the iterator would leave
            // the vector; hence assertions that stop the test.
            ASSERT_GE(fault.line, 1) << text;
            ASSERT_LE(fault.line, static_cast<int>(lines.size())) << text;
            EXPECT_FALSE(fault.what.empty());
            std::vector<std::string> before(lines.begin(), lines.begin() + (fault.line - 1));
            InstrumentMap good;
            MapFault none;
            EXPECT_TRUE(good.parse(joined(before), none)) << text << " / " << none.line << ": " << none.what;
        }
    }
    EXPECT_GT(taken, 200);  // the alphabet makes good maps often enough to matter
}

}  // namespace
}  // namespace pelkon
