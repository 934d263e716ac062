#include "platform/terminal.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace pelkon {

namespace {

constexpr std::size_t kPlainFlushSize = 64 * 1024;
constexpr std::size_t kLiveFlushSize = 16 * 1024;
constexpr int64_t kLiveFlushNanos = 15'000'000;  // about one frame

int64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed console loses its text, nothing else
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

}  // namespace

ScreenWriter::ScreenWriter(int fd, bool live, int columns, int rows)
    : fd_(fd), live_(live), columns_(columns > 0 ? columns : 80), rows_(rows > 0 ? rows : 25) {}

ScreenWriter::~ScreenWriter() {
    flush();
}

void ScreenWriter::write(const char* text, std::size_t length) {
    if (length == 0) return;
    append(text, length);
    if (live_) {
        if (groupOpen_) group_.textLength += length;
        track(text, length);
        if (!groupOpen_) flushIfDue();
    } else if (pending_.size() >= kPlainFlushSize) {
        flush();
    }
}

void ScreenWriter::flush() {
    if (!pending_.empty()) writeAll(fd_, pending_.data(), pending_.size());
    pending_.clear();
    lastGroup_ = Group{};
}

void ScreenWriter::clearScreen() {
    if (!live_) return;
    appendControl("\033[H\033[2J");
    row_ = column_ = 0;
    wrapPending_ = false;
    flush();
}

uint16_t ScreenWriter::cursor() {
    if (!live_) return 0;
    // Save the terminal's own idea of the cursor: the restore then puts it
    // back exactly, whatever the user's typing moved.
    group_ = Group{};
    group_.start = pending_.size();
    appendControl("\0337");
    groupOpen_ = true;
    groupMoved_ = false;
    savedPosition_ = static_cast<uint16_t>(row_ * 256 + column_);
    return savedPosition_;
}

void ScreenWriter::moveCursor(uint16_t position) {
    if (!live_) return;
    if (groupOpen_ && groupMoved_ && position == savedPosition_) {
        appendControl("\0338");
        row_ = position >> 8;
        column_ = position & 0xFF;
        wrapPending_ = false;
        closeGroup();
        flushIfDue();
        return;
    }
    int row = position >> 8;
    int column = position & 0xFF;
    char sequence[32];
    std::snprintf(sequence, sizeof sequence, "\033[%d;%dH", row + 1, column + 1);
    appendControl(sequence);
    row_ = row < rows_ ? row : rows_ - 1;
    column_ = column < columns_ ? column : columns_ - 1;
    wrapPending_ = false;
    if (groupOpen_ && !groupMoved_) {
        groupMoved_ = true;
        group_.target = position;
    } else {
        groupOpen_ = false;
    }
}

void ScreenWriter::closeGroup() {
    groupOpen_ = false;
    group_.end = pending_.size();
    // The same text at the same spot right after the same redraw: the earlier
    // one would be overwritten before anyone could see it.
    if (lastGroup_.end == group_.start && lastGroup_.target == group_.target &&
        lastGroup_.textLength == group_.textLength) {
        std::size_t removed = lastGroup_.end - lastGroup_.start;
        pending_.erase(lastGroup_.start, removed);
        group_.start -= removed;
        group_.end -= removed;
    }
    lastGroup_ = group_;
}

void ScreenWriter::noteEcho(const std::string& line) {
    if (!live_) return;
    track(line.data(), line.size());
    track("\n", 1);
}

void ScreenWriter::append(const char* text, std::size_t length) {
    if (pending_.empty()) firstPendingAt_ = live_ ? monotonicNanos() : 0;
    pending_.append(text, length);
}

void ScreenWriter::appendControl(const std::string& sequence) {
    append(sequence.data(), sequence.size());
}

void ScreenWriter::flushIfDue() {
    if (pending_.size() >= kLiveFlushSize || monotonicNanos() - firstPendingAt_ >= kLiveFlushNanos) flush();
}

void ScreenWriter::track(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++row_;
            column_ = 0;
            wrapPending_ = false;
        } else if (c == '\r') {
            column_ = 0;
            wrapPending_ = false;
        } else if (c == '\b') {
            if (column_ > 0) --column_;
            wrapPending_ = false;
        } else if (c == '\t') {
            column_ = (column_ / 8 + 1) * 8;
            if (column_ >= columns_) column_ = columns_ - 1;
        } else if (c < 0x20 || c == 0x7F || (c & 0xC0) == 0x80) {
            continue;  // no cell of its own
        } else {
            if (wrapPending_) {
                ++row_;
                column_ = 0;
                wrapPending_ = false;
            }
            if (row_ >= rows_) row_ = rows_ - 1;
            if (++column_ >= columns_) {
                column_ = columns_ - 1;
                wrapPending_ = true;
            }
        }
        if (row_ >= rows_) row_ = rows_ - 1;  // the screen scrolled
    }
}

}  // namespace pelkon
