// The built pelkon and kbxdump as a script or a shell user meets them: one
// option syntax for both (bundles, values, prefixes, the one hint), write
// errors on standard output, -q.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli_text.h"
#include "conv_support.h"
#include "files.h"
#include "midi_builder.h"

namespace pelkon::testing {
namespace {

const std::string kPrompt = " Enter instrument name:";
const std::string kHint = "Try 'pelkon --help' for more information.\n";

// Two programs: two prompts when no map answers.
Bytes twoPrograms() {
    Track t;
    t.event(0, {0xC0, 5}).event(0, {0x90, 60, 100}).event(0, {0xC1, 33}).event(0, {0x91, 40, 90});
    t.event(96, {0x80, 60, 0}).event(0, {0x81, 40, 0}).end();
    return midiFile(0, 96, {t});
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        writeBytes(dir.file("song.mid"), twoPrograms());
        writeBytes(dir.file("A.TVQ"), instrumentFile(1));
        writeBytes(dir.file("B.TVQ"), instrumentFile(2));
        writeBytes(dir.file("gm.map"), Bytes{'5', ' ', 'A', '\n', '3', '3', ' ', 'B', '\n'});
        ::mkdir(dir.file("m").c_str(), 0755);
        ::mkdir(dir.file("k").c_str(), 0755);
        writeBytes(dir.file("m/one.mid"), twoPrograms());
        writeBytes(dir.file("m/two.mid"), twoPrograms());
    }
    RunResult pelkon(const std::vector<std::string>& args, const std::string& input = "", bool errorsToOutput = false) {
        RunOptions options;
        options.workingDirectory = dir.path();
        options.input = input;
        options.errorsToOutput = errorsToOutput;
        return runCommand(PELKON_BINARY, args, options);
    }
    RunResult kbxdump(const std::vector<std::string>& args) {
        RunOptions options;
        options.workingDirectory = dir.path();
        return runCommand(KBXDUMP_BINARY, args, options);
    }
    // A shell command line in the work folder (for redirections).
    RunResult shell(const std::string& line) {
        RunOptions options;
        options.workingDirectory = dir.path();
        return runCommand("/bin/sh", {"-c", line}, options);
    }
    // The target of a plain run answered by the map: the bytes every other
    // spelling of the same run must give.
    Bytes reference() {
        RunResult r = pelkon({"--instruments", "gm.map", "song.mid", "ref.kbx"});
        EXPECT_EQ(r.status, 0) << r.output << r.errors;
        return readBytes(dir.file("ref.kbx"));
    }

    TempDir dir;
};

// getopt_long's forms, for the single form, the collection and kbxdump.
TEST_F(CommandLine, BundlesValuesAndPrefixes) {
    Bytes ref = reference();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--instr=gm.map", "song.mid", "a.kbx"},
             {"--instr", "gm.map", "song.mid", "a.kbx"},
             {"song.mid", "--exact", "--instruments=gm.map", "a.kbx"},
         }) {
        SCOPED_TRACE(args[0]);
        RunResult r = pelkon(args);
        EXPECT_EQ(r.status, 0) << r.errors;
        if (args[1] != "--exact") {
            EXPECT_EQ(readBytes(dir.file("a.kbx")), ref);
        }
    }
    // -uvj2 bundled, -t's value joined, a long prefix: the collection runs.
    RunResult c = pelkon({"-uvj2", "-tk", "--instr=gm.map", "m"});
    EXPECT_EQ(c.status, 0) << c.output << c.errors;
    EXPECT_EQ(readBytes(dir.file("k/one.kbx")), ref);
    EXPECT_NE(c.output.find("2 converted"), std::string::npos) << c.output;
    RunResult again = pelkon({"-j", "2", "-u", "--target", "k", "--instruments", "gm.map", "m"});
    EXPECT_NE(again.output.find("2 skipped"), std::string::npos) << again.output;
    // kbxdump: -qj2 with --sources, the long option by a prefix.
    RunResult check = kbxdump({"-qj2", "--sources=m", "k"});
    EXPECT_EQ(check.status, 0) << check.errors;
    EXPECT_EQ(check.output, "");
    EXPECT_EQ(kbxdump({"-q", "--sou", "song.mid", "k/one.kbx"}).status, 2);  // --source or --sources
    EXPECT_EQ(kbxdump({"--qu", "k/one.kbx"}).status, 0);
}

struct UsageCase {
    std::vector<std::string> args;
    std::string firstLine;  // standard error's first line; the hint follows
};

