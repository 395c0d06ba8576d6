/*
 * Draws the in-game menu one frame at a time and carries its outcome to the program. menu_frame
 * reads the Layer latches, draws the panel with the current tab, then the confirmation dialog, and
 * returns false when the menu is to end. run_menu drives it from the modal loop with a local
 * record, while the menu over the running game keeps its record in over_game_menu between
 * open_menu_over_game and close_menu_over_game. Tab bodies report back through MenuState (close,
 * quit, confirm) and write changes straight into settings::current(), saving after each one.
 */
#include "kit/ui/menu.h"

#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/adhoc_module.h"
#include "kit/audio/audio_sink.h"
#include "kit/host/shell.h"
#include "kit/install/restarts.h"
#include "kit/savedata/save_store.h"
#include "kit/savedata/save_transfer.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "kit/ui/file_browser.h"
#include "kit/ui/layer.h"
#include "kit/ui/menu_fonts.h"
#include "kit/ui/menu_rows.h"
#include "kit/ui/onscreen_keyboard.h"
#include "kit/ui/save_list_screen.h"
#include "kit/ui/saves_screen.h"
#include "kit/ui/texture_pack_import.h"
#include "kit/ui/texture_pack_import_screen.h"
#include "kit/ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace halvard::ui {
namespace {

// Indexed by MenuTab value, not by position on the bar, so the order must follow that enum.
constexpr const char* kTabLabels[] = {"Video", "Audio", "Controls", "Network", "System"};

// Empty leaves the decision to the environment; a value set by a test wins over it.
std::optional<bool> dump_override;
// Outlives the menu over the game: set as that menu closes on a quit, then waits here for
// take_quit_request.
bool quit_request = false;
std::chrono::steady_clock::time_point opened_at;

// MenuState::tab is a position in this list, not a MenuTab value. Without ad hoc play the list
// holds 0, 1, 2, 4, so position 3 is System, whose id is 4.
std::vector<int32_t> tab_ids() {
    if (game().adhoc_multiplayer) return {tab_video, tab_audio, tab_controls, tab_network, tab_system};
    return {tab_video, tab_audio, tab_controls, tab_system};
}

// Each item brings its own separator, a space for the first: "Video" and "Audio" give " Video,
// Audio", which callers print right after a colon. An empty list gives an empty string.
std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? " " : ", ") + items[i];
    return text;
}

// The footer names each key once, with what it does on the shown screen. On a tab the back
// key resumes the game, as the menu key does; in a sub-screen it goes back a step and only the
// gamepad's chord still resumes. Left and Right change the rows of a tab, never those of its
// sub-screens; a browser has its own keys.
std::vector<Hint> footer_hints(int32_t tab, bool sub_screen) {
    const bool pad = Layer::get().pad_active == 1;
    // On the other tabs the pointer stays null and the plain list of keys is built.
    const FileBrowser* browser = tab == tab_video ? texture_pack_browser() : tab == tab_system ? save_screen_browser() : nullptr;
    std::vector<Hint> list;
    if (browser) {
        list = browser->leaving_hints(pad);
    } else {
        list.push_back({Confirm, "Select"});
        if (tab != tab_system && !sub_screen) list.push_back({Change, "Change"});
        list.push_back({Back, sub_screen ? "Back" : "Resume"});
    }
    list.push_back({Tabs, "Section"});
    if (sub_screen && pad) list.push_back({Menu, "Resume"});
    return list;
}

// The stored percentage as a gain: 80 gives 0.8. Muting gives 0 and leaves s.volume alone, so
// unmuting brings the old loudness back.
float sink_volume(const settings::Settings& s) { return s.mute ? 0.0f : static_cast<float>(s.volume) / 100.0f; }

