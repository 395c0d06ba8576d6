// The audio demo guest program through SkeldaNative: the square wave and the SAS voice, dry and
// with reverb, checked sample by sample in the WAV dump; once headless without a device, once
// in the window through SDL's disk driver with the sink's trace.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kit/audio/wav_dump.h"
#include "tests/kit/audio/guest_audio_run.h"

#if defined(SKELDA_NATIVE) && defined(AUDIO_DEMO_ELF) && defined(AUDIO_DEMO_ISO)

namespace {

namespace fs = std::filesystem;
using audio_run::Wav;
using audio_run::read_wav;

// Runs the audio demo in a child process and checks its console output and the WAV dump it leaves
// in the game's folder. One test runs without a device and compares the dump with the demo's fixed
// timeline, section by section; the other opens a device through SDL's disk driver and compares
// the trace's frame total with the dump's size. The derived type only fills in the demo's paths
// and the program to start.
struct Game : audio_run::Game {
    Game() : audio_run::Game(AUDIO_DEMO_ELF, AUDIO_DEMO_ISO) {}
    test_support::ChildRun run(std::map<std::string, std::string> extra) {
        return audio_run::Game::run(SKELDA_NATIVE, std::move(extra));
    }
};

// Sign changes between non-zero samples.
std::vector<size_t> crossings(const std::vector<int16_t>& s, size_t from, size_t to) {
    std::vector<size_t> at;
    int last = 0;
    for (size_t i = from; i < to; ++i) {
        // Zeros are passed over without touching last, so 1791, 0, -1792 counts as one change,
        // placed at the -1792.
        if (s[i] == 0)
            continue;
        const int sign = s[i] > 0 ? 1 : -1;
        if (last != 0 && sign != last)
            at.push_back(i);
        last = sign;
    }
    return at;
}

TEST(AudioDemo, WithoutADeviceTheDumpHoldsTheWholeMix) {
    Game g;
    const test_support::ChildRun run = g.run({{"SKELDA_NO_AUDIO", "1"}, {"SDL_AUDIO_DRIVER", "dummy"}});
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    EXPECT_NE(run.out.find("Runtime stopped: guest called sceKernelExitGame\n"), std::string::npos) << shown;
    EXPECT_NE(run.out.find("Audio: writing the mix to " + g.dump.string() + "\n"), std::string::npos) << shown;
    EXPECT_NE(run.out.find("Audio: disabled by SKELDA_NO_AUDIO\n"), std::string::npos) << shown;
    // This equals 19 gaps between 20 block returns, each 1024 / 44100 s cut to 23219 us: 19 ×
    // 23219 = 441161.
    EXPECT_NE(run.err.find("[guest] audio_demo: 441161 us from the first to the last return\n"), std::string::npos)
        << shown;

    const Wav wav = read_wav(g.dump);
    // Every mixed frame: 20 square-wave blocks of 1024 and 80 SAS grains of 256.
    ASSERT_EQ(wav.bytes.size(), 44u + 4u * 40960u);
    // The count is in samples over both channels, hence twice the 40960 frames.
    const auto header = halvard::audio::wav_header(2 * 40960);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), wav.bytes.begin()));
    ASSERT_EQ(wav.left.size(), 40960u);
    for (size_t i = 0; i < 20480; ++i) {
        const int16_t want = (i % 64) < 32 ? 8000 : -8000;
        ASSERT_EQ(wav.left[i], want) << i;
        ASSERT_EQ(wav.right[i], want) << i;
    }
    // The VAG voice: 1791 and -1792 with the interpolated 0 between, a period of 56 frames.
    for (size_t i = 20480; i < 26624; ++i) {
        ASSERT_TRUE(wav.left[i] == 1791 || wav.left[i] == -1792 || wav.left[i] == 0) << i << " " << wav.left[i];
        ASSERT_EQ(wav.right[i], wav.left[i]) << i;
    }
    const std::vector<size_t> at = crossings(wav.left, 20480, 26624);
    ASSERT_GT(at.size(), 100u);
    // Each change is compared with the one two before it, which has the same direction, so the
    // period is checked even if its two halves differ in length. 6144 frames hold about 109
    // periods, well over the 100 changes asked for above.
    for (size_t k = 2; k < at.size(); ++k)
        ASSERT_EQ(at[k] - at[k - 2], 56u) << k;
    // 16 grains of exact silence: the dry voice has ended and no reverb sounds yet.
    for (size_t i = 26624; i < 30720; ++i)
        ASSERT_EQ(wav.left[i], 0) << i;
    bool tail = false;
    // The last 8 grains need only one non-zero sample in either channel; the reverb's exact values
    // are not checked.
    for (size_t i = 38912; i < 40960; ++i)
        tail = tail || wav.left[i] != 0 || wav.right[i] != 0;
    EXPECT_TRUE(tail) << "the reverb's tail after the second key off";
}

TEST(AudioDemo, ThroughTheDiskDriverTheTraceCountsWhatTheDumpHolds) {
    // The device opens only where a window paces the run.
    std::map<std::string, std::string> env = audio_run::windowed();
    if (env.empty())
        GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    Game g;
    const fs::path disk = g.folder.path() / "sdl-disk.raw";
    // insert() keeps a key that is already in the map, so a value set by windowed() would win over
    // these.
    env.insert({{"SDL_AUDIO_DRIVER", "disk"},
                {"SDL_AUDIO_DISK_OUTPUT_FILE", disk.string()},
                {"SKELDA_TRACE_AUDIO", "1"},
                {"SKELDA_NO_AUDIO", "<unset>"}});
    const test_support::ChildRun run = g.run(env);
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    EXPECT_NE(run.out.find("Audio: 44100 Hz stereo playback open\n"), std::string::npos) << shown;
    const size_t total = run.out.find("[audio] total frames=");
    ASSERT_NE(total, std::string::npos) << shown;
    // stoull stops at the first character that is not a digit, so the rest of the output does no
    // harm.
    const uint64_t frames = std::stoull(run.out.substr(total + std::strlen("[audio] total frames=")));
    EXPECT_TRUE(fs::exists(disk));

    const Wav wav = read_wav(g.dump);
    ASSERT_GE(wav.bytes.size(), 44u);
    // A frame is two 16-bit samples, 4 bytes. The size check above keeps the unsigned subtraction
    // of the 44-byte header from wrapping.
    EXPECT_EQ(4 * frames, wav.bytes.size() - 44) << shown;
    // The dump may begin with silence here, so the wave is found by its first non-zero sample and
    // not by a fixed frame.
    size_t first = 0;
    while (first < wav.left.size() && wav.left[first] == 0)
        ++first;
    ASSERT_LE(first + 8192, wav.left.size()) << shown;
    // Counted from that first sample, the sign must change at 32, 64, 96 and so on, and nowhere
    // else, so a dropped or repeated frame would shift the pattern and fail.
    for (size_t i = first + 1; i < first + 8192; ++i) {
        const bool crossing = (wav.left[i] > 0) != (wav.left[i - 1] > 0);
        ASSERT_EQ(crossing, (i - first) % 32 == 0) << i - first;
    }
}

}  // namespace

#endif
