// Common ground for unit tests: every subsystem at its program-start state,
// a fake platform installed, and ways to load bytes or run the whole program
// in-process.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "files.h"
#include "midi_builder.h"

namespace pelkon::testing {

// What out.kbx holds before a run that must leave it as it was.
inline const Bytes kOldTarget{'K', 'W', 'A', 'Z', 'o', 'l', 'd'};

class PelkonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Puts `bytes` into the source image, as loading a file would.
    void loadImage(const Bytes& bytes);
    // Runs the program in-process with these arguments (argument 0 added:
    // a program in the temp directory).
    int run(const std::vector<std::string>& args);
    // Writes `bytes` as in.mid in the temp directory, converts it to out.kbx
    // with these extra arguments and returns the exit status.
    int convert(const Bytes& bytes, const std::vector<std::string>& extra = {});
    Bytes target() const { return readBytes(dir.file("out.kbx")); }
    // An earlier out.kbx, which only a finished conversion may replace.
    void placeOldTarget() const { writeBytes(dir.file("out.kbx"), kOldTarget); }
    // Spill files and stand-ins left in the temp directory or in `scratch`.
    std::vector<std::string> strayFiles() const { return pelkon::testing::strayFiles({dir.path(), scratch.path()}); }
    // The music data of out.kbx (from its music block offset on).
    Bytes music() const;

    FakePlatform fake;
    TempDir dir;
    TempDir scratch;  // the system's temporary directory as the runs see it
};

}  // namespace pelkon::testing