// Runs every frame, also with nothing to confirm, because a popup still open after confirm went
// back to 0 has to be closed from inside. Sets first_pressed when the player accepts, which makes
// menu_frame return false at once.
void confirmation_dialog(MenuState& state, bool& first_pressed) {
    const std::string title = game().title ? game().title : "";
    // Opened once per question: the check keeps later frames from opening the popup again while it
    // is already up.
    if (state.confirm != 0 && !ImGui::IsPopupOpen("##confirm")) ImGui::OpenPopup("##confirm");
    const float s = Layer::get().size;
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    // At an interface size of 24 the dialog is 624 pixels wide, or 576 in a window 640 wide, where
    // the 90 percent limit is the smaller. A height of 0 lets Dear ImGui fit it to the content.
    ImGui::SetNextWindowSize(ImVec2(std::min(26.0f * s, 0.9f * io.DisplaySize.x), 0.0f), ImGuiCond_Always);
    // Cleared before the early returns, so it is true only when the question was really drawn this
    // frame. menu_frame reads it on the next frame to decide whether Back may cancel.
    state.popup_shown = false;
    // EndPopup must be called only when this returned true, hence the plain return.
    if (!ImGui::BeginPopupModal("##confirm", nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                    ImGuiWindowFlags_NoSavedSettings))
        return;
    // Back was pressed in menu_frame, which only resets confirm; the popup itself is closed here.
    if (state.confirm == 0) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    state.popup_shown = true;
    const bool quit = state.confirm == 1;
    heading(quit ? "Quit the game?" : "Set up game data again?");
    paragraph(quit ? std::string("Progress since your last save is lost.")
                   : title + " closes the game and opens the setup, where you choose the disc image again. "
                             "Progress since your last save is lost.",
              colour::muted);
    ImGui::Dummy(ImVec2(0, 0.6f * s));
    // Two equal buttons with one gap between them: 600 pixels of content at size 24 leave (600 -
    // 14.4) / 2 = 292.8 for each.
    const float width = (ImGui::GetContentRegionAvail().x - 0.6f * s) / 2.0f;
    if (big_button(quit ? "Quit" : "Close and set up", width, true, false)) {
        // Setting up again is a quit with one extra request, so both answers share the path below.
        if (!quit) install::request_setup_on_exit();
        state.quit = true;
        first_pressed = true;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine(0.0f, 0.6f * s);
    // The focus goes to Cancel on the first frame, so pressing Confirm once more does not accept
    // the loss of progress.
    if (ImGui::IsWindowAppearing()) focus_next_row();
    if (big_button("Cancel", width, false, false)) state.confirm = 0;
    if (ImGui::IsWindowAppearing()) ImGui::SetItemDefaultFocus();
    ImGui::Dummy(ImVec2(0, 0.2f * s));
    ImGui::Dummy(ImVec2(0, 0));
    hints({{Confirm, "Select"}, {Back, "Cancel"}});
    // Closes in the same frame in which Cancel was chosen. The accepting button has already closed
    // the popup above.
    if (state.confirm == 0 && !first_pressed) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

}  // namespace

bool menu_dump_enabled() {
    if (dump_override) return *dump_override;
    // A function-local static, so the variable is looked up on the first call that gets here and
    // later changes to it have no effect.
    static const bool on = env_set("MENU_DUMP");
    return on;
}

void set_menu_dump_for_tests(std::optional<bool> on) { dump_override = on; }

MenuState fresh_menu(bool paused) {
    MenuState state;
    state.paused = paused;
    // Starting at 0 makes the first frames walk through the tabs and print them; -1 goes straight
    // to normal use.
    state.dump_tab = menu_dump_enabled() ? 0 : -1;
    return state;
}

// One record for the whole process, built on first use. It keeps its values after closing, until
// open_menu_over_game replaces them.
MenuState& over_game_menu() {
    static MenuState state;
    return state;
}

bool menu_over_game() { return over_game_menu().open; }

void reset_menu_for_tests() {
    over_game_menu() = MenuState{};
    quit_request = false;
}

void note_menu_opened(bool paused) {
    settings::Settings& s = settings::current();
    // Opening the menu once is enough to mark the hint as seen; the flag is saved only on that
    // first change.
    if (!s.menu_hint_seen) {
        s.menu_hint_seen = true;
        settings::save();
    }
    // A game without ad hoc play has no Network tab to switch this off, so a setting left on is
    // turned off here, saved and applied.
    if (!game().adhoc_multiplayer && s.adhoc) {
        s.adhoc = false;
        settings::save();
        adhoc_apply_settings(false);
    }
    std::cout << (paused ? "[menu] opened; the game is paused" : "[menu] opened; the game keeps running")
              << std::endl;
    // A steady clock, so a change of the system time cannot distort the duration that
    // log_menu_closed prints.
    opened_at = std::chrono::steady_clock::now();
}

void log_menu_closed(bool quitting) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_at).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    std::cout << "[menu] closed after " << text << " s" << (quitting ? "; quitting" : "") << std::endl;
}

