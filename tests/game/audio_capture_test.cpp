// The audio capture's conversion, timeline, underruns and mix, over blocks in a guest memory.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "game/audio_capture.h"
#include "runtime/guest_memory.h"
#include "tests/support/hostile_names.h"
#include "tests/support/temp_folder.h"

namespace game_test {
namespace {

// Reads a capture back as 16-bit samples, taking what follows a 44-byte header as data. The size
// field at offset 40 has to match the bytes that are really there, so a file whose header was left
// behind its contents fails here as well.
std::vector<int16_t> wav_samples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GE(bytes.size(), 44u) << path;
    uint32_t data = 0;
    std::memcpy(&data, bytes.data() + 40, 4);
    EXPECT_EQ(data, bytes.size() - 44) << path;
    std::vector<int16_t> samples((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

// Gives each test its own output folder and guest memory. The member order matters: path is built
// from folder, so folder has to be declared first.
class AudioCaptureTest : public ::testing::Test {
protected:
    // Stores the samples two bytes apart from address on; a negative one goes in as its two's
    // complement bit pattern, so -1000 becomes 0xFC18.
    void block(uint32_t address, std::initializer_list<int16_t> samples) {
        uint32_t a = address;
        for (int16_t s : samples) {
            memory.store16(a, static_cast<uint16_t>(s));
            a += 2;
        }
    }
    test_support::TempFolder folder;
    std::string path = (folder.path() / "out.wav").string();
    corvane::GuestMemory memory{0x2000000};
};

TEST_F(AudioCaptureTest, MonoVolumesClampAndTheFirstBlockStartsAfterSilence) {
    // Standard output is held back only to keep the test log quiet; its text is dropped below. The
    // inner scope destroys the capture before its files are read.
    testing::internal::CaptureStdout();
    {
        halvard::AudioCapture capture(path);
        capture.reserve(0, 4, 0x10);  // mono
        block(0x08900000, {1000, -1000, 32767, -32768});
        // 100 us in: frame 4 of the timeline.
        capture.capture(memory, 0, 0x8000, 0, 0x08900000, 100);
        capture.reserve(1, 2, 0);
        // Unlike the mono block above, these four values are two left and right pairs, which is
        // why the channel reserves 2 frames.
        block(0x08900100, {2000, 3000, -4000, 5000});
        capture.capture(memory, 1, 0x9000, 0x4000, 0x08900100, 0);  // volume above 0x8000 counts as 0x8000
        capture.summary();
    }
    testing::internal::GetCapturedStdout();
    const auto ch0 = wav_samples(path + ".ch0.wav");
    // Four frames of silence and four of sound, two samples each, make 16. This one is an ASSERT
    // because the iterator arithmetic below needs at least 8 samples.
    ASSERT_EQ(ch0.size(), (4 + 4) * 2u);
    EXPECT_EQ(std::vector<int16_t>(ch0.begin(), ch0.begin() + 8), std::vector<int16_t>(8, 0));
    EXPECT_EQ(std::vector<int16_t>(ch0.begin() + 8, ch0.end()),
              (std::vector<int16_t>{1000, 0, -1000, 0, 32767, 0, -32768, 0}));
    const auto ch1 = wav_samples(path + ".ch1.wav");
    // The left volume 0x9000 is held to 0x8000, so 2000 and -4000 pass unchanged; the right volume
    // 0x4000 halves 3000 to 1500 and 5000 to 2500.
    EXPECT_EQ(ch1, (std::vector<int16_t>{2000, 1500, -4000, 2500}));
}

// SKELDA_AUDIO_WAV naming a folder, a FIFO, a link or a device: one line says why, nothing is
// put beside it and the entry stays as it was.
TEST_F(AudioCaptureTest, ANameThatIsNotARegularFileIsLeftAsItWas) {
    for (const auto& row : test_support::hostile_names()) {
        SCOPED_TRACE(row.label);
        test_support::TempFolder here;
        const std::filesystem::path at = here.path() / "mix.wav";
        test_support::HostileEntry entry(row.kind, at);
        // An entry that could not be made here is passed over, not failed.
        if (!entry.made()) continue;
        testing::internal::CaptureStdout();
        {
            halvard::AudioCapture capture(at.string());
            EXPECT_FALSE(capture.mix_open());
            capture.summary();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "[skelda] SKELDA_AUDIO_WAV: cannot write " + at.string() + " (" +
                           std::string(row.reason).substr(3) + ")\n");
        EXPECT_EQ(entry.changed(), "");
        EXPECT_EQ(test_support::entries_besides(here.path(), {"mix.wav", "mix.wav.outside"}),
                  std::vector<std::string>{});
    }
}

TEST_F(AudioCaptureTest, GapsBecomeUnderrunsUnderTwoSecondsAndOverlapsAreSummedAndClipped) {
    testing::internal::CaptureStdout();
    {
        halvard::AudioCapture capture(path);
        capture.reserve(0, 2, 0);
        capture.reserve(2, 2, 0);
        block(0x08900000, {30000, 30000, 30000, 30000});
        capture.capture(memory, 0, 0x8000, 0x8000, 0x08900000, 0);
        capture.capture(memory, 2, 0x8000, 0x8000, 0x08900000, 0);  // overlaps channel 0
        capture.capture(memory, 0, 0x8000, 0x8000, 0x08900000, 1500000);  // 1.5 s later
        // At 44100 frames a second this gap is 132300 - 2 = 132298 frames, beyond the two-second
        // limit of 88200, so the totals below still show one underrun.
        capture.capture(memory, 0, 0x8000, 0x8000, 0x08900000, 4500000);  // 3 s later: a pause
        capture.reserve(3, 0, 0);
        capture.capture(memory, 3, 0x8000, 0x8000, 0x08900000, 0);  // no sample count seen: not captured
        capture.reserve(4, 70000, 0);  // above the PSP's largest block: not kept
        capture.capture(memory, 4, 0x8000, 0x8000, 0x08900000, 0);
        capture.summary();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // 1.5 s is 66150 frames, less the 2 the first block already filled: 66148.
    EXPECT_NE(out.find("[skelda] audio capture: channel 0 underrun of 66148 frames"), std::string::npos) << out;
    EXPECT_NE(out.find("; channel 0 1 underrun(s), 66148 frames; channel 2 0 underrun(s), 0 frames\n"),
              std::string::npos)
        << out;
    // The refused channels must be absent from the whole output, both the underrun lines and the
    // summary.
    EXPECT_EQ(out.find("channel 3"), std::string::npos) << out;
    EXPECT_EQ(out.find("channel 4"), std::string::npos) << out;
    const auto mix = wav_samples(path);
    ASSERT_GE(mix.size(), 4u);
    EXPECT_EQ(mix[0], 32767);  // 30000 + 30000 clipped
}

}  // namespace
}  // namespace game_test
