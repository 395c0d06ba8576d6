// Drawing over the game: when an interface frame is begun, the start hint's time, the
// network overlay's switch and texts, and the touch controls' shades and knob.

#include "ui_test_shell.h"

#include "kit/host/touch_controls.h"
#include "kit/settings/settings.h"
#include "kit/ui/over_game.h"
#include "kit/ui/touch_overlay.h"
#include "kit/ui/widgets.h"

#include <gmock/gmock.h>
#include <imgui.h>

using namespace halvard;
using testing::Contains;

namespace {

// Each test sets up which of the hint, the network overlay and the touch controls are due, calls
// the drawing code and looks at the shell's recorded calls, the texts or the raw vertices. The
// hint setting and the overlay switch are reached through references to shared state that outlives
// a test, so the fixture saves both and puts them back. The overlay starts off, and a test that
// wants it turns it on.
class OverGameTest : public ui_test::LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        hint_seen_ = settings::current().menu_hint_seen;
        overlay_ = ui::network_overlay();
        ui::network_overlay() = false;
    }
    void TearDown() override {
        settings::current().menu_hint_seen = hint_seen_;
        ui::network_overlay() = overlay_;
        LayerTest::TearDown();
    }
    bool hint_seen_ = false;
    bool overlay_ = false;
};

// The top byte of ImGui's packed colour is its alpha: 0x4C000000 gives 0x4C, or 76.
uint32_t alpha(uint32_t colour) { return colour >> 24; }

}  // namespace

TEST_F(OverGameTest, AFlipWithNothingDueBeginsNoFrame) {
    settings::current().menu_hint_seen = true;
    ui::draw_over_game();
    EXPECT_TRUE(shell.calls.empty());
}

