// The menu's Video and Controls tabs and the rows they share: stepping and wrapping,
// values beyond the rows, locks and their notes, the restore buttons, binding capture,
// the name row, text rows, the game options and the font rows with their preview.

#include "menu_fixture.h"

#include "kit/fonts/font_faces.h"
#include "kit/gpu/ge_backend.h"
#include "kit/host/input/input_bindings.h"
#include "kit/host/media_bringup.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "kit/ui/menu.h"
#include "kit/ui/menu_fonts.h"
#include "kit/ui/menu_rows.h"
#include "kit/ui/onscreen_keyboard.h"
#include "kit/ui/widgets.h"

#include <gmock/gmock.h>
#include <imgui.h>

using namespace halvard;
using testing::Contains;
using testing::HasSubstr;
using ui_test::MenuTest;

namespace {

// A backend that only answers the internal scale, as a renderer that can draw larger would.
class ScaledBackend : public gpu::GeBackend {
public:
    // Each scale set, in order; the last one tells whether a step reached the backend.
    std::vector<uint32_t> scales;
    bool initialize(const gpu::BackendConfig&, std::string&) override { return true; }
    void shutdown() override {}
    void begin_frame() override {}
    void begin_display_list() override {}
    void submit(const gpu::DrawCall&, const corvane::GuestMemory&) override {}
    void block_transfer(const gpu::BlockTransfer&, corvane::GuestMemory&) override {}
    void write_back_frame(corvane::GuestMemory&) override {}
    void read_back_framebuffer(uint32_t, corvane::GuestMemory&) override {}
    bool write_back_depth(uint32_t, uint32_t, uint32_t, corvane::GuestMemory&, const char*) override { return false; }
    void upload_frame(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t) override {}
    gpu::PresentImage present_image(uint32_t) override { return {}; }
    bool capture_frame(const std::string&) override { return false; }
    uint64_t draws_submitted() const override { return 0; }
    uint64_t frames_presented() const override { return 0; }
    bool supports_internal_scale() const override { return true; }
    void set_internal_scale(uint32_t scale) override {
        scales.push_back(scale);
        scale_ = scale;
    }
    // Packs the width into the low 32 bits and the height into the high 32. Scale 0 counts as 2
    // here, giving 960 by 544; scale 8 gives 3840 by 2176.
    uint64_t target_size() const override {
        const uint64_t n = scale_ == 0 ? 2 : scale_;
        return 480 * n | (272 * n) << 32;
    }
    // Starts at the scale the resolution test stores, so the size drawn first agrees with the
    // setting.
    uint32_t scale_ = 8;
};

// Keeps one menu state for the whole test, so the focus left by press_on is where the following
// tap starts.
class TabTest : public MenuTest {
protected:
    void SetUp() override {
        MenuTest::SetUp();
        state_ = ui::fresh_menu(true);
    }
    // A test may have put its own backend into the media state; it is dropped here, before the
    // base fixture takes the shell down, so the next test doesn't inherit it.
    void TearDown() override {
        reset_media_for_tests();
        MenuTest::TearDown();
    }
    // The texts one frame of the menu draws.
    std::vector<std::string> drawn() {
        // One frame is recorded, and its texts are taken before recording stops.
        ui::record_drawn_texts(true);
        menu(state_);
        std::vector<std::string> texts = ui::take_drawn_texts();
        ui::record_drawn_texts(false);
        return texts;
    }
    // Focuses row n of the tab and presses `key` on it.
    void press_on(int tab, int row, ImGuiKey key) {
        // Tabs and rows count from 0. The focus stays on the row afterwards, so a test can go on
        // with arrow keys from there.
        state_.tab = tab;
        focus_row(state_, row);
        tap(state_, key);
    }
    ui::MenuState state_;
};

}  // namespace