// A wrong dash option: two lines on standard error, nothing on standard
// output (no banner, no usage), exit 2, nothing made.
TEST_F(CommandLine, AWrongOptionSaysSoOnStandardErrorAlone) {
    const UsageCase table[] = {
        {{"--bogus", "song.mid", "x.kbx"}, "pelkon: unrecognized option '--bogus'"},
        {{"-nZ", "song.mid"}, "pelkon: invalid option -- 'Z'"},
        {{"song.mid", "x.kbx", "--ver"}, "pelkon: option '--ver' is ambiguous; possibilities: '--version' '--verbose'"},
        {{"song.mid", "x.kbx", "--instruments"}, "pelkon: option '--instruments' requires an argument"},
        {{"--exact-timing=yes", "song.mid", "x.kbx"}, "pelkon: option '--exact-timing' doesn't allow an argument"},
        {{"-v", "song.mid", "x.kbx"}, "pelkon: option '-v' goes with -t DIR (a whole collection)"},
        {{"-t", "k", "-x", "m"}, "pelkon: invalid option -- 'x'"},
        {{"-t"}, "pelkon: option requires an argument -- 't'"},
    };
    for (const UsageCase& c : table) {
        SCOPED_TRACE(c.firstLine);
        RunResult r = pelkon(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.errors, c.firstLine + "\n" + kHint);
        EXPECT_FALSE(exists(dir.file("x.kbx")));
        EXPECT_EQ(listDir(dir.file("k")), std::vector<std::string>{});
    }
    // A missing name keeps its usage text, and says the same hint.
    RunResult missing = pelkon({"song.mid"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.output, kBanner + kUsage);
    EXPECT_EQ(missing.errors, "pelkon: the KBX file name is missing\n" + kHint);
    RunResult k = kbxdump({"--frob", "x.kbx"});
    EXPECT_EQ(k.status, 2);
    EXPECT_EQ(k.errors, "kbxdump: unrecognized option '--frob'\nTry 'kbxdump --help' for more information.\n");
}

// Standard output on a full disk: said, exit 1; the KBX file made stays
// and is whole.
TEST_F(CommandLine, WriteErrorsOnStandardOutput) {
    const char* lines[] = {
        "pelkon --help",
        "pelkon --version",
        "pelkon --instruments gm.map song.mid full.kbx",
        "pelkon -n --instruments gm.map song.mid",
        "pelkon --instruments gm.map -t k m",
        "kbxdump ref.kbx",
        "kbxdump --help",
        "kbxdump --sources m k",
    };
    reference();
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        std::string program = std::string(line).rfind("pelkon", 0) == 0 ? "pelkon" : "kbxdump";
        std::string rest = std::string(line).substr(program.size());
        std::string binary = program == "pelkon" ? PELKON_BINARY : KBXDUMP_BINARY;
        RunResult r = shell("'" + binary + "'" + rest + " > /dev/full");
        EXPECT_EQ(r.status, 1) << r.errors;
        EXPECT_EQ(r.errors, program + ": write error on standard output: No space left on device\n");
    }
    EXPECT_EQ(readBytes(dir.file("full.kbx")), readBytes(dir.file("ref.kbx")));
    EXPECT_EQ(kbxdump({"-q", "full.kbx", "k/one.kbx", "k/two.kbx"}).status, 0);
    // Where nothing is written, nothing is lost: -q and a full disk.
    RunResult quiet = shell("'" PELKON_BINARY "' -q --instruments gm.map song.mid q.kbx > /dev/full");
    EXPECT_EQ(quiet.status, 0) << quiet.errors;
}

// -q: the same file; nothing on standard output but the prompts; every
// failure still on standard error, also where standard error is standard
// output's file.
TEST_F(CommandLine, QuietWritesOnlyThePrompts) {
    Bytes ref = reference();
    RunResult mapped = pelkon({"-q", "--instruments", "gm.map", "song.mid", "q.kbx"});
    EXPECT_EQ(mapped.status, 0);
    EXPECT_EQ(mapped.output, "");
    EXPECT_EQ(mapped.errors, "");
    EXPECT_EQ(readBytes(dir.file("q.kbx")), ref);

    RunResult asked = pelkon({"--quiet", "song.mid", "typed.kbx"}, "a\nb\n");
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.output, kPrompt + kPrompt);
    EXPECT_EQ(readBytes(dir.file("typed.kbx")), ref);

    RunResult failed = pelkon({"-q", "missing.mid", "x.kbx"}, "", true);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.output, "pelkon: cannot open missing.mid: No such file or directory\n");
    RunResult bad = pelkon({"-qn", "song.mid", "/C:0"}, "", true);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.output, "pelkon: a system clock speed of 0 (/C:0) puts every note at time 0 (error 20)\n");

    // The collection: no result lines and no summary; a failure named.
    writeBytes(dir.file("m/bad.mid"), Bytes{'M', 'T', 'h', 'd', 0, 0});
    RunResult c = pelkon({"-q", "--instruments", "gm.map", "-t", "k", "m"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.output, "");
    EXPECT_NE(c.errors.find("m/bad.mid"), std::string::npos) << c.errors;
    EXPECT_EQ(readBytes(dir.file("k/two.kbx")), ref);
}