// Reads and clears in one step, so one quit is reported once.
bool take_quit_request() { return std::exchange(quit_request, false); }

bool menu_requested() {
    Layer& layer = Layer::get();
    // Returns before touching either request, so one made while a keyboard or save list is open is
    // not consumed here.
    if (!layer.shell || text_input_open() || save_list_open()) return false;
    // Both requests are taken into locals before they are combined. Joining the calls with ||
    // would skip the second when the first is true and leave it waiting to trigger again later.
    const bool touch = layer.shell->take_touch_menu();
    const bool toggle = layer.take_menu_toggle();
    return touch || toggle;
}

bool menu_pauses() {
    const settings::Settings& s = settings::current();
    return adhoc_session_active() ? s.menu_pause_multiplayer : s.menu_pause;
}

void open_menu_over_game() {
    MenuState& state = over_game_menu();
    // A second call while the menu is open must not reset the tab or a pending question.
    if (state.open) return;
    Layer& layer = Layer::get();
    note_menu_opened(false);
    if (layer.shell) layer.shell->set_game_input(false);
    layer.set_interactive(true);
    state = fresh_menu(false);
    // Has to follow the assignment above, since a fresh record has open set to false.
    state.open = true;
}

void close_menu_over_game() {
    MenuState& state = over_game_menu();
    Layer& layer = Layer::get();
    // A quit can come from the menu itself or from the layer; either one ends the game.
    const bool quitting = state.quit || layer.quit_requested;
    state.open = false;
    layer.set_interactive(false);
    if (layer.shell) layer.shell->set_game_input(true);
    log_menu_closed(quitting);
    // Set but never cleared here, so a quit that nobody has taken yet is not lost.
    if (quitting) quit_request = true;
}

bool run_menu() {
    Layer& layer = Layer::get();
    // With no shell there is nothing to draw in, and the game simply goes on.
    if (!layer.shell) return true;
    note_menu_opened(true);
    layer.shell->set_game_input(false);
    layer.set_interactive(true);
    // A local record: the paused menu starts on the first tab each time and shares nothing with
    // the one over the game.
    MenuState state = fresh_menu(true);
    const bool ok = layer.run([&] { return menu_frame(state); }, true);
    layer.set_interactive(false);
    layer.shell->set_game_input(true);
    log_menu_closed(state.quit);
    // The loop also returns true when menu_frame ended it because the player chose to quit, so
    // state.quit has to be checked as well.
    return ok && !state.quit;
}

