// Standard output as the converter's screen. Two forms:
//  - live terminal: the screen is cleared at start, the cursor can be moved
//    with control sequences, and the position is tracked from what is written;
//  - plain (pipe, file, TERM=dumb): text only, never a control sequence, and
//    the screen calls do nothing.
// Output is gathered and written in few calls; it is always written out before
// an answer is read and before the program ends. On a terminal it also goes
// out once it is about a frame old (checked as more is written) or 16 KB long.
//
// A redraw is the sequence cursor() - moveCursor(spot) - write(text) -
// moveCursor(back to what cursor() returned). It is written as ESC 7 (save
// the cursor), the move, the text and ESC 8 (restore it), so the terminal puts
// its own cursor back exactly, whatever moved it meanwhile (a user's typed
// echo, a wide character). A redraw that follows the previous one with nothing
// in between, at the same spot and with text of the same shape, covers every
// cell of the earlier one: the earlier one's text is replaced in place before
// it is ever written, and the screen ends up showing the same.
//
// Text written to a terminal (the live form, or a plain one marked with
// keepTextSafe) carries no control byte but the line end: the others, DEL and
// the UTF-8 forms of U+0080 to U+009F show as '.', so text taken from a file
// can never act as a control sequence. Pipes and files get the bytes as they
// are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelkon {

class ScreenWriter {
public:
    // `fd` is the descriptor written to; `live` selects the terminal form.
    ScreenWriter(int fd, bool live, int columns = 80, int rows = 25);
    ~ScreenWriter();

    ScreenWriter(const ScreenWriter&) = delete;
    ScreenWriter& operator=(const ScreenWriter&) = delete;

    bool live() const { return live_; }
    // Marks a plain writer whose descriptor is a terminal all the same.
    void keepTextSafe(bool on) { safe_ = on || live_; }

    void write(const char* text, std::size_t length);
    void flush();

    void clearScreen();
    // Row * 256 + column of the cursor as tracked.
    uint16_t cursor();
    void moveCursor(uint16_t position);
    // Accounts for text the terminal echoed while a line was typed;
    // `lineEnded` when the line was ended with Enter (not end of input).
    void noteEcho(const std::string& line, bool lineEnded = true);

    // What is waiting to be written, not counting a redraw still under way
    // (for tests).
    const std::string& pending() const { return pending_; }

private:
    // Where a redraw stands. `saved` and `moved` are still held back (nothing
    // of them is in pending_ yet); `written` is in pending_ up to its text.
    enum class Redraw { none, saved, moved, written };

    // The last finished redraw, while it is still the tail of pending_.
    struct Drawn {
        bool valid = false;
        std::size_t end = 0;        // offset just past its ESC 8
        std::size_t textStart = 0;  // offset of its text
        std::size_t textLength = 0;
        uint16_t target = 0;
        bool endsLine = false;
    };

    void notePendingStart();
    void append(const char* text, std::size_t length);
    // Appends `text` shown safely; true when it was printable cells only (and
    // maybe a final line end).
    bool appendSafe(std::string& to, const char* text, std::size_t length);
    void appendMove(uint16_t position);
    void setPosition(uint16_t position);
    void track(const char* text, std::size_t length);
    void advance(std::size_t cells);
    void putHeldRedraw();
    void finishRedraw();
    bool fitsWithoutScrolling(uint16_t target, std::size_t textLength, bool newline) const;
    void flushIfDue();
    void doFlush();

    int fd_;
    bool live_;
    bool safe_;
    int columns_;
    int rows_;
    int row_ = 0;
    int column_ = 0;
    bool wrapPending_ = false;
    std::string pending_;
    int64_t firstPendingAt_ = 0;
    unsigned redrawsSinceClock_ = 0;

    Redraw redraw_ = Redraw::none;
    uint16_t savedPosition_ = 0;
    uint16_t redrawTarget_ = 0;
    std::string redrawText_;  // the held text of a `moved` redraw
    bool redrawPlain_ = true;     // printable cells only, maybe a final line end
    bool redrawEndsLine_ = false;
    Drawn lastDrawn_;
};

}  // namespace pelkon
