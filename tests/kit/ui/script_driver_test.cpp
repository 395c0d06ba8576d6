// The input-script driver on a headless layer: when keys, pad buttons and axes go down and
// up, where shots go, live lines, and quitting; and scripted presses in the menu, each of
// which moves its focus one row.

#include "menu_fixture.h"
#include "ui_test_shell.h"

#include "kit/host/input_script.h"
#include "kit/ui/script_driver.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

#include <gmock/gmock.h>
#include <imgui_internal.h>

#include <fstream>
#include <set>

using namespace halvard;

namespace {

class ScriptTest : public ui_test::LayerTest {
protected:
    void load(std::initializer_list<const char*> lines, bool pad = false, bool mouse = false,
              const std::string& live = {}) {
        host::script::Steps steps;
        for (const char* line : lines) {
            host::script::Step step;
            ASSERT_TRUE(host::script::parse_step(line, 0, step)) << line;
            steps.steps.push_back(step);
        }
        host::script::sort_steps(steps);
        steps.live_path = live;
        ui::script::attach_with(steps, pad, mouse);
    }
    // Ticks up to the given frame (or as many ticks when the counter stops), noting at which
    // tick each scripted key change came.
    void tick_to(uint64_t frame) {
        for (uint64_t i = 0; i < frame && ui::script::frame_for_tests() < frame; ++i) {
            const size_t before = shell.scripted_keys.size();
            ui::script::tick();
            for (size_t i = before; i < shell.scripted_keys.size(); ++i)
                key_ticks.emplace_back(ui::script::frame_for_tests(), shell.scripted_keys[i].second);
        }
    }
    // The driver's virtual gamepad, opened by name.
    SDL_Joystick* script_pad() {
        int count = 0;
        SDL_JoystickID* ids = SDL_GetJoysticks(&count);
        SDL_Joystick* found = nullptr;
        for (int i = 0; i < count && !found; ++i)
            if (std::string(SDL_GetJoystickNameForID(ids[i])) == "Halvard input script") found = SDL_OpenJoystick(ids[i]);
        SDL_free(ids);
        return found;
    }
    bool button(SDL_Joystick* pad, SDL_GamepadButton b) {
        SDL_UpdateJoysticks();
        return SDL_GetJoystickButton(pad, b);
    }

    std::vector<std::pair<uint64_t, bool>> key_ticks;
};

class ScriptMenuTest : public ui_test::MenuTest {};

}  // namespace

TEST_F(ScriptTest, AKeyIsHeldForItsCount) {
    load({"10: key Return", "20: key Return 1"});
    tick_to(30);
    EXPECT_THAT(key_ticks, testing::ElementsAre(std::pair<uint64_t, bool>{10, true}, std::pair<uint64_t, bool>{14, false},
                                                std::pair<uint64_t, bool>{20, true}, std::pair<uint64_t, bool>{21, false}));
    EXPECT_EQ(shell.scripted_keys.front().first, SDL_SCANCODE_RETURN);
}

TEST_F(ScriptTest, PadButtonsGoDownTogetherAndAxesClamp) {
    load({"5: pad start+back 2", "5: axis leftx 2.5", "6: axis lefty -0.5"}, true);
    SDL_Joystick* pad = script_pad();
    ASSERT_NE(pad, nullptr) << SDL_GetError();
    tick_to(4);
    EXPECT_FALSE(button(pad, SDL_GAMEPAD_BUTTON_START));
    tick_to(5);
    EXPECT_TRUE(button(pad, SDL_GAMEPAD_BUTTON_START));
    EXPECT_TRUE(button(pad, SDL_GAMEPAD_BUTTON_BACK));
    EXPECT_EQ(SDL_GetJoystickAxis(pad, SDL_GAMEPAD_AXIS_LEFTX), 32767);
    tick_to(6);
    EXPECT_TRUE(button(pad, SDL_GAMEPAD_BUTTON_START));
    EXPECT_EQ(SDL_GetJoystickAxis(pad, SDL_GAMEPAD_AXIS_LEFTY), -16383);
    tick_to(7);
    EXPECT_FALSE(button(pad, SDL_GAMEPAD_BUTTON_START));
    EXPECT_FALSE(button(pad, SDL_GAMEPAD_BUTTON_BACK));
    SDL_CloseJoystick(pad);
    EXPECT_EQ(ui::script::axis_value(0.0), 0);
}

TEST_F(ScriptTest, ShotsGoIntoTheFolderAndNeverOutOfIt) {
    load({"7: shot", "8: shot title", "9: shot ../x", "9: shot a/b"});
    tick_to(9);
    EXPECT_THAT(shell.captures, testing::ElementsAre("./frame_7.bmp", "./title.bmp"));
}

