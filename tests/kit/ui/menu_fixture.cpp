/*
 * Drives the menu one frame at a time for the tests and brings its screens to a given stage. Key
 * presses, settling, dumps and footer reads go through menu(), which draws one frame on the
 * caller's MenuState, so a test keeps the same state object from call to call. The screens' own
 * stages live in state shared by the whole process, which SetUp and TearDown reset around each
 * test. Helpers that open a stage directly mostly draw nothing themselves: the caller runs the
 * frames that show it.
 */
#include "menu_fixture.h"

#include "fake_pack_check.h"

#include "kit/install/restarts.h"
#include "kit/ui/menu_fonts.h"
#include "kit/ui/menu_network_source.h"
#include "kit/ui/menu_rows.h"
#include "kit/ui/onscreen_keyboard.h"
#include "kit/ui/saves_screen.h"
#include "kit/ui/texture_pack_import.h"
#include "kit/ui/texture_pack_import_screen.h"
#include "kit/ui/widgets.h"
#include "tests/kit/savedata/outside_saves.h"

#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace ui_test {

void MenuTest::SetUp() {
    LayerTest::SetUp();
    saved_ = halvard::settings::current();
    halvard::ui::reset_menu_for_tests();
    halvard::ui::set_menu_dump_for_tests(false);
    halvard::ui::reset_font_rows_for_tests();
    halvard::ui::reset_network_source();
    halvard::ui::reset_network_tab_for_tests();
    halvard::install::reset_exit_requests_for_tests();
    layer.set_interactive(true);
}

void MenuTest::TearDown() {
    // Puts back what SetUp saved, so a test may write to the current settings freely.
    halvard::settings::current() = saved_;
    halvard::ui::set_menu_dump_for_tests(std::nullopt);
    halvard::ui::reset_menu_for_tests();
    halvard::ui::reset_font_rows_for_tests();
    halvard::ui::reset_network_source();
    halvard::ui::reset_text_input_for_tests();
    halvard::ui::reset_save_screen_for_tests();
    halvard::ui::reset_texture_pack_screen_for_tests();
    LayerTest::TearDown();
}

bool MenuTest::menu(halvard::ui::MenuState& state) {
    bool keep = true;
    frame([&] { keep = halvard::ui::menu_frame(state); });
    return keep;
}

// Press and release fall in separate frames, so one tap costs two frames and the menu sees the key
// held in the first.
void MenuTest::tap(halvard::ui::MenuState& state, ImGuiKey key) {
    ImGui::GetIO().AddKeyEvent(key, true);
    menu(state);
    ImGui::GetIO().AddKeyEvent(key, false);
    menu(state);
}

std::string MenuTest::dump_line(halvard::ui::MenuState& state, int position) {
    // The dump runs through a real frame, which may move the tab, so the caller's tab is kept and
    // put back.
    const int32_t tab = state.tab;
    state.dump_tab = position;
    const std::string out = printed([&] { menu(state); });
    state.dump_tab = -1;
    state.tab = tab;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // The list of tabs carries the same prefix and is passed over; the first other menu line
        // is the answer, cut after its first colon.
        if (line.rfind("[menu] tabs:", 0) == 0) continue;
        if (line.rfind("[menu] ", 0) == 0) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 1);
        }
    }
    return {};
}

// Splits at a comma followed by a space, but only outside parentheses: " A (x, y), B" gives "A (x,
// y)" and "B". The space left after the dump's colon is trimmed from the first row.
std::vector<std::string> MenuTest::rows_of(const std::string& line) {
    std::vector<std::string> rows;
    std::string current;
    int depth = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (depth == 0 && c == ',' && i + 1 < line.size() && line[i + 1] == ' ') {
            rows.push_back(current);
            current.clear();
            ++i;
            continue;
        }
        current += c;
    }
    if (!current.empty()) rows.push_back(current);
    for (std::string& row : rows)
        if (!row.empty() && row[0] == ' ') row.erase(0, 1);
    return rows;
}

// Counts rows from zero, starting at the row the refocus lands on: n of 3 draws two frames and
// then taps Down three times.
void MenuTest::focus_row(halvard::ui::MenuState& state, int n) {
    state.refocus = true;
    menu(state);
    menu(state);
    for (int i = 0; i < n; ++i) tap(state, ImGuiKey_DownArrow);
}

void MenuTest::settle(halvard::ui::MenuState& state) {
    for (int i = 0; i < 4; ++i) menu(state);
}

std::vector<std::string> MenuTest::footer_texts(halvard::ui::MenuState& state) {
    halvard::ui::record_drawn_texts(true);
    menu(state);
    std::vector<std::string> texts = halvard::ui::take_drawn_texts();
    halvard::ui::record_drawn_texts(false);
    // Searched from the back, since the same text may also be drawn earlier in the frame. The base
    // of the reverse iterator is one past the match, so texts "a", help, "b" return just "b".
    const auto help = std::find(texts.rbegin(), texts.rend(), layer.status_text);
    if (help == texts.rend()) return {};
    return {help.base(), texts.end()};
}