TEST_F(TabTest, ResolutionShowsAStoredScaleBeyondTheRowAndStepsItDown) {
    auto owned = std::make_unique<ScaledBackend>();
    // The media state takes ownership below; this plain pointer stays usable while the backend is
    // held there.
    ScaledBackend* backend = owned.get();
    media_state().backend = std::move(owned);
    settings::current().internal_scale = 8;
    // The row is first on the tab here because this backend supports an internal scale.
    EXPECT_THAT(rows_of(dump_line(state_, 0)).front(), "Resolution");
    // The literal is split after the multiplication sign's two UTF-8 bytes, since a hex escape
    // would otherwise take the digits that follow as part of itself.
    EXPECT_THAT(drawn(), Contains("\xC3\x97" "8   3840\xC3\x97" "2176"));
    struct Case {
        uint32_t from;
        ImGuiKey key;
        uint32_t to;
    };
    // Stepping right from 6, 7 or 8 leads to 0, which is Auto, and stepping left goes down by one.
    // From 0 a step left gives 6, so 7 and 8 can be stored but not reached again by stepping.
    for (const Case c : {Case{8, ImGuiKey_RightArrow, 0}, Case{8, ImGuiKey_LeftArrow, 7}, Case{7, ImGuiKey_RightArrow, 0},
                         Case{7, ImGuiKey_LeftArrow, 6}, Case{6, ImGuiKey_RightArrow, 0}, Case{0, ImGuiKey_LeftArrow, 6}}) {
        settings::current().internal_scale = c.from;
        press_on(0, 0, c.key);
        EXPECT_EQ(settings::current().internal_scale, c.to) << c.from;
        ASSERT_FALSE(backend->scales.empty());
        EXPECT_EQ(backend->scales.back(), c.to) << "applied at once";
    }
    settings::current().internal_scale = 0;
    // Assigning the setting directly doesn't pass through the row, so the backend is told by hand;
    // its target size is then 960 by 544.
    backend->set_internal_scale(0);
    EXPECT_THAT(drawn(), Contains("Auto   960\xC3\x97" "544")) << "with the backend's target size";
}

TEST_F(TabTest, FullscreenLocksTheWindowSize) {
    settings::current().fullscreen = false;
    settings::current().window_scale = 2;
    // No scaling backend is installed in this test, so Fullscreen is row 0 and the window size row
    // 1.
    press_on(0, 0, ImGuiKey_RightArrow);
    EXPECT_TRUE(settings::current().fullscreen);
    tap(state_, ImGuiKey_DownArrow);
    tap(state_, ImGuiKey_RightArrow);
    EXPECT_EQ(settings::current().window_scale, 2u) << "locked";
    // The reason for a lock is drawn on a line of its own after the help text.
    EXPECT_THAT(layer.status_text, testing::EndsWith("\nFullscreen"));
    // Read back from the file, which shows that a step saves the setting without waiting for the
    // menu to close.
    EXPECT_EQ(install::read_settings_file(install::user_data_directory()).at("video.fullscreen"), "1");
}

TEST_F(TabTest, ValuesBeyondTheRowsShowAndAreNormalisedByTheFirstStep) {
    settings::Settings& s = settings::current();
    // None of these three values has a place in its row. Drawing must cope with them first, and
    // then a single step must bring each back to one the row offers.
    s.window_scale = 9;
    s.aspect = static_cast<settings::Aspect>(7);
    s.present_mode = static_cast<settings::PresentMode>(9);
    const std::vector<std::string> texts = drawn();
    // The test shell's window is 1280x720: the row says so beside the setting.
    EXPECT_THAT(texts, Contains("\xC3\x97" "9   4320\xC3\x97" "2448, now 1280\xC3\x97" "720"));
    EXPECT_THAT(texts, Contains("Original"));
    EXPECT_THAT(rows_of(dump_line(state_, 0)), Contains("Aspect ratio (Original / Stretch)"));
    press_on(0, 1, ImGuiKey_RightArrow);
    // The step right from 9 lands on 2 instead of counting on to 10.
    EXPECT_EQ(s.window_scale, 2u);
    tap(state_, ImGuiKey_DownArrow);
    tap(state_, ImGuiKey_RightArrow);
    // The aspect was drawn as Original, and the step goes on from there to Stretch.
    EXPECT_EQ(s.aspect, settings::Aspect::stretch);
    press_on(0, 4, ImGuiKey_RightArrow);
    EXPECT_EQ(s.present_mode, settings::PresentMode::vsync) << "the test shell offers only vsync";
}

