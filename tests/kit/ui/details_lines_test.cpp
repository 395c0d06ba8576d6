// The scrolling details above a screen's actions end between two lines: as each screen
// opens, at the window sizes where they held the most, no line of their texts is cut
// across by the region's lower edge; scrolled by hand to where the edge crosses a line, the
// line fades out towards it, a sign that more follows.

#include "menu_fixture.h"

#include "kit/savedata/save_store.h"
#include "kit/ui/saves_screen.h"
#include "kit/ui/texture_pack_import.h"
#include "kit/ui/texture_pack_import_screen.h"
#include "kit/ui/widgets.h"
#include "tests/support/temp_folder.h"

#include <gmock/gmock.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>

using namespace halvard;
namespace fs = std::filesystem;

namespace {

// The details region of the menu's content, if the screen has one.
ImGuiWindow* details_window() {
    // ImGui builds a child's window name from its parent's name, the given id and a hash, so the
    // region is found by a part of its name.
    ImGuiWindow* content = ui_test::content_window();
    if (!content) return nullptr;
    for (ImGuiWindow* child : content->DC.ChildWindows)
        if (std::string_view(child->Name).find("##details") != std::string_view::npos) return child;
    return nullptr;
}

// The lines of the region's texts that its lower edge passes through.
std::vector<std::string> cut_lines(const std::vector<ui::DrawnText>& texts, const ImGuiWindow* details) {
    std::vector<std::string> faults;
    const float bottom = details->InnerClipRect.Max.y;
    for (const ui::DrawnText& t : texts) {
        // Blank texts are passed over, and so are those clipped somewhere other than the region's
        // lower edge. Half a pixel allows for rounding.
        if (t.text.find_first_not_of(" \n") == std::string::npos || std::fabs(t.clip_max.y - bottom) > 0.5f) continue;
        if (t.min.y >= bottom || t.max.y <= bottom) continue;
        // A wrapped text is a stack of lines of its size; the edge may fall between two.
        const float into = std::fmod(bottom - t.min.y, t.size);
        // With lines of 20 starting at y 100, an edge at 150 lies 10 into a line and cuts it; at
        // 160 the remainder is 0 and the edge falls between two lines. Less than a pixel on either
        // side is let through.
        if (into < 1.0f || into > t.size - 1.0f) continue;
        std::ostringstream out;
        out << '"' << t.text.substr(0, 50) << "\" (" << t.min.y << ".." << t.max.y << ", lines of " << t.size
            << ") cut at " << bottom;
        faults.push_back(out.str());
    }
    return faults;
}

// Runs the menu and undoes what its tests set outside the fixture: window size, text recording,
// screen state, the pack review's steps and the memory stick. The temporary folder is a member, so
// it is removed only after TearDown has run.
class DetailsLinesTest : public ui_test::MenuTest {
protected:
    void TearDown() override {
        shell.resize(1280, 720);
        ui::record_drawn_texts(false);
        ui::reset_save_screen_for_tests();
        ui::reset_texture_pack_screen_for_tests();
        ui::texture_pack_review_steps() = {};
        savedata::set_memory_stick({});
        MenuTest::TearDown();
    }
    test_support::TempFolder folder;
};

}  // namespace

