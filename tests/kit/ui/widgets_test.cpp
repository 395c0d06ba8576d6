// The widget kit inside a panel of a headless layer: tabs, rows, bars, hints and measures.

#include "ui_test_shell.h"

#include "kit/ui/widgets.h"

#include <gmock/gmock.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

using namespace halvard;
using testing::Contains;

namespace {

// Puts each test body inside a complete panel, so widgets run in the same begin and end order as a
// real screen. Rows need several such frames to take the focus and then answer a key.
class WidgetTest : public ui_test::LayerTest {
protected:
    // One frame with the body inside a panel's content.
    template <typename Body>
    void panel(Body body) {
        frame([&] {
            ui::begin_panel("##test", "Test", "", false);
            ui::begin_content();
            body();
            ui::begin_footer();
            ui::end_panel();
        });
    }
    // Only queues the event: Dear ImGui applies it when the next frame begins, so call it before
    // panel(). The key stays down over later frames until release().
    void press(ImGuiKey key) { ImGui::GetIO().AddKeyEvent(key, true); }
    void release(ImGuiKey key) { ImGui::GetIO().AddKeyEvent(key, false); }
    void SetUp() override {
        LayerTest::SetUp();
        // Has to follow the base SetUp, which resets the layer and attaches it.
        layer.set_interactive(true);
    }
};

const char* const kTabs[] = {"One", "Two", "Three", "Four", "Five"};

}  // namespace

TEST_F(WidgetTest, ShoulderOnTheFirstTabWrapsToTheLast) {
    // Dear ImGui reads the shoulders from a connected gamepad only.
    ui_test::VirtualPad pad(0, 0);
    ASSERT_NE(pad.gamepad, nullptr) << SDL_GetError();
    shell.pump_events();
    int current = 0;
    bool changed = false;
    // A frame with nothing held comes first, so the shoulder counts as newly pressed in the next
    // one. The release and idle frame further down do the same for the right shoulder, which steps
    // from 4 back to 0.
    panel([&] { ui::tab_bar(kTabs, 5, current); });
    pad.set(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, true);
    panel([&] { changed = ui::tab_bar(kTabs, 5, current); });
    EXPECT_TRUE(changed);
    EXPECT_EQ(current, 4);
    pad.set(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, false);
    panel([&] { ui::tab_bar(kTabs, 5, current); });
    pad.set(SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, true);
    panel([&] { ui::tab_bar(kTabs, 5, current); });
    EXPECT_EQ(current, 0);
}

TEST_F(WidgetTest, QAndWWaitWhileAFieldTakesText) {
    int current = 2;
    press(ImGuiKey_Q);
    panel([&] {
        // Set inside the body because Dear ImGui works this flag out again at the start of each
        // frame. The later frame leaves it alone, so W steps from 2 to 3.
        ImGui::GetIO().WantTextInput = true;
        ui::tab_bar(kTabs, 5, current);
    });
    EXPECT_EQ(current, 2);
    release(ImGuiKey_Q);
    press(ImGuiKey_W);
    panel([&] { ui::tab_bar(kTabs, 5, current); });
    EXPECT_EQ(current, 3);
    int single = 0;
    release(ImGuiKey_W);
    press(ImGuiKey_GamepadR1);
    // With one tab both neighbours are the tab itself, so R1 must leave the index at 0.
    panel([&] { ui::tab_bar(kTabs, 1, single); });
    EXPECT_EQ(single, 0);
}

TEST_F(WidgetTest, ShoulderLabelsFollowTheGamepadType) {
    struct Case {
        uint16_t vendor;
        uint16_t product;
        const char* left;
        const char* right;
    };
    for (const Case c : {Case{0x054C, 0x09CC, "L1", "R1"}, Case{0x057E, 0x2009, "L", "R"},
                         Case{0x045E, 0x028E, "LB", "RB"}}) {
        // Lives for one turn of the loop, so each pad is detached before the next is attached.
        ui_test::VirtualPad pad(c.vendor, c.product);
        ASSERT_NE(pad.gamepad, nullptr) << SDL_GetError();
        const auto [left, right] = ui::shoulder_labels(pad.gamepad);
        EXPECT_STREQ(left, c.left) << c.vendor;
        EXPECT_STREQ(right, c.right) << c.vendor;
    }
    EXPECT_STREQ(ui::shoulder_labels(nullptr).first, "LB");
    EXPECT_STREQ(ui::view_button_name(nullptr), "View");
}