// "-": the source from standard input, the KBX file to standard output
// (the console then on standard error); "./-" is a file called "-".
TEST_F(CommandLine, DashIsStandardInputAndOutput) {
    Bytes ref = reference();
    const std::string p = "'" PELKON_BINARY "' ";
    RunResult in = shell("cat song.mid | " + p + "--instruments gm.map - in.kbx");
    EXPECT_EQ(in.status, 0) << in.errors;
    EXPECT_EQ(readBytes(dir.file("in.kbx")), ref);

    RunResult out = shell(p + "--instruments gm.map song.mid - > out.kbx");
    EXPECT_EQ(out.status, 0) << out.errors;
    EXPECT_EQ(readBytes(dir.file("out.kbx")), ref);
    EXPECT_EQ(out.errors.rfind(kBanner, 0), 0u) << out.errors;  // the console, whole, on standard error
    EXPECT_NE(out.errors.find("Change instrument to"), std::string::npos) << out.errors;

    RunResult both = shell("cat song.mid | " + p + "-q --instruments gm.map - - | cat > both.kbx");
    EXPECT_EQ(both.status, 0) << both.errors;
    EXPECT_EQ(both.errors, "");
    EXPECT_EQ(readBytes(dir.file("both.kbx")), ref);

    RunResult file = pelkon({"--instruments", "gm.map", "song.mid", "./-"});
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(readBytes(dir.file("-")), ref);

    RunResult plan = shell("cat song.mid | " + p + "-n --instruments gm.map -");
    EXPECT_EQ(plan.status, 0) << plan.errors;
    EXPECT_NE(plan.output.find("2 output channels"), std::string::npos) << plan.output;

    // No map answers the prompt: it cannot be asked on the source's stream.
    RunResult unanswered = shell("cat song.mid | " + p + "- x.kbx");
    EXPECT_EQ(unanswered.status, 1);
    EXPECT_NE(unanswered.output.find("\nError XX04 : Cannot open file - STANDARD INPUT\n"), std::string::npos)
        << unanswered.output;
    EXPECT_EQ(unanswered.errors,
              "pelkon: -: standard input holds the source; answer the instruments with --instruments (error 4)\n");
    RunResult strings = shell("cat song.mid | " + p + "--instruments gm.map /P - x.kbx");
    EXPECT_EQ(strings.status, 2);
    EXPECT_EQ(strings.errors, "pelkon: /P cannot be used when standard input holds the source\n" + kHint);
    EXPECT_FALSE(exists(dir.file("x.kbx")));
}

// Standard error's lines: a name is escaped so a line stays one line; a
// folder as the single form's source points to -t; a third name is named.
TEST_F(CommandLine, MessagesOnStandardError) {
    Bytes ref = reference();
    writeBytes(dir.file("x\ny\x1b[2J.mid"), Bytes{'n', 'o'});
    RunResult split = pelkon({"x\ny\x1b[2J.mid", "out.kbx"});
    EXPECT_EQ(split.status, 1);
    EXPECT_EQ(split.errors, "pelkon: x\\ny\\x1b[2J.mid: unknown file format (error 9)\n");
    RunResult missing = pelkon({"gone\t.mid", "out.kbx"});
    EXPECT_EQ(missing.errors, "pelkon: cannot open gone\\t.mid: No such file or directory\n");

    RunResult folder = pelkon({"m", "out.kbx"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.output, kBanner + "\nError XX04 : Cannot open file - M\n");
    EXPECT_EQ(folder.errors, "pelkon: m is a folder; convert a folder with: pelkon -t DIR m\n");
    EXPECT_FALSE(exists(dir.file("out.kbx")));
    EXPECT_EQ(pelkon({"-n", "m"}).errors, folder.errors);

    RunResult extra = pelkon({"--instruments", "gm.map", "song.mid", "out.kbx", "extra.kbx", "more.kbx"});
    RunResult plain = pelkon({"--instruments", "gm.map", "song.mid", "plain.kbx"});
    EXPECT_EQ(extra.status, 0);
    EXPECT_EQ(extra.output, plain.output);
    EXPECT_EQ(extra.errors, "pelkon: extra name ignored: extra.kbx\npelkon: extra name ignored: more.kbx\n");
    EXPECT_EQ(readBytes(dir.file("out.kbx")), ref);
    EXPECT_FALSE(exists(dir.file("extra.kbx")));
}

}  // namespace
}  // namespace pelkon::testing