TEST_F(DetailsLinesTest, NoLineIsCutAtTheDetailsLowerEdge) {
    savedata::set_memory_stick(folder.path() / "ms0");
    const fs::path long_folder = folder.path() / "a folder with a long name" / "and another one below it";
    const fs::path outside = folder.path() / "saves to import, in a folder with a long name";
    make_saves_to_import(outside, folder.path() / "ms0");
    const fs::path pack = folder.path() / "a texture pack folder with a long name";
    fs::create_directories(pack);
    // Each opener brings a fresh menu to one screen and returns whether it got there. Five screens
    // at five sizes give 25 passes.
    const std::pair<const char*, std::function<bool(ui::MenuState&)>> screens[] = {
        {"saves import review", [&](ui::MenuState& state) { return open_saves_import_review(state, outside); }},
        {"saves import done", [&](ui::MenuState& state) { return open_saves_import_done(state, long_folder); }},
        {"saves export done", [&](ui::MenuState& state) { return open_saves_export_done(state, long_folder); }},
        {"texture-pack review", [&](ui::MenuState& state) { return open_texture_pack_review(state, pack); }},
        {"texture-pack done",
         [&](ui::MenuState& state) { return open_texture_pack_done(state, replacing_pack(long_folder)); }},
    };
    for (const auto& [width, height] : {std::pair{480, 272}, {338, 230}, {640, 360}, {3840, 2160}, {360, 640}}) {
        shell.resize(width, height);
        for (const auto& [name, open] : screens) {
            // Screen state lives outside the MenuState, so a new one alone could still carry over
            // what the previous screen left.
            ui::reset_menu_for_tests();
            ui::reset_save_screen_for_tests();
            ui::reset_texture_pack_screen_for_tests();
            ui::MenuState state = ui::fresh_menu(true);
            ASSERT_TRUE(open(state)) << name;
            // ImGui sizes a scrolling region from what was measured the frame before, so three
            // frames go by before the one that is recorded.
            for (int i = 0; i < 3; ++i) menu(state);
            ui::record_drawn_texts(true);
            menu(state);
            const std::vector<ui::DrawnText> texts = ui::take_drawn_places();
            ui::record_drawn_texts(false);
            const ImGuiWindow* details = details_window();
            ASSERT_NE(details, nullptr) << name;
            const std::vector<std::string> faults = cut_lines(texts, details);
            EXPECT_TRUE(faults.empty()) << name << " at " << width << 'x' << height << ", size " << layer.size << ":\n  "
                                        << testing::PrintToString(faults);
        }
    }
}

TEST_F(DetailsLinesTest, ALineCutByAHandScrollFadesOutTowardsTheEdge) {
    const fs::path long_folder = folder.path() / "a folder with a long name" / "and another one below it";
    shell.resize(480, 272);
    ui::MenuState state = ui::fresh_menu(true);
    open_saves_import_done(state, long_folder);
    settle(state);
    ImGuiWindow* details = details_window();
    ASSERT_NE(details, nullptr);
    ASSERT_GT(details->ScrollMax.y, 0.0f) << "the details scroll at this size";
    const uint32_t panel = ImGui::GetColorU32(ImGuiCol_WindowBg);
    int cut = 0, faded = 0;
    // Both ends are left out: the top is where the details start, and at the bottom nothing more
    // follows. With a ScrollMax of 40 the steps are 1, 4, 7 and so on up to 37.
    for (float scroll = 1.0f; scroll < details->ScrollMax.y - 1.0f; scroll += 3.0f) {
        // The new scroll is applied when the window next begins, so the first frame moves it and
        // only the second is recorded.
        ImGui::SetScrollY(details, scroll);
        menu(state);
        ui::record_drawn_texts(true);
        menu(state);
        const std::vector<ui::DrawnText> texts = ui::take_drawn_places();
        ui::record_drawn_texts(false);
        details = details_window();
        if (cut_lines(texts, details).empty()) continue;
        ++cut;
        const ImDrawList* list = details->DrawList;
        const float edge = details->InnerClipRect.Max.y;
        // The fade is recognised by its lower end: a vertex in the panel's own colour within half
        // a pixel of the edge, where the text has given way to the background.
        if (std::any_of(list->VtxBuffer.begin(), list->VtxBuffer.end(),
                        [&](const ImDrawVert& v) { return v.col == panel && std::fabs(v.pos.y - edge) < 0.5f; }))
            ++faded;
    }
    // Without this, a run that cut no line would pass the next check as 0 == 0.
    EXPECT_GT(cut, 0) << "some scrolls put the edge across a line";
    EXPECT_EQ(faded, cut) << "each such line fades out towards the edge";
}
