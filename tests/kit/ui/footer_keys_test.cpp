// The menu's footers, on every tab and in the sub-screens that have no browser, by keyboard
// and by gamepad: each names a key once, with what it does there. On a tab the back key and
// the menu key both resume, so one of them is named; Left and Right are named only where a
// row changes with them.

#include "menu_fixture.h"

#include "kit/ui/layer.h"
#include "kit/ui/menu_fonts.h"
#include "kit/ui/texture_pack_import.h"
#include "kit/ui/texture_pack_import_screen.h"
#include "kit/ui/widgets.h"
#include "tests/support/temp_folder.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <set>

using namespace halvard;
using testing::Contains;

namespace {

// The texts the footer's keys draw as key caps; the rest of the footer are their labels.
const std::set<std::string> kCaps = {"Enter", "Esc", "Backspace", "Q", "W", "L3", "R3", "LB", "RB", "Start", "View"};

class FooterKeysTest : public ui_test::MenuTest {
protected:
    void TearDown() override {
        ui::record_drawn_texts(false);
        ui::texture_pack_review_steps() = {};
        MenuTest::TearDown();
    }
    // The footer's key caps and labels of the frame after one more.
    std::vector<std::string> footer(ui::MenuState& state) {
        menu(state);
        return footer_texts(state);
    }
    // What is wrong with a footer: a key or a label named twice, or both back and resume
    // where the back key resumes.
    static std::vector<std::string> faults(const std::vector<std::string>& texts, bool on_tab) {
        std::vector<std::string> out;
        std::set<std::string> seen;
        for (const std::string& text : texts)
            if (!text.empty() && !seen.insert(text).second) out.push_back("\"" + text + "\" named twice");
        const bool back = std::count(texts.begin(), texts.end(), "Back") > 0;
        const bool resume = std::count(texts.begin(), texts.end(), "Resume") > 0;
        if (on_tab && back) out.push_back("\"Back\" on a tab, where the back key resumes");
        if (on_tab && !resume) out.push_back("no \"Resume\" on a tab");
        return out;
    }
    test_support::TempFolder folder;
};

}  // namespace

TEST_F(FooterKeysTest, EveryTabNamesEachKeyOnceAndEscResumes) {
    for (const int pad : {0, 1}) {
        for (int tab = 0; tab < 5; ++tab) {
            ui::MenuState state = ui::fresh_menu(true);
            state.tab = tab;
            layer.pad_active = pad;
            const std::vector<std::string> texts = footer(state);
            ASSERT_FALSE(texts.empty()) << "tab " << tab;
            const std::vector<std::string> found = faults(texts, true);
            EXPECT_TRUE(found.empty()) << (pad ? "pad" : "keyboard") << ", tab " << state.tab << ":\n" << joined(found);
            // The Video tab's choices change with Left and Right.
            if (tab == 0) {
                EXPECT_THAT(texts, Contains("Change"));
            }
        }
    }
    ui::MenuState state = ui::fresh_menu(true);
    layer.pad_active = 0;
    std::vector<std::string> texts = footer(state);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Esc"), 1);
    key(SDL_SCANCODE_ESCAPE, true);
    key(SDL_SCANCODE_ESCAPE, false);
    advance_ms(150);
    menu(state);
    EXPECT_TRUE(state.close) << "Esc resumes, as the footer says";
}

// The font list and the texture pack's review and done screens: their rows are a list and
// actions, which Left and Right do not change; Esc goes back and only the pad's chord resumes.
TEST_F(FooterKeysTest, SubScreensNameNoArrowsAndBackOnce) {
    const std::filesystem::path pack = folder.path() / "a pack";
    std::filesystem::create_directories(pack);
    ui::TexturePackImportResult installed;
    installed.installed = true;
    installed.textures = 12;
    installed.folder = pack;
    const std::pair<const char*, std::function<bool(ui::MenuState&)>> screens[] = {
        {"font list", [&](ui::MenuState& state) { return open_font_list(state); }},
        {"texture-pack review", [&](ui::MenuState& state) { return open_texture_pack_review(state, pack); }},
        {"texture-pack done", [&](ui::MenuState& state) { return open_texture_pack_done(state, installed); }}};
    for (const int pad : {0, 1}) {
        for (const auto& [name, open] : screens) {
            ui::reset_menu_for_tests();
            ui::reset_font_rows_for_tests();
            ui::reset_texture_pack_screen_for_tests();
            ui::MenuState state = ui::fresh_menu(true);
            layer.pad_active = 0;
            ASSERT_TRUE(open(state)) << name;
            layer.pad_active = pad;
            const std::vector<std::string> texts = footer(state);
            ASSERT_FALSE(texts.empty()) << name;
            std::vector<std::string> found = faults(texts, false);
            if (std::count(texts.begin(), texts.end(), "Change")) found.push_back("\"Change\" where Left and Right do nothing");
            if (!std::count(texts.begin(), texts.end(), "Back")) found.push_back("no \"Back\"");
            if (!pad && std::count(texts.begin(), texts.end(), "Resume")) found.push_back("\"Resume\" on Esc, which goes back");
            EXPECT_TRUE(found.empty()) << name << (pad ? ", pad" : ", keyboard") << ":\n" << joined(found);
        }
    }
}
