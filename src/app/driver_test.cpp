#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "app/driver.h"
#include "cli_text.h"
#include "fixture.h"
#include "job/errors.h"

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
}

// Every numbered error has its words for standard error; they are left out
// when standard error is standard output's file.
TEST_F(ReportErrorTest, EveryCodeHasWords) {
    for (int code = 1; code <= errorCount; ++code) {
        SCOPED_TRACE(code);
        ASSERT_NE(errorWords[code - 1].words, nullptr);
        const std::string tail = " (error " + std::to_string(code) + ")\n";
        fake.errors.clear();
        reportError(code, std::string("X"));
        ASSERT_GT(fake.errors.size(), std::string("pelkon: ").size() + tail.size());
        EXPECT_EQ(fake.errors.compare(0, 8, "pelkon: "), 0) << fake.errors;
        EXPECT_EQ(fake.errors.compare(fake.errors.size() - tail.size(), tail.size(), tail), 0) << fake.errors;
        EXPECT_EQ(countOf(fake.errors, "\n"), 1) << fake.errors;
        fake.sharedErrorOutput = true;
        fake.errors.clear();
        reportError(code, std::string("X"));
        EXPECT_EQ(fake.errors, "");
        fake.sharedErrorOutput = false;
    }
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
    EXPECT_EQ(fake.output, "pelkon " PELKON_VERSION "\n" + kVersionNotice);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}

TEST_F(DriverTest, Format2IsRefusedWithoutANumberedError) {
    Bytes file = midiFile(2, 96, {Track().event(0, {0x90, 60, 100}).end()});
    EXPECT_EQ(convert(file), 1);
    EXPECT_EQ(countOf(fake.output, "Error"), 0) << fake.output;
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"in.mid"});
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
}

// A file system without unnamed files: the new target is a hidden stand-in
// until it takes its name, and the spill file is removed as soon as it is
// made. Installed over the fixture's fake for its lifetime.
class NoUnnamedFiles : public FakePlatform {
public:
    SysResult createUnnamed(const std::string&) override { return SysResult{-1, EOPNOTSUPP}; }
};

// A failure in the output stage, up to the flush to the disk, leaves the old
// target as it was and no file of the run, whether the new target has no
// name or a stand-in's. Write calls of this run: the header, then the flush;
// read calls: the old target's first bytes, the source, then the spill file.
TEST_F(DriverTest, OutputStageFailures) {
    struct Case {
        const char* name;
        int failWrite, shortWrite, failRead, syncError;
        std::string line;
    };
    const std::string targetPath = dir.file("out.kbx");
    const std::string spill = dir.path() + "/pelkon-";
    const Case cases[] = {
        {"HeaderWrite", 1, 0, 0, 0, "\nError XX06 : Cannot write file - $TGT\n"},
        {"HeaderShort", 0, 1, 0, 0, "\nError XX07 : Disk full\n"},
        {"SpillRead", 0, 0, 3, 0, "\nError XX05 : Cannot read file - TEMP FILE\n"},
        {"FlushWrite", 2, 0, 0, 0, "\nError XX06 : Cannot write file - $TGT\n"},
        {"FlushShort", 0, 2, 0, 0, "\nError XX07 : Disk full\n"},
        {"SyncFails", 0, 0, 0, EIO, "\nError XX06 : Cannot write file - $TGT\n"},
        {"SyncFindsTheDiskFull", 0, 0, 0, EDQUOT, "\nError XX07 : Disk full\n"},
    };
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
        std::optional<NoUnnamedFiles> standIns;
        if (!unnamed) standIns.emplace().environmentVars = fake.environmentVars;
        FakePlatform& p = standIns ? *standIns : fake;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            resetProgramState();
            placeOldTarget();
            p.output.clear();
            p.writeCalls = p.readCalls = 0;
            p.failWriteAt = c.failWrite;
            p.shortWriteAt = c.shortWrite;
            p.failReadAt = c.failRead;
            p.syncError = c.syncError;
            EXPECT_EQ(convert(song()), 1);
            std::string line = c.line;
            if (std::size_t at = line.find("$TGT"); at != std::string::npos) {
                line.replace(at, 4, upper(dir.file("out.kbx")));
            }
            EXPECT_NE(p.output.find(line), std::string::npos) << p.output;
            EXPECT_EQ(countOf(p.output, "Error"), 1);
            EXPECT_EQ(target(), kOldTarget);
            EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.mid", "out.kbx"}));
            EXPECT_EQ(strayFiles(), std::vector<std::string>{});
        }
        // Without a fault the same run replaces it.
        resetProgramState();
        p.failWriteAt = p.shortWriteAt = p.failReadAt = p.syncError = 0;
        ASSERT_EQ(convert(song()), 0) << p.output;
        EXPECT_EQ(target().size(), 37u + 12u);
        EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.mid", "out.kbx"}));
    }
}

// The program's directory plays no part: one that does not exist changes
// nothing, and no file appears in one that does.
TEST_F(DriverTest, ProgramDirectoryDoesNotMatter) {
    writeBytes(dir.file("in.mid"), song());
    TempDir programDir;
    for (const std::string& program : {programDir.path() + "/bin/pelkon", programDir.path() + "/pelkon"}) {
        SCOPED_TRACE(program);
        resetProgramState();
        fake.output.clear();
        std::vector<std::string> all{program, dir.file("in.mid"), dir.file("out.kbx")};
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(runProgram(3, argv.data()), 0) << fake.output;
        EXPECT_EQ(countOf(fake.output, "Error"), 0) << fake.output;
        EXPECT_EQ(music(), (Bytes{0x00, 0x90, 60, 100, 0x20, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00}));
        EXPECT_EQ(listDir(programDir.path()), std::vector<std::string>{});
        EXPECT_EQ(strayFiles(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace pelkon::testing