TEST_F(TabTest, UnlimitedSpeedLocksTheFrameRateAndFastLoading) {
    settings::Settings& s = settings::current();
    s.unthrottled = true;
    s.frame_rate = settings::FrameRate::fps60;
    // Set to true beforehand, so a step that got through the lock would be seen as a change.
    s.frame_rate_auto = true;
    press_on(0, 5, ImGuiKey_RightArrow);
    EXPECT_EQ(s.frame_rate, settings::FrameRate::fps60);
    EXPECT_THAT(layer.status_text, testing::EndsWith("\nGame speed is Unlimited"));
    // Locked rows still take the focus, which is why plain arrow presses can walk from one to the
    // next.
    tap(state_, ImGuiKey_DownArrow);
    tap(state_, ImGuiKey_RightArrow);
    EXPECT_TRUE(s.frame_rate_auto) << "Lower when behind locked";
    // This row is locked too, but its status text doesn't give the reason.
    EXPECT_EQ(layer.status_text.find("Unlimited"), std::string::npos) << "without a note";
    tap(state_, ImGuiKey_DownArrow);
    tap(state_, ImGuiKey_DownArrow);
    tap(state_, ImGuiKey_Enter);
    // Nothing above sets fast loading, so this relies on it being on when the test starts.
    EXPECT_TRUE(s.fast_loading);
    EXPECT_THAT(layer.status_text, testing::EndsWith("\nGame speed is Unlimited"));
}

TEST_F(TabTest, TheFrameRateSkipsRatesAtOrBelowTheGamesAndWraps) {
    settings::Settings& s = settings::current();
    s.unthrottled = false;
    struct Case {
        settings::FrameRate from;
        ImGuiKey key;
        settings::FrameRate to;
    };
    using F = settings::FrameRate;
    // From 30 a step right gives 90, passing over 60, and a step left wraps round to the display's
    // rate; the last two cases lead back.
    for (const Case c : {Case{F::display, ImGuiKey_RightArrow, F::fps30}, Case{F::fps30, ImGuiKey_LeftArrow, F::display},
                         Case{F::fps30, ImGuiKey_RightArrow, F::fps90}, Case{F::fps90, ImGuiKey_LeftArrow, F::fps30}}) {
        s.frame_rate = c.from;
        press_on(0, 5, c.key);
        EXPECT_EQ(s.frame_rate, c.to) << static_cast<int>(c.from);
    }
    s.frame_rate = F::fps30;
    // The stored 30 is drawn as 60, so the lowest entry of the row stands for the rate the game
    // runs at.
    EXPECT_THAT(drawn(), Contains("60")) << "the game's own rate";
}

TEST_F(TabTest, RestoreVideoDefaultsPutsBackTheTab) {
    settings::Settings& s = settings::current();
    s.fullscreen = true;
    s.sharp_screen = true;
    s.unthrottled = true;
    s.fast_loading = false;
    s.performance = settings::Performance::log;
    // The game's options are included because this game has them on the Video tab.
    s.game_options[0] = 0;
    press_on(0, 13, ImGuiKey_Enter);
    // Compared with defaults() and not with literals, so changing a default doesn't break the
    // test.
    const settings::Settings& d = settings::defaults();
    EXPECT_EQ(s.fullscreen, d.fullscreen);
    EXPECT_EQ(s.sharp_screen, d.sharp_screen);
    EXPECT_EQ(s.unthrottled, d.unthrottled);
    EXPECT_EQ(s.fast_loading, d.fast_loading);
    EXPECT_EQ(s.performance, d.performance);
    EXPECT_EQ(s.game_options[0], game().game_options[0].default_value);
}

