#include <string>
#include <vector>

#include "app/driver.h"
#include "app/errors.h"
#include "cli_text.h"
#include "fixture.h"

namespace pelkon::testing {
namespace {

class ReportErrorTest : public PelkonTest {};

TEST_F(ReportErrorTest, NumberedLines) {
    const std::pair<int, std::string> plain[] = {
        {7, "Disk full"},
        {8, "Not recognized second format of DIVISION"},
        {9, "Unknown file format"},
        {10, "Instrument number exceeds 128"},
        {11, "Not enough channel"},
        {12, "Same filename for source and target"},
    };
    for (const auto& [code, message] : plain) {
        fake.output.clear();
        reportError(code);
        EXPECT_EQ(fake.output, "\nError XX" + std::string(code < 10 ? "0" : "") + std::to_string(code) + " : " +
                                   message + "\n");
    }
    fake.output.clear();
    reportError(errUnknownSwitch, 'Z');
    reportError(errColonMissing, 'T');
    reportError(errMemory, std::string("LIST NODE"));
    reportError(errCannotOpen, std::string("TEMP FILE"));
    reportError(errCannotRead, std::string("A.MID"));
    reportError(errCannotWrite, std::string(300, 'N'));
    EXPECT_EQ(fake.output,
              "\nError XX01 : Unknown switch - /Z\n"
              "\nError XX02 : ':' missing in switch /T\n"
              "\nError XX03 : Memory allocation error -LIST NODE\n"
              "\nError XX04 : Cannot open file - TEMP FILE\n"
              "\nError XX05 : Cannot read file - A.MID\n"
              "\nError XX06 : Cannot write file - " +
                  std::string(300, 'N') + "\n");
    EXPECT_FALSE(jobOk());
    EXPECT_EQ(reports.reportsMade, 12);
}

// A name holding '%' is text, not a print format.
TEST_F(ReportErrorTest, ArgumentIsNotAFormat) {
    reportError(errCannotOpen, std::string("%s%d%n.MID"));
    EXPECT_EQ(fake.output, "\nError XX04 : Cannot open file - %s%d%n.MID\n");
}

class DriverTest : public PelkonTest {
protected:
    Bytes song() const {
        return midiFile(0, 96, {Track().event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).end()});
    }
};

TEST_F(DriverTest, SuccessfulRun) {
    EXPECT_EQ(convert(song()), 0) << fake.output;
    EXPECT_EQ(fake.screenCalls.front(), "mode 3");
    EXPECT_EQ(fake.output.compare(0, kBanner.size(), kBanner), 0);
    EXPECT_EQ(countOf(fake.output, "Error"), 0);
    EXPECT_EQ(music(), (Bytes{0x00, 0x90, 60, 100, 0x20, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00}));
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.mid", "out.kbx"}));
}

TEST_F(DriverTest, HelpAndVersion) {
    EXPECT_EQ(run({"--help"}), 0);
    std::string help = fake.output;
    EXPECT_EQ(help.compare(0, kBanner.size() + kUsage.size(), kBanner + kUsage), 0) << help;
    for (const char* part : {"--instruments FILE", "--exact-timing", "-h, --help", "--version", "SOUND", "Exit status"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
    fake.output.clear();
    EXPECT_EQ(run({"song.mid", "-h", "out.kbx"}), 0);
    EXPECT_EQ(fake.output, help);
    fake.output.clear();
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_EQ(fake.output, "pelkon " PELKON_VERSION "\n");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}

TEST_F(DriverTest, Format2IsRefusedWithoutANumberedError) {
    Bytes file = midiFile(2, 96, {Track().event(0, {0x90, 60, 100}).end()});
    EXPECT_EQ(convert(file), 1);
    EXPECT_EQ(countOf(fake.output, "Error"), 0) << fake.output;
    EXPECT_TRUE(target().empty());
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.mid", "out.kbx"}));
}

// A failure in the output stage keeps what was written; the spill file goes
// in every case. Write calls of this run: the header, then the flush.
TEST_F(DriverTest, OutputStageFailures) {
    struct Case {
        const char* name;
        int failWrite, shortWrite, failRead;
        std::string line;
        std::size_t kept;  // bytes of the complete target
        // Standard error: "pelkon: cannot VERB PATH: REASON", the file name of
        // the spill file being generated.
        std::string reasonStart, reasonEnd;
    };
    const std::string targetPath = dir.file("out.kbx");
    const std::string spill = dir.path() + "/pelkon-";
    const Case cases[] = {
        {"HeaderWrite", 1, 0, 0, "\nError XX06 : Cannot write file - $TGT\n", 0, "pelkon: cannot write " + targetPath,
         ": Input/output error\n"},
        {"HeaderShort", 0, 1, 0, "\nError XX07 : Disk full\n", 18, "pelkon: cannot write " + targetPath,
         ": No space left on device\n"},
        {"SpillRead", 0, 0, 2, "\nError XX05 : Cannot read file - $SPILL", 37, "pelkon: cannot read " + spill,
         ": Input/output error\n"},
        {"FlushWrite", 2, 0, 0, "\nError XX06 : Cannot write file - $TGT\n", 37, "pelkon: cannot write " + targetPath,
         ": Input/output error\n"},
        {"FlushShort", 0, 2, 0, "\nError XX07 : Disk full\n", 37 + 6, "pelkon: cannot write " + targetPath,
         ": No space left on device\n"},
    };
    ASSERT_EQ(convert(song()), 0);
    Bytes complete = target();
    ASSERT_EQ(complete.size(), 37u + 12u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetProgramState();
        fake.output.clear();
        fake.errors.clear();
        fake.writeCalls = fake.readCalls = 0;
        fake.failWriteAt = c.failWrite;
        fake.shortWriteAt = c.shortWrite;
        fake.failReadAt = c.failRead;
        EXPECT_EQ(convert(song()), 1);
        std::string line = c.line;
        if (std::size_t at = line.find("$TGT"); at != std::string::npos) line.replace(at, 4, upper(dir.file("out.kbx")));
        if (std::size_t at = line.find("$SPILL"); at != std::string::npos) line.replace(at, 6, dir.path() + "/pelkon-");
        EXPECT_NE(fake.output.find(line), std::string::npos) << fake.output;
        EXPECT_EQ(countOf(fake.output, "Error"), 1);
        EXPECT_EQ(fake.errors.rfind(c.reasonStart, 0), 0u) << fake.errors;
        ASSERT_GE(fake.errors.size(), c.reasonEnd.size());
        EXPECT_EQ(fake.errors.substr(fake.errors.size() - c.reasonEnd.size()), c.reasonEnd);
        EXPECT_EQ(countOf(fake.errors, "\n"), 1);
        EXPECT_EQ(target(), Bytes(complete.begin(), complete.begin() + static_cast<long>(c.kept)));
        EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.mid", "out.kbx"}));
    }
}

// The spill file goes into the directory of argument 0; when that directory
// does not exist, the setup fails and the target stays empty.
TEST_F(DriverTest, SpillDirectoryMissing) {
    writeBytes(dir.file("in.mid"), song());
    TempDir programDir;
    std::string program = programDir.path() + "/bin/pelkon";
    std::vector<std::string> all{program, dir.file("in.mid"), dir.file("out.kbx")};
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(runProgram(3, argv.data()), 1);
    EXPECT_NE(fake.output.find("\nError XX04 : Cannot open file - TEMP FILE\n"), std::string::npos);
    EXPECT_TRUE(target().empty());
}

}  // namespace
}  // namespace pelkon::testing
