// Standard output as the converter's screen. Two forms:
//  - live terminal: the screen is cleared at start, the cursor can be moved
//    with control sequences, and the position is tracked from what is written;
//  - plain (pipe, file, TERM=dumb): text only, never a control sequence, and
//    the screen calls do nothing.
// Output is gathered and written in few calls; it is always written out before
// an answer is read and before the program ends. On a terminal it also goes
// out at least every few milliseconds, and a redraw of a fixed spot that
// would at once be covered by the next identical redraw is dropped before it
// is written (the screen ends up showing the same).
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

    bool live() const { return live_; }
    void write(const char* text, std::size_t length);
    void flush();

    void clearScreen();
    uint16_t cursor();
    void moveCursor(uint16_t position);
    // Accounts for text the terminal echoed while a line was typed.
    void noteEcho(const std::string& line);

    // What is waiting to be written (for tests).
    const std::string& pending() const { return pending_; }

private:
    struct Group {
        std::size_t start = 0;
        std::size_t end = std::string::npos;
        uint16_t target = 0;
        std::size_t textLength = 0;
    };

    void append(const char* text, std::size_t length);
    void appendControl(const std::string& sequence);
    void track(const char* text, std::size_t length);
    void flushIfDue();
    void closeGroup();

    int fd_;
    bool live_;
    int columns_;
    int rows_;
    int row_ = 0;
    int column_ = 0;
    bool wrapPending_ = false;
    std::string pending_;
    int64_t firstPendingAt_ = 0;

    bool groupOpen_ = false;
    bool groupMoved_ = false;
    uint16_t savedPosition_ = 0;
    Group group_;
    Group lastGroup_;
};

}  // namespace pelkon