// A name with a control character is refused and shown escaped; an empty folder is unset.
TEST_F(ScriptTest, AShotNameWithAControlCharacterIsRefusedAndAnEmptyFolderIsUnset) {
    test_support::ScopedEnv folder("SKELDA_SCREENSHOT_DIR", "");
    host::script::Steps steps;
    steps.steps.push_back({1, "shot", "a\nRuntime stopped: quit from the input script"});
    steps.steps.push_back({1, "shot", "fine"});
    ui::script::attach_with(steps, false, false);
    testing::internal::CaptureStdout();
    tick_to(1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(shell.captures, testing::ElementsAre("./fine.bmp"));
    EXPECT_EQ(out.find("\nRuntime stopped"), std::string::npos) << out;
    EXPECT_THAT(out, testing::HasSubstr("[script] shot \"a\\x0ARuntime stopped: quit from the input script\": a "
                                        "shot's name holds no control character; nothing is written\n"));
}

// A count past the frame counter's end holds the key to the end of the run, never wrapping to a
// release after one frame.
TEST_F(ScriptTest, AHugeCountHoldsToTheEnd) {
    load({"2: key Return 18446744073709551615", "3: key a 18446744073709551614"});
    tick_to(50);
    EXPECT_THAT(key_ticks, testing::ElementsAre(std::pair<uint64_t, bool>{2, true}, std::pair<uint64_t, bool>{3, true}));
}

TEST_F(ScriptTest, ALiveLineCountsFromTheTickThatReadsIt) {
    test_support::TempFolder folder;
    const auto live = folder.path() / "live.txt";
    std::ofstream(live) << "";
    load({}, false, false, live.string());
    tick_to(15);
    EXPECT_EQ(ui::script::frame_for_tests(), 15u) << "a live file keeps the counter moving";
    std::ofstream(live, std::ios::app) << "2: key a\n0: key b\n";
    tick_to(23);
    ASSERT_GE(key_ticks.size(), 2u);
    EXPECT_EQ(key_ticks[0], (std::pair<uint64_t, bool>{20, true})) << "frame 0 runs on the reading tick";
    EXPECT_EQ(key_ticks[1], (std::pair<uint64_t, bool>{22, true}));
}

TEST_F(ScriptTest, WithNothingLeftTheCounterStops) {
    load({"2: key a 1"});
    tick_to(3);
    for (int i = 0; i < 5; ++i) ui::script::tick();
    EXPECT_EQ(ui::script::frame_for_tests(), 3u);
}

TEST_F(ScriptTest, QuitEndsTheModalLoop) {
    load({"3: quit"});
    int frames = 0;
    EXPECT_FALSE(layer.run([&] { return ++frames < 100; }, false));
    EXPECT_TRUE(layer.quit_requested);
    EXPECT_LE(frames, 3);
}

TEST_F(ScriptTest, ADroppedPathReachesTheLayer) {
    load({"1: drop /tmp/some disc.iso"});
    layer.run([&] { return !layer.dropped_file; }, false);
    EXPECT_EQ(layer.take_dropped_file(), std::filesystem::path("/tmp/some disc.iso"));
}

// Presses held for the default four frames, ten frames apart, in the menu's modal loop: every
// one moves the focus one row down the Video tab, none is lost.
TEST_F(ScriptMenuTest, EachScriptedPressMovesTheMenusFocusOneRow) {
    constexpr int kPresses = 12;
    host::script::Steps steps;
    for (int i = 0; i < kPresses; ++i) {
        host::script::Step step;
        ASSERT_TRUE(host::script::parse_step(std::to_string(10 + 10 * i) + ": key Down", 0, step));
        steps.steps.push_back(step);
    }
    ui::script::attach_with(steps, false, false);
    ui::MenuState state = ui::fresh_menu(true);
    std::vector<ImGuiID> focused;
    int frames = 0;
    layer.run(
        [&] {
            const bool keep = ui::menu_frame(state);
            if (focused.empty() || focused.back() != ImGui::GetFocusID()) focused.push_back(ImGui::GetFocusID());
            return keep && ++frames < 10 * kPresses + 20;
        },
        false);
    ui::script::reset_for_tests();
    ASSERT_FALSE(focused.empty());
    // The first row, then one row further for each press.
    EXPECT_EQ(focused.size(), size_t{kPresses} + 1);
    EXPECT_EQ(std::set<ImGuiID>(focused.begin(), focused.end()).size(), focused.size()) << "always down, never back";
}
