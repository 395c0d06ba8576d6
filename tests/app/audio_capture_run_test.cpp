// The audio capture through the real program: the audio demo's square wave on channel 0
// reaches its channel file sample for sample after the leading silence.

#include <gtest/gtest.h>

#include <cstring>

#include "program_run.h"

namespace app_test {
namespace {

// Runs the audio demo with capture switched on, then checks the exit code, the capture messages on
// standard output and the recorded samples. wav_samples drops a file's first 44 bytes and copies
// the rest into 16-bit values, which the test compares with a square wave it computes itself.
std::vector<int16_t> wav_samples(const fs::path& path) {
    const std::string bytes = read_file(path);
    EXPECT_GE(bytes.size(), 44u) << path;
    // EXPECT_GE does not leave the function, and without this return the unsigned size - 44 below
    // would wrap to a huge count.
    if (bytes.size() < 44) return {};
    std::vector<int16_t> samples((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

TEST(AudioCaptureRun, TheDemosSquareWaveIsInItsChannelFile) {
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), AUDIO_DEMO_ELF);
    const fs::path wav = root.path() / "out.wav";
    const RunResult run = run_program(SKELDA_NATIVE, {game.string()},
                                      {{"SKELDA_DATA_DIR", data.string()},
                                       {"SKELDA_NO_RENDER", "1"},
                                       {"SKELDA_GE_BACKEND", "null"},
                                       {"SKELDA_AUDIO_WAV", wav.string()},
                                       {"SDL_AUDIO_DRIVER", "dummy"}});
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    EXPECT_NE(run.out.find("[skelda] audio capture: mix -> " + wav.string() + "\n"), std::string::npos) << shown;
    EXPECT_NE(run.out.find("[skelda] audio capture: channel 0 (1024 frames, stereo) from t="), std::string::npos)
        << shown;
    EXPECT_NE(run.out.find("[skelda] audio capture: mix "), std::string::npos) << shown;
    const std::vector<int16_t> ch0 = wav_samples(wav.string() + ".ch0.wav");
    // The wave opens at +8000, so the first nonzero sample is its start; an all-zero file leaves
    // first at the end and fails the size check.
    size_t first = 0;
    while (first < ch0.size() && ch0[first] == 0) ++first;
    // Two interleaved samples per frame make 40960 in all; stopping here keeps the loop inside the
    // vector.
    ASSERT_GE(ch0.size(), first + 20 * 1024 * 2) << shown;
    // 32 frames at +8000, 32 at -8000, both sides alike, for the 20 blocks.
    for (size_t frame = 0; frame < 20 * 1024; ++frame) {
        // Frames 0 to 31 give 8000, 32 to 63 give -8000, and 64 starts over.
        const int16_t want = (frame / 32) % 2 == 0 ? 8000 : -8000;
        ASSERT_EQ(ch0[first + frame * 2], want) << frame;
        ASSERT_EQ(ch0[first + frame * 2 + 1], want) << frame;
    }
    EXPECT_TRUE(fs::exists(wav)) << shown;
}

}  // namespace
}  // namespace app_test
