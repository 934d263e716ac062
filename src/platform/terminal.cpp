#include "platform/terminal.h"

#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/standard_output.h"
#include "platform/utf8.h"

namespace pelkon {

namespace {

constexpr std::size_t kPlainFlushSize = 64 * 1024;
constexpr std::size_t kLiveFlushSize = 16 * 1024;
constexpr int64_t kLiveFlushNanos = 15'000'000;  // about one frame

constexpr char kSaveCursor[] = "\0337";
constexpr char kRestoreCursor[] = "\0338";
// The whole window scrolls again (the cursor goes home: saved around it).
constexpr char kWholeWindowScrolls[] = "\033[r";
constexpr char kEraseLine[] = "\033[2K";
constexpr char kEraseBelow[] = "\033[J";
constexpr char kCursorVisible[] = "\033[?25h";
// Down a row, scrolling when the cursor is on the last one: room for the
// status line without losing a row of text.
constexpr char kIndex[] = "\033D";
constexpr char kCursorUp[] = "\033[A";

// Set by SIGWINCH; taken up at the next output.
volatile std::sig_atomic_t windowChangeSeen = 0;

extern "C" void onWindowChange(int) {
    windowChangeSeen = 1;
}

void restoreForStop();

// Ctrl-Z: the shell gets the terminal back while the run is stopped, and
// the status line is set up again when it goes on (taken up like a window
// change).
extern "C" void onTerminalStop(int) {
    int saved = errno;
    restoreForStop();
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction previous {};
    sigaction(SIGTSTP, &stop, &previous);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    raise(SIGTSTP);  // stopped here until continued
    sigaction(SIGTSTP, &previous, nullptr);
    windowChangeSeen = 1;
    errno = saved;
}

// Restarted calls keep every other read and write as it was; a wait for an
// answer (poll) still returns to take the change up.
void watchWindowSize() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    action.sa_handler = onWindowChange;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, nullptr);
    // A stop that the shell ignores (no job control) stays ignored.
    struct sigaction inherited {};
    if (sigaction(SIGTSTP, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) return;
    action.sa_handler = onTerminalStop;
    sigaction(SIGTSTP, &action, nullptr);
}

// The bytes that give the terminal back, prepared beforehand in one of two
// slots (a signal may come while the other is being written); -1: none.
constexpr std::size_t kRestoreCapacity = 64;
char restoreBytes[2][kRestoreCapacity];
std::size_t restoreLength[2] = {};
int restoreFd = -1;
volatile std::sig_atomic_t restoreSlot = -1;

int64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool printable(unsigned char c) {
    return c >= 0x20 && c < 0x7F;
}

// Printable ASCII or the line end: passes to a terminal unchanged.
bool harmless(unsigned char c) {
    return c < 0x20 ? c == '\n' : c < 0x7F;
}

// True when every byte is printable ASCII; eight bytes at a time.
bool allPrintable(const char* text, std::size_t length) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t x;
        std::memcpy(&x, text + i, 8);
        uint64_t below = (x - ones * 0x20) & ~x;  // a byte below 0x20
        uint64_t above = (x + ones) | x;          // a byte of 0x7F or more
        if ((below | above) & highs) return false;
    }
    for (; i < length; ++i) {
        if (!printable(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

void writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone left the terminal non-blocking: wait until it takes more.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
            continue;
        }
        if (n <= 0) {  // a closed console loses its text; the end of the run tells
            if (fd == STDOUT_FILENO) noteStandardOutputFailure(n < 0 ? errno : EIO);
            return;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Decimal digits of a number, written backwards from `end`.
char* putDecimal(char* end, unsigned value) {
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

}  // namespace

namespace {

bool lookUpLocaleIsUtf8() {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    std::string saved = current ? current : "C";
    bool utf8 = false;
    if (std::setlocale(LC_CTYPE, "")) {
        const char* codeset = nl_langinfo(CODESET);
        utf8 = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    }
    std::setlocale(LC_CTYPE, saved.c_str());
    return utf8;
}

}  // namespace

// The character set of the user's locale, the process's own left as it
// was; looked up once (the locale's files are read for it).
bool localeIsUtf8() {
    static const bool utf8 = lookUpLocaleIsUtf8();
    return utf8;
}

ScreenWriter::ScreenWriter(int fd, bool live, int columns, int rows)
    : fd_(fd), live_(live), safe_(live), columns_(columns > 0 ? columns : 80), rows_(rows > 0 ? rows : 25) {}

ScreenWriter::~ScreenWriter() {
    flush();
    endStatus();
}

void restoreTerminal() {
    int slot = restoreSlot;
    if (slot < 0) return;
    restoreSlot = -1;
    if (::write(restoreFd, restoreBytes[slot], restoreLength[slot]) < 0) {
        // nothing more can be done here
    }
}

namespace {
// The restore stays armed: the stop is no ending.
void restoreForStop() {
    int slot = restoreSlot;
    if (slot < 0) return;
    if (::write(restoreFd, restoreBytes[slot], restoreLength[slot]) < 0) {
        // nothing more can be done here
    }
}
}  // namespace

void ScreenWriter::setStatus(const char* full, std::size_t fullLength, const char* brief, std::size_t briefLength) {
    if (!live_) return;
    statusFull_.assign(full, fullLength);
    statusBrief_.assign(brief, briefLength);
    statusWanted_ = true;
    if (monotonicNanos() - statusDrawnAt_ >= kLiveFlushNanos) {
        doFlush();
    } else {
        flushIfDue();
    }
}

void ScreenWriter::endStatus() {
    if (!restorePrepared_) return;
    flush();
    restoreTerminal();
    restorePrepared_ = false;
    statusRows_ = 0;
    statusWanted_ = false;
    statusDrawn_.clear();
}

void ScreenWriter::takeWindowChange() {
    if (!live_ || !windowChangeSeen) return;
    doFlush();
}

// A window too small for a status line and a row of text gets none.
void ScreenWriter::appendStatusSetup() {
    if (rows_ < 2) {
        prepareRestore(0);
        return;
    }
    watchWindowSize();
    char region[32];
    int n = std::snprintf(region, sizeof region, "\033[1;%dr", rows_ - 1);
    append(kIndex, sizeof kIndex - 1);
    append(kSaveCursor, sizeof kSaveCursor - 1);
    append(region, static_cast<std::size_t>(n));
    append(kRestoreCursor, sizeof kRestoreCursor - 1);
    append(kCursorUp, sizeof kCursorUp - 1);
    statusRows_ = rows_;
    statusDrawn_.assign(1, '\0');  // nothing drawn on the new line yet
    prepareRestore(statusRows_);
}

// `statusRow` is the row to erase (counted from 1), 0 for none.
void ScreenWriter::prepareRestore(int statusRow) {
    int slot = restoreSlot == 0 ? 1 : 0;
    char erase[32] = "";
    if (statusRow > 0) std::snprintf(erase, sizeof erase, "\033[%d;1H%s", statusRow, kEraseLine);
    int n = std::snprintf(restoreBytes[slot], kRestoreCapacity, "%s%s%s%s%s", kSaveCursor, kWholeWindowScrolls, erase,
                          kRestoreCursor, kCursorVisible);
    if (n <= 0 || static_cast<std::size_t>(n) >= kRestoreCapacity) return;
    restoreLength[slot] = static_cast<std::size_t>(n);
    restoreFd = fd_;
    restoreSlot = slot;
    restorePrepared_ = true;
}

// The status text as wide as the window allows, one column to spare so that
// the terminal never wraps it.
void ScreenWriter::appendStatusDraw() {
    auto width = static_cast<std::size_t>(columns_ - 1);
    const std::string& text = statusFull_.size() <= width    ? statusFull_
                              : statusBrief_.size() <= width ? statusBrief_
                                                             : std::string();
    if (text == statusDrawn_) return;
    char move[32];
    int n = std::snprintf(move, sizeof move, "\033[%d;1H", statusRows_);
    append(kSaveCursor, sizeof kSaveCursor - 1);
    append(move, static_cast<std::size_t>(n));
    append(kEraseLine, sizeof kEraseLine - 1);
    append(text.data(), text.size());
    append(kRestoreCursor, sizeof kRestoreCursor - 1);
    statusDrawn_ = text;
}

// A new window size: the old status line, below the cursor wherever the
// terminal has put it, is erased, and the region set up for the new size.
bool ScreenWriter::windowChanged() {
    if (!windowChangeSeen) return false;
    windowChangeSeen = 0;
    winsize ws{};
    if (ioctl(fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
    columns_ = ws.ws_col;
    rows_ = ws.ws_row;
    if (statusRows_ == 0 && !statusWanted_) return true;
    append(kSaveCursor, sizeof kSaveCursor - 1);
    append(kWholeWindowScrolls, sizeof kWholeWindowScrolls - 1);
    append(kRestoreCursor, sizeof kRestoreCursor - 1);
    append(kEraseBelow, sizeof kEraseBelow - 1);
    statusRows_ = 0;
    appendStatusSetup();
    return true;
}

void ScreenWriter::write(const char* text, std::size_t length) {
    if (length == 0) return;
    if (!live_) {
        if (safe_) {
            notePendingStart();
            appendSafe(pending_, text, length);
        } else {
            append(text, length);
        }
        if (pending_.size() >= kPlainFlushSize) doFlush();
        return;
    }
    std::size_t before = pending_.size();
    notePendingStart();
    appendSafe(pending_, text, length);
    track(pending_.data() + before, pending_.size() - before);
    flushIfDue();
}

void ScreenWriter::flush() {
    doFlush();
}

void ScreenWriter::doFlush() {
    if (live_) {
        windowChanged();
        // ESC 8 puts the cursor back but drops a wrap the terminal still
        // owes (text that ended in the last column), and the next character
        // would land on that last cell: the status line waits until the
        // text has moved on.
        if (statusWanted_ && !wrapPending_) {
            if (statusRows_ == 0 && !restorePrepared_) appendStatusSetup();
            if (statusRows_ > 0) {
                appendStatusDraw();
                statusDrawnAt_ = monotonicNanos();
            }
        }
    }
    if (!pending_.empty()) writeAll(fd_, pending_.data(), pending_.size());
    pending_.clear();
}

uint16_t ScreenWriter::cursor() {
    if (!live_) return 0;
    // Row and column have a byte each; a larger screen is told in part.
    return static_cast<uint16_t>(std::min(row_, 255) * 256 + std::min(column_, 255));
}

void ScreenWriter::moveCursor(uint16_t position) {
    if (!live_) return;
    appendMove(position);
    setPosition(position);
    flushIfDue();
}

void ScreenWriter::noteEcho(const std::string& line, bool lineEnded) {
    if (!live_) return;
    track(line.data(), line.size());
    if (lineEnded) track("\n", 1);
}

void ScreenWriter::notePendingStart() {
    if (pending_.empty() && live_) firstPendingAt_ = monotonicNanos();
}

void ScreenWriter::append(const char* text, std::size_t length) {
    notePendingStart();
    pending_.append(text, length);
}

void ScreenWriter::appendSafe(std::string& to, const char* text, std::size_t length) {
    appendShownSafely(to, text, length, utf8_);
}

void appendShownSafely(std::string& to, const char* text, std::size_t length, bool utf8) {
    std::size_t body = length > 0 && text[length - 1] == '\n' ? length - 1 : length;
    if (allPrintable(text, body)) {
        to.append(text, length);
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length;) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            to.push_back(harmless(c) ? static_cast<char>(c) : '.');
            ++i;
            continue;
        }
        if (utf8) {
            Utf8Char ch = readUtf8(text + i, length - i);
            if (ch.wellFormed) {
                if (isControlCode(ch.code)) {
                    to.push_back('.');  // U+0080 to U+009F, the C1 controls
                } else {
                    to.append(text + i, ch.length);
                }
                i += ch.length;
                continue;
            }
        }
        // Bytes 0x80 to 0x9F are the C1 controls of an 8-bit terminal.
        to.push_back(c < 0xA0 ? '.' : static_cast<char>(c));
        ++i;
    }
}

void ScreenWriter::appendMove(uint16_t position) {
    char sequence[16];
    char* end = sequence + sizeof sequence;
    char* p = end;
    *--p = 'H';
    p = putDecimal(p, static_cast<unsigned>((position & 0xFF) + 1));
    *--p = ';';
    p = putDecimal(p, static_cast<unsigned>((position >> 8) + 1));
    *--p = '[';
    *--p = '\033';
    append(p, static_cast<std::size_t>(end - p));
}

void ScreenWriter::setPosition(uint16_t position) {
    row_ = std::min(position >> 8, rows_ - 1);
    column_ = std::min(position & 0xFF, columns_ - 1);
    wrapPending_ = false;
}

void ScreenWriter::flushIfDue() {
    if (pending_.empty()) return;
    if (pending_.size() >= kLiveFlushSize || monotonicNanos() - firstPendingAt_ >= kLiveFlushNanos) doFlush();
}

// Moves the tracked cursor over `cells` printed cells, with the terminal's
// deferred wrap: a cell in the last column leaves the cursor there, and the
// next cell goes to the start of the next row. Below the last row the screen
// scrolls, so the row stays the last one.
void ScreenWriter::advance(std::size_t cells) {
    if (cells == 0) return;
    if (wrapPending_) {
        row_ = std::min(row_ + 1, rows_ - 1);
        column_ = 0;
        wrapPending_ = false;
    }
    auto room = static_cast<std::size_t>(columns_ - column_);
    if (cells < room) {
        column_ += static_cast<int>(cells);
        return;
    }
    auto width = static_cast<std::size_t>(columns_);
    cells -= room;  // what goes on the rows below
    if (cells > 0) {
        std::size_t rowsDown = (cells - 1) / width + 1;
        row_ = static_cast<int>(std::min(static_cast<std::size_t>(row_) + rowsDown, static_cast<std::size_t>(rows_ - 1)));
        cells -= (rowsDown - 1) * width;
    } else {
        cells = width;
    }
    if (cells == width) {
        column_ = columns_ - 1;
        wrapPending_ = true;
    } else {
        column_ = static_cast<int>(cells);
    }
}

void ScreenWriter::track(const char* text, std::size_t length) {
    std::size_t i = 0;
    while (i < length) {
        auto c = static_cast<unsigned char>(text[i]);
        if (printable(c)) {
            std::size_t run = i + 1;
            while (run < length && printable(static_cast<unsigned char>(text[run]))) ++run;
            advance(run - i);
            i = run;
            continue;
        }
        ++i;
        if (c == '\n') {  // the terminal driver sends CR LF
            row_ = std::min(row_ + 1, rows_ - 1);
            column_ = 0;
            wrapPending_ = false;
        } else if (c == '\r') {
            column_ = 0;
            wrapPending_ = false;
        } else if (c == '\b') {
            if (column_ > 0) --column_;
            wrapPending_ = false;
        } else if (c == '\t') {
            column_ = std::min((column_ / 8 + 1) * 8, columns_ - 1);
        } else if (c >= 0xC0) {
            advance(1);  // the first byte of a UTF-8 character: one cell
        }
        // Other control bytes and UTF-8 continuation bytes take no cell.
    }
}

}  // namespace pelkon