// The order matters: latches first, then the tab body, which may set close, quit or confirm, then
// the decision to close, and the dialog last.
bool menu_frame(MenuState& state) {
    Layer& layer = Layer::get();
    const std::vector<int32_t> ids = tab_ids();
    const int32_t count = static_cast<int32_t>(ids.size());
    // A running dump chooses the tab itself. Otherwise the position is held within the bar.
    if (state.dump_tab >= 0 && state.dump_tab < count)
        state.tab = state.dump_tab;
    else
        state.tab = std::clamp(state.tab, 0, count - 1);

    // Text entry replaces the whole menu for the frame. Returning here leaves the menu toggle and
    // back latches untaken by this function.
    if (text_input_open()) {
        text_input_frame();
        return true;
    }
    texture_pack_import_tick();
    // The toggle is taken before the import is checked, so a press during a busy import is dropped
    // instead of closing the menu once the import ends.
    if (layer.take_menu_toggle() && !texture_pack_import_busy()) return false;

    // Whichever of the bottom and right face buttons does not confirm goes back.
    const ImGuiKey back_key = layer.confirm_south() ? ImGuiKey_GamepadFaceRight : ImGuiKey_GamepadFaceDown;
    state.back = layer.take_back() || ImGui::IsKeyPressed(back_key, false);
    const bool start = ImGui::IsKeyPressed(ImGuiKey_GamepadStart, false);
    const int32_t id = ids[static_cast<size_t>(state.tab)];
    // Determined before the tab body runs. The Back press that closes a sub-screen in that body
    // therefore still counts as belonging to the sub-screen and does not close the menu too.
    bool sub_screen = false;
    if (id == tab_video) sub_screen = font_list_open() || texture_pack_screen_open();
    if (id == tab_system) sub_screen = save_screen_open();

    const GameProfile& profile = game();
    begin_panel("##menu", profile.title ? profile.title : "", state.paused ? "Paused" : "Running", true);
    std::vector<std::string> labels;
    std::vector<const char*> label_texts;
    for (const int32_t tab : ids) {
        labels.emplace_back(kTabLabels[tab]);
        label_texts.push_back(kTabLabels[tab]);
    }
    if (state.dump_tab == 0) std::cout << "[menu] tabs:" << join(labels) << std::endl;
    int current = state.tab;
    const bool changed = tab_bar(label_texts.data(), count, current);
    // A dump ignores the choice made on the bar, so each tab is printed in turn.
    if (state.dump_tab < 0) state.tab = current;
    begin_content();
    // A new tab starts at its top with the focus on its first row, and so does the first frame of
    // a fresh menu.
    if (changed || state.refocus) {
        focus_next_row();
        ImGui::SetScrollY(0.0f);
        state.refocus = false;
    }
    const bool dumping = state.dump_tab >= 0;
    if (dumping) begin_dump_list();
    switch (ids[static_cast<size_t>(state.tab)]) {
    case tab_video: video_tab(state); break;
    case tab_audio: audio_tab(state); break;
    case tab_controls: controls_tab(state); break;
    case tab_network: network_tab(); break;
    default: system_tab(state); break;
    }
    // One tab is printed per frame. With four tabs dump_tab goes 0, 1, 2, 3 and reaches 4, which
    // ends the dump and returns to the first tab with the focus renewed.
    if (dumping) {
        std::cout << "[menu] " << kTabLabels[ids[static_cast<size_t>(state.tab)]] << ":" << join(end_dump_list())
                  << std::endl;
        state.dump_tab += 1;
        if (state.dump_tab >= count) {
            state.tab = 0;
            state.dump_tab = -1;
            state.refocus = true;
        }
    }
    begin_footer();
    hints(footer_hints(id, sub_screen));
    end_panel();

    // While a question is pending, Back and Start cannot close the menu. popup_shown still holds
    // the previous frame's value here, so Back cancels only a question the player has already
    // seen.
    if (state.confirm != 0) {
        if (state.back && state.popup_shown) state.confirm = 0;
    } else if (!sub_screen && (start || (state.back && !state.item_active))) {
        state.close = true;
    }
    // A busy import holds the menu open, except when the player is quitting.
    if (state.close && !state.quit && texture_pack_import_busy()) state.close = false;
    bool first_pressed = false;
    confirmation_dialog(state, first_pressed);
    // Kept for the next frame: Back pressed while a slider or text field is active belongs to that
    // item, which may already be inactive by the time the press is tested.
    state.item_active = ImGui::IsAnyItemActive();
    if (first_pressed) return false;
    return !state.close;
}

