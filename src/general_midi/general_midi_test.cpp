/*
 * Checks both name lookups at the ends of their ranges, just outside them and at a few entries
 * between, where a name dropped or added in a table would shift the ones after it.
 */
#include "general_midi/general_midi.h"

#include <gtest/gtest.h>

namespace pelkon {
namespace {

TEST(GeneralMidi, ProgramNamesByNumberFromZero) {
    const struct {
        int program;
        std::string_view name;
    } cases[] = {
        {-1, ""},
        {0, "Acoustic Grand Piano"},
        {24, "Acoustic Guitar (nylon)"},
        {25, "Acoustic Guitar (steel)"},
        {33, "Electric Bass (finger)"},
        {56, "Trumpet"},
        {80, "Lead 1 (square)"},
        {118, "Synth Drum"},
        {127, "Gunshot"},
        {128, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(gmProgramName(c.program), c.name) << c.program;
    // Looks for gaps: an array with too few initialisers still compiles and ends in empty names.
    for (int p = 0; p < 128; ++p) EXPECT_FALSE(gmProgramName(p).empty()) << p;
}

TEST(GeneralMidi, PercussionNamesFrom35To81) {
    const struct {
        int key;
        std::string_view name;
    } cases[] = {
        {34, ""},
        {35, "Acoustic Bass Drum"},
        {36, "Bass Drum 1"},
        {38, "Acoustic Snare"},
        {42, "Closed Hi-Hat"},
        {49, "Crash Cymbal 1"},
        {56, "Cowbell"},
        {81, "Open Triangle"},
        {82, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(gmPercussionName(c.key), c.name) << c.key;
}

} // namespace
} // namespace pelkon
