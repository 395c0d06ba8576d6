// The GE demo recorded through the real program with the record backend around the null
// backend, then replayed by the program's --replay mode without the game.

#include <gtest/gtest.h>

#include "program_run.h"

namespace app_test {
namespace {

// Runs the program twice over one temporary folder: the first run plays the game and leaves
// demo.gerec, the second gets only that file and writes a picture per frame. The order matters, as
// the replay's input is the first run's output. The checks are EXPECT, so a failed recording still
// goes on to the replay and both outputs are reported. Output is matched by fragments that skip
// the timings.
TEST(GeRecording, TheDemoRecordedThenReplayedAndCompared) {
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), GE_DEMO_ELF, GE_DEMO_ISO);
    const std::string recording = (root.path() / "demo.gerec").string();

    const RunResult run = run_program(SKELDA_NATIVE, {game.string()},
                                      {{"SKELDA_DATA_DIR", data.string()},
                                       {"SKELDA_NO_RENDER", "1"},
                                       {"SKELDA_GE_BACKEND", "record"},
                                       {"SKELDA_GE_RECORD_INNER", "null"},
                                       {"SKELDA_GE_RECORD", recording},
                                       {"SDL_AUDIO_DRIVER", "dummy"}});
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    EXPECT_NE(run.out.find("[gerec] recording frames 1-3 drawn by null to " + recording + "\n"), std::string::npos)
        << shown;
    // The number in brackets is a running total, the one after "recorded" is the frame's own:
    // frame 2 reads "(6 draws) recorded: 3 draws".
    for (int frame = 1; frame <= 3; ++frame)
        EXPECT_NE(run.out.find("[render] frame " + std::to_string(frame) + " (" + std::to_string(3 * frame) +
                               " draws) recorded: 3 draws, "),
                  std::string::npos)
            << shown;
    EXPECT_NE(run.out.find(" records, image 391734 bytes\n"), std::string::npos) << shown;
    EXPECT_NE(run.out.find("[gerec] saved 3 frames, "), std::string::npos) << shown;
    // Nothing but the recording is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 3) << shown;

    // Named only after the entries of the root are counted, and not created here, so the replay
    // has to make the folder itself.
    const fs::path out = root.path() / "out";
    const RunResult replay = run_program(SKELDA_NATIVE, {"--replay", recording, "--compare", "--out", out.string()}, {});
    const std::string replayed = "\n--- stdout ---\n" + replay.out + "--- stderr ---\n" + replay.err;
    EXPECT_EQ(replay.exit_code, 0) << replayed;
    for (int frame = 1; frame <= 3; ++frame) {
        EXPECT_NE(replay.out.find("[replay] frame " + std::to_string(frame) + ": 3 draws, "), std::string::npos)
            << replayed;
        EXPECT_TRUE(fs::exists(out / ("frame_" + std::to_string(frame) + ".bmp"))) << frame;
    }
    // 130560 is 480 x 272, the whole picture; one matching line satisfies this, so the summary
    // below covers all three frames.
    EXPECT_NE(replay.out.find(" ms, diff 0.000000 (tol 0, 0/130560 px at 480x272) PASS\n"), std::string::npos)
        << replayed;
    EXPECT_NE(replay.out.find("[replay] summary: 3 frames replayed into null ("), std::string::npos) << replayed;
    EXPECT_NE(replay.out.find(" ms a frame), 3 compared, 3 passed, worst diff 0.000000 (frame 1); exit 0\n"),
              std::string::npos)
        << replayed;
}

}  // namespace
}  // namespace app_test