TEST_F(TabTest, TheGamepadSectionOfThisGameAndItsRightStick) {
    // This game's row offers D-pad and Off but not the camera, so the stored value has no choice
    // of its own and is drawn as Off.
    settings::current().right_stick = settings::RightStick::camera;
    const std::vector<std::string> rows = rows_of(dump_line(state_, 2));
    // Must stop the test when rows are missing, because the next check takes iterators to the
    // first eight.
    ASSERT_GE(rows.size(), 8u);
    EXPECT_THAT(std::vector<std::string>(rows.begin(), rows.begin() + 8),
                testing::ElementsAre("Connected", "Confirm button", "Stick dead zone", "Trigger point",
                                     "Right stick (D-pad / Off)", "Right stick D-pad point",
                                     "When the game asks for a name", "Pilot name"));
    EXPECT_THAT(rows, Contains("Esc"));
    EXPECT_THAT(rows, Contains("F3"));
    EXPECT_THAT(rows, testing::Not(Contains("Analog camera")));
    EXPECT_THAT(rows, testing::Not(Contains("Mouse")));
    state_.tab = 2;
    const std::vector<std::string> texts = drawn();
    EXPECT_THAT(texts, Contains("Off"));
    // The D-pad point means nothing while the stick isn't the D-pad, and the row's note says so.
    EXPECT_THAT(texts, Contains("Right stick is not the D-pad"));
    EXPECT_THAT(texts, Contains("No gamepad; the keyboard and mouse drive the game"));
    press_on(2, 4, ImGuiKey_LeftArrow);
    EXPECT_EQ(settings::current().right_stick, settings::RightStick::dpad);
    settings::current().right_stick = settings::RightStick::camera;
    // With two choices, a step either way from the value shown as Off ends on D-pad.
    press_on(2, 4, ImGuiKey_RightArrow);
    EXPECT_EQ(settings::current().right_stick, settings::RightStick::dpad);
}

TEST_F(TabTest, AGamepadWithoutANameIsConnected) {
    ui_test::VirtualPad pad(0, 0, "");
    ASSERT_NE(pad.gamepad, nullptr) << SDL_GetError();
    shell.open_gamepad = pad.gamepad;
    state_.tab = 2;
    // SDL may supply a name of its own for a pad created without one, so the test accepts that
    // name and expects "Gamepad" only when there is none.
    const char* name = SDL_GetGamepadName(pad.gamepad);
    EXPECT_THAT(drawn(), Contains(name && name[0] ? std::string(name) : std::string("Gamepad")));
    // Cleared before the virtual pad goes out of scope, so the shell isn't left pointing at it.
    shell.open_gamepad = nullptr;
}

TEST_F(TabTest, ABindingRowCapturesTheNextKeyAndEscLeavesIt) {
    settings::Settings& s = settings::current();
    s.bindings = input::default_bindings();
    const input::Binding before = input::binding(s.bindings, input::Action::stick_up);
    // Eight gamepad rows, 0 to 7, come first, so row 8 is the first binding, that of action 0.
    press_on(2, 8, ImGuiKey_Enter);
    ASSERT_TRUE(state_.capturing);
    EXPECT_EQ(state_.binding_action, 0);
    EXPECT_THAT(drawn(), Contains("Press a key or a mouse button"));
    // Esc ends the capture and is not itself bound, so the binding must equal the copy taken
    // before.
    key(SDL_SCANCODE_ESCAPE, true);
    menu(state_);
    EXPECT_FALSE(state_.capturing);
    EXPECT_EQ(input::binding(s.bindings, input::Action::stick_up), before);

    // The focus is still on the same row after the cancelled capture.
    tap(state_, ImGuiKey_Enter);
    ASSERT_TRUE(state_.capturing);
    key(SDL_SCANCODE_F7, true);
    menu(state_);
    EXPECT_FALSE(state_.capturing);
    const input::Binding& after = input::binding(s.bindings, input::Action::stick_up);
    // A binding has two slots, and the test leaves open which of them takes the new key.
    EXPECT_TRUE(after[0] == SDL_SCANCODE_F7 || after[1] == SDL_SCANCODE_F7);
    EXPECT_THAT(install::read_settings_file(install::user_data_directory()).at("input.bind.stick_up"),
                HasSubstr("F7"));
}

