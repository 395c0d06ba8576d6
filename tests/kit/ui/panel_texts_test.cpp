// Every text of the menu, its sub-screens and the setup screens lies inside its panel, its
// element (row, button, tab, key cap) and its clip rectangle, no two texts run into each
// other and none is drawn under the smallest text size, in windows of every shape: 4:3 and
// wider, square, portrait, phone-like and the least the window allows; and every row's help
// shows whole.

#include "menu_fixture.h"

#include "kit/install/disc_checks.h"
#include "kit/savedata/save_store.h"
#include "kit/ui/layer.h"
#include "kit/ui/menu_fonts.h"
#include "kit/ui/saves_screen.h"
#include "kit/ui/saves_screen_state.h"
#include "kit/ui/screen_rows.h"
#include "kit/ui/setup_screens.h"
#include "kit/ui/texture_pack_import.h"
#include "kit/ui/texture_pack_import_screen.h"
#include "kit/ui/widgets.h"
#include "tests/support/temp_folder.h"

#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <sstream>

using namespace halvard;

namespace {

struct WindowShape {
    int width;
    int height;
};

constexpr WindowShape kShapes[] = {{480, 800},  {540, 720},  {600, 600},  {720, 1280}, {480, 640},
                                   {480, 272},  {960, 544},  {1024, 768}, {1280, 720}, {1920, 1080},
                                   {640, 360},  {480, 360},  {800, 340},  {360, 640}};

// Those shapes and the least window the interface allows.
std::vector<WindowShape> every_shape() {
    std::vector<WindowShape> shapes(std::begin(kShapes), std::end(kShapes));
    shapes.push_back({ui::smallest_window().width, ui::smallest_window().height});
    return shapes;
}

std::string where(const ui::DrawnText& t) {
    std::ostringstream out;
    out << '"' << t.text.substr(0, 40) << "\" at " << t.min.x << ',' << t.min.y << '-' << t.max.x << ',' << t.max.y
        << " (frame " << t.frame_min.x << '-' << t.frame_max.x << ", clip " << t.clip_min.x << ',' << t.clip_min.y
        << '-' << t.clip_max.x << ',' << t.clip_max.y << ")";
    return out.str();
}

bool blank(const std::string& text) { return text.find_first_not_of(" \n") == std::string::npos; }

// What of a text its clip rectangle lets be seen; empty when none.
bool seen_part(const ui::DrawnText& t, ImVec2& min, ImVec2& max) {
    min = ImVec2(std::max(t.min.x, t.clip_min.x), std::max(t.min.y, t.clip_min.y));
    max = ImVec2(std::min(t.max.x, t.clip_max.x), std::min(t.max.y, t.clip_max.y));
    return max.x - min.x > 0.5f && max.y - min.y > 0.5f;
}

bool same_clip(const ui::DrawnText& a, const ui::DrawnText& b) {
    return a.clip_min.x == b.clip_min.x && a.clip_min.y == b.clip_min.y && a.clip_max.x == b.clip_max.x &&
           a.clip_max.y == b.clip_max.y;
}

// The faults of one frame's texts, one line each.
std::vector<std::string> misplaced(const std::vector<ui::DrawnText>& texts) {
    constexpr float slack = 0.5f;
    std::vector<std::string> faults;
    std::vector<const ui::DrawnText*> shown;
    for (const ui::DrawnText& t : texts) {
        if (blank(t.text)) continue;
        shown.push_back(&t);
        if (t.size < ui::kSmallestTextSize - 0.01f)
            faults.push_back("drawn at " + std::to_string(t.size) + " px: " + where(t));
        // Sideways nothing is cut: inside the panel, the element and what clips it.
        if (t.min.x < t.panel_min.x - slack || t.max.x > t.panel_max.x + slack)
            faults.push_back("outside the panel: " + where(t));
        else if (t.min.x < t.clip_min.x - slack || t.max.x > t.clip_max.x + slack)
            faults.push_back("cut sideways: " + where(t));
        else if (t.min.x < t.frame_min.x - slack || t.max.x > t.frame_max.x + slack)
            faults.push_back("wider than its element: " + where(t));
        // Up and down only a scrolling list may cut a text.
        ImVec2 a, b;
        const bool scrolls = t.clip_max.y < t.panel_max.y - 1.0f && t.clip_min.y > t.panel_min.y + 1.0f;
        if (!scrolls && seen_part(t, a, b) && (t.min.y < t.clip_min.y - slack || t.max.y > t.clip_max.y + slack))
            faults.push_back("cut at the top or bottom: " + where(t));
    }
    for (size_t i = 0; i < shown.size(); ++i) {
        for (size_t j = i + 1; j < shown.size(); ++j) {
            const ui::DrawnText& p = *shown[i];
            const ui::DrawnText& q = *shown[j];
            // A dialog's texts lie over the panel under it.
            if (p.panel_min.x != q.panel_min.x || p.panel_min.y != q.panel_min.y || p.panel_max.x != q.panel_max.x ||
                p.panel_max.y != q.panel_max.y)
                continue;
            ImVec2 pmin = p.min, pmax = p.max, qmin = q.min, qmax = q.max;
            // Texts under different clips meet only where both are seen.
            if (!same_clip(p, q) && (!seen_part(p, pmin, pmax) || !seen_part(q, qmin, qmax))) continue;
            const float dx = std::min(pmax.x, qmax.x) - std::max(pmin.x, qmin.x);
            const float dy = std::min(pmax.y, qmax.y) - std::max(pmin.y, qmin.y);
            // Stacked lines (a row's small label over its text) may share their leading.
            const float lines = std::min(pmax.y - pmin.y, qmax.y - qmin.y);
            if (dx > 1.0f && dy > std::max(1.0f, 0.2f * lines)) faults.push_back("runs into another: " + where(p) + " and " + where(q));
        }
    }
    return faults;
}

// The scrolling list of a panel.
ImGuiWindow* content_of(const char* panel_name) {
    ImGuiWindow* panel = ImGui::FindWindowByName(panel_name);
    if (!panel) return nullptr;
    for (ImGuiWindow* child : panel->DC.ChildWindows)
        if (std::string_view(child->Name).find("/content") != std::string_view::npos) return child;
    return nullptr;
}

// Of a frame scrolled to its end, the texts of the list that its end cuts; with `hidden`, also
// those wholly below it.
std::vector<std::string> cut_at_the_end(const std::vector<ui::DrawnText>& texts, const ImGuiWindow* content,
                                        bool hidden = false) {
    std::vector<std::string> faults;
    if (!content) return faults;
    const float bottom = content->InnerClipRect.Max.y;
    for (const ui::DrawnText& t : texts) {
        if (blank(t.text) || t.clip_max.y != bottom) continue;
        if ((hidden || t.min.y < bottom) && t.max.y > bottom + 0.5f) faults.push_back("the list's end cuts " + where(t));
    }
    return faults;
}

// Of a screen's first frames: the focused item whole in every window from its own up to the
// panel; with `header`, also its header (the first text of its scrolling list) seen whole; with
// `action`, the focused item is one of its actions (a row with a help), not one of its details.
std::vector<std::string> opening_faults(const std::vector<ui::DrawnText>& texts, const ImGuiWindow* content,
                                        const std::string& help, bool header_seen, bool action) {
    std::vector<std::string> faults;
    if (!content) return {"no list"};
    const ImRect view = content->InnerClipRect;
    const auto in_list = [&](const ui::DrawnText& t) {
        return !blank(t.text) && t.clip_min.y >= view.Min.y - 0.5f && t.clip_max.y <= view.Max.y + 0.5f;
    };
    const auto header = std::find_if(texts.begin(), texts.end(), in_list);
    if (header_seen && header == texts.end()) {
        faults.push_back("no text in the list");
    } else if (header_seen && (header->min.y < std::max(header->clip_min.y, view.Min.y) - 0.5f ||
                          header->max.y > std::min(header->clip_max.y, view.Max.y) + 0.5f)) {
        faults.push_back("opens with its header out of view: " + where(*header));
    }
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* window = g.NavWindow;
    if (!window || g.NavId == 0) {
        faults.push_back("opens with nothing focused");
        return faults;
    }
    const ImRect rect = ImGui::WindowRectRelToAbs(window, window->NavRectRel[0]);
    for (ImGuiWindow* w = window; w && (w->Flags & ImGuiWindowFlags_ChildWindow); w = w->ParentWindow)
        if (rect.Min.y < w->InnerRect.Min.y - 1 || rect.Max.y > w->InnerRect.Max.y + 1)
            faults.push_back("opens with its focus at " + std::to_string(rect.Min.y) + ".." + std::to_string(rect.Max.y) +
                             " out of " + w->Name + "'s view " + std::to_string(w->InnerRect.Min.y) + ".." +
                             std::to_string(w->InnerRect.Max.y));
    if (action && help.empty()) faults.push_back("opens with no action focused");
    return faults;
}

class PanelTexts : public ui_test::MenuTest {
protected:
    void TearDown() override {
        shell.before_pump = nullptr;
        shell.resize(1280, 720);
        MenuTest::TearDown();
    }

