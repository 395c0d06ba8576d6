// The focused row is in view whatever moved it or its window: resizes with the Video tab's
// last row focused, a screen opening at its top with its first action focused, a browser
// going up a folder in a small window; and the menu browser's footer keys do what they say.

#include "menu_fixture.h"

#include "kit/ui/file_browser.h"
#include "kit/ui/layer.h"
#include "kit/ui/saves_screen.h"
#include "kit/ui/texture_pack_import.h"
#include "kit/ui/texture_pack_import_screen.h"
#include "kit/ui/widgets.h"
#include "tests/support/temp_folder.h"

#include <gmock/gmock.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <map>

using namespace halvard;
using testing::Contains;
using testing::Not;
using ui_test::content_window;
namespace fs = std::filesystem;

namespace {

// The focused item's rectangle, and whether each window from its own up to the panel shows it
// whole (one pixel of rounding allowed).
struct FocusSeen {
    ImGuiID id = 0;
    ImRect rect;
    bool whole = false;
    std::string where;
};

FocusSeen focused_in_view() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    FocusSeen seen;
    ImGuiWindow* window = g.NavWindow;
    if (!window || g.NavId == 0) return seen;
    seen.id = g.NavId;
    seen.rect = ImGui::WindowRectRelToAbs(window, window->NavRectRel[0]);
    seen.whole = true;
    for (ImGuiWindow* w = window; w && (w->Flags & ImGuiWindowFlags_ChildWindow); w = w->ParentWindow) {
        const ImRect view = w->InnerRect;
        if (seen.rect.Min.y < view.Min.y - 1 || seen.rect.Max.y > view.Max.y + 1) {
            seen.whole = false;
            char text[160];
            std::snprintf(text, sizeof text, "row %.0f..%.0f outside %s %.0f..%.0f", seen.rect.Min.y, seen.rect.Max.y,
                          w->Name, view.Min.y, view.Max.y);
            seen.where = text;
        }
    }
    return seen;
}

class FocusViewTest : public ui_test::MenuTest {
protected:
    void TearDown() override {
        shell.resize(1280, 720);
        ui::record_drawn_texts(false);
        MenuTest::TearDown();
    }
    void escape(ui::MenuState& state) {
        key(SDL_SCANCODE_ESCAPE, true);
        key(SDL_SCANCODE_ESCAPE, false);
        advance_ms(150);
        menu(state);
    }
    int system_tab() const { return 3; }
    // A menu on the System tab with the import browser open at `start`.
    ui::MenuState import_browser(const fs::path& start) {
        ui::set_save_screen_last_folder(start);
        ui::MenuState state = ui::fresh_menu(true);
        state.tab = system_tab();
        menu(state);
        ui::open_import();
        settle(state);
        return state;
    }
    test_support::TempFolder folder;
};

// A key and the label after it, as the footer draws them.
bool names(const std::vector<std::string>& texts, const std::string& key, const std::string& label) {
    for (size_t i = 0; i + 1 < texts.size(); ++i)
        if (texts[i] == key && texts[i + 1] == label) return true;
    return false;
}

}  // namespace

TEST_F(FocusViewTest, TheVideoTabsLastRowStaysInViewThroughResizes) {
    ui::MenuState state = ui::fresh_menu(true);
    settle(state);
    ImGuiID last = 0;
    for (int i = 0; i < 80; ++i) {
        tap(state, ImGuiKey_DownArrow);
        if (ImGui::GetFocusID() == last) break;
        last = ImGui::GetFocusID();
    }
    ASSERT_NE(last, 0u);
    const std::string help = layer.status_text;
    for (const auto& [width, height] : {std::pair{1280, 720}, {480, 272}, {3840, 2160}, {360, 640}, {480, 272}}) {
        shell.resize(width, height);
        settle(state);
        const FocusSeen seen = focused_in_view();
        EXPECT_EQ(seen.id, last) << width << "x" << height;
        EXPECT_TRUE(seen.whole) << width << "x" << height << ": " << seen.where;
        EXPECT_EQ(layer.status_text, help) << "the footer speaks of the row in view";
    }
}