TEST_F(WidgetTest, ADisabledChoiceRowAnswersNothingEvenWhenPressed) {
    ui::RowOptions disabled;
    disabled.disabled = true;
    std::vector<int> answers;
    int enabled_answer = 0;
    // Frame 0 asks for the focus, Enter goes down for frame 1 and up for frame 2, and frame 3
    // catches a late answer.
    for (int i = 0; i < 4; ++i) {
        if (i == 1) press(ImGuiKey_Enter);
        if (i == 2) release(ImGuiKey_Enter);
        panel([&] {
            if (i == 0) ui::focus_next_row();
            answers.push_back(ui::choice_row("Mode##off", "Fast", disabled));
        });
    }
    EXPECT_THAT(answers, testing::Each(0));
    // The control run: the same key sequence on an enabled row shows that the zeros above come
    // from the disabled option and not from a press that missed. It stops at the first answer,
    // which a later frame would overwrite with 0.
    for (int i = 0; i < 4 && enabled_answer == 0; ++i) {
        if (i == 1) press(ImGuiKey_Enter);
        if (i == 2) release(ImGuiKey_Enter);
        panel([&] {
            if (i == 0) ui::focus_next_row();
            enabled_answer = ui::choice_row("Mode##on", "Fast", ui::RowOptions{});
        });
    }
    EXPECT_EQ(enabled_answer, 1) << "the same press on an enabled row steps";
}

TEST_F(WidgetTest, ADisabledChoiceRowDrawsNoArrows) {
    ui::RowOptions disabled;
    disabled.disabled = true;
    int enabled_vertices = 0;
    int disabled_vertices = 0;
    panel([&] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        // Both rows append to the same window's vertex buffer, so each one's cost is the growth
        // across its call. With sizes 100, 160 and 240 the disabled row would cost 60 and the
        // enabled one 80. Label and value are alike, so their text does not tip the comparison.
        const int before = list->VtxBuffer.Size;
        ui::choice_row("Mode##off", "Fast", disabled);
        const int middle = list->VtxBuffer.Size;
        ui::choice_row("Mode##on", "Fast", ui::RowOptions{});
        disabled_vertices = middle - before;
        enabled_vertices = list->VtxBuffer.Size - middle;
    });
    EXPECT_GT(enabled_vertices, disabled_vertices);
}

TEST_F(WidgetTest, AnOffToggleGivenRightDrawsOnInTheSameFrame) {
    ui::record_drawn_texts(true);
    bool flipped = false;
    for (int i = 0; i < 6 && !flipped; ++i) {
        if (i == 2) press(ImGuiKey_RightArrow);
        // Empties the record before each frame. The loop ends on the frame that flips, so what is
        // left afterwards is that frame's text alone.
        ui::take_drawn_texts();
        panel([&] {
            if (i == 0) ui::focus_next_row();
            // The value passed in is false every time, so "On" can only be drawn if the row shows
            // its new state before the caller has stored it.
            flipped = ui::toggle_row("Sharp", false, ui::RowOptions{});
        });
    }
    const std::vector<std::string> texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    ASSERT_TRUE(flipped);
    EXPECT_THAT(texts, Contains("On"));
    EXPECT_THAT(texts, testing::Not(Contains("Off")));
}

TEST(WidgetMeasures, SliderSnapsToSteps) {
    // 0.62 of 100 is 62, nearest to 60 in steps of 5, while 63 is nearer to 65. An empty range
    // gives its single value, and a position beyond the end is held at the maximum.
    EXPECT_EQ(ui::slider_value_at(0.62f, 0, 100, 5), 60);
    EXPECT_EQ(ui::slider_value_at(0.63f, 0, 100, 5), 65);
    EXPECT_EQ(ui::slider_value_at(0.5f, 3, 3, 1), 3);
    EXPECT_EQ(ui::slider_value_at(2.0f, 0, 10, 1), 10);
}

TEST(WidgetMeasures, ProgressFillHasAFloorAndAMinimum) {
    // 0.001 of 300 is 0.3 and draws nothing, while 0.01 gives 3, which is raised to the minimum of
    // 26. Half gives 150 unchanged, and a fraction above 1 is held to the full 300.
    EXPECT_EQ(ui::progress_fill_width(0.001f, 300.0f, 26.0f), 0.0f);
    EXPECT_EQ(ui::progress_fill_width(0.01f, 300.0f, 26.0f), 26.0f);
    EXPECT_EQ(ui::progress_fill_width(0.5f, 300.0f, 26.0f), 150.0f);
    EXPECT_EQ(ui::progress_fill_width(3.0f, 300.0f, 26.0f), 300.0f);
}

TEST_F(WidgetTest, DesignMeasuresRoundAtTheInterfaceSize) {
    shell.resize(640, 400);
    // An empty frame lets the layer take up the new window size before the measures are read.
    panel([] {});
    EXPECT_EQ(layer.size, 16.0f);
    EXPECT_EQ(ui::r(16), 13.0f);
}

TEST_F(WidgetTest, GamepadOnlyHintsTakeNoRoomOnTheKeyboard) {
    layer.pad_active = 0;
    // Starts below zero, so a width of 0 proves that the body ran and measured something. The
    // second panel shows that a key meant for the keyboard does take room.
    float width = -1.0f;
    panel([&] {
        ui::hints({{ui::North, "All files"}, {ui::West, "x"}, {ui::Space, "Space"}, {ui::View, "View"}});
        width = ImGui::GetItemRectSize().x;
    });
    EXPECT_EQ(width, 0.0f);
    panel([&] {
        ui::hints({{ui::Confirm, "Select"}});
        width = ImGui::GetItemRectSize().x;
    });
    EXPECT_GT(width, 0.0f);
}