// Changes reach the sink at once and are then saved, so the player hears the result while still in
// the menu.
void audio_tab(MenuState& state) {
    settings::Settings& s = settings::current();
    const settings::Settings& d = settings::defaults();
    audio::AudioSink& sink = audio::AudioSink::instance();
    section("Output");
    // A stored value above 100 is shown as 100; the setting itself changes only when the slider
    // moves.
    int volume = static_cast<int>(std::min<uint32_t>(s.volume, 100));
    dump_row("Volume");
    if (slider_row("Volume", volume, 0, 100, 5, "%d%%",
                   audio_row_options("audio.volume", "Loudness of everything the game plays."))) {
        s.volume = static_cast<uint32_t>(volume);
        sink.set_volume(sink_volume(s));
        settings::save();
    }
    dump_row("Mute");
    if (toggle_row("Mute", s.mute,
                   audio_row_options("audio.mute", "Silence the game without losing the volume setting."))) {
        s.mute = !s.mute;
        sink.set_volume(sink_volume(s));
        settings::save();
    }
    dump_row("Device");
    const char* device = !sink.has_device() ? "None"
                         : state.paused     ? "44100 Hz stereo, paused while this menu is open"
                                            : "44100 Hz stereo";
    info_row("Device", device);
    dump_value(device);
    ImGui::Dummy(ImVec2(0, Layer::get().size * 0.5f));
    RowOptions restore;
    restore.help = "Full volume, not muted.";
    restore.disabled = !sink.has_device();
    dump_row("Restore audio defaults");
    if (button_row("Restore audio defaults", restore, colour::text)) {
        // A setting with an override in force keeps its value; only the others return to their
        // defaults.
        if (settings::overridden_by("audio.volume").empty()) s.volume = d.volume;
        if (settings::overridden_by("audio.mute").empty()) s.mute = d.mute;
        // Mute and volume are combined after both resets, so the sink gets one final value.
        sink.set_volume(sink_volume(s));
        restore_game_options(tab_audio);
        settings::save();
    }
    game_option_rows(tab_audio);
}