// A screen that opens with SetScrollY(0) and a focus request on a row within its first view
// stays at its top: the header above the row is not scrolled away, also when the screen before
// it was scrolled down.
TEST_F(FocusViewTest, AScreenOpensAtItsTopWithItsFirstActionInView) {
    shell.resize(640, 360);
    bool second = false;
    bool opened = false;
    float header = 0.0f;
    const auto screen = [&] {
        frame([&] {
            ui::begin_panel("##menu", "Test", "", false);
            ui::begin_content();
            if (!second) {
                for (int i = 0; i < 40; ++i) {
                    if (i == 39 && !opened) ui::focus_next_row();
                    ui::button_row(("Row " + std::to_string(i)).c_str(), {}, ui::colour::text);
                }
                opened = true;
            } else {
                if (!opened) {
                    ImGui::SetScrollY(0.0f);
                    header = ImGui::GetContentRegionAvail().y * 0.55f;
                }
                ui::section("Header");
                ImGui::Dummy(ImVec2(0, header));
                if (!opened) ui::focus_next_row();
                opened = true;
                ui::button_row("First action", {}, ui::colour::text);
                for (int i = 0; i < 20; ++i) ui::button_row(("More " + std::to_string(i)).c_str(), {}, ui::colour::text);
            }
            ui::begin_footer();
            ui::end_panel();
        });
    };
    for (int i = 0; i < 4; ++i) screen();
    ImGuiWindow* content = content_window();
    ASSERT_NE(content, nullptr);
    ASSERT_GT(content->Scroll.y, 0.0f) << "the first screen scrolled to its last row";
    second = true;
    opened = false;
    for (int i = 0; i < 4; ++i) screen();
    EXPECT_EQ(content->Scroll.y, 0.0f) << "the second screen opens at its top";
    const FocusSeen seen = focused_in_view();
    EXPECT_EQ(seen.id, content->GetID("First action"));
    EXPECT_TRUE(seen.whole) << seen.where;
}

TEST_F(FocusViewTest, GoingUpAFolderInASmallWindowShowsTheFolderLeftWhole) {
    const fs::path parent = folder.path() / "packs";
    for (int i = 0; i < 40; ++i) fs::create_directories(parent / ("f" + std::to_string(10 + i)));
    const fs::path left = parent / "f49";
    for (const auto& [width, height] : {std::pair{480, 272}, {360, 640}, {3840, 2160}}) {
        shell.resize(width, height);
        ui::reset_save_screen_for_tests();
        ui::MenuState state = import_browser(left);
        ASSERT_NE(ui::save_screen_browser(), nullptr);
        tap(state, ImGuiKey_Backspace);
        settle(state);
        ASSERT_EQ(ui::save_screen_browser()->current_folder, parent);
        const FocusSeen seen = focused_in_view();
        EXPECT_NE(seen.id, 0u);
        EXPECT_TRUE(seen.whole) << width << "x" << height << ": " << seen.where;
    }
}

