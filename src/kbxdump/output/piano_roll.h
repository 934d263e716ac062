// The music of a KBX file drawn as an SVG piano roll: time across with a
// seconds axis, pitch up with a line and a name at every C, one colour per
// output channel, each note's shade by its velocity (lighter is softer), a
// legend block at the left under the axis, the title strings and the
// duration. With the source file the source's notes are drawn over them as
// thin outlines, at their exact times, so that drift shows at a glance; the
// legend names each channel's General MIDI programs (or drums), the drum
// keys get their General MIDI names beside the pitch names, and the source's
// bars (from its time signatures and tempo map) are drawn with their
// numbers, the beats faintly where they stand far enough apart.
//
// It stays small for long pieces: the plot is 50 pixels per second, at
// least 800 pixels wide, and the whole picture at most 16000 (a longer piece
// takes less time per pixel); coordinates are whole pixels; each channel's
// notes are a few paths of horizontal strokes, and notes of one key that
// meet within a pixel are drawn as one. Its size grows with the notes and
// events, never with the duration: the seconds axis has a mark per 64
// pixels at most, bar numbers too, and bar and beat lines stand apart.
#pragma once

#include <cstdint>
#include <string>

#include "kbxdump/kbx/kbx_reader.h"
#include "kbxdump/source/smf_reader.h"
#include "kbxdump/source/source_check.h"

namespace pelkon::kbxdump {

// Where things are drawn, in pixels from the picture's top left corner.
struct RollLayout {
    static constexpr int kLeft = 56;        // the plot's left edge (time 0) without drum names
    static constexpr int kTop = 76;         // the plot's top edge
    static constexpr int kRowHeight = 6;    // one key
    static constexpr int kMinWidth = 800;
    static constexpr int kRight = 16;       // the margin right of the plot
    static constexpr int kMaxWidth = 16000;  // the whole picture
    static constexpr int kMaxPlotWidth = kMaxWidth - kLeft - kRight;
    static constexpr double kPixelsPerSecond = 50;
    static constexpr int kDrumNameColumn = 104;  // each of the two columns of drum names left of the pitch names
    static constexpr int kLegendWidth = 1300;    // the legend's lines end before this, from the picture's left edge

    int left = kLeft;           // the plot's left edge: time 0

    double seconds = 0;         // the time the plot spans
    double pixelsPerSecond = kPixelsPerSecond;
    int plotWidth = kMinWidth;
    int lowKey = 60;            // a C
    int highKey = 71;           // a B

    // Picks the scale for `seconds` of music whose keys lie in [low, high]
    // (low > high: no notes), the plot's left edge at `left`.
    static RollLayout choose(double seconds, int low, int high, int left = kLeft);

    int x(double at) const;          // time `at` in seconds
    int rowTop(int key) const;       // the top of a key's row
    int plotHeight() const { return (highKey - lowKey + 1) * kRowHeight; }
};

// The colour of an output channel, as "#rrggbb".
const char* channelColour(int channel);
// The colour of a note of that channel struck with `velocity` (1 to 127):
// the channel's colour from 97 up, lighter in steps of 32 below.
std::string noteColour(int channel, int velocity);

// The whole picture. `source` and `smf` together add the source's notes and
// the source pairs in the legend; either may be null.
std::string renderPianoRoll(const KbxDocument& doc, const std::string& fileName, const SourceComparison* source,
                            const SmfFile* smf);

}  // namespace pelkon::kbxdump