TEST_F(WidgetTest, RowsFillTheFooterWithTheFocusedRowsHelp) {
    ui::RowOptions help;
    help.help = "Explains";
    ui::RowOptions note_only;
    note_only.note = "x";
    std::string status;
    for (int i = 0; i < 3; ++i)
        panel([&] {
            if (i == 0) ui::focus_next_row();
            ui::button_row("First", note_only, ui::colour::text);
            ui::button_row("Second", help, ui::colour::text);
            status = layer.status_text;
        });
    // The focused first row has a note and no help, so its note fills the status. The second row's
    // help must not replace it, although that row is drawn later.
    EXPECT_EQ(status, "x");
}

// A row whose value cannot stand beside its label puts it on a second line, under the label
// and inside the row; a short one keeps one line.
TEST_F(WidgetTest, ARowTooNarrowForItsValueWrapsItUnderTheLabel) {
    shell.resize(360, 640);
    const std::string value(40, 'x');
    std::vector<ui::DrawnText> texts;
    float short_height = 0.0f, long_height = 0.0f;
    panel([&] {
        // Recording starts inside the content and is taken before the footer, which keeps the
        // panel's other texts out of the list.
        ui::record_drawn_texts(true);
        ui::choice_row("Short", "On", {});
        short_height = ImGui::GetItemRectSize().y;
        ui::choice_row("A label of some length", value, {});
        long_height = ImGui::GetItemRectSize().y;
        texts = ui::take_drawn_places();
        ui::record_drawn_texts(false);
    });
    // Row heights are multiples of the interface size, rounded to whole pixels: at a size of 16,
    // one line is 30.4, so 30, and two lines are 48.
    EXPECT_EQ(short_height, std::round(1.9f * layer.size));
    EXPECT_EQ(long_height, std::round(3.0f * layer.size));
    const auto find = [&](const std::string& text) {
        return *std::find_if(texts.begin(), texts.end(), [&](const ui::DrawnText& t) { return t.text == text; });
    };
    const ui::DrawnText label = find("A label of some length");
    const ui::DrawnText shown = find(value);
    // The two text boxes may overlap by a fifth of the interface size, 3.2 pixels at a size of 16.
    EXPECT_GE(shown.min.y, label.max.y - 0.2f * layer.size) << "under the label";
    EXPECT_LE(shown.max.y, shown.frame_max.y);
    EXPECT_GE(shown.min.x, shown.frame_min.x);
}

// Keys that do not fit across the footer go on a second line, and the next frame's list
// leaves the footer that line; a help longer than the footer's room takes room from the list
// at the next frame, drawn whole.
TEST_F(WidgetTest, TheFooterGrowsForKeysThatWrapAndALongHelp) {
    shell.resize(360, 640);
    ui::RowOptions wordy;
    // Thirty copies of 21 characters make 630, far more than a few lines of a window 360 wide can
    // hold.
    for (int i = 0; i < 30; ++i) wordy.help += "A help that goes on. ";
    const std::vector<ui::Hint> keys = {{ui::Confirm, "Select"}, {ui::Change, "Change"}, {ui::Back, "Back"},
                                        {ui::Tabs, "Section"},   {ui::Menu, "Resume"},    {ui::Accept, "Accept"}};
    std::vector<float> list_heights;
    float keys_height = 0.0f;
    bool whole = false;
    for (int i = 0; i < 3; ++i) {
        // Spelled out instead of using panel(), because the hints belong between begin_footer and
        // end_panel.
        frame([&] {
            ui::begin_panel("##test", "Test", "", false);
            ui::begin_content();
            // Read before this frame's footer is laid out, so the first entry is the height before
            // any growth and the last one shows what the earlier frames' footers took.
            list_heights.push_back(ImGui::GetWindowHeight());
            if (i == 0) ui::focus_next_row();
            ui::button_row("Wordy", wordy, ui::colour::text);
            ui::record_drawn_texts(true);
            ui::begin_footer();
            ui::hints(keys);
            keys_height = ImGui::GetItemRectSize().y;
            const std::vector<ui::DrawnText> texts = ui::take_drawn_places();
            ui::record_drawn_texts(false);
            // Compares the entire string, so a shortened help does not count. Each frame
            // overwrites the result, and the last one decides.
            whole = std::any_of(texts.begin(), texts.end(), [&](const ui::DrawnText& t) { return t.text == wordy.help; });
            ui::end_panel();
        });
    }
    EXPECT_GT(keys_height, 1.5f * layer.size) << "two lines of keys";
    EXPECT_LT(list_heights.back(), list_heights.front());
    EXPECT_TRUE(whole);
}
