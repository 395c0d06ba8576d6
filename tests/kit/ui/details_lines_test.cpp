// The scrolling details above a screen's actions end between two lines: as each screen
// opens, at the window sizes where they held the most, no line of their texts is cut
// across by the region's lower edge; scrolled by hand to where the edge crosses a line, the
// line fades out towards it, a sign that more follows.

#include "fake_pack_check.h"
#include "menu_fixture.h"

#include "kit/savedata/save_store.h"
#include "kit/ui/saves_screen.h"
#include "kit/ui/saves_screen_state.h"
#include "kit/ui/texture_pack_import.h"
#include "kit/ui/texture_pack_import_screen.h"
#include "kit/ui/widgets.h"
#include "tests/kit/savedata/outside_saves.h"
#include "tests/support/temp_folder.h"

#include <gmock/gmock.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <sstream>
#include <thread>

using namespace halvard;
namespace fs = std::filesystem;

namespace {

// The details region of the menu's content, if the screen has one.
ImGuiWindow* details_window() {
    ImGuiWindow* panel = ImGui::FindWindowByName("##menu");
    if (!panel) return nullptr;
    for (ImGuiWindow* content : panel->DC.ChildWindows)
        for (ImGuiWindow* child : content->DC.ChildWindows)
            if (std::string_view(child->Name).find("##details") != std::string_view::npos) return child;
    return nullptr;
}

// The lines of the region's texts that its lower edge passes through.
std::vector<std::string> cut_lines(const std::vector<ui::DrawnText>& texts, const ImGuiWindow* details) {
    std::vector<std::string> faults;
    const float bottom = details->InnerClipRect.Max.y;
    for (const ui::DrawnText& t : texts) {
        if (t.text.find_first_not_of(" \n") == std::string::npos || std::fabs(t.clip_max.y - bottom) > 0.5f) continue;
        if (t.min.y >= bottom || t.max.y <= bottom) continue;
        // A wrapped text is a stack of lines of its size; the edge may fall between two.
        const float into = std::fmod(bottom - t.min.y, t.size);
        if (into < 1.0f || into > t.size - 1.0f) continue;
        std::ostringstream out;
        out << '"' << t.text.substr(0, 50) << "\" (" << t.min.y << ".." << t.max.y << ", lines of " << t.size
            << ") cut at " << bottom;
        faults.push_back(out.str());
    }
    return faults;
}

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
    outside_saves::make_plain_save(outside / "PSP" / "SAVEDATA" / "ZKXQ40271P0000", "ZKXQ40271P0000");
    outside_saves::make_plain_save(outside / "PSP" / "SAVEDATA" / "ZKXQ40271P0001", "ZKXQ40271P0001");
    outside_saves::make_plain_save(folder.path() / "ms0" / "PSP" / "SAVEDATA" / "ZKXQ40271P0000", "ZKXQ40271P0000");
    const fs::path pack = folder.path() / "a texture pack folder with a long name";
    fs::create_directories(pack);
    const auto saves_stage = [](ui::MenuState& state, ui::saves::Stage stage) {
        state.tab = 4;
        ui::saves::go(stage);
        return ui::save_screen_open();
    };
    const std::pair<const char*, std::function<bool(ui::MenuState&)>> screens[] = {
        {"saves import review",
         [&](ui::MenuState& state) {
             state.tab = 4;
             ui::saves::scan_import(outside);
             return ui::saves::state().stage == ui::saves::Stage::review_import;
         }},
        {"saves import done",
         [&](ui::MenuState& state) {
             ui::saves::SaveScreenState& s = ui::saves::state();
             s.outcomes = {{"ZKXQ40271P0000", {true, "", {}, long_folder / "ZKXQ40271P0000"}},
                           {"ZKXQ40271P0001", {false, "The save's files do not match its list.", {}, {}}}};
             s.import_backup = long_folder;
             return saves_stage(state, ui::saves::Stage::import_done);
         }},
        {"saves export done",
         [&](ui::MenuState& state) {
             ui::saves::state().export_result = {true, "", long_folder, {"ZKXQ40271P0000", "ZKXQ40271P0001"}, {"ZKXQ40271P0001"}};
             return saves_stage(state, ui::saves::Stage::export_done);
         }},
        {"texture-pack review",
         [&](ui::MenuState& state) {
             state.tab = 0;
             ui_test::fake_pack_check(123'456'789, pack);
             ui::open_texture_pack_browser();
             ui::begin_review(pack);
             for (int i = 0; i < 2000 && ui::texture_pack_state().stage == ui::ImportStage::checking; ++i) {
                 menu(state);
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }
             return ui::texture_pack_state().stage == ui::ImportStage::review;
         }},
        {"texture-pack done",
         [&](ui::MenuState& state) {
             state.tab = 0;
             ui::TexturePackImportResult result;
             result.installed = true;
             result.textures = 1234;
             result.folder = long_folder / "ZKXQ40271";
             result.replaced = long_folder / ".backup" / "ZKXQ40271";
             ui::show_result(result);
             return ui::texture_pack_screen_open();
         }},
    };
    for (const auto& [width, height] : {std::pair{480, 272}, {338, 230}, {640, 360}, {3840, 2160}, {360, 640}}) {
        shell.resize(width, height);
        for (const auto& [name, open] : screens) {
            ui::reset_menu_for_tests();
            ui::reset_save_screen_for_tests();
            ui::reset_texture_pack_screen_for_tests();
            ui::MenuState state = ui::fresh_menu(true);
            ASSERT_TRUE(open(state)) << name;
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
    ui::saves::SaveScreenState& s = ui::saves::state();
    s.outcomes = {{"ZKXQ40271P0000", {true, "", {}, long_folder / "ZKXQ40271P0000"}},
                  {"ZKXQ40271P0001", {false, "The save's files do not match its list.", {}, {}}}};
    s.import_backup = long_folder;
    state.tab = 4;
    ui::saves::go(ui::saves::Stage::import_done);
    for (int i = 0; i < 4; ++i) menu(state);
    ImGuiWindow* details = details_window();
    ASSERT_NE(details, nullptr);
    ASSERT_GT(details->ScrollMax.y, 0.0f) << "the details scroll at this size";
    const uint32_t panel = ImGui::GetColorU32(ImGuiCol_WindowBg);
    int cut = 0, faded = 0;
    for (float scroll = 1.0f; scroll < details->ScrollMax.y - 1.0f; scroll += 3.0f) {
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
        if (std::any_of(list->VtxBuffer.begin(), list->VtxBuffer.end(),
                        [&](const ImDrawVert& v) { return v.col == panel && std::fabs(v.pos.y - edge) < 0.5f; }))
            ++faded;
    }
    EXPECT_GT(cut, 0) << "some scrolls put the edge across a line";
    EXPECT_EQ(faded, cut) << "each such line fades out towards the edge";
}
