// Standard output as the converter's screen. Two forms:
//  - live terminal: a status line at the bottom (below), and the cursor
//    calls as control sequences, the position tracked from what is written;
//  - plain (pipe, file, TERM=dumb): text only, never a control sequence, and
//    the cursor calls do nothing.
// Output is gathered and written in few calls; it is always written out before
// an answer is read and before the program ends. On a terminal it also goes
// out once it is about a frame old (checked as more is written) or 16 KB long.
//
// The status line (live form only): one line at the bottom of the window,
// kept out of the scrolling area by a scrolling region over the rows above
// it, so the text scrolls above it, whole, into the terminal's history and
// nothing is ever drawn over it. The screen is not cleared for it: the first
// status line moves what is on the screen up by one row when the cursor
// stands on the last one. Its text is drawn as it goes out with the other
// output (and on its own once it is about a frame old), cut to its brief
// form or left out when the window is too narrow, never wrapped; it waits
// while text stands in the last column with its wrap still owed. A changed
// window size (SIGWINCH) is taken up at the next output, or while an answer
// is awaited: the old status line is erased and the region set anew.
// endStatus, and restoreTerminal for the endings that cannot run the
// writer's code (a signal, the last resort), give the terminal back: the
// whole window scrolls, the status line is erased, the cursor is visible.
//
// Text written to a terminal (the live form, or a plain one marked with
// keepTextSafe) carries no control byte but the line end: the others, DEL and
// the C1 controls (bytes 0x80 to 0x9F, and their UTF-8 forms U+0080 to
// U+009F) show as '.', so text taken from a file can never act as a control
// sequence. Where the locale is UTF-8 (markUtf8) the bytes 0x80 to 0x9F that
// are part of a well-formed UTF-8 character are that character's and pass.
// Pipes and files get the bytes as they are.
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
    // The terminal reads text as UTF-8 (the locale's character set).
    void markUtf8(bool on) { utf8_ = on; }

    // The status line shows `full`, or `brief` where `full` does not fit
    // the width, or nothing where neither does. No line end in either.
    void setStatus(const char* full, std::size_t fullLength, const char* brief, std::size_t briefLength);
    // The status line erased and the whole window scrolling again.
    void endStatus();
    bool statusShown() const { return statusRows_ > 0; }
    // Takes up a changed window size now (SIGWINCH seen); the size is read
    // from the descriptor.
    void takeWindowChange();

    void write(const char* text, std::size_t length);
    void flush();

    // Row * 256 + column of the cursor as tracked.
    uint16_t cursor();
    void moveCursor(uint16_t position);
    // Accounts for text the terminal echoed while a line was typed;
    // `lineEnded` when the line was ended with Enter (not end of input).
    void noteEcho(const std::string& line, bool lineEnded = true);

private:
    void notePendingStart();
    void append(const char* text, std::size_t length);
    // Appends `text` shown safely.
    void appendSafe(std::string& to, const char* text, std::size_t length);
    void appendMove(uint16_t position);
    void setPosition(uint16_t position);
    void track(const char* text, std::size_t length);
    void advance(std::size_t cells);
    void flushIfDue();
    void doFlush();
    void appendStatusSetup();
    void appendStatusDraw();
    void prepareRestore(int statusRow);
    bool windowChanged();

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

    bool utf8_ = false;
    // The status line: the rows of the window it was set up for (0 while
    // there is none), what it should show and what it shows.
    int statusRows_ = 0;
    std::string statusFull_;
    std::string statusBrief_;
    std::string statusDrawn_;
    bool statusWanted_ = false;
    bool restorePrepared_ = false;  // restoreTerminal's bytes are this writer's
    int64_t statusDrawnAt_ = 0;
};

// Whether the user's locale reads text as UTF-8 (LC_ALL, LC_CTYPE, LANG),
// for markUtf8; the process's own locale is left as it was. Looked up once
// in a process; the processes it starts afterwards have the answer.
bool localeIsUtf8();

// Appends `text` to `to` as the writer shows it on a terminal (the rule
// above): line ends pass, every other control byte, DEL and C1 control shows
// as '.'; with `utf8`, well-formed UTF-8 characters from U+00A0 on pass
// whole, otherwise (an 8-bit terminal) the bytes from 0xA0 on pass. So the
// text can start no control sequence; what it can still do is end a line.
void appendShownSafely(std::string& to, const char* text, std::size_t length, bool utf8);

// For the endings that skip the writer's own clean-up (a signal handler, the
// last resort before _exit): writes the prepared bytes that give the
// terminal back, once, if a status line stands. Async-signal-safe.
void restoreTerminal();

}  // namespace pelkon