    // Runs one setup screen: records its third frame as it opens and its fifth scrolled to the
    // end, then closes it.
    void run_screen(const char* panel_name, const std::function<void()>& screen) {
        top_.clear();
        end_.clear();
        opening_.clear();
        end_content_ = nullptr;
        const int start = shell.pumps;
        shell.before_pump = [&, start, panel_name](int pump) {
            const int n = pump - start;
            if (n == 3 || n == 5) ui::record_drawn_texts(true);
            if (n == 4) {
                top_ = ui::take_drawn_places();
                opening_ = opening_faults(top_, content_of(panel_name), "", true, false);
                if (ImGuiWindow* content = content_of(panel_name)) ImGui::SetScrollY(content, content->ScrollMax.y);
            }
            if (n == 6) {
                end_ = ui::take_drawn_places();
                end_content_ = content_of(panel_name);
                ui::record_drawn_texts(false);
                layer.quit_requested = true;
            }
        };
        screen();
        shell.before_pump = nullptr;
        layer.quit_requested = false;
        ui::record_drawn_texts(false);
    }

    // The faults of a menu screen just opened, as its third frame shows it.
    std::vector<std::string> opened_faults(ui::MenuState& state, bool action) {
        menu(state);
        menu(state);
        ui::record_drawn_texts(true);
        menu(state);
        const std::vector<ui::DrawnText> texts = ui::take_drawn_places();
        ui::record_drawn_texts(false);
        return opening_faults(texts, content_of("##menu"), layer.status_text, action, action);
    }

