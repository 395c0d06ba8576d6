// The WAV dump: the header byte for byte, the part file renamed when finished, and a failed
// write that ends the dump with one message and no rename.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/audio/sink_core.h"
#include "kit/audio/wav_dump.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using halvard::audio::WavDump;

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WavDump, TheHeaderIsTheCanonical44BytePcmHeader) {
    const std::vector<uint8_t> expected = {
        'R', 'I', 'F', 'F', 0x24, 0x60, 0x02, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x10, 0xB1, 0x02, 0x00,
        0x04, 0x00, 0x10, 0x00, 'd', 'a', 't', 'a', 0x00, 0x60, 0x02, 0x00,
    };
    const auto header = halvard::audio::wav_header(2 * 38912);
    EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.end()), expected);
    // Sizes come from the low 32 bits of the byte count.
    const auto wrapped = halvard::audio::wav_header(0x80000001ull);
    EXPECT_EQ(wrapped[40], 0x02);
    EXPECT_EQ(wrapped[43], 0x00);
}

TEST(WavDump, ThePartFileTakesTheFinalNameWhenFinished) {
    test_support::TempFolder folder;
    const fs::path path = folder.path() / "mix.wav";
    WavDump dump;
    ASSERT_TRUE(dump.open(path.string()));
    EXPECT_TRUE(fs::exists(path.string() + ".part"));
    EXPECT_FALSE(fs::exists(path));
    const int16_t samples[4] = {1, -2, 3, -4};
    dump.append(samples, 4);
    dump.write_header();
    EXPECT_EQ(read_file(path.string() + ".part").size(), 44u + 8u);
    dump.finish();
    EXPECT_FALSE(dump.is_open());
    EXPECT_FALSE(fs::exists(path.string() + ".part"));
    const std::vector<uint8_t> bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 52u);
    const auto header = halvard::audio::wav_header(4);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    EXPECT_EQ(bytes[46], 0xFE);  // -2
}

TEST(WavDump, AFailedOpenOrWriteIsReportedOnceAndNeverRenamed) {
    test_support::TempFolder folder;
    {
        testing::internal::CaptureStderr();
        WavDump dump;
        const std::string path = (folder.path() / "missing" / "mix.wav").string();
        EXPECT_FALSE(dump.open(path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Audio: cannot write " + path + "\n");
    }
    // The part file is a full device: the first flush fails.
    const fs::path path = folder.path() / "full.wav";
    fs::create_symlink("/dev/full", path.string() + ".part");
    testing::internal::CaptureStderr();
    WavDump dump;
    ASSERT_TRUE(dump.open(path.string()));
    std::vector<int16_t> samples(2 * 8192, 1);
    for (int i = 0; i < 8; ++i)
        dump.append(samples.data(), samples.size());
    dump.write_header();
    dump.append(samples.data(), samples.size());
    dump.finish();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Audio: cannot write " + path.string() + "\n");
    EXPECT_FALSE(dump.is_open());
    EXPECT_FALSE(fs::exists(path));
}

TEST(WavDump, TheSinkDumpsEveryFrameItTakesOffTheRing) {
    test_support::TempFolder folder;
    const fs::path path = folder.path() / "sink.wav";
    halvard::audio::SinkCore core;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(core.open_dump(path.string()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Audio: writing the mix to " + path.string() + "\n");
    std::vector<int16_t> block(2 * 1024);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = int16_t(i);
    uint64_t position = 0;
    for (int i = 0; i < 4; ++i)
        core.mix(position, block.data(), 1024, 0x8000, 0x8000);
    core.finish();
    const std::vector<uint8_t> bytes = read_file(path);
    // All 4096 frames written, also the last 2048 that were still in the ring at shutdown.
    ASSERT_EQ(bytes.size(), 44u + 4u * 4096u);
    EXPECT_EQ(bytes[44 + 4 * 1025], 2);  // frame 1025 is the block's frame 1: samples 2, 3
    EXPECT_EQ(bytes[44 + 4 * 4095], 0xFE);  // the last frame: samples 2046, 2047
}

}  // namespace