// In the menu's browsers each key has one meaning and the footer names exactly those: Enter
// opens, Backspace goes up a folder, Esc goes back to the screen the browser came from, Q and W
// switch sections; Esc does not resume there. With a gamepad the back button goes back, the
// upper face button shows all files and L3+R3 resumes.
TEST_F(FocusViewTest, TheBrowsersFooterNamesWhatItsKeysDo) {
    const fs::path deep = folder.path() / "a" / "b" / "c";
    fs::create_directories(deep);
    ui::MenuState state = import_browser(deep);
    layer.pad_active = 0;

    std::vector<std::string> footer = footer_texts(state);
    EXPECT_TRUE(names(footer, "Enter", "Open"));
    EXPECT_TRUE(names(footer, "Backspace", "Up a folder"));
    EXPECT_TRUE(names(footer, "Esc", "Back"));
    EXPECT_TRUE(names(footer, "W", "Section"));
    EXPECT_THAT(footer, Not(Contains("Resume"))) << "Esc means back here";
    EXPECT_EQ(std::count(footer.begin(), footer.end(), "Esc"), 1);

    tap(state, ImGuiKey_Backspace);
    EXPECT_EQ(ui::save_screen_browser()->current_folder, deep.parent_path()) << "Backspace: up a folder";
    escape(state);
    EXPECT_FALSE(ui::save_screen_open()) << "Esc: back to the System tab from any folder";
    EXPECT_TRUE(menu(state));
    EXPECT_EQ(state.tab, system_tab());
    footer = footer_texts(state);
    EXPECT_TRUE(names(footer, "Esc", "Resume")) << "on the tab itself Esc resumes";
    escape(state);
    EXPECT_TRUE(state.close) << "and does";

    // The gamepad: Dear ImGui reads gamepad keys only while one is connected.
    ui_test::VirtualPad gamepad(0, 0);
    ASSERT_NE(gamepad.gamepad, nullptr) << SDL_GetError();
    shell.pump_events();
    const auto press = [&](ui::MenuState& state, SDL_GamepadButton button) {
        gamepad.set(button, true);
        menu(state);
        gamepad.set(button, false);
        menu(state);
    };
    ui::MenuState pad = import_browser(deep.parent_path());
    layer.pad_active = 1;
    footer = footer_texts(pad);
    EXPECT_THAT(footer, Contains("All files"));
    EXPECT_THAT(footer, Contains("Back"));
    EXPECT_THAT(footer, Not(Contains("Up a folder"))) << "no button goes up; the Parent folder row does";
    EXPECT_TRUE(names(footer, "R3", "Resume"));
    ASSERT_NE(ui::save_screen_browser(), nullptr);
    const bool shown = ui::save_screen_browser()->show_all();
    press(pad, SDL_GAMEPAD_BUTTON_NORTH);
    EXPECT_NE(ui::save_screen_browser()->show_all(), shown) << "the upper face button: all files";
    layer.menu_toggle = true;
    EXPECT_FALSE(menu(pad)) << "L3+R3: resume from inside the browser";
    pad = ui::fresh_menu(true);
    pad.tab = system_tab();
    menu(pad);
    ASSERT_NE(ui::save_screen_browser(), nullptr) << "the screen is kept for the next opening";
    press(pad, layer.confirm_south() ? SDL_GAMEPAD_BUTTON_EAST : SDL_GAMEPAD_BUTTON_SOUTH);
    EXPECT_FALSE(ui::save_screen_open()) << "the back button: back to the System tab";
}

TEST_F(FocusViewTest, EscLeavesTheTexturePackBrowserFromAnyFolder) {
    const fs::path deep = folder.path() / "x" / "y";
    fs::create_directories(deep);
    ui::MenuState state = ui::fresh_menu(true);
    menu(state);
    ui::open_texture_pack_browser();
    ASSERT_NE(ui::texture_pack_browser(), nullptr);
    ui::texture_pack_browser()->open(deep);
    settle(state);
    layer.pad_active = 0;
    const std::vector<std::string> footer = footer_texts(state);
    EXPECT_TRUE(names(footer, "Backspace", "Up a folder"));
    EXPECT_TRUE(names(footer, "Esc", "Back"));
    EXPECT_THAT(footer, Not(Contains("Resume")));
    escape(state);
    EXPECT_FALSE(ui::texture_pack_screen_open());
    EXPECT_EQ(ui::texture_pack_browser(), nullptr);
}