TEST_F(OverGameTest, TheHintShowsTwelveSecondsAndFadesInTheLast) {
    settings::current().menu_hint_seen = false;
    ui::draw_over_game();
    EXPECT_THAT(shell.calls, testing::ElementsAre("begin", "draw"));
    advance_ms(11'000);
    EXPECT_FLOAT_EQ(ui::hint_seconds_left(false), 1.0f) << "full for 11 s";
    advance_ms(500);
    EXPECT_FLOAT_EQ(ui::hint_seconds_left(false), 0.5f);
    advance_ms(500);
    // Without this the "begin" and "draw" of the first flip would still be in the list and the
    // check for no calls would fail.
    shell.calls.clear();
    ui::draw_over_game();
    EXPECT_TRUE(shell.calls.empty());
    EXPECT_EQ(ui::hint_seconds_left(true), 0.0f) << "never over the menu";
    // The twelve seconds have already run out, so the hint is reset too; otherwise the zero would
    // hold whatever the setting said.
    settings::current().menu_hint_seen = true;
    ui::reset_hint_for_tests();
    EXPECT_EQ(ui::hint_seconds_left(false), 0.0f) << "never once the menu was opened";
}

TEST_F(OverGameTest, TheNetworkOverlaySwitchAndItsLines) {
    EXPECT_FALSE(ui::network_overlay_from_env("0"));
    EXPECT_FALSE(ui::network_overlay_from_env(""));
    EXPECT_FALSE(ui::network_overlay_from_env(nullptr));
    // "yes" counts as on as well as "1", so the switch can't be read as a number.
    EXPECT_TRUE(ui::network_overlay_from_env("1"));
    EXPECT_TRUE(ui::network_overlay_from_env("yes"));

    settings::current().menu_hint_seen = true;
    ui::network_overlay() = true;
    ui::record_drawn_texts(true);
    ui::draw_over_game();
    const std::vector<std::string> texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    // Contains compares whole elements, so each string must be the entire text of one draw, not a
    // part of a longer one.
    EXPECT_THAT(texts, Contains("Off line"));
    EXPECT_THAT(texts, Contains("Group: None"));
    EXPECT_THAT(texts, Contains("/s in 0 (0 B), out 0 (0 B)"));
}

TEST(NetworkTexts, DurationsBytesAndGroups) {
    // Durations are in milliseconds and cut, not rounded: 59'999 stays at 59 s. From an hour up
    // the seconds are dropped.
    EXPECT_EQ(ui::duration_text(59'999), "59 s");
    EXPECT_EQ(ui::duration_text(60'000), "1 min 0 s");
    EXPECT_EQ(ui::duration_text(3'600'000), "1 h 0 min");
    EXPECT_EQ(ui::byte_text(9'999), "9999 B");
    // Plain bytes run up to 9'999; from there the units are decimal, so 10'000 / 1'000 gives 10.0
    // KB.
    EXPECT_EQ(ui::byte_text(10'000), "10.0 KB");
    EXPECT_EQ(ui::byte_text(10'000'000), "10.0 MB");
    adhoc::Diagnostics d;
    d.group = "Hall";
    // The count includes the local player, who is not in peers: no peers make 1 player, two make
    // 3.
    EXPECT_EQ(ui::group_text(d), "Hall, 1 player");
    d.peers.resize(2);
    EXPECT_EQ(ui::group_text(d), "Hall, 3 players");
    d.state = 1;
    EXPECT_EQ(ui::connection_text(d), "Connecting\xE2\x80\xA6");
    d.failures = 2;
    d.last_error = "refused";
    // The attempt shown is the one under way, so two failures read as attempt 3.
    EXPECT_EQ(ui::connection_text(d), "Reconnecting, attempt 3 (refused)");
    d.state = 2;
    d.online_for = 61'000;
    d.round_trip = 12.4;
    EXPECT_EQ(ui::connection_text(d), "On line for 1 min 1 s, 12 ms round trip");
}

// At every flip while the shell shows them, under the setting's opacity; not at all while
// the shell hides them.
TEST_F(OverGameTest, TheTouchControlsAreDrawnAtEachFlipWhileTheShellShowsThem) {
    settings::current().menu_hint_seen = true;
    const float opacity = settings::current().touch_opacity;
    // idle_fills matches one exact colour, which holds only at full opacity; a lower setting would
    // scale the alpha and the count would be 0.
    settings::current().touch_opacity = 1.0f;
    input::touch::Controls controls;
    controls.layout = input::touch::make_layout(1280, 720, {}, 1.0f, false);
    shell.touch = &controls;
    const auto idle_fills = [&] {
        int count = 0;
        if (shell.last_draw_data == nullptr) return count;
        for (const ImDrawList* list : shell.last_draw_data->CmdLists)
            for (const ImDrawVert& vertex : list->VtxBuffer) count += vertex.col == 0x4C000000u;  // black at 0.3
        return count;
    };
    shell.touch_visible = true;
    ui::draw_over_game();
    EXPECT_THAT(shell.calls, testing::ElementsAre("begin", "draw"));
    EXPECT_GT(idle_fills(), 0);

    shell.calls.clear();
    shell.last_draw_data = nullptr;
    shell.touch_visible = false;
    ui::draw_over_game();
    EXPECT_TRUE(shell.calls.empty());
    // The shell holds a plain pointer to the local controls, so it is cleared before they go out
    // of scope.
    shell.touch = nullptr;
    // The fixture does not save the opacity, so the test restores it itself.
    settings::current().touch_opacity = opacity;
}

TEST_F(OverGameTest, TouchControlsShadeByOpacityAndHold) {
    input::touch::Controls controls;
    controls.layout = input::touch::make_layout(1280, 720, {}, 1.0f, false);
    // Taking the first circle as the triangle is confirmed below, where a finger at its centre
    // must hold that control.
    const auto& triangle = controls.layout.circles[0];
    // The first vertex of the overlay is the triangle's fill.
    const auto first_fill_alpha = [&](float opacity) {
        uint32_t fill = 0;
        frame([&] {
            ImDrawList* list = ImGui::GetBackgroundDrawList();
            // The list may already hold vertices, so the overlay's first one is found from the
            // size before drawing.
            const int start = list->VtxBuffer.Size;
            ui::draw_touch_controls(list, controls, opacity);
            fill = list->VtxBuffer[start].col;
        });
        return alpha(fill);
    };
    // The idle fill is 0.3 of 255 times the opacity, cut to a whole number: 76.5 gives 76, and at
    // 0.1 7.65 gives 7.
    EXPECT_EQ(first_fill_alpha(1.0f), 76u);
    EXPECT_EQ(first_fill_alpha(0.0f), 7u) << "drawn as 0.1";
    EXPECT_EQ(first_fill_alpha(5.0f), 76u) << "drawn as 1";
    // The finger is never lifted, so the next frame draws the triangle in its held shade.
    controls.finger_down(1, {triangle.x, triangle.y});
    ASSERT_TRUE(controls.held(input::touch::Control::triangle));
    EXPECT_EQ(first_fill_alpha(1.0f), 140u);
}

TEST_F(OverGameTest, AUnitDeflectionPutsTheKnobOnTheRing) {
    input::touch::Controls controls;
    controls.layout = input::touch::make_layout(1280, 720, {}, 1.0f, false);
    const float travel = controls.layout.stick_travel;
    const input::touch::Point start{controls.layout.split_x * 0.5f, 500.0f};
    controls.finger_down(7, start);
    // Three times the travel is well past the ring, yet the stick must read 1: the deflection is
    // limited, and the knob has to follow that and not the finger.
    controls.finger_move(7, {start.x + 3 * travel, start.y});
    ASSERT_NEAR(controls.stick().x, 1.0f, 1e-4f);
    ImVec2 centre;
    frame([&] {
        // ImGui picks a circle's vertex count from its radius, so a probe of the knob's radius
        // tells how many vertices the knob takes. It goes to the foreground list to stay out of
        // the one being measured.
        ImDrawList* probe = ImGui::GetForegroundDrawList();
        const int probe_start = probe->VtxBuffer.Size;
        probe->AddCircleFilled(ImVec2(0, 0), 0.45f * travel, 0xFFFFFFFF);
        const int knob_vertices = probe->VtxBuffer.Size - probe_start;
        ImDrawList* list = ImGui::GetBackgroundDrawList();
        ui::draw_touch_controls(list, controls, 1.0f);
        ImVec2 sum(0, 0);
        // This relies on the knob being the last thing the overlay draws. Its vertices lie evenly
        // around the centre, so their mean is the centre.
        for (int i = list->VtxBuffer.Size - knob_vertices; i < list->VtxBuffer.Size; ++i) {
            sum.x += list->VtxBuffer[i].pos.x;
            sum.y += list->VtxBuffer[i].pos.y;
        }
        centre = ImVec2(sum.x / knob_vertices, sum.y / knob_vertices);
    });
    EXPECT_NEAR(centre.x, controls.stick_origin.x + travel, 0.5f);
    EXPECT_NEAR(centre.y, controls.stick_origin.y, 0.5f);
}
