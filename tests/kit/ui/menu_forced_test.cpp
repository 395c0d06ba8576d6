// Rows whose settings the environment forces, and the audio rows without sound (a process
// of their own: the settings read the environment once, at their load).

#include "menu_fixture.h"

#include "kit/host/input/input_bindings.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/ui/menu.h"
#include "kit/ui/menu_rows.h"
#include "kit/ui/widgets.h"

#include <gmock/gmock.h>
#include <imgui.h>

using namespace halvard;
using testing::Contains;

namespace {

// Recording tests for the menu under forced settings. Its tests first ask the row helpers for a
// row's options, then drive the real menu to see that a key press leaves the setting as it was.
class MenuForced : public ui_test::MenuTest {
protected:
    void SetUp() override {
        MenuTest::SetUp();
        // An empty answer means the environment forces nothing, so the tests skip instead of
        // failing in an ordinary run.
        if (settings::overridden_by("game.sixty_fps").empty()) GTEST_SKIP() << "runs under the ui_tests_forced entry";
    }
    // Records a single frame; the texts are taken before recording is switched off again.
    std::vector<std::string> drawn(ui::MenuState& state) {
        ui::record_drawn_texts(true);
        menu(state);
        std::vector<std::string> texts = ui::take_drawn_texts();
        ui::record_drawn_texts(false);
        return texts;
    }
};

}  // namespace

TEST_F(MenuForced, AForcedOptionSaysSoCannotStepAndSurvivesARestore) {
    const ui::RowOptions options = ui::row_options("game.sixty_fps", "help");
    EXPECT_TRUE(options.disabled);
    EXPECT_EQ(options.note, "Set by SKELDA_SIXTY_FPS");
    EXPECT_EQ(options.help, "help");
    settings::Settings& s = settings::current();
    // The checks below compare with 0, so a forced value other than 0 must stop the test here.
    ASSERT_EQ(s.game_options[0], 0u);
    ui::MenuState state = ui::fresh_menu(true);
    EXPECT_THAT(drawn(state), Contains("Set by SKELDA_SIXTY_FPS"));
    const auto rows = rows_of(dump_line(state, 0));
    const auto option = std::find(rows.begin(), rows.end(), game().game_options[0].label);
    ASSERT_NE(option, rows.end());
    // The "[font rows]" entry of the dump stands for three focusable rows, hence the 2 added: an
    // option at dump position 14 is focusable row 16.
    focus_row(state, static_cast<int>(option - rows.begin()) + 2);
    tap(state, ImGuiKey_RightArrow);
    EXPECT_EQ(s.game_options[0], 0u) << "locked";
    // This option is changed by hand so that the restore has something to put back beside the
    // forced one it must leave.
    s.game_options[1] = 0;
    ui::restore_game_options(0);
    EXPECT_EQ(s.game_options[0], 0u) << "kept through the restore";
    EXPECT_EQ(s.game_options[1], game().game_options[1].default_value);
}

TEST_F(MenuForced, WithoutSoundTheAudioRowsAreLockedAndSaySo) {
    const ui::RowOptions volume = ui::audio_row_options("audio.volume", "Loud.");
    EXPECT_TRUE(volume.disabled);
    EXPECT_EQ(volume.note, "Off: <prefix>_NO_AUDIO");
    ui::MenuState state = ui::fresh_menu(true);
    state.tab = 1;
    // At 50 a step up has room, so an unchanged value comes from the lock and not from the end of
    // the range.
    settings::current().volume = 50;
    focus_row(state, 0);
    tap(state, ImGuiKey_RightArrow);
    EXPECT_EQ(settings::current().volume, 50u);
    EXPECT_THAT(rows_of(dump_line(state, 1)), Contains("Device (None)"));
}

TEST_F(MenuForced, RestoreControlDefaultsRestoresTheBindingsWhateverElseIsForced) {
    settings::Settings& s = settings::current();
    // Both values are read before the restore, since the check is that it leaves them as the
    // environment set them.
    const float dead_zone = s.dead_zone;
    const std::string name = s.name;
    s.bindings = input::classic_bindings();
    ui::MenuState state = ui::fresh_menu(true);
    const auto rows = rows_of(dump_line(state, 2));
    const auto at = std::find(rows.begin(), rows.end(), "Restore control defaults");
    ASSERT_NE(at, rows.end());
    state.tab = 2;
    focus_row(state, static_cast<int>(at - rows.begin()));
    tap(state, ImGuiKey_Enter);
    EXPECT_EQ(s.bindings, input::default_bindings());
    EXPECT_FLOAT_EQ(s.dead_zone, dead_zone) << "forced";
    EXPECT_EQ(s.name, name) << "forced";
    EXPECT_EQ(name, "Forced");
}