    // The faults of the menu as it stands: its frame scrolled to the top and to the end.
    std::vector<std::string> menu_faults(ui::MenuState& state) {
        menu(state);
        menu(state);
        ui::record_drawn_texts(true);
        menu(state);
        const std::vector<ui::DrawnText> top = ui::take_drawn_places();
        ImGuiWindow* content = content_of("##menu");
        if (!content) return {"no list"};
        ImGui::SetScrollY(content, content->ScrollMax.y);
        // A list of its own in the screen (a browser's entries) goes to its end too.
        for (ImGuiWindow* list : content->DC.ChildWindows) ImGui::SetScrollY(list, list->ScrollMax.y);
        menu(state);
        ui::record_drawn_texts(true);
        menu(state);
        const std::vector<ui::DrawnText> end = ui::take_drawn_places();
        ui::record_drawn_texts(false);
        std::vector<std::string> faults = misplaced(top);
        if (top.size() <= 5u) faults.push_back("only " + std::to_string(top.size()) + " texts");
        for (const auto& fault : misplaced(end)) faults.push_back(fault);
        for (const auto& fault : cut_at_the_end(end, content_of("##menu"))) faults.push_back(fault);
        return faults;
    }

    // Walks the focus down the menu's rows as they stand, from the first: the helps the footer
    // did not show whole.
    std::vector<std::string> cut_helps(ui::MenuState& state) {
        std::vector<std::string> faults;
        focus_row(state, 0);
        std::string last;
        for (int row = 0; row < 40; ++row) {
            menu(state);
            ui::record_drawn_texts(true);
            menu(state);
            const std::vector<ui::DrawnText> texts = ui::take_drawn_places();
            ui::record_drawn_texts(false);
            const std::string help = layer.status_text;
            if (row > 0 && help == last) break;
            last = help;
            if (!help.empty() && std::none_of(texts.begin(), texts.end(),
                                              [&](const ui::DrawnText& t) { return t.text == help; }))
                faults.push_back("cut: \"" + help.substr(0, 60) + "\"");
            tap(state, ImGuiKey_DownArrow);
        }
        return faults;
    }

