// Lists keep their place: the font list keeps its focused face in view through resizes and
// bursts of them, opens with its header in view and shows it again on the way up; a screen
// opened from a row gives the focus back to that row; and each press of a key moves the focus
// one row, also when the press comes while the list scrolls.

#include "menu_fixture.h"

#include "kit/fonts/font_catalog.h"
#include "kit/savedata/save_store.h"
#include "kit/ui/layer.h"
#include "kit/ui/menu_fonts.h"
#include "kit/ui/saves_screen.h"
#include "kit/ui/widgets.h"
#include "tests/support/temp_folder.h"

#include <gmock/gmock.h>
#include <imgui_internal.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace halvard;

namespace {

std::vector<fonts::CatalogEntry> faces;

// What the focus is on, as the player sees it.
struct Focus {
    ImGuiID id = 0;
    // The text drawn on the focused row, empty when the row was not drawn.
    std::string name;
    // The row shows whole in every window around it.
    bool whole = false;
};

class ListPlaceTest : public ui_test::MenuTest {
protected:
    void SetUp() override {
        MenuTest::SetUp();
        faces.clear();
        for (int i = 0; i < 60; ++i) {
            fonts::CatalogEntry entry;
            entry.name = "Face " + std::to_string(i);
            entry.value = "/fonts/" + std::to_string(i) + ".ttf";
            faces.push_back(entry);
        }
        serve_faces();
    }
    void TearDown() override {
        ui::record_drawn_texts(false);
        shell.resize(1280, 720);
        ui::set_font_catalog_for_tests(nullptr);
        MenuTest::TearDown();
    }
    // The font catalog answers with the test's faces, all of them at once.
    static void serve_faces() {
        ui::set_font_catalog_for_tests([](bool& complete) {
            complete = true;
            return faces;
        });
    }
    // The font list opened from the Video tab's Font row, on the face `chosen` (-1 the default).
    ui::MenuState font_list(int chosen) {
        settings::current().font = chosen < 0 ? "" : faces[static_cast<size_t>(chosen)].value;
        ui::MenuState state = ui::fresh_menu(true);
        const auto rows = rows_of(dump_line(state, 0));
        const int font_row = static_cast<int>(std::find(rows.begin(), rows.end(), "[font rows]") - rows.begin());
        state.tab = 0;
        focus_row(state, font_row);
        tap(state, ImGuiKey_Enter);
        settle(state);
        return state;
    }
    // One frame, and what it shows of the focus and whether `header` was seen whole in the list.
    Focus look(ui::MenuState& state, const std::string& header = {}, bool* header_whole = nullptr) {
        ui::record_drawn_texts(true);
        menu(state);
        const std::vector<ui::DrawnText> places = ui::take_drawn_places();
        ui::record_drawn_texts(false);
        ImGuiContext& g = *ImGui::GetCurrentContext();
        Focus focus;
        ImGuiWindow* window = g.NavWindow;
        if (!window || g.NavId == 0) return focus;
        focus.id = g.NavId;
        const ImRect rect = ImGui::WindowRectRelToAbs(window, window->NavRectRel[0]);
        focus.whole = g.NavIdIsAlive;
        for (ImGuiWindow* w = window; w && (w->Flags & ImGuiWindowFlags_ChildWindow); w = w->ParentWindow)
            if (rect.Min.y < w->InnerRect.Min.y - 1 || rect.Max.y > w->InnerRect.Max.y + 1) focus.whole = false;
        for (const ui::DrawnText& t : places) {
            const float cy = (t.min.y + t.max.y) * 0.5f;
            if (focus.name.empty() && g.NavIdIsAlive && t.min.x > rect.Min.x && cy > rect.Min.y && cy < rect.Max.y)
                focus.name = t.text;
            if (header_whole && t.text == header)
                *header_whole = t.min.y >= t.clip_min.y - 1 && t.max.y <= t.clip_max.y + 1 &&
                                window->InnerRect.Min.y - 1 <= t.min.y;
        }
        return focus;
    }
};

const std::vector<std::pair<int, int>>& sizes() {
    static const std::vector<std::pair<int, int>> list = [] {
        const ui::WindowSize least = ui::smallest_window();
        return std::vector<std::pair<int, int>>{
            {least.width, least.height}, {480, 272}, {360, 640}, {640, 360}, {1280, 720}, {3840, 2160}};
    }();
    return list;
}

}  // namespace

