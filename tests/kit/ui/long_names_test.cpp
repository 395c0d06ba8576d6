// Names too long for their row: shortened with an ellipsis that keeps their start and end,
// whole code points only, so that dated export folders read apart and a disc image keeps its
// id; the focused row's name reads whole in the footer. In the menu's export browser and in
// the setup's disc-image browser, at the narrow windows that cut them.

#include "menu_fixture.h"

#include "kit/savedata/save_store.h"
#include "kit/settings/settings.h"
#include "kit/ui/file_browser.h"
#include "kit/ui/saves_screen.h"
#include "kit/ui/screen_rows.h"
#include "kit/ui/setup_screens.h"
#include "kit/ui/text_fit.h"
#include "kit/ui/widgets.h"
#include "tests/support/temp_folder.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cfloat>
#include <fstream>
#include <set>

using namespace halvard;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

float drawn_width(const ui::DrawnText& t) {
    return ImGui::GetFont()->CalcTextSizeA(t.size, FLT_MAX, 0.0f, t.text.data(), t.text.data() + t.text.size()).x;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// What is wrong with a name as drawn: passing its row's clip, or shortened without a mark.
std::vector<std::string> name_faults(const ui::DrawnText& t, const std::string& whole) {
    std::vector<std::string> faults;
    if (t.min.x + drawn_width(t) > t.clip_max.x + 0.5f) faults.push_back("\"" + t.text + "\" passes its row");
    if (t.text != whole && t.text.find(kEllipsis) == std::string::npos)
        faults.push_back("\"" + t.text + "\" is shortened without a mark");
    return faults;
}

class LongNamesTest : public ui_test::MenuTest {
protected:
    void TearDown() override {
        shell.before_pump = nullptr;
        layer.quit_requested = false;
        ui::record_drawn_texts(false);
        shell.resize(1280, 720);
        savedata::set_memory_stick({});
        MenuTest::TearDown();
    }
    test_support::TempFolder folder;
};

}  // namespace

// Four export folders of one day, a few seconds apart, in the export browser: each row
// shows a different text that ends as its folder does, and the focused one reads whole.
TEST_F(LongNamesTest, DatedExportFoldersReadApartAndWholeOnFocus) {
    savedata::set_memory_stick(folder.path() / "ms0");
    fs::create_directories(folder.path() / "ms0" / "PSP" / "SAVEDATA" / "ZKXQ40271SAVE");
    const fs::path exports = folder.path() / "exports";
    std::vector<std::string> dated;
    for (const char* time : {"19-11-03", "19-11-27", "19-11-48", "19-12-05"})
        dated.push_back(std::string("Glidewake Skelda saves of the second memory stick 2026-12-28_") + time);
    for (const std::string& name : dated) fs::create_directories(exports / name);
    for (const auto& [width, height] : {std::pair{540, 720}, {360, 640}, {338, 230}}) {
        shell.resize(width, height);
        ui::reset_save_screen_for_tests();
        ui::set_save_screen_last_folder(exports);
        ui::MenuState state = ui::fresh_menu(true);
        state.tab = 4;
        menu(state);
        ui::press_row_for_tests("Export save\xE2\x80\xA6");
        settle(state);
        const ui::FileBrowser* browser = ui::save_screen_browser();
        ASSERT_NE(browser, nullptr) << width << "x" << height;
        std::set<std::string> helps;
        std::vector<std::string> faults;
        std::set<std::string> shown;
        // Down through the rows: every name in its row, and each focused one whole in the footer.
        for (int row = 0; row < 12; ++row) {
            ui::record_drawn_texts(true);
            menu(state);
            const std::vector<ui::DrawnText> places = ui::take_drawn_places();
            ui::record_drawn_texts(false);
            helps.insert(layer.status_text);
            for (const ui::DrawnText& t : places) {
                const auto whole = std::find_if(dated.begin(), dated.end(), [&](const std::string& d) {
                    return t.text == d || (t.text.rfind("Glidewake", 0) == 0 && ends_with(d, t.text.substr(t.text.size() - 2)) &&
                                           t.text.find(kEllipsis) != std::string::npos);
                });
                // The footer shows the focused name whole, wrapped.
                if (whole == dated.end() || t.text == layer.status_text) continue;
                shown.insert(t.text);
                for (const auto& fault : name_faults(t, *whole)) faults.push_back(fault);
                if (!ends_with(*whole, t.text.substr(t.text.size() - 5)))
                    faults.push_back("\"" + t.text + "\" does not keep the end of \"" + *whole + "\"");
            }
            tap(state, ImGuiKey_DownArrow);
        }
        EXPECT_TRUE(faults.empty()) << width << "x" << height << ":\n  " << testing::PrintToString(faults);
        EXPECT_EQ(shown.size(), dated.size()) << width << "x" << height << ": " << testing::PrintToString(shown);
        // Names too long for their row at these sizes.
        for (const std::string& text : shown) EXPECT_NE(text.find(kEllipsis), std::string::npos) << width << "x" << height;
        for (const std::string& name : dated)
            EXPECT_EQ(helps.count(name), 1u) << width << "x" << height << ": \"" << name << "\" never reads whole";
    }
}

