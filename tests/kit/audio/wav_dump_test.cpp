// The WAV dump: the header byte for byte, the temporary renamed when finished, a failed
// write that ends the dump with one message and no rename, and a name that is not a regular
// file left as it was.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/audio/sink_core.h"
#include "kit/audio/wav_dump.h"
#include "tests/support/hostile_names.h"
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
    const std::vector<std::string> temporaries = test_support::entries_besides(folder.path(), {});
    ASSERT_EQ(temporaries.size(), 1u);
    EXPECT_FALSE(fs::exists(path));
    const int16_t samples[4] = {1, -2, 3, -4};
    dump.append(samples, 4);
    dump.write_header();
    EXPECT_EQ(read_file(folder.path() / temporaries[0]).size(), 44u + 8u);
    dump.finish();
    EXPECT_FALSE(dump.is_open());
    EXPECT_EQ(test_support::entries_besides(folder.path(), {"mix.wav"}), std::vector<std::string>{});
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
    // A link at the name earlier versions wrote through is not followed.
    const fs::path path = folder.path() / "full.wav";
    test_support::HostileEntry old_part(test_support::HostileKind::link_outside, path.string() + ".part");
    WavDump dump;
    ASSERT_TRUE(dump.open(path.string()));
    std::vector<int16_t> samples(2 * 8192, 1);
    dump.append(samples.data(), samples.size());
    dump.finish();
    EXPECT_EQ(old_part.changed(), "");
    EXPECT_EQ(read_file(path).size(), 44u + 4u * 8192u);
}

// SKELDA_AUDIO_DUMP=/dev/zero, a FIFO, a link or a folder: the entry stays exactly as it was,
// one line says why, and no temporary is left.
TEST(WavDump, ANameThatIsNotARegularFileIsLeftAsItWas) {
    for (const auto& row : test_support::hostile_names()) {
        SCOPED_TRACE(row.label);
        test_support::TempFolder folder;
        const fs::path path = folder.path() / "mix.wav";
        test_support::HostileEntry entry(row.kind, path);
        if (!entry.made()) continue;  // a device node needs root
        halvard::audio::SinkCore core;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(core.open_dump(path.string()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[audio] not writing the dump: " + path.string() + " " + row.reason + "\n");
        core.finish();
        EXPECT_EQ(entry.changed(), "");
        EXPECT_EQ(test_support::entries_besides(folder.path(), {"mix.wav", "mix.wav.outside"}),
                  std::vector<std::string>{});
    }
}

// A disk that fills while the dump grows: one line, the old file under the name intact, no
// temporary left (in a small tmpfs of the test's own mount namespace).
TEST(WavDump, AFullDiskKeepsTheOldFileAndSaysSoOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs root";
    test_support::TempFolder folder;
    const fs::path path = folder.path() / "mix.wav";
    const std::string answer = test_support::in_own_mount_namespace(folder.path(), "size=64k", [&]() -> std::string {
        std::ofstream(path, std::ios::binary) << "old dump";
        int channel[2];
        if (::pipe(channel) != 0) return "no pipe";
        const int saved = ::dup(2);
        ::dup2(channel[1], 2);
        {
            WavDump dump;
            if (!dump.open(path.string())) return "not opened";
            std::vector<int16_t> samples(2 * 4096, 7);
            for (int i = 0; i < 64; ++i) dump.append(samples.data(), samples.size());
            dump.finish();
        }
        ::dup2(saved, 2);
        ::close(channel[1]);
        char said[512] = {};
        const ssize_t n = ::read(channel[0], said, sizeof said - 1);
        const std::string line(said, n > 0 ? static_cast<size_t>(n) : 0);
        if (line != "Audio: cannot write " + path.string() + "\n") return "said: " + line;
        const std::vector<uint8_t> old = read_file(path);
        if (std::string(old.begin(), old.end()) != "old dump") return "the old file changed";
        if (!test_support::entries_besides(folder.path(), {"mix.wav"}).empty()) return "a temporary stayed";
        return {};
    });
    if (answer == "skip") GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(answer, "");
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