TEST_F(TabTest, RestoreControlDefaultsRestoresTheBindings) {
    settings::Settings& s = settings::current();
    s.bindings = input::classic_bindings();
    s.dead_zone = 0.4f;
    s.name = "Someone";
    // The row is found by its label, as its position depends on how many bindings are listed above
    // it.
    const auto rows = rows_of(dump_line(state_, 2));
    const auto at = std::find(rows.begin(), rows.end(), "Restore control defaults");
    ASSERT_NE(at, rows.end());
    press_on(2, static_cast<int>(at - rows.begin()), ImGuiKey_Enter);
    EXPECT_EQ(s.bindings, input::default_bindings());
    EXPECT_FLOAT_EQ(s.dead_zone, 0.15f);
    EXPECT_EQ(s.name, "Pilot");
}

TEST_F(TabTest, TheNameRowFiltersStopsAtTwelveAndKeepsTheOldNameWhenEmpty) {
    settings::Settings& s = settings::current();
    s.name = "Pilot";
    state_.tab = 2;
    focus_row(state_, 7);
    tap(state_, ImGuiKey_Enter);
    ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the name field takes text";
    ImGuiIO& io = ImGui::GetIO();
    // Ctrl+A selects the whole name and Delete removes it; a frame runs between press and release
    // so that the field sees each key.
    io.AddKeyEvent(ImGuiMod_Ctrl, true);
    io.AddKeyEvent(ImGuiKey_A, true);
    menu(state_);
    io.AddKeyEvent(ImGuiKey_A, false);
    io.AddKeyEvent(ImGuiMod_Ctrl, false);
    io.AddKeyEvent(ImGuiKey_Delete, true);
    menu(state_);
    io.AddKeyEvent(ImGuiKey_Delete, false);
    menu(state_);
    // Accepts the emptied field, which must leave the stored name alone.
    tap(state_, ImGuiKey_Enter);
    EXPECT_EQ(s.name, "Pilot") << "an empty name is not taken";

    tap(state_, ImGuiKey_Enter);
    io.AddKeyEvent(ImGuiMod_Ctrl, true);
    io.AddKeyEvent(ImGuiKey_A, true);
    menu(state_);
    io.AddKeyEvent(ImGuiKey_A, false);
    io.AddKeyEvent(ImGuiMod_Ctrl, false);
    // The angle brackets, the accented letter and the percent sign are refused. What is left, "Ab_
    // 0123456789xyz", is cut after 12 characters: "Ab_ " makes 4 and the digits 0 to 7 make 8.
    io.AddInputCharactersUTF8("Ab<>\xC3\xA9%_ 0123456789xyz");
    menu(state_);
    tap(state_, ImGuiKey_Enter);
    EXPECT_EQ(s.name, "Ab_ 01234567") << "filtered, then cut at 12";

    // Names settings.ini may hold that the row would not take: characters it refuses (an edit
    // keeps only those it takes) and more than its 12 (the field holds the first 12, no more).
    const struct {
        const char* stored;
        // Null means that nothing is typed and Backspace is pressed instead.
        const char* typed;
        const char* written;
    } stored_names[] = {{"P<i>\x01l\xC3\xA9", "t", "Pilt"}, {"ABCDEFGHIJKLMNOPQRST", nullptr, "ABCDEFGHIJK"}};
    // In the first case P, i and l remain and the typed t makes "Pilt". In the second the field
    // holds A to L, and Backspace takes the L, leaving 11 letters.
    for (const auto& c : stored_names) {
        s.name = c.stored;
        // Lets the row draw the newly stored name before the edit starts.
        menu(state_);
        tap(state_, ImGuiKey_Enter);
        // Moves the cursor to the end, so that the typed letter is appended and Backspace removes
        // the last one.
        io.AddKeyEvent(ImGuiKey_End, true);
        menu(state_);
        io.AddKeyEvent(ImGuiKey_End, false);
        if (c.typed) {
            io.AddInputCharactersUTF8(c.typed);
            menu(state_);
        } else {
            tap(state_, ImGuiKey_Backspace);
        }
        tap(state_, ImGuiKey_Enter);
        EXPECT_EQ(s.name, c.written) << c.stored;
    }
}