// The setup's disc image whose name passes its row: its end, the disc id, stays in sight
// after the mark, and focused, the footer shows it whole in place of the screen's hint.
TEST_F(LongNamesTest, TheSetupsLongImageNameKeepsItsEndAndReadsWholeOnFocus) {
    const std::string name = "Glidewake Skelda (Europe) (En,Fr,De,Es,It) (Rev 2) [ZKXQ-40271].iso";
    const fs::path discs = folder.path() / "discs";
    fs::create_directories(discs);
    std::ofstream(discs / name) << "x";
    settings::current().last_folder = discs.string();
    for (const auto& [width, height] : {std::pair{360, 640}, {540, 720}, {1280, 720}}) {
        shell.resize(width, height);
        ui::SetupScreens screens;
        std::vector<ui::DrawnText> opened, focused;
        std::string help;
        const int start = shell.pumps;
        shell.before_pump = [&, start](int pump) {
            const int n = pump - start;
            if (n == 3 || n == 8) ui::record_drawn_texts(true);
            if (n == 4) {
                opened = ui::take_drawn_places();
                ui::record_drawn_texts(false);
                key(SDL_SCANCODE_DOWN, true);
            }
            if (n == 5) key(SDL_SCANCODE_DOWN, false);
            if (n == 9) {
                focused = ui::take_drawn_places();
                ui::record_drawn_texts(false);
                help = layer.status_text;
                layer.quit_requested = true;
            }
        };
        EXPECT_FALSE(screens.choose_image().has_value());
        shell.before_pump = nullptr;
        layer.quit_requested = false;
        const auto row = std::find_if(opened.begin(), opened.end(),
                                      [](const ui::DrawnText& t) { return t.text.rfind("Glidewake", 0) == 0; });
        ASSERT_NE(row, opened.end()) << width << "x" << height;
        EXPECT_TRUE(ends_with(row->text, "[ZKXQ-40271].iso")) << width << "x" << height << ": \"" << row->text << "\"";
        EXPECT_THAT(name_faults(*row, name), testing::IsEmpty()) << width << "x" << height;
        if (width < 1000) {
            EXPECT_NE(row->text, name) << width << "x" << height << ": too long for its row";
            EXPECT_EQ(help, name) << width << "x" << height << ": the focused name reads whole";
        } else {
            EXPECT_EQ(row->text, name) << "a name that fits stays whole";
            EXPECT_NE(help, name) << "and the screen keeps its hint";
        }
    }
}

// Shortened texts cut between code points, never inside one, and fit their width.
TEST_F(LongNamesTest, AShortenedTextKeepsWholeCodePointsAndFits) {
    frame([&] {
        const std::string name = "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x8E\xAE saves "
                                 "\xC3\xA9\xC3\xA9\xC3\xA9 \xE2\x80\x94 2026-12-28";
        const float size = ImGui::GetFontSize();
        const auto width_of = [&](const std::string& text) {
            return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
        };
        const float full = width_of(name);
        for (int percent = 5; percent < 100; percent += 5) {
            const float room = full * static_cast<float>(percent) / 100.0f;
            const std::string shown = ui::fit_text(name, room);
            EXPECT_LE(width_of(shown), room + 0.01f) << percent << "%: " << shown;
            for (size_t i = 0; i < shown.size();) {
                const auto c = static_cast<unsigned char>(shown[i]);
                const size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
                ASSERT_NE(length, 0u) << "cut inside a code point at " << percent << "%: " << shown;
                ASSERT_LE(i + length, shown.size()) << shown;
                for (size_t k = 1; k < length; ++k) ASSERT_EQ(static_cast<unsigned char>(shown[i + k]) & 0xC0, 0x80) << shown;
                i += length;
            }
            if (!shown.empty()) {
                EXPECT_NE(shown.find(kEllipsis), std::string::npos) << shown;
            }
        }
        EXPECT_EQ(ui::fit_text(name, full), name) << "a text that fits stays whole";
        EXPECT_EQ(ui::fit_text(name, 0.0f), "") << "no room, not even for the mark";
    });
}