// A review whose details pass their region in a small window: from the first action, up to the
// header and down again through the details back to the action, every line of the details
// shows whole on the way, the focus always in view; and a drag scrolls the details by touch.
TEST_F(FocusViewTest, KeysWalkThroughAllOfAReviewsDetails) {
    const fs::path pack = folder.path() / "a texture pack folder with a long name";
    fs::create_directories(pack);
    const auto check = [pack](const fs::path& at, const std::string&) {
        gpu::TexturePackCheck c;
        c.folder = at;
        c.pack = pack;
        c.found_note = "The folder holds textures.ini.";
        c.key_count = 40;
        c.image_files = 38;
        c.files = 41;
        c.bytes = 123'456'789;
        c.missing = 2;
        c.missing_examples = {"first missing image.png", "second missing image.png"};
        return c;
    };
    const ui::WindowSize least = ui::smallest_window();
    for (const std::pair<int, int>& size : {std::pair{480, 272}, {least.width, least.height}, {360, 640}}) {
        // Named copies: the lambdas below capture them, which clang refuses for structured bindings.
        const int width = size.first;
        const int height = size.second;
        shell.resize(width, height);
        ui::reset_texture_pack_screen_for_tests();
        ui::texture_pack_review_steps().check = check;
        ui::MenuState state = ui::fresh_menu(true);
        menu(state);
        ui::open_texture_pack_browser();
        ui::begin_review(pack);
        for (int i = 0; i < 2000 && ui::texture_pack_state().stage == ui::ImportStage::checking; ++i) menu(state);
        ASSERT_EQ(ui::texture_pack_state().stage, ui::ImportStage::review);
        settle(state);
        const ImGuiID action = ImGui::GetFocusID();
        ASSERT_NE(action, 0u);
        const std::string action_help = layer.status_text;
        ASSERT_FALSE(action_help.empty()) << "an action is focused";
        // Every detail text, and whether it was seen whole in its region.
        std::map<std::string, bool> seen;
        const auto look = [&] {
            ui::record_drawn_texts(true);
            menu(state);
            const ImRect list = content_window()->InnerClipRect;
            for (const ui::DrawnText& t : ui::take_drawn_places()) {
                // The details' texts: clipped by their region, inside the list above the actions.
                if (t.text.empty() || t.clip_min.y < list.Min.y - 0.5f || t.clip_max.y > list.Max.y - 1) continue;
                bool& whole = seen[t.text];
                whole = whole || (t.min.y >= t.clip_min.y - 1 && t.max.y <= t.clip_max.y + 1);
            }
            ui::record_drawn_texts(false);
        };
        // Moves the focus until it stops or comes back to the action; how many moves it made.
        const auto walk = [&](ImGuiKey key) {
            int moves = 0;
            for (ImGuiID last = ImGui::GetFocusID(); moves < 60; ++moves) {
                look();
                tap(state, key);
                settle(state);
                const FocusSeen focus = focused_in_view();
                EXPECT_TRUE(focus.whole) << width << "x" << height << ": " << focus.where;
                if (focus.id == last || focus.id == action) break;
                last = focus.id;
            }
            return moves;
        };
        EXPECT_GE(walk(ImGuiKey_UpArrow), 2) << width << "x" << height;
        EXPECT_GT(walk(ImGuiKey_DownArrow), 5) << width << "x" << height << ": every part of the details is a stop";
        look();
        EXPECT_EQ(ImGui::GetFocusID(), action) << width << "x" << height;
        EXPECT_EQ(layer.status_text, action_help);
        for (const char* text : {"Import texture pack", "Pack to import", "Missing images", "In use now", "None"})
            EXPECT_TRUE(seen.count(text)) << width << "x" << height << ": no \"" << text << "\"";
        for (const auto& [text, whole] : seen) EXPECT_TRUE(whole) << width << "x" << height << ": \"" << text << "\"";
        // A drag up on the details by touch scrolls them, not the list around them.
        ImGuiWindow* details = nullptr;
        for (ImGuiWindow* child : content_window()->DC.ChildWindows)
            if (std::string_view(child->Name).find("##details") != std::string_view::npos) details = child;
        ASSERT_NE(details, nullptr);
        ImGui::SetScrollY(details, 0.0f);
        settle(state);
        const float list_scroll = content_window()->Scroll.y;
        ImGuiIO& io = ImGui::GetIO();
        const ImVec2 at = details->InnerRect.GetCenter();
        io.AddMouseSourceEvent(ImGuiMouseSource_TouchScreen);
        io.AddMousePosEvent(at.x, at.y);
        menu(state);
        io.AddMouseSourceEvent(ImGuiMouseSource_TouchScreen);
        io.AddMouseButtonEvent(0, true);
        menu(state);
        for (int i = 1; i <= 8; ++i) {
            io.AddMouseSourceEvent(ImGuiMouseSource_TouchScreen);
            io.AddMousePosEvent(at.x, at.y - 4.0f * static_cast<float>(i));
            menu(state);
        }
        io.AddMouseSourceEvent(ImGuiMouseSource_TouchScreen);
        io.AddMouseButtonEvent(0, false);
        settle(state);
        EXPECT_GT(details->Scroll.y, 0.0f) << width << "x" << height;
        EXPECT_EQ(content_window()->Scroll.y, list_scroll) << width << "x" << height;
        EXPECT_EQ(ui::texture_pack_state().stage, ui::ImportStage::review) << "the drag pressed nothing";
    }
    ui::reset_texture_pack_screen_for_tests();
    ui::texture_pack_review_steps() = {};
}
