// The display-rate step's outcomes and lines, the two pokes against race words the game
// controls, and the texts of the test switches.

#include <gtest/gtest.h>

#include <bit>

#include "game/display_rate.h"
#include "game/enhancements.h"
#include "game/test_switch_texts.h"
#include "game/view_aspect.h"
#include "runtime/guest_memory.h"

namespace game_test {
namespace {

using halvard::enhancements::compute_display_rate;
using halvard::enhancements::display_rate_line;
using halvard::enhancements::DisplayRateInputs;

TEST(DisplayRate, PeriodsLinesAndFallBacks) {
    corvane::GuestMemory memory(0x2000000);
    memory.store32(0x08A8C5F4, 0x08B00000);
    memory.store32(0x08A8E960, 0x08B00000);
    struct Case {
        double override_hz;
        std::optional<double> shell;
        uint32_t option;
        int mode;
        uint64_t period;
        const char* line;
    };
    const Case cases[] = {
        {120, {}, 1, 2, 8375,
         "[skelda] display rate: 120 Hz display, the game at 119.40 Hz (margin 0.005, 8375 us a vblank)"},
        {144, {}, 1, 2, 6979,
         "[skelda] display rate: 144 Hz display, the game at 143.29 Hz (margin 0.005, 6979 us a vblank)"},
        {300, {}, 1, 2, 4188,
         "[skelda] display rate: 240 Hz display, the game at 238.78 Hz (margin 0.005, 4188 us a vblank)"},
        {61, {}, 1, 2, 16476,
         "[skelda] display rate: 61 Hz display, the game at 60.69 Hz (margin 0.005, 16476 us a vblank)"},
        {75, {}, 1, 2, 13400,
         "[skelda] display rate: 75 Hz display, the game at 74.63 Hz (margin 0.005, 13400 us a vblank)"},
        {50, 120.0, 1, 0, 0, "[skelda] display rate: off"},  // the override is used, and is too low
        {0, 120.0, 1, 2, 8375,
         "[skelda] display rate: 120 Hz display, the game at 119.40 Hz (margin 0.005, 8375 us a vblank)"},
        {0, 60.0, 1, 0, 0, "[skelda] display rate: off"},
        {0, {}, 1, 0, 0, "[skelda] display rate: off"},  // no shell
        {120, {}, 0, 0, 0, "[skelda] display rate: off"},
        {120, {}, 2, 0, 0, "[skelda] display rate: off"},  // a forced value other than 0 and 1
    };
    for (const Case& c : cases) {
        DisplayRateInputs in;
        in.option = c.option;
        in.override_hz = c.override_hz;
        in.shell_hz = c.shell;
        const auto rate = compute_display_rate(in, &memory);
        EXPECT_EQ(rate.mode, c.mode) << c.line;
        EXPECT_EQ(rate.period, c.period) << c.line;
        EXPECT_EQ(display_rate_line(rate, 0.005), c.line);
        EXPECT_EQ(rate.vblank, c.mode == 2 ? c.period : 16683u);
    }
    // Outside a race (or with no memory) the PSP's period stays while the line names the race's rate.
    DisplayRateInputs in;
    in.option = 1;
    in.override_hz = 120;
    const auto outside = compute_display_rate(in, nullptr);
    EXPECT_EQ(outside.mode, 1);
    EXPECT_EQ(outside.vblank, 16683u);
    EXPECT_EQ(display_rate_line(outside, 0.005),
              "[skelda] display rate: 120 Hz display, the game at 119.40 Hz in a race (margin 0.005), the PSP's "
              "59.94 Hz outside one");
    for (const char* bad : {"0.5", "-0.1", "x", ""}) EXPECT_EQ(halvard::enhancements::margin_from(bad), 0.005) << bad;
    EXPECT_EQ(halvard::enhancements::margin_from(nullptr), 0.005);
    EXPECT_EQ(halvard::enhancements::margin_from("0.01"), 0.01);
}

// Race words and records the game controls: none of these may write or throw.
TEST(Enhancements, PokesOnlyInsideARealRaceRecord) {
    const uint32_t hostile[] = {0, 0xFFFFFFFF, 0xFFFFEE80, 0x09FFFFF0, 0x0A000000, 0x087FFFFF};
    for (uint32_t record : hostile) {
        corvane::GuestMemory memory(0x2000000);
        memory.store32(0x08A8C5F4, 0x08B00000);
        memory.store32(0x08A8E960, record);
        const auto made = halvard::enhancements::apply_pokes(memory, 1, 1);
        EXPECT_FALSE(made.sixty_fps) << std::hex << record;
        EXPECT_FALSE(made.smooth_flashes) << std::hex << record;
    }
    corvane::GuestMemory memory(0x2000000);
    const uint32_t r = 0x08B00000;
    memory.store32(0x08A8C5F4, r);
    memory.store32(0x08A8E960, r);
    memory.store32(r + 4476, 0x12345678);
    // 30 fps mode with sixty fps off: the flag stays 0 and the flash word is left alone.
    auto made = halvard::enhancements::apply_pokes(memory, 0, 1);
    EXPECT_FALSE(made.sixty_fps || made.smooth_flashes);
    EXPECT_EQ(memory.load32(r + 4476), 0x12345678u);
    // Sixty fps sets the flag; the flash word is then cleared at every draw sync.
    made = halvard::enhancements::apply_pokes(memory, 1, 1);
    EXPECT_TRUE(made.sixty_fps);
    EXPECT_TRUE(made.smooth_flashes);
    EXPECT_EQ(memory.load8(r + 4460), 1u);
    EXPECT_EQ(memory.load32(r + 4476), 0u);
    made = halvard::enhancements::apply_pokes(memory, 1, 1);
    EXPECT_FALSE(made.sixty_fps);  // already at the full rate: nothing written
    EXPECT_TRUE(made.smooth_flashes);
    // A record whose flash word would end past RAM is refused even though its flag byte fits.
    memory.store32(0x08A8E960, 0x0A000000 - 4470);
    EXPECT_FALSE(halvard::enhancements::apply_pokes(memory, 0, 1).smooth_flashes);
}

TEST(ViewAspect, ThePspsShape) {
    const float a0 = 480.0f / 272.0f;
    EXPECT_TRUE(halvard::aspect::psp_shape(a0));
    EXPECT_TRUE(halvard::aspect::psp_shape(a0 + 0.00005f));
    EXPECT_TRUE(halvard::aspect::psp_shape(a0 - 0.00005f));
    EXPECT_FALSE(halvard::aspect::psp_shape(a0 + 0.001f));
    EXPECT_FALSE(halvard::aspect::psp_shape(2.0f));
}

TEST(TestSwitchTexts, RaceClockTraceListsAndWatchedWords) {
    const auto clock = halvard::test_hooks::parse_race_clock(
        "# a reference run\nteam 0x10\nrace 017\nframe 100\nframe 0x200\nunlocked 1\nnot-a-pair\nrace 5\nother 9\n");
    EXPECT_EQ(clock.team_seed, 0x10u);
    EXPECT_EQ(clock.race_seed, 5u);  // the last line wins
    EXPECT_EQ(clock.frame_times, (std::vector<uint64_t>{100, 0x200}));
    EXPECT_EQ(clock.unlocked, true);
    const auto octal = halvard::test_hooks::parse_race_clock("race 017");
    EXPECT_EQ(octal.race_seed, 15u);
    EXPECT_FALSE(halvard::test_hooks::parse_race_clock("frame\n#team 1\n").team_seed);

    const auto calls = halvard::test_hooks::parse_trace_calls("sceGe_user:0xB287BD61,,nocolon,sceCtrl:1f");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].module, "sceGe_user");
    EXPECT_EQ(calls[0].nid, 0xB287BD61u);
    EXPECT_EQ(calls[0].label, "sceGe_user:0xB287BD61");
    EXPECT_EQ(calls[1].nid, 0x1Fu);

    EXPECT_EQ(halvard::test_hooks::parse_watch_words("08B00000,0x8a00000,zz,1"),
              (std::vector<uint32_t>{0x08B00000, 0x08A00000}));
}

}  // namespace
}  // namespace game_test
