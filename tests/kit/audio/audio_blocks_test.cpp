// The audio blocks guest program through SkeldaNative: ten blocks of a square wave and an
// exit right after the last one. The dump and the audio capture hold every frame it played,
// without a device, headless (where the sink opens none) and in the window through SDL's disk
// driver, whatever lead the sink kept.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/kit/audio/guest_audio_run.h"

#if defined(SKELDA_NATIVE) && defined(AUDIO_BLOCKS_ELF) && defined(AUDIO_BLOCKS_ISO)

namespace {

using audio_run::read_wav;
using audio_run::sounding_frames;
using audio_run::Wav;

// The square wave from its first sounding frame on: 32 frames at +8000, 32 at -8000.
void expect_square(const Wav& wav, size_t frames, const std::string& what) {
    size_t first = 0;
    while (first < wav.left.size() && wav.left[first] == 0)
        ++first;
    ASSERT_LE(first + frames, wav.left.size()) << what;
    for (size_t i = 0; i < frames; ++i) {
        const int16_t want = (i % 64) < 32 ? 8000 : -8000;
        ASSERT_EQ(wav.left[first + i], want) << what << " frame " << i;
        ASSERT_EQ(wav.right[first + i], want) << what << " frame " << i;
    }
}

TEST(AudioBlocks, TheDumpAndTheCaptureHoldEveryFrameUpToTheExit) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
    };
    const std::map<std::string, std::string> disk_driver = {{"SKELDA_NO_AUDIO", "<unset>"},
                                                            {"SDL_AUDIO_DRIVER", "disk"}};
    std::vector<Case> cases = {
        {"without a device", {{"SKELDA_NO_AUDIO", "1"}, {"SDL_AUDIO_DRIVER", "dummy"}}},
        // Headless, nothing paces the run: the sink opens no device.
        {"headless with the disk driver", disk_driver},
    };
    if (std::map<std::string, std::string> env = audio_run::windowed(); !env.empty()) {
        env.insert(disk_driver.begin(), disk_driver.end());
        cases.push_back({"in the window through the disk driver", env});
    }
    for (const Case& c : cases) {
        audio_run::Game g(AUDIO_BLOCKS_ELF, AUDIO_BLOCKS_ISO);
        const std::string capture = (g.folder.path() / "capture.wav").string();
        const std::string disk = (g.folder.path() / "sdl-disk.raw").string();
        std::map<std::string, std::string> env = c.env;
        env["SKELDA_AUDIO_WAV"] = capture;
        env["SDL_AUDIO_DISK_OUTPUT_FILE"] = disk;
        const test_support::ChildRun run = g.run(SKELDA_NATIVE, env);
        const std::string shown = std::string("\n") + c.name + "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
        EXPECT_EQ(run.exit_code, 4) << shown;
        const bool device = c.env.count("SKELDA_SHELL") != 0;
        EXPECT_EQ(run.out.find("Audio: 44100 Hz stereo playback open\n") != std::string::npos, device) << shown;
        EXPECT_EQ(std::filesystem::exists(disk), device) << shown;
        if (std::string(c.name) == "headless with the disk driver") {
            EXPECT_NE(run.out.find("Audio: no sound device in a run without a window\n"), std::string::npos) << shown;
        }

        const Wav dump = read_wav(g.dump);
        EXPECT_EQ(sounding_frames(dump), 10240u) << shown;
        expect_square(dump, 10240, std::string(c.name) + ", the dump");
        for (const std::string& path : {capture, capture + ".ch0.wav"}) {
            const Wav wav = read_wav(path);
            EXPECT_EQ(sounding_frames(wav), 10240u) << path << shown;
            expect_square(wav, 10240, std::string(c.name) + ", " + path);
        }
    }
}

}  // namespace

#else

TEST(AudioBlocks, TheDumpAndTheCaptureHoldEveryFrameUpToTheExit) {
    GTEST_SKIP() << "the guest program audio_blocks or SkeldaNative is not built";
}

#endif
