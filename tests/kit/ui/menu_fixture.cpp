#include "menu_fixture.h"

#include "kit/install/restarts.h"
#include "kit/ui/menu_fonts.h"
#include "kit/ui/menu_network_source.h"
#include "kit/ui/menu_rows.h"
#include "kit/ui/onscreen_keyboard.h"
#include "kit/ui/saves_screen.h"
#include "kit/ui/texture_pack_import.h"
#include "kit/ui/widgets.h"

#include <sstream>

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

void MenuTest::tap(halvard::ui::MenuState& state, ImGuiKey key) {
    ImGui::GetIO().AddKeyEvent(key, true);
    menu(state);
    ImGui::GetIO().AddKeyEvent(key, false);
    menu(state);
}

std::string MenuTest::dump_line(halvard::ui::MenuState& state, int position) {
    const int32_t tab = state.tab;
    state.dump_tab = position;
    const std::string out = printed([&] { menu(state); });
    state.dump_tab = -1;
    state.tab = tab;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("[menu] tabs:", 0) == 0) continue;
        if (line.rfind("[menu] ", 0) == 0) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 1);
        }
    }
    return {};
}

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

void MenuTest::focus_row(halvard::ui::MenuState& state, int n) {
    state.refocus = true;
    menu(state);
    menu(state);
    for (int i = 0; i < n; ++i) tap(state, ImGuiKey_DownArrow);
}

}  // namespace ui_test