TEST_F(TabTest, ATextRowTakesAtMost131BytesAndHandsPadUsersToTheKeyboard) {
    // A limit of 200 is still held to 131 bytes, while one of 12 applies as it is.
    for (const auto& row : {std::pair<uint64_t, size_t>{200, 131}, {12, 12}}) {
        // Plain variables: the frame's lambda captures the limit.
        const uint64_t limit = row.first;
        const size_t expected = row.second;
        std::string value = "x";
        bool changed = false;
        // Five frames: the row gets the focus in the first, the text arrives in the third, and
        // Enter goes down in the fourth and up in the fifth.
        for (int i = 0; i < 5; ++i) {
            if (i == 2) ImGui::GetIO().AddInputCharactersUTF8(std::string(300, 'a').c_str());
            if (i == 3) ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, true);
            if (i == 4) ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, false);
            frame([&] {
                ui::begin_panel("##t", "T", "", false);
                ui::begin_content();
                if (i == 0) ui::focus_next_row();
                // Gathered with |= because the row reports a change in the frame where it happens,
                // which need not be the last.
                changed |= ui::text_row("limit", "Limit", value, limit, true, ui::printable_ascii, {});
                ui::begin_footer();
                ui::end_panel();
            });
        }
        EXPECT_TRUE(changed);
        EXPECT_EQ(value.size(), expected) << limit << ": the focused field's text is replaced by the typed one";
    }

    // With a pad in use the row opens the on-screen keyboard in place of editing its own field.
    layer.pad_active = 1;
    std::string value = "old";
    // Opening may take more than one frame after the focus is asked for, so up to three are run
    // and the loop ends as soon as the screen is there.
    for (int i = 0; i < 3 && !ui::text_input_open(); ++i)
        frame([&] {
            ui::begin_panel("##t", "T", "", false);
            ui::begin_content();
            if (i == 0) ui::focus_next_row();
            ui::RowOptions help;
            help.help = "Type it.";
            ui::text_row("pad", "Pad", value, 20, false, ui::name_character, help);
            ui::begin_footer();
            ui::end_panel();
        });
    ASSERT_TRUE(ui::text_input_open()) << "the keyboard screen opened";
    ui::TextInputView view = ui::text_input_view();
    EXPECT_EQ(view.title, "Pad");
    EXPECT_EQ(view.prompt, "Type it.");
    EXPECT_EQ(view.text, ui::decode_lenient_utf8("old"));
    EXPECT_EQ(view.max_length, 20u);

    // The player types over the old name and accepts: the row takes the answer.
    auto keyboard_tap = [&](ImGuiKey code) {
        // Frames here draw the keyboard screen and not the panel, one with the key down and one
        // with it up.
        ImGui::GetIO().AddKeyEvent(code, true);
        frame([] { ui::text_input_frame(); });
        ImGui::GetIO().AddKeyEvent(code, false);
        frame([] { ui::text_input_frame(); });
    };
    // One Backspace for each letter of "old".
    for (int i = 0; i < 3; ++i) keyboard_tap(ImGuiKey_Backspace);
    ImGui::GetIO().AddInputCharactersUTF8("new");
    frame([] { ui::text_input_frame(); });
    keyboard_tap(ImGuiKey_Enter);
    EXPECT_FALSE(ui::text_input_open());
    bool changed = false;
    // The answer isn't written to value while the keyboard is open. It arrives when a row with the
    // same id, "pad", is drawn again, so that call is the one reporting the change.
    frame([&] {
        ui::begin_panel("##t", "T", "", false);
        ui::begin_content();
        changed = ui::text_row("pad", "Pad", value, 20, false, ui::name_character, {});
        ui::begin_footer();
        ui::end_panel();
    });
    EXPECT_TRUE(changed);
    EXPECT_EQ(value, "new");
}