ImGuiWindow* content_window() {
    ImGuiWindow* panel = ImGui::FindWindowByName("##menu");
    if (!panel) return nullptr;
    for (ImGuiWindow* child : panel->DC.ChildWindows)
        if (std::string_view(child->Name).find("/content") != std::string_view::npos) return child;
    return nullptr;
}

bool MenuTest::open_font_list(halvard::ui::MenuState& state) {
    state.tab = 0;
    for (int row = 0; row < 40 && !halvard::ui::font_list_open(); ++row) {
        // Each try starts again from the top and knows the row by its help text, so the font row
        // may move within the first 40 rows.
        focus_row(state, row);
        if (layer.status_text.rfind("The font the game's text", 0) == 0) tap(state, ImGuiKey_Enter);
    }
    return halvard::ui::font_list_open();
}

bool MenuTest::open_texture_pack_review(halvard::ui::MenuState& state, const std::filesystem::path& pack) {
    using halvard::ui::ImportStage;
    state.tab = 0;
    fake_pack_check(123'456'789, pack);
    halvard::ui::open_texture_pack_browser();
    halvard::ui::begin_review(pack);
    // Frames keep running while the check is under way, for at most 2000 rounds of at least a
    // millisecond each; a check still unfinished then makes the result false.
    for (int i = 0; i < 2000 && halvard::ui::texture_pack_state().stage == ImportStage::checking; ++i) {
        menu(state);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return halvard::ui::texture_pack_state().stage == ImportStage::review;
}

bool MenuTest::open_texture_pack_done(halvard::ui::MenuState& state, const halvard::ui::TexturePackImportResult& result) {
    state.tab = 0;
    halvard::ui::show_result(result);
    return halvard::ui::texture_pack_screen_open();
}

bool MenuTest::open_saves_stage(halvard::ui::MenuState& state, halvard::ui::saves::Stage stage) {
    state.tab = 4;
    halvard::ui::saves::go(stage);
    return halvard::ui::save_screen_open();
}

bool MenuTest::open_saves_import_review(halvard::ui::MenuState& state, const std::filesystem::path& outside) {
    state.tab = 4;
    halvard::ui::saves::scan_import(outside);
    // Read straight after the scan with no frame between, so true means the scan itself reached
    // the review.
    return halvard::ui::saves::state().stage == halvard::ui::saves::Stage::review_import;
}

bool MenuTest::open_saves_import_done(halvard::ui::MenuState& state, const std::filesystem::path& folder) {
    halvard::ui::saves::SaveScreenState& s = halvard::ui::saves::state();
    // One save that went in and one that failed, so the screen has both outcomes to show; they are
    // filled in before the stage changes.
    s.outcomes = {{"ZKXQ40271P0000", {true, "", {}, folder / "ZKXQ40271P0000"}},
                  {"ZKXQ40271P0001", {false, "The save's files do not match its list.", {}, {}}}};
    s.import_backup = folder;
    return open_saves_stage(state, halvard::ui::saves::Stage::import_done);
}

bool MenuTest::open_saves_export_done(halvard::ui::MenuState& state, const std::filesystem::path& folder) {
    halvard::ui::saves::state().export_result = {true, "", folder, {"ZKXQ40271P0000", "ZKXQ40271P0001"}, {"ZKXQ40271P0001"}};
    return open_saves_stage(state, halvard::ui::saves::Stage::export_done);
}

void MenuTest::make_saves_to_import(const std::filesystem::path& outside, const std::filesystem::path& stick) {
    outside_saves::make_plain_save(outside / "PSP" / "SAVEDATA" / "ZKXQ40271P0000", "ZKXQ40271P0000");
    outside_saves::make_plain_save(outside / "PSP" / "SAVEDATA" / "ZKXQ40271P0001", "ZKXQ40271P0001");
    // The first save is also on the stick, so an import meets one save already there and one new.
    outside_saves::make_plain_save(stick / "PSP" / "SAVEDATA" / "ZKXQ40271P0000", "ZKXQ40271P0000");
}

std::string MenuTest::joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += "  " + line + "\n";
    return out;
}

// Only describes a finished import that replaced an older pack; no folder is made on disk.
halvard::ui::TexturePackImportResult MenuTest::replacing_pack(const std::filesystem::path& folder) {
    halvard::ui::TexturePackImportResult result;
    result.installed = true;
    result.textures = 1234;
    result.folder = folder / "ZKXQ40271";
    result.replaced = folder / ".backup" / "ZKXQ40271";
    return result;
}

}  // namespace ui_test
