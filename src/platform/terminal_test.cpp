#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pelkon {
namespace {

const std::string kSave = "\0337";
const std::string kRestore = "\0338";

// A deleted temporary file: the writer's descriptor, read back as bytes.
class Capture {
public:
    Capture() {
        char name[] = "/tmp/pelkon-screen-XXXXXX";
        fd_ = mkstemp(name);
        if (fd_ >= 0) unlink(name);
    }
    ~Capture() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    std::string bytes() const {
        struct stat st {};
        fstat(fd_, &st);
        std::string out(static_cast<std::size_t>(st.st_size), '\0');
        ssize_t n = pread(fd_, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

private:
    int fd_ = -1;
};

void put(ScreenWriter& w, const std::string& text) {
    w.write(text.data(), text.size());
}

TEST(ScreenWriterPlain, WritesTheTextAloneWhateverTheScreenCalls) {
    Capture out;
    {
        ScreenWriter w(out.fd(), false);
        put(w, "Banner\n");
        EXPECT_EQ(w.cursor(), 0);
        w.moveCursor(0x063C);
        put(w, " Enter instrument name:");
        w.noteEcho("piano");
        put(w, "\n Meta event \033]0;t\007\n");  // a pipe gets the file's bytes as they are
        w.moveCursor(0);
    }  // the end of the writer writes what is left
    EXPECT_EQ(out.bytes(), "Banner\n Enter instrument name:\n Meta event \033]0;t\007\n");
}

TEST(ScreenWriterPlain, TerminalWithoutControlSequencesGetsSafeText) {
    Capture out;
    ScreenWriter w(out.fd(), false);
    w.keepTextSafe(true);
    put(w, " Text \033]0;pwned\007 \x7f\r\tend\n");
    w.flush();
    EXPECT_EQ(out.bytes(), " Text .]0;pwned. ...end\n");
}

// The cursor calls as absolute moves; the tracked position follows the moves
// and the text written after them.
TEST(ScreenWriterLive, MovesTheCursorWhereAsked) {
    Capture out;
    ScreenWriter w(out.fd(), true);
    put(w, "ab\n cd");
    uint16_t where = w.cursor();
    EXPECT_EQ(where, 0x0103);
    w.moveCursor(0x063C);
    EXPECT_EQ(w.cursor(), 0x063C);
    put(w, "x");
    EXPECT_EQ(w.cursor(), 0x063D);
    w.moveCursor(where);
    EXPECT_EQ(w.cursor(), 0x0103);
    put(w, "e");
    w.flush();
    EXPECT_EQ(out.bytes(), "ab\n cd\033[7;61Hx\033[2;4He");
}

struct TrackCase {
    const char* text;
    uint16_t expected;
};

TEST(ScreenWriterLive, TracksTheCursorLikeTheTerminal) {
    // A screen of 10 columns and 5 rows.
    const std::vector<TrackCase> cases = {
        {"", 0x0000},
        {"abc", 0x0003},
        {"abcdefghij", 0x0009},   // the last column: the wrap waits
        {"abcdefghijk", 0x0101},  // and happens with the next cell
        {"abcdefghij\n", 0x0100}, // a line end after a full row: one row down
        {"abcdefghijklmnopqrst", 0x0109},
        {"abcdefghijklmnopqrstuvwxy", 0x0205},
        {"\n\n\n\n\n\n", 0x0400},  // below the last row the screen scrolls
        {"\n\n\n\nabcdefghijk", 0x0401},
        {"\xc3\xa9t", 0x0002},  // one cell for a two-byte character
        {"a\033b\t", 0x0004},  // control bytes show as '.', a cell each
    };
    for (const TrackCase& c : cases) {
        Capture out;
        ScreenWriter w(out.fd(), true, 10, 5);
        put(w, c.text);
        EXPECT_EQ(w.cursor(), c.expected) << '"' << c.text << '"';
    }
}

TEST(ScreenWriterLive, TypedEchoMovesTheTrackedCursor) {
    Capture out;
    ScreenWriter w(out.fd(), true);
    put(w, " Enter instrument name:");
    EXPECT_EQ(w.cursor(), 0x0017);
    w.noteEcho(std::string(57, 'x'));  // 23 + 57 fills the row; Enter goes one down
    EXPECT_EQ(w.cursor(), 0x0100);
    put(w, " Enter instrument name:");
    w.noteEcho(std::string(58, 'y'));  // one cell onto the next row
    EXPECT_EQ(w.cursor(), 0x0300);
    w.noteEcho("abc", false);  // end of input: no line end was echoed
    EXPECT_EQ(w.cursor(), 0x0303);
    w.noteEcho("\tx\by", false);  // the terminal's own tab stops and backspace
    EXPECT_EQ(w.cursor(), 0x0309);
}

// C0 controls, DEL and the C1 controls show as dots. In an 8-bit locale
// every byte 0x80 to 0x9F is a C1 control; in a UTF-8 one only U+0080 to
// U+009F are, and bytes 0x80 to 0x9F inside other characters are theirs,
// while stray ones (no well-formed character) still show as dots.
TEST(ScreenWriterLive, TextFromTheFileCannotActAsControlSequence) {
    const std::string text = " \033]0;pwned\007 \x7f \xc2\x9b" "31m caf\xc3\xa9 \xc5\x9b \x9b" "2J \xe2\x80\x9c"
                             " \xe2\x80 \xed\xa0\x80 \xf0\x9f\x8e\xb5\n";
    const struct {
        bool utf8;
        std::string shown;
    } cases[] = {
        {false, " .]0;pwned. . \xc2.31m caf\xc3\xa9 \xc5. .2J \xe2.. \xe2. \xed\xa0. \xf0..\xb5\n"},
        {true, " .]0;pwned. . .31m caf\xc3\xa9 \xc5\x9b .2J \xe2\x80\x9c \xe2. \xed\xa0. \xf0\x9f\x8e\xb5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8 ? "UTF-8" : "8-bit");
        Capture out;
        ScreenWriter w(out.fd(), true);
        w.markUtf8(c.utf8);
        put(w, text);
        w.flush();
        EXPECT_EQ(out.bytes(), c.shown);
        // A terminal without control sequences gets the same text.
        Capture plain;
        ScreenWriter p(plain.fd(), false);
        p.keepTextSafe(true);
        p.markUtf8(c.utf8);
        put(p, text);
        p.flush();
        EXPECT_EQ(plain.bytes(), c.shown);
    }
    // A pipe or a file gets the bytes as they are.
    Capture file;
    ScreenWriter f(file.fd(), false);
    put(f, text);
    f.flush();
    EXPECT_EQ(file.bytes(), text);
}

TEST(ScreenWriterLive, GatheredOutputGoesOutBySizeAndByAge) {
    Capture out;
    ScreenWriter w(out.fd(), true);
    std::string big(20 * 1024, 'z');
    put(w, big);
    EXPECT_EQ(out.bytes(), big);  // over 16 KB: written at once

    put(w, "a");
    w.moveCursor(0x063C);
    EXPECT_EQ(out.bytes(), big);  // young and small: held back
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    put(w, "b");  // older than a frame: the next print writes it all
    EXPECT_EQ(out.bytes(), big + "a\033[7;61Hb");
}

TEST(ScreenWriterPlain, NonBlockingDescriptorLosesNothing) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    std::string received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the pipe fill
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    });
    std::string expected;
    {
        ScreenWriter w(fds[1], false);
        for (int i = 0; i < 5000; ++i) {
            std::string line = "line " + std::to_string(i) + " of the listing\n";
            put(w, line);
            expected += line;
        }
        w.flush();
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace pelkon

namespace pelkon {
namespace {

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

const std::string kRegionFor25 = "\033D" + kSave + "\033[1;24r" + kRestore + "\033[A";
const std::string kGivenBackFor25 = kSave + "\033[r\033[25;1H\033[2K" + kRestore + "\033[?25h";

std::string status(int row, const std::string& text) {
    return kSave + "\033[" + std::to_string(row) + ";1H\033[2K" + text + kRestore;
}

void setStatus(ScreenWriter& w, const std::string& full, const std::string& brief) {
    w.setStatus(full.data(), full.size(), brief.data(), brief.size());
}

// The first status line makes room at the bottom and keeps the text above
// it; the text goes before it, a status line that did not change is not
// drawn again, and the end gives the terminal back.
TEST(ScreenWriterStatus, RegionAboveTheBottomLineAndBackAtTheEnd) {
    Capture out;
    {
        ScreenWriter w(out.fd(), true, 80, 25);
        put(w, "text\n");
        setStatus(w, "Channel used:  3", "Used:  3");
        w.flush();
        EXPECT_EQ(out.bytes(), "text\n" + kRegionFor25 + status(25, "Channel used:  3"));
        setStatus(w, "Channel used:  3", "Used:  3");
        put(w, "more\n");
        w.flush();
        setStatus(w, "Channel used: 12", "Used: 12");
        w.flush();
        EXPECT_EQ(out.bytes(), "text\n" + kRegionFor25 + status(25, "Channel used:  3") + "more\n" +
                                   status(25, "Channel used: 12"));
    }
    EXPECT_EQ(out.bytes(), "text\n" + kRegionFor25 + status(25, "Channel used:  3") + "more\n" +
                               status(25, "Channel used: 12") + kGivenBackFor25);
}

// The status line never reaches the last column (no wrap): the brief form
// where the full one does not fit, nothing where neither does; a window of
// one row has no status line.
TEST(ScreenWriterStatus, CutToTheWidthNeverWrapped) {
    const struct {
        int columns;
        std::string shown;
    } cases[] = {{17, "Channel used: 42"}, {16, "Used: 42"}, {9, "Used: 42"}, {8, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        Capture out;
        ScreenWriter w(out.fd(), true, c.columns, 25);
        setStatus(w, "Channel used: 42", "Used: 42");
        w.flush();
        EXPECT_EQ(out.bytes(), kRegionFor25 + status(25, c.shown));
    }
    Capture one;
    {
        ScreenWriter w(one.fd(), true, 80, 1);
        setStatus(w, "Channel used: 42", "Used: 42");
        put(w, "x\n");
        w.flush();
        EXPECT_EQ(one.bytes(), "x\n");
    }
    EXPECT_EQ(one.bytes(), "x\n" + kSave + "\033[r" + kRestore + "\033[?25h");
}

// Text that ends in the last column leaves the terminal owing a wrap, which
// ESC 8 drops: the next character would land on that last cell. The status
// line waits until the text has moved on, its first setting as well.
TEST(ScreenWriterStatus, WaitsWhileTheCursorOwesAWrap) {
    const std::string row(20, 'a');
    Capture out;
    ScreenWriter w(out.fd(), true, 20, 25);
    put(w, row);
    setStatus(w, "Channel used:  1", "Used:  1");
    w.flush();
    EXPECT_EQ(out.bytes(), row);
    put(w, "b\n");
    w.flush();
    EXPECT_EQ(out.bytes(), row + "b\n" + kRegionFor25 + status(25, "Channel used:  1"));
    put(w, row);
    setStatus(w, "Channel used:  2", "Used:  2");
    w.flush();
    EXPECT_EQ(out.bytes(), row + "b\n" + kRegionFor25 + status(25, "Channel used:  1") + row);
    put(w, "\n");
    w.flush();
    EXPECT_EQ(out.bytes(),
              row + "b\n" + kRegionFor25 + status(25, "Channel used:  1") + row + "\n" + status(25, "Channel used:  2"));
}

// A signal's ending writes the prepared bytes once; the writer's own end
// then has nothing left to give back.
TEST(ScreenWriterStatus, RestoreForASignalIsPreparedAndWrittenOnce) {
    Capture out;
    {
        ScreenWriter w(out.fd(), true, 80, 25);
        setStatus(w, "Channel used:  1", "Used:  1");
        w.flush();
        std::size_t before = out.bytes().size();
        restoreTerminal();
        restoreTerminal();
        EXPECT_EQ(out.bytes().substr(before), kGivenBackFor25);
        before = out.bytes().size();
        w.endStatus();
        EXPECT_EQ(out.bytes().size(), before);
    }
    restoreTerminal();  // nothing armed any more
    EXPECT_EQ(countOf(out.bytes(), "\033[r"), 1);
}

// A status line that changes with no other output goes out by age: the
// first at once, those within a frame of it held back, the next one later
// drawn without a print or a flush to push it.
TEST(ScreenWriterStatus, ChangesAloneGoOutByAge) {
    Capture out;
    ScreenWriter w(out.fd(), true, 80, 25);
    setStatus(w, "Channel used:  1", "Used:  1");
    EXPECT_EQ(out.bytes(), kRegionFor25 + status(25, "Channel used:  1"));
    setStatus(w, "Channel used:  2", "Used:  2");
    EXPECT_EQ(out.bytes(), kRegionFor25 + status(25, "Channel used:  1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    setStatus(w, "Channel used:  3", "Used:  3");
    EXPECT_EQ(out.bytes(), kRegionFor25 + status(25, "Channel used:  1") + status(25, "Channel used:  3"));
}

TEST(ScreenWriterStatus, NoneInPlainText) {
    Capture out;
    {
        ScreenWriter w(out.fd(), false);
        w.keepTextSafe(true);
        put(w, "a\n");
        setStatus(w, "Channel used:  1", "Used:  1");
        put(w, "b\n");
    }
    restoreTerminal();
    EXPECT_EQ(out.bytes(), "a\nb\n");
}

// In a real terminal whose window changes size: the old status line is
// erased below the cursor and the region set up for the new size.
TEST(ScreenWriterStatus, WindowChangeMovesTheStatusLine) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &size), 0);
    std::string seen;
    auto drain = [&] {
        fcntl(master, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<std::size_t>(n));
    };
    {
        ScreenWriter w(slave, true, 80, 25);
        setStatus(w, "Channel used:  7", "Used:  7");
        w.flush();
        drain();
        EXPECT_EQ(seen, kRegionFor25 + status(25, "Channel used:  7"));
        seen.clear();
        size.ws_row = 10;
        size.ws_col = 12;
        ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &size), 0);
        raise(SIGWINCH);
        w.takeWindowChange();
        drain();
        EXPECT_EQ(seen, kSave + "\033[r" + kRestore + "\033[J" + "\033D" + kSave + "\033[1;9r" + kRestore + "\033[A" +
                            status(10, "Used:  7"));
        seen.clear();
    }
    drain();
    EXPECT_EQ(seen, kSave + "\033[r\033[10;1H\033[2K" + kRestore + "\033[?25h");
    close(slave);
    close(master);
}

}  // namespace
}  // namespace pelkon
