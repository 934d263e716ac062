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

class PelkonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Puts `bytes` into the source image, as loading a file would.
    void loadImage(const Bytes& bytes);
    // Runs the program in-process with these arguments (argument 0 added:
    // the temp directory, so the spill file goes there).
    int run(const std::vector<std::string>& args);
    // Writes `bytes` as in.mid in the temp directory, converts it to out.kbx
    // with these extra arguments and returns the exit status.
    int convert(const Bytes& bytes, const std::vector<std::string>& extra = {});
    Bytes target() const { return readBytes(dir.file("out.kbx")); }
    // The music data of out.kbx (from its music block offset on).
    Bytes music() const;

    FakePlatform fake;
    TempDir dir;
};

}  // namespace pelkon::testing
