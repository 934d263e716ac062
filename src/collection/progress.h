// The progress line of a collection on a terminal's standard error: files
// done of all, failures so far, elapsed and remaining time, redrawn in place
// and cut to the terminal's width; erased before any other text and at the
// end. Nothing at all when standard error is no terminal (or TERM=dumb).
#pragma once

#include <chrono>
#include <string>

namespace pelkon {

class ProgressLine {
public:
    ProgressLine(unsigned total, bool live);
    bool live() const { return live_; }
    // Redraws with `done` files finished, `failed` of them failed (at once
    // after an erase, else at most ten times a second).
    void show(unsigned done, unsigned failed);
    // Takes the line away (before other text, and at the end).
    void erase();

    // "3/10 files, 1 failed, 0:12 elapsed, about 0:28 left", without
    // control sequences.
    static std::string text(unsigned done, unsigned total, unsigned failed, double elapsedSeconds);

private:
    unsigned total_;
    bool live_;
    bool shown_ = false;
    unsigned width_ = 80;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDrawn_;
};

// Whether standard error is a terminal that takes control sequences.
bool errorIsLiveTerminal();

}  // namespace pelkon
