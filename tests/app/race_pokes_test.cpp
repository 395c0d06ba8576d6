// The enhancements and test switches through the real program, over the race_pokes
// guest program (a race at the game's fixed addresses, then race words no record can be at).

#include <gtest/gtest.h>

#include "program_run.h"

namespace app_test {
namespace {

// Gives each run its own game and data folders, with no disc image. They are removed on return,
// which is after the child has ended, and the result holds the outputs as text.
RunResult run_race(const std::map<std::string, std::string>& switches) {
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), RACE_POKES_ELF);
    std::map<std::string, std::string> environment{{"SKELDA_DATA_DIR", data.string()},
                                                   {"SKELDA_NO_RENDER", "1"},
                                                   {"SKELDA_GE_BACKEND", "null"},
                                                   {"SDL_AUDIO_DRIVER", "dummy"}};
    // The case's switches are written last, so they can also replace one of the defaults above.
    for (const auto& [name, value] : switches) environment[name] = value;
    return run_program(SKELDA_NATIVE, {game.string()}, environment);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// At 120 Hz the margin of 0.005 gives 120 * 0.995 = 119.40 Hz, and 1,000,000 / 119.40 is about
// 8375 microseconds a vblank. The guest must measure the same figure the program prints. Sixty fps
// and smooth flashes are not set by the case, so their lines show that both are on by default.
TEST(RacePokes, SixtyFpsAndSmoothFlashesAtADisplaysRate) {
    const RunResult run = run_race({{"SKELDA_DISPLAY_HZ", "120"}});
    // This local string hides the function of the same name within the test.
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    EXPECT_TRUE(has(run.out, "[skelda] display rate: 120 Hz display, the game at 119.40 Hz in a race (margin 0.005), "
                             "the PSP's 59.94 Hz outside one\n"))
        << shown;
    EXPECT_TRUE(has(run.out, "[skelda] display rate: 120 Hz display, the game at 119.40 Hz (margin 0.005, 8375 us a "
                             "vblank)\n"))
        << shown;
    EXPECT_TRUE(has(run.out, "[skelda] sixty fps: on (game.sixty_fps)\n")) << shown;
    EXPECT_TRUE(has(run.out, "[skelda] smooth flashes: on (game.smooth_flashes)\n")) << shown;
    EXPECT_TRUE(has(run.err, "race_pokes: flag byte 1")) << shown;
    EXPECT_TRUE(has(run.err, "race_pokes: flash word 0x00000000")) << shown;
    EXPECT_TRUE(has(run.err, "race_pokes: vblank us 8375")) << shown;
    EXPECT_TRUE(has(run.err, "race_pokes: done")) << shown;
}

// The counterpart with no display rate: a vblank lasts 1,000,000 / 59.94, about 16683
// microseconds. The flag byte is 0, and the flash word reads 0x12345678 where the run above has
// zero.
TEST(RacePokes, OptionsOffAndNoDisplayRate) {
    const RunResult run = run_race({{"SKELDA_SIXTY_FPS", "0"}});
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    EXPECT_TRUE(has(run.out, "[skelda] sixty fps: off\n")) << shown;
    EXPECT_TRUE(has(run.out, "[skelda] display rate: off\n")) << shown;
    EXPECT_TRUE(has(run.err, "race_pokes: flag byte 0")) << shown;
    EXPECT_TRUE(has(run.err, "race_pokes: flash word 0x12345678")) << shown;
    EXPECT_TRUE(has(run.err, "race_pokes: vblank us 16683")) << shown;
}

// Race words and probes that point anywhere never end the run.
TEST(RacePokes, TestSwitchesAndProbesOverHostileWords) {
    // Turns on many switches at once over the guest's bad race words. The watch and poke lists
    // each pair an address inside guest memory with one outside it, so a run must use the first,
    // report the second as left out, and still reach the guest's last line.
    const RunResult run = run_race({{"SKELDA_WATCH_SHIP", "1"},
                                    {"SKELDA_WATCH_GRID", "1"},
                                    {"SKELDA_TEST_NO_DAMAGE", "1"},
                                    {"SKELDA_WATCH_RAND", "1"},
                                    {"SKELDA_TEST_UNLOCK_ALL", "1"},
                                    {"SKELDA_TRACE_CALLS", "sceGe_user:0xB287BD61"},
                                    {"SKELDA_WATCH_WORDS", "08B00000,0A000000"},
                                    {"SKELDA_POKE_FLOAT", "0x08a00000:1.5,0x0a000000:2"},
                                    {"SKELDA_FIND_FLOAT", "2.5"},
                                    {"SKELDA_TRACE_ASPECT", "1"}});
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    EXPECT_TRUE(has(run.err, "race_pokes: done")) << shown;
    EXPECT_TRUE(has(run.out, "[skelda] TEST SWITCH: unlock all (SKELDA_TEST_UNLOCK_ALL=1")) << shown;
    EXPECT_TRUE(has(run.err, "race_pokes: gpi 1")) << shown;
    EXPECT_TRUE(has(run.out, "[call] sceGe_user:0xB287BD61 a0=0 ")) << shown;
    EXPECT_TRUE(has(run.out, " v0=0 t=")) << shown;
    EXPECT_TRUE(has(run.out, "[skelda] words frame 1 t=")) << shown;
    EXPECT_TRUE(has(run.out, "[skelda] SKELDA_WATCH_WORDS: 0x0A000000 is outside guest memory; left out\n")) << shown;
    // The poke is followed to the guest's side: 1.5 as a 32-bit float is 0x3FC00000, the word the
    // guest must read back further down.
    EXPECT_TRUE(has(run.out, "[poke] 0x8a00000 <- 1.5 every frame\n")) << shown;
    EXPECT_TRUE(has(run.out, "[poke] 0xa000000 is outside guest memory; left out\n")) << shown;
    // The scan must list all three places, 16 bytes apart, where 2.5 is found.
    EXPECT_TRUE(has(run.out, "[find-float] scan 0: 2.5 appears at 3 places 0x8a10000 0x8a10010 0x8a10020\n")) << shown;
    EXPECT_TRUE(has(run.err, "race_pokes: poked word 0x3FC00000")) << shown;
    EXPECT_TRUE(has(run.out, "[skelda] TEST SWITCH: no damage")) << shown;
    // An interpreted run has no translated projection to replace: said once.
    const std::string not_found =
        "[aspect] FUN_08a31148 not found among the recompiled functions: the 3D view keeps the PSP's shape\n";
    // The second search starts one character after the first match, so it finds the message only
    // if it was printed twice. If it was never printed, the first check fails.
    const size_t first = run.out.find(not_found);
    EXPECT_NE(first, std::string::npos) << shown;
    EXPECT_EQ(run.out.find(not_found, first + 1), std::string::npos) << shown;
}

}  // namespace
}  // namespace app_test