    // Each tab of a fresh menu in every window shape: `faults_of` finds no fault in any.
    void expect_no_fault_in_any_tab(const std::function<std::vector<std::string>(ui::MenuState&)>& faults_of) {
        for (const WindowShape shape : every_shape()) {
            shell.resize(shape.width, shape.height);
            for (int tab = 0; tab < 5; ++tab) {
                ui::MenuState state = ui::fresh_menu(true);
                state.tab = tab;
                const std::vector<std::string> faults = faults_of(state);
                EXPECT_TRUE(faults.empty()) << shape.width << 'x' << shape.height << ", tab " << state.tab << ", size "
                                            << layer.size << ":\n"
                                            << joined(faults);
            }
        }
    }

    std::vector<ui::DrawnText> top_;
    std::vector<std::string> opening_;
    std::vector<ui::DrawnText> end_;
    ImGuiWindow* end_content_ = nullptr;
};

}  // namespace

TEST_F(PanelTexts, EveryMenuTabFitsItsPanelInEveryWindowShape) {
    expect_no_fault_in_any_tab([this](ui::MenuState& state) { return menu_faults(state); });
}

// The menu's sub-screens, drawn in its panel in place of their tab: the font list, the
// texture-pack browser and review, the saves' import and export browsers and the backup
// question.
TEST_F(PanelTexts, TheMenusSubScreensFitItsPanelInEveryWindowShape) {
    test_support::TempFolder folder;
    savedata::set_memory_stick(folder.path() / "ms0");
    std::filesystem::create_directories(folder.path() / "ms0" / "PSP" / "SAVEDATA" / "ZKXQ40271SAVE");
    ui::set_save_screen_last_folder(folder.path());
    const std::filesystem::path pack = folder.path() / "a texture pack folder with a long name";
    std::filesystem::create_directories(pack);
    const auto save_row = [&](ui::MenuState& state, const char* label) {
        state.tab = 4;
        menu(state);
        ui::press_row_for_tests(label);
        menu(state);
        return ui::save_screen_open();
    };
    // Saves to import from a folder of their own, one of them replacing the stick's.
    const std::filesystem::path outside = folder.path() / "saves to import, in a folder with a long name";
    make_saves_to_import(outside, folder.path() / "ms0");
    const std::filesystem::path long_folder = folder.path() / "a folder with a long name" / "and another one below it";
    struct SubScreen {
        const char* name;
        std::function<bool(ui::MenuState&)> open;
        // Details above its actions: it opens with its header and its first action in view.
        bool actions = false;
    };
    const SubScreen screens[] = {
        {"font list", [&](ui::MenuState& state) { return open_font_list(state); }},
        {"texture-pack browser",
         [](ui::MenuState& state) {
             state.tab = 0;
             ui::open_texture_pack_browser();
             return ui::texture_pack_screen_open();
         }},
        {"texture-pack review", [&](ui::MenuState& state) { return open_texture_pack_review(state, pack); }, true},
        {"texture-pack done",
         [&](ui::MenuState& state) { return open_texture_pack_done(state, replacing_pack(long_folder)); }, true},
        {"saves import",
         [](ui::MenuState& state) {
             state.tab = 4;
             ui::open_import();
             return ui::save_screen_open();
         }},
        {"saves import review", [&](ui::MenuState& state) { return open_saves_import_review(state, outside); }, true},
        {"saves import done", [&](ui::MenuState& state) { return open_saves_import_done(state, long_folder); }, true},
        {"saves export", [&](ui::MenuState& state) { return save_row(state, "Export save\xE2\x80\xA6"); }},
        {"saves export done", [&](ui::MenuState& state) { return open_saves_export_done(state, long_folder); }, true},
        {"saves backup", [&](ui::MenuState& state) { return save_row(state, "Back up saves\xE2\x80\xA6"); }, true},
        {"saves backup question",
         [&](ui::MenuState& state) {
             ui::saves::state().backup_destination = long_folder;
             ui::saves::state().conflicts = {"ZKXQ40271P0000", "ZKXQ40271P0001"};
             return open_saves_stage(state, ui::saves::Stage::confirm_replace);
         },
         true},
        {"saves backup done",
         [&](ui::MenuState& state) {
             ui::saves::state().backup_result = {true, "", long_folder, {"ZKXQ40271P0000", "ZKXQ40271P0001"}};
             return open_saves_stage(state, ui::saves::Stage::backup_done);
         },
         true},
    };
    for (const WindowShape shape : every_shape()) {
        shell.resize(shape.width, shape.height);
        for (const SubScreen& screen : screens) {
            ui::reset_menu_for_tests();
            ui::reset_font_rows_for_tests();
            ui::reset_save_screen_for_tests();
            ui::reset_texture_pack_screen_for_tests();
            ui::set_save_screen_last_folder(folder.path());
            ui::MenuState state = ui::fresh_menu(true);
            ASSERT_TRUE(screen.open(state)) << screen.name;
            std::vector<std::string> faults = opened_faults(state, screen.actions);
            for (const auto& fault : menu_faults(state)) faults.push_back(fault);
            for (const auto& fault : cut_helps(state)) faults.push_back(fault);
            EXPECT_TRUE(faults.empty()) << screen.name << " at " << shape.width << 'x' << shape.height << ", size "
                                        << layer.size << ":\n"
                                        << joined(faults);
        }
    }
    ui::reset_save_screen_for_tests();
    ui::reset_texture_pack_screen_for_tests();
    ui::texture_pack_review_steps() = {};
    savedata::set_memory_stick({});
}