// The list draws only the faces in view; the focused one is drawn wherever the view goes, so
// the focus stays on it and comes back into view after the window shrank and grew again, or
// changed at every frame.
TEST_F(ListPlaceTest, TheFocusedFaceKeepsItsFocusAndPlaceThroughResizes) {
    ui::MenuState state = font_list(59);
    ASSERT_TRUE(ui::font_list_open());
    const Focus last = look(state);
    ASSERT_EQ(last.name, "Face 59");
    ASSERT_TRUE(last.whole);

    const auto held = [&](const std::string& what) {
        const Focus now = look(state);
        EXPECT_EQ(now.id, last.id) << what;
        EXPECT_EQ(now.name, "Face 59") << what;
        EXPECT_TRUE(now.whole) << what;
    };
    shell.resize(480, 272);
    settle(state);
    held("at 480x272");
    shell.resize(1280, 720);
    settle(state);
    held("back at 1280x720");
    for (int burst = 0; burst < 5; ++burst) {
        for (const auto& [width, height] : sizes()) {
            shell.resize(width + burst, height + burst);
            menu(state);
        }
        shell.resize(burst % 2 ? 480 : 3840, burst % 2 ? 272 : 2160);
        settle(state);
        held("after burst " + std::to_string(burst));
    }
    shell.resize(1280, 720);
    settle(state);
    tap(state, ImGuiKey_UpArrow);
    settle(state);
    EXPECT_EQ(look(state).name, "Face 58") << "Up goes to the face above";
}

// Opened on the default face the list shows its own header; opened far down it shows the
// chosen face, and Up to the first row brings the header back into view with it.
TEST_F(ListPlaceTest, TheFontListShowsItsHeaderAtItsTop) {
    const std::string header = "Font";
    for (const auto& [width, height] : sizes()) {
        const std::string at = std::to_string(width) + "x" + std::to_string(height);
        shell.resize(width, height);
        ui::reset_font_rows_for_tests();
        serve_faces();
        ui::MenuState state = font_list(-1);
        bool whole = false;
        Focus focus = look(state, header, &whole);
        EXPECT_THAT(focus.name, testing::StartsWith("Default: ")) << at;
        EXPECT_TRUE(focus.whole) << at;
        EXPECT_TRUE(whole) << at << ": the list opens with its header in view";

        ui::reset_font_rows_for_tests();
        serve_faces();
        state = font_list(40);
        focus = look(state, header, &whole);
        ASSERT_EQ(focus.name, "Face 40") << at;
        EXPECT_TRUE(focus.whole) << at;
        for (int i = 0; i < 45 && focus.name.rfind("Default: ", 0) != 0; ++i) {
            tap(state, ImGuiKey_UpArrow);
            settle(state);
            focus = look(state, header, &whole);
        }
        EXPECT_THAT(focus.name, testing::StartsWith("Default: ")) << at;
        EXPECT_TRUE(focus.whole) << at;
        EXPECT_TRUE(whole) << at << ": up at the first face shows the header";

        // Scrolled away by the wheel, one more Up shows the header again.
        ImGuiWindow* content = ImGui::GetCurrentContext()->NavWindow;
        ASSERT_NE(content, nullptr);
        ImGui::SetScrollY(content, content->ScrollMax.y);
        settle(state);
        tap(state, ImGuiKey_UpArrow);
        settle(state);
        focus = look(state, header, &whole);
        EXPECT_THAT(focus.name, testing::StartsWith("Default: ")) << at;
        EXPECT_TRUE(focus.whole) << at;
        EXPECT_TRUE(whole) << at << ": Up on the first face scrolls to the header";
        tap(state, ImGuiKey_Escape);
    }
}