TEST_F(TabTest, DumpRowsCutAtTheHiddenPartAndGameOptionsWrap) {
    ui::begin_dump_list();
    // A label is cut at its first "##" or "###", the part ImGui doesn't show.
    ui::dump_row("Volume##x");
    ui::dump_row("Stop hosting###hosting");
    // Joins the row dumped just before it, in brackets, and makes no entry of its own.
    ui::dump_value("7");
    EXPECT_THAT(ui::end_dump_list(), testing::ElementsAre("Volume", "Stop hosting (7)"));
    EXPECT_FALSE(ui::dump_list_active());

    settings::Settings& s = settings::current();
    const auto& options = game().game_options;
    ASSERT_GE(options.size(), 5u);
    EXPECT_EQ(options[0].group, 0) << "this game's options sit on the Video tab";
    s.game_options[1] = 7;
    EXPECT_THAT(drawn(), Contains(options[1].choices[options[1].choice_count - 1])) << "a stored 7 shows the last";
    const auto rows = rows_of(dump_line(state_, 0));
    const auto at = std::find(rows.begin(), rows.end(), options[0].label);
    ASSERT_NE(at, rows.end());
    // The font rows' marker stands for three rows: Font, Weight and the fonts folder.
    const int row = static_cast<int>(at - rows.begin()) + 2;
    s.game_options[0] = 1;
    // The option has two choices, so a step right from 1 wraps to 0 and a step left from 0 wraps
    // to 1.
    press_on(0, row, ImGuiKey_RightArrow);
    EXPECT_EQ(s.game_options[0], 0u) << "wraps up";
    tap(state_, ImGuiKey_LeftArrow);
    EXPECT_EQ(s.game_options[0], 1u) << "wraps down";
}

TEST(FontRows, GlyphSizesAndCells) {
    // The glyph size follows the number of lines, 14 at 272 and 56 at 1080, and is held between 8
    // and 64, as the checks at 100 and 2160 lines show.
    EXPECT_EQ(ui::preview_glyph_size(272), 14);
    // A Latin letter takes half the glyph size, as half-width kana do, and a full-width kana takes
    // all of it.
    EXPECT_EQ(ui::preview_cell_width('a', 14), 7);
    EXPECT_EQ(ui::preview_cell_width(0xFF76, 14), 7) << "half-width kana";
    EXPECT_EQ(ui::preview_cell_width(0x304B, 14), 14);
    EXPECT_EQ(ui::preview_glyph_size(1080), 56);
    EXPECT_EQ(ui::preview_glyph_size(2160), 64);
    EXPECT_EQ(ui::preview_glyph_size(100), 8);
    EXPECT_EQ(ui::weight_name(5), "Heavy");
    EXPECT_EQ(ui::weight_name(0), "Regular");
}

TEST_F(TabTest, TheWeightWrapsAndTheFontListChoosesAndCloses) {
    settings::Settings& s = settings::current();
    // The last weight, so one step right must wrap to 0.
    s.weight = 5;
    s.font.clear();
    EXPECT_THAT(drawn(), Contains("Heavy"));
    const auto rows = rows_of(dump_line(state_, 0));
    const auto at = std::find(rows.begin(), rows.end(), "[font rows]");
    ASSERT_NE(at, rows.end());
    const int font_row = static_cast<int>(at - rows.begin());
    // Kept to compare with later: the number grows when the fonts are loaded again, which a change
    // of weight must cause.
    const uint64_t generation = fonts::generation();
    // The marker's position is the Font row itself, and Weight is the row after it.
    press_on(0, font_row + 1, ImGuiKey_RightArrow);
    EXPECT_EQ(s.weight, 0u);
    EXPECT_GT(fonts::generation(), generation) << "the fonts were reloaded";
    EXPECT_GT(ui::preview_drawn_width(), 0);

    tap(state_, ImGuiKey_UpArrow);
    tap(state_, ImGuiKey_Enter);
    ASSERT_TRUE(ui::font_list_open());
    layer.back = true;
    // The menu's return value stays true because the open list used up the back press; the menu
    // itself would otherwise have closed.
    EXPECT_TRUE(menu(state_)) << "back goes to the list, not the menu";
    EXPECT_FALSE(ui::font_list_open());
    // One more frame without the list lets the focus return to the row that opened it.
    menu(state_);
    EXPECT_THAT(layer.status_text, testing::StartsWith("The font the game's text")) << "the focus is back on Font";
    tap(state_, ImGuiKey_Enter);
    ASSERT_TRUE(ui::font_list_open());
    menu(state_);
    const uint64_t before = fonts::generation();
    // The list opens on the face in use, so Enter chooses that same face again.
    tap(state_, ImGuiKey_Enter);
    EXPECT_FALSE(ui::font_list_open()) << "choosing the chosen face closes";
    EXPECT_GT(fonts::generation(), before) << "and reloads";
    EXPECT_EQ(s.font, "");
}