// Every row of every tab shows its help whole in the footer, however long, at every size.
TEST_F(PanelTexts, EveryHelpShowsWholeInEveryWindowShape) {
    expect_no_fault_in_any_tab([this](ui::MenuState& state) { return cut_helps(state); });
}

TEST_F(PanelTexts, TheQuitAndSetUpAgainDialogsFitInEveryWindowShape) {
    for (const WindowShape shape : every_shape()) {
        shell.resize(shape.width, shape.height);
        for (const int confirm : {1, 2}) {
            ui::MenuState state = ui::fresh_menu(true);
            state.tab = 4;
            menu(state);
            state.confirm = confirm;
            menu(state);
            menu(state);
            ui::record_drawn_texts(true);
            menu(state);
            const std::vector<ui::DrawnText> texts = ui::take_drawn_places();
            ui::record_drawn_texts(false);
            ASSERT_TRUE(state.popup_shown) << confirm;
            const std::vector<std::string> faults = misplaced(texts);
            EXPECT_TRUE(faults.empty()) << shape.width << 'x' << shape.height << ", dialog " << confirm << ", size "
                                        << layer.size << ":\n"
                                        << joined(faults);
        }
    }
}

TEST_F(PanelTexts, TheSetupScreensFitTheirPanelsInEveryWindowShape) {
    ui::SetupScreens screens;
    const std::filesystem::path folder = std::filesystem::path(std::getenv("SKELDA_DATA_DIR")) / "panel texts";
    std::filesystem::create_directories(folder);
    install::ImageInfo info;
    info.size = 1'234'567'890;
    for (const WindowShape shape : every_shape()) {
        shell.resize(shape.width, shape.height);
        // `whole`: a screen whose items to focus are all at its top shows every line at once.
        const auto check = [&](const char* panel_name, bool whole, const std::function<void()>& screen) {
            run_screen(panel_name, screen);
            EXPECT_GT(top_.size(), 3u) << panel_name;
            std::vector<std::string> faults = opening_;
            for (const auto& fault : misplaced(top_)) faults.push_back(fault);
            if (whole)
                for (const auto& fault : cut_at_the_end(top_, end_content_, true)) faults.push_back("unscrolled, " + fault);
            for (const auto& fault : misplaced(end_)) faults.push_back(fault);
            for (const auto& fault : cut_at_the_end(end_, end_content_)) faults.push_back(fault);
            EXPECT_TRUE(faults.empty()) << panel_name << " at " << shape.width << 'x' << shape.height << ", size "
                                        << layer.size << ":\n"
                                        << joined(faults);
        };
        check("##welcome", true, [&] { EXPECT_FALSE(screens.introduce(folder / "a data folder with a long name")); });
        check("##browser", false, [&] { EXPECT_FALSE(screens.choose_image().has_value()); });
        check("##storage", false, [&] {
            EXPECT_FALSE(screens.choose_storage(folder / "Glidewake Skelda (disc image).iso", info, folder).has_value());
        });
        check("##error", true, [&] { EXPECT_FALSE(screens.offer_retry("This is not a disc image.")); });
        check("##done", true, [&] { screens.finished(folder); });
    }
}

