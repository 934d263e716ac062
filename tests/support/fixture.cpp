/*
 * Runs the whole program inside the test process, with its state reset before and after each test.
 * convert() writes the input file, goes through run(), and leaves a target for music() to take
 * apart. loadImage() skips the driver and fills the source image directly, for tests of the code
 * that reads it.
 */
#include "fixture.h"

#include <cstring>

#include "app/driver.h"
#include "midi_in/source_image.h"
#include "platform/services.h"

namespace pelkon::testing {

void PelkonTest::SetUp() {
    resetProgramState();
    fake.environmentVars = {"TMPDIR=" + scratch.path()};
}

void PelkonTest::TearDown() {
    resetProgramState();
}

void PelkonTest::loadImage(const Bytes& bytes) {
    releaseSource();
    // One paragraph more than the whole 16-byte units: 0 bytes ask for 1, 16 and 17 bytes for 2,
    // so the request is never empty.
    source.image.storage = static_cast<uint8_t*>(allocateParagraphs(bytes.size() / 16 + 1));
    if (!bytes.empty()) std::memcpy(source.image.storage, bytes.data(), bytes.size());
    source.image.imageLength = static_cast<uint32_t>(bytes.size());
    // Capped before the cast, so a large image does not wrap in 16 bits.
    source.image.copyChunkSize = static_cast<uint16_t>(bytes.size() < kCopyStepLimit ? bytes.size() : kCopyStepLimit);
    source.endOfInput = false;
}

int PelkonTest::run(const std::vector<std::string>& args) {
    std::vector<std::string> all{dir.path() + "/pelkon"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of `all`, which must not change until runProgram
    // returns.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    return pelkon::runProgram(static_cast<int>(all.size()), argv.data());
}

int PelkonTest::convert(const Bytes& bytes, const std::vector<std::string>& extra) {
    writeBytes(dir.file("in.mid"), bytes);
    std::vector<std::string> args{dir.file("in.mid"), dir.file("out.kbx")};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
}

Bytes PelkonTest::music() const {
    Bytes all = target();
    if (all.size() < 37) return {};
    std::size_t offset = le16(all, 8);
    // An offset equal to the size is accepted and gives empty music.
    if (offset > all.size()) return {};
    return Bytes(all.begin() + static_cast<long>(offset), all.end());
}

}  // namespace pelkon::testing