TEST_F(TabTest, ThePreviewDrawsGlyphsAndLeavesBlanksEmpty) {
    // At 544 lines a full cell is 28 pixels wide and a half cell 14, which the widths below are
    // worked out from.
    shell.resize(1280, 544);
    state_.tab = 0;
    menu(state_);
    menu(state_);
    const uint8_t* pixels = ui::preview_pixels();
    ASSERT_NE(pixels, nullptr);
    // 36 half cells make 504 pixels and 6 full cells make 168, so 672 in all.
    EXPECT_EQ(ui::preview_drawn_width(), 27 * 14 + 9 * 14 + 6 * 28) << "half cells 14, full 28 at 544 lines";
    int covered = 0;
    // Each pixel has four bytes, and the fourth, its alpha, tells whether a glyph covers it. The
    // buffer is 1024 pixels wide and 64 high.
    for (int i = 0; i < 1024 * 64; ++i) covered += pixels[i * 4 + 3] > 0;
    EXPECT_GT(covered, 100);
    // "Ready" is five half cells; the blank after it is the sixth.
    int blank = 0;
    // Sums the alpha of columns 70 to 83 over the full height; one covered pixel would make the
    // total differ from 0.
    for (int y = 0; y < 64; ++y)
        for (int x = 5 * 14; x < 6 * 14; ++x) blank += pixels[(y * 1024 + x) * 4 + 3];
    EXPECT_EQ(blank, 0);
    // Puts back the size that other tests count on, such as the one expecting "now 1280 by 720".
    shell.resize(1280, 720);
}

TEST_F(TabTest, AHugeCatalogOfHostileNamesIsListedAndTheChosenFaceFound) {
    // Static, so the catalog function below can reach it without a capture. It outlives a run of
    // the test, hence the clear.
    static std::vector<fonts::CatalogEntry> faces;
    faces.clear();
    for (int i = 0; i < 20000; ++i) {
        fonts::CatalogEntry entry;
        // Markers that ImGui hides, format conversions, control characters and a tail of 280
        // letters: each would spoil the row if the name were used as a label or a format.
        entry.name = "Face " + std::to_string(i) + " ##x ###y %n %s \x01\x1b" + std::string(280, 'w');
        entry.value = "/fonts/" + std::to_string(i) + ".ttf";
        // Even numbers are Japanese and multiples of three are the user's own. 15000 is both, so
        // the chosen face carries the text "Your font, Japanese".
        entry.japanese = i % 2 == 0;
        entry.user = i % 3 == 0;
        faces.push_back(entry);
    }
    ui::set_font_catalog_for_tests([](bool& complete) {
        // Reports the search as unfinished, which brings up the line about looking for installed
        // fonts.
        complete = false;
        return faces;
    });
    settings::current().font = faces[15000].value;
    const auto rows = rows_of(dump_line(state_, 0));
    const int font_row = static_cast<int>(std::find(rows.begin(), rows.end(), "[font rows]") - rows.begin());
    press_on(0, font_row, ImGuiKey_Enter);
    ASSERT_TRUE(ui::font_list_open());
    const auto texts = drawn();
    EXPECT_THAT(texts, Contains(faces[15000].name)) << "the chosen face drawn whole, far down the list";
    EXPECT_THAT(texts, Contains("Your font, Japanese"));
    EXPECT_THAT(texts, Contains("Looking for installed fonts\xE2\x80\xA6"));
    // Counts texts that begin with "Face ". Out of 20000 entries fewer than 200 may be drawn, or
    // opening a large list would cost a full pass of drawing in each frame.
    EXPECT_LT(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.rfind("Face ", 0) == 0; }),
              200)
        << "only the rows in view are drawn";
    // Removes the test's catalog, so that later tests don't list these faces.
    ui::set_font_catalog_for_tests(nullptr);
}