// The footer's description, however many lines the focused row's help takes, ends a gap above
// the footer's keys, at x1 as at every window scale.
TEST_F(PanelTexts, TheFooterDescriptionStopsAGapAboveTheKeys) {
    for (const int scale : {1, 2, 4}) {
        shell.resize(480 * scale, 272 * scale);
        float least = 1e9f;
        std::string tightest;
        for (int tab = 0; tab < 5; ++tab) {
            ui::MenuState state = ui::fresh_menu(true);
            state.tab = tab;
            menu(state);
            focus_row(state, 0);
            for (int row = 0; row < 24; ++row) {
                ui::record_drawn_texts(true);
                menu(state);
                const std::vector<ui::DrawnText> texts = ui::take_drawn_places();
                ui::record_drawn_texts(false);
                const std::string description = layer.status_text;
                const auto at = std::find_if(texts.begin(), texts.end(), [&](const ui::DrawnText& t) {
                    return !description.empty() && t.text == description;
                });
                if (at != texts.end()) {
                    float keys = 1e9f;
                    for (auto k = at + 1; k != texts.end(); ++k) {
                        if (blank(k->text) || k->min.y <= at->min.y) continue;
                        const bool cap = k->frame_min.x != k->clip_min.x || k->frame_max.x != k->clip_max.x;
                        keys = std::min(keys, cap ? k->frame_min.y : k->min.y);
                    }
                    if (keys - at->max.y < least) {
                        least = keys - at->max.y;
                        tightest = description;
                    }
                }
                tap(state, ImGuiKey_DownArrow);
            }
        }
        EXPECT_GE(least, std::max(1.0f, std::round(layer.size * 0.2f)))
            << "x" << scale << ", size " << layer.size << ": \"" << tightest << "\"";
    }
}