// The download packs' install row opens the import browser; leaving it, the focus is back on
// that row, not on the saves' rows above it.
TEST_F(ListPlaceTest, LeavingTheImportBrowserFocusesThePacksRowItCameFrom) {
    test_support::TempFolder folder;
    savedata::set_memory_stick(folder.path() / "ms0");
    ui::set_save_screen_last_folder(folder.path());
    ui::MenuState state = ui::fresh_menu(true);
    state.tab = 3;
    settle(state);
    state.refocus = true;
    settle(state);
    const auto install_help = [&] { return layer.status_text.rfind("Copy download packs into", 0) == 0; };
    for (int i = 0; i < 40 && !install_help(); ++i) tap(state, ImGuiKey_DownArrow);
    ASSERT_TRUE(install_help()) << layer.status_text;
    const ImGuiID row = ImGui::GetFocusID();
    tap(state, ImGuiKey_Enter);
    ASSERT_TRUE(ui::save_screen_open());
    key(SDL_SCANCODE_ESCAPE, true);
    key(SDL_SCANCODE_ESCAPE, false);
    advance_ms(150);
    settle(state);
    EXPECT_FALSE(ui::save_screen_open());
    EXPECT_EQ(ImGui::GetFocusID(), row);
    EXPECT_TRUE(install_help()) << layer.status_text;
    ui::reset_save_screen_for_tests();
    savedata::set_memory_stick({});
}

// The rows the focus passes, frame by frame, pressing `key` `count` times, `apart` frames from
// press to press, each press held `hold` frames; a row seen on frames in a row counts once.
std::vector<ImGuiID> walk_rows(ui_test::MenuTest& test, ui::MenuState& state, ImGuiKey key, int count, int apart,
                               int hold, void (*frame)(ui_test::MenuTest&, ui::MenuState&)) {
    std::vector<ImGuiID> seen;
    const auto note = [&] {
        const ImGuiID id = ImGui::GetFocusID();
        if (seen.empty() || seen.back() != id) seen.push_back(id);
    };
    for (int i = 0; i < count; ++i) {
        ImGui::GetIO().AddKeyEvent(key, true);
        for (int f = 0; f < apart; ++f) {
            if (f == hold) ImGui::GetIO().AddKeyEvent(key, false);
            frame(test, state);
            note();
        }
    }
    for (int f = 0; f < 8; ++f) {
        frame(test, state);
        note();
    }
    return seen;
}

class PressTest : public ListPlaceTest {
public:
    static void one_frame(ui_test::MenuTest& test, ui::MenuState& state) {
        static_cast<PressTest&>(test).menu(state);
    }
};

// A press scored while the list scrolls to the row before it moves one row, as a slow one
// does: the rows seen pressing Down and then Up, fast, are the rows seen pressing slowly.
TEST_F(PressTest, EachPressMovesTheFocusOneRowAtEverySize) {
    for (const std::pair<int, int>& size : sizes()) {
        // Named copies: the lambda below captures them, which clang refuses for structured bindings.
        const int width = size.first;
        const int height = size.second;
        const std::string at = std::to_string(width) + "x" + std::to_string(height);
        const auto rows = [&](int apart, int hold, int count) {
            shell.resize(width, height);
            ui::reset_menu_for_tests();
            ui::MenuState state = ui::fresh_menu(true);
            settle(state);
            state.refocus = true;
            settle(state);
            // Down to the tab's end and up again: the rows in order, each once, and back at the top.
            std::vector<ImGuiID> seen = walk_rows(*this, state, ImGuiKey_DownArrow, count, apart, hold, one_frame);
            const std::vector<ImGuiID> up = walk_rows(*this, state, ImGuiKey_UpArrow, count, apart, hold, one_frame);
            seen.insert(seen.end(), up.begin() + (up.front() == seen.back() ? 1 : 0), up.end());
            return seen;
        };
        // Slowly, as many presses as the tab has rows below its first: each row once down and up.
        std::vector<ImGuiID> slow = rows(12, 4, 40);
        const int count = static_cast<int>(std::set<ImGuiID>(slow.begin(), slow.end()).size()) - 1;
        ASSERT_GT(count, 15) << at << ": the walk passes the tab's rows";
        slow = rows(12, 4, count);
        ASSERT_EQ(slow.size(), static_cast<size_t>(2 * count + 1)) << at;
        for (const auto& [apart, hold] : {std::pair{3, 1}, {3, 2}, {2, 1}, {4, 2}, {6, 3}})
            EXPECT_EQ(rows(apart, hold, count), slow) << at << ", " << apart << " frames apart, held " << hold;
    }
}