void system_tab(MenuState& state) {
    // A save sub-screen takes over the whole tab and receives this frame's Back press; the rows
    // below are drawn only when none is open.
    if (save_screen(state.back)) {
        // A restart leaves by the quit path. With quit set, menu_frame does not hold the menu open
        // for a busy import.
        if (take_restart_request()) {
            install::request_restart_on_exit();
            state.close = true;
            state.quit = true;
        }
        return;
    }
    settings::Settings& s = settings::current();
    const GameProfile& profile = game();
    const std::string title = profile.title ? profile.title : "";
    section("Game");
    RowOptions none;
    none.help = "Back to the game.";
    dump_row("Resume");
    if (button_row("Resume", none, colour::text)) state.close = true;
    dump_row("Pause the game when the menu opens");
    if (toggle_row("Pause the game when the menu opens", s.menu_pause,
                   row_options("ui.menu_pause",
                               "On: the game stops while this menu is open. Off: it keeps running and playing sound "
                               "behind the menu, which takes all input. Applies the next time the menu opens."))) {
        s.menu_pause = !s.menu_pause;
        settings::save();
    }
    if (profile.adhoc_multiplayer) {
        dump_row("Pause during multiplayer");
        if (toggle_row("Pause during multiplayer", s.menu_pause_multiplayer,
                       row_options("ui.menu_pause_multiplayer",
                                   "In ad hoc play the game keeps running behind the menu unless this is on: a "
                                   "paused game stops answering the other players and can drop a quest. Applies the "
                                   "next time the menu opens."))) {
            s.menu_pause_multiplayer = !s.menu_pause_multiplayer;
            settings::save();
        }
    }
    std::string data_folder;
    bool data_known = true;
    // Finding the folder can throw. The error text then stands in for the path in the About
    // section, and data_known keeps it from being opened as a folder.
    try {
        data_folder = install::path_to_utf8(install::user_data_directory());
    } catch (const std::exception& error) {
        data_folder = error.what();
        data_known = false;
    }
    RowOptions open;
    open.help = "Show " + title + "'s data folder in the file manager.";
    dump_row("Open the data folder");
    if (button_row("Open the data folder", open, colour::text)) {
        if (data_known)
            open_folder(data_folder);
        else
            std::cout << "[menu] cannot open the data folder: " << data_folder << std::endl;
    }
    RowOptions again;
    again.help = "Choose the disc image again, for example after moving it. The game closes first.";
    dump_row("Set up game data again\xE2\x80\xA6");
    // Only asks the question: menu_frame opens the dialog later in the same frame, after this tab
    // is drawn.
    if (button_row("Set up game data again\xE2\x80\xA6", again, colour::text)) state.confirm = 2;
    RowOptions quit;
    quit.help = "Close " + title + ". Progress since your last save is lost.";
    dump_row("Quit game");
    if (button_row("Quit game", quit, colour::warning)) state.confirm = 1;

    section("Saves");
    dump_row("[save rows]");
    save_rows();

    if (profile.content_packs_label) {
        const std::string label = profile.content_packs_label;
        std::string lower = label;
        // std::tolower is undefined for negative values other than EOF, so a char that may be
        // signed goes through unsigned char first.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::filesystem::path stick = savedata::memory_stick();
        const std::vector<savedata::ContentPack> packs = savedata::content_packs(stick);
        size_t installed = 0;
        for (const savedata::ContentPack& pack : packs) installed += pack.installed ? 1 : 0;
        section(label.c_str());
        const std::string count =
            std::to_string(installed) + " of " + std::to_string(packs.size()) + " installed";
        dump_row(label);
        named_info_row("##content packs count", label, count);
        dump_value(count);
        dump_row("[content pack rows]");
        ImGui::PushID("##content packs");
        for (size_t i = 0; i < packs.size(); ++i) {
            // The rows all use the same "##pack" id, so the index is what keeps them apart for
            // Dear ImGui.
            ImGui::PushID(static_cast<int>(i));
            named_info_row("##pack", packs[i].label, packs[i].installed ? "Installed" : "Not installed");
            ImGui::PopID();
        }
        ImGui::PopID();
        RowOptions install;
        install.help = "Copy " + lower + " into " + title +
                       ": choose one's folder, a folder that holds them or a memory stick's PSP/SAVEDATA. Each is "
                       "checked first; one it replaces is kept, not deleted.";
        install.disabled = stick.empty();
        const std::string button = "Install " + lower + "\xE2\x80\xA6";
        dump_text(button);
        // Must come before the button, since it directs the focus to the row drawn next.
        if (take_packs_row_focus()) focus_next_row();
        if (named_button_row("##install packs", button, install, colour::text)) open_import();
    }

    section("About");
    const std::string short_title = profile.short_title ? profile.short_title : "";
    const std::string dashed = profile.disc_id_dashed ? profile.disc_id_dashed : "";
    std::vector<std::pair<std::string, std::string>> about = {
        {title, "v0.2.0"},
        {"Game", short_title + " (" + dashed + ")"},
        {"Data folder", data_folder},
    };
    const std::filesystem::path stick = savedata::memory_stick();
    // Left out when there is no memory stick path, rather than showing a bare relative folder.
    if (!stick.empty()) about.emplace_back("Saves folder", install::path_to_utf8(stick / "PSP" / "SAVEDATA"));
    int index = 0;
    for (const auto& [label, value] : about) {
        dump_row(label);
        ImGui::PushID(index++);
        named_info_row("##about", label, value);
        ImGui::PopID();
        dump_value(value);
    }
    Layer& layer = Layer::get();
    // Empty when no shell is attached, as the names come from it.
    const std::string graphics =
        layer.shell ? layer.shell->display_name() + " on " + layer.shell->device_name() : std::string();
    dump_row("Graphics");
    info_row("Graphics", graphics);
    const std::string interface = std::string("Dear ImGui ") + imgui_version();
    dump_row("Interface");
    info_row("Interface", interface);
    dump_value(interface);
    game_option_rows(tab_system);
}

}  // namespace halvard::ui
