// The in-game menu: opening over the game or modally, the dump of its tabs, the closing
// rules, the confirmations, the Audio and System tabs, and the data folder's URL.

#include "menu_fixture.h"

#include "kit/audio/audio_sink.h"
#include "kit/install/restarts.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "kit/ui/layer.h"
#include "kit/ui/menu.h"
#include "kit/ui/menu_rows.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

#include <gmock/gmock.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

using namespace halvard;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using ui_test::MenuTest;

namespace {

// Runs the menu frame by frame against the fixture's layer and shell, and checks the text it
// prints, the settings it writes and the flags it leaves. A ui::MenuState carries the tab, the
// pending confirmation and the closing flags from one frame to the next. Tests fill that state by
// hand and pass it to menu(), or run the blocking ui::run_menu() with keys fed from the pump hook,
// or open the menu over the game and step it with ui::draw_over_game(). The URL tests run without
// the fixture, two of them with a replaced opener and one with a script on PATH.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace

TEST_F(MenuTest, EscapeOpensTheMenuOverTheRunningGameWhenItDoesNotPause) {
    layer.set_interactive(false);
    // With menu_pause off, menu_pauses() answers false further down, which sends the request to
    // the over-game menu and not to the modal one.
    settings::current().menu_pause = false;
    key(SDL_SCANCODE_ESCAPE, true);
    advance_ms(100);
    // Reading the request also clears it, so one press of Escape opens one menu; the second call
    // has to answer false.
    ASSERT_TRUE(ui::menu_requested());
    EXPECT_FALSE(ui::menu_requested()) << "taken";
    ASSERT_FALSE(ui::menu_pauses());
    // Opening over the game hands the input from the game to the layer and marks the menu hint as
    // seen; the checks below cover each of these effects.
    const std::string out = printed([] { ui::open_menu_over_game(); });
    EXPECT_THAT(out, HasSubstr("[menu] opened; the game keeps running"));
    EXPECT_TRUE(ui::menu_over_game());
    EXPECT_TRUE(layer.interactive);
    EXPECT_FALSE(shell.game_input);
    EXPECT_TRUE(settings::current().menu_hint_seen);

    ui::MenuState& over = ui::over_game_menu();
    EXPECT_FALSE(over.paused);
    // Whether a device exists depends on the machine, so the expected row is chosen from the
    // sink's own answer.
    const bool device = audio::AudioSink::instance().has_device();
    EXPECT_THAT(rows_of(dump_line(over, 1)),
                Contains(device ? "Device (44100 Hz stereo)" : "Device (None)"));
    // A second state, made as paused, shows that the note about the paused device comes from the
    // state's paused flag; without a device there is no such note to look for.
    ui::MenuState paused = ui::fresh_menu(true);
    if (device) {
        EXPECT_THAT(rows_of(dump_line(paused, 1)), Contains("Device (44100 Hz stereo, paused while this menu is open)"));
    }

    // The over-game frame closes the menu on back and gives the game its input again.
    shell.calls.clear();
    key(SDL_SCANCODE_ESCAPE, true);
    advance_ms(100);
    const std::string closed = printed([] { ui::draw_over_game(); });
    EXPECT_THAT(closed, testing::ContainsRegex("\\[menu\\] closed after [0-9]+\\.[0-9] s\n"));
    EXPECT_FALSE(ui::menu_over_game());
    EXPECT_TRUE(shell.game_input);
    // Closing with back is not quitting, so no quit request may be left behind for the game loop
    // to pick up.
    EXPECT_FALSE(ui::take_quit_request());
}

TEST_F(MenuTest, TheAudioDeviceRowFollowsTheSink) {
    // The same state is dumped before and after the sink is initialized, so the row must come from
    // the sink at that moment and not from a value kept since the opening.
    ui::MenuState state = ui::fresh_menu(false);
    if (!audio::AudioSink::instance().has_device()) {
        EXPECT_THAT(rows_of(dump_line(state, 1)), Contains("Device (None)"));
        audio::AudioSink::instance().initialize();
    }
    // Initializing can leave the sink without a device, and then there is no second wording to
    // compare.
    if (!audio::AudioSink::instance().has_device()) GTEST_SKIP() << "no dummy audio device here";
    EXPECT_THAT(rows_of(dump_line(state, 1)), Contains("Device (44100 Hz stereo)"));
}

TEST_F(MenuTest, ADumpPrintsEveryTabOnceThenShowsVideo) {
    // Switched on before the state is made, because fresh_menu then starts dump_tab at 0; after
    // the last tab it becomes -1.
    ui::set_menu_dump_for_tests(true);
    ui::MenuState state = ui::fresh_menu(true);
    ASSERT_EQ(state.dump_tab, 0);
    std::string out = printed([&] {
        for (int i = 0; i < 4; ++i) menu(state);
    });
    EXPECT_TRUE(state.refocus);
    // The fifth frame goes into the same text, so a tab dumped twice would push the count below
    // past five: one line for the tab list and one for each of the four tabs.
    out += printed([&] { menu(state); });
    std::vector<std::string> lines;
    // Keeps just the menu's own lines; rfind with position 0 can match at the very start and
    // nowhere else, which makes it a prefix test.
    for (const std::string& line : lines_of(out))
        if (line.rfind("[menu]", 0) == 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0], "[menu] tabs: Video, Audio, Controls, System");
    EXPECT_THAT(lines[1], testing::StartsWith("[menu] Video: Display, Window size, Aspect ratio (Original"));
    EXPECT_THAT(lines[2], MatchesRegex("\\[menu\\] Audio: Volume, Mute, Device \\(.*\\), Restore audio defaults"));
    EXPECT_THAT(lines[3], testing::StartsWith("[menu] Controls: Connected, Confirm button"));
    EXPECT_THAT(lines[4], testing::StartsWith("[menu] System: Resume, Pause the game when the menu opens"));
    EXPECT_EQ(state.tab, 0);
    EXPECT_EQ(state.dump_tab, -1);
}

TEST_F(MenuTest, BackDuringADragDoesNotCloseButStartDoes) {
    ui::MenuState state = ui::fresh_menu(true);
    menu(state);
    // Set by hand between two frames to stand for a slider held down: the frame that follows must
    // see it before it decides what back means.
    state.item_active = true;
    layer.back = true;
    EXPECT_TRUE(menu(state)) << "a slider was being dragged";
    EXPECT_FALSE(state.close);
    // Dear ImGui reads gamepad keys only while a gamepad is connected.
    ui_test::VirtualPad pad(0, 0);
    ASSERT_NE(pad.gamepad, nullptr) << SDL_GetError();
    // The pump delivers the pad's connection, and the frame after it runs with Start still up, so
    // the press below is a new one.
    shell.pump_events();
    menu(state);
    pad.set(SDL_GAMEPAD_BUTTON_START, true);
    // Set again because the frame in between may have overwritten it; Start has to close the menu
    // even during a drag.
    state.item_active = true;
    EXPECT_FALSE(menu(state)) << "Start closes";
    pad.set(SDL_GAMEPAD_BUTTON_START, false);
    // The old state has already closed, so the last case begins with a fresh one and a settled
    // frame.
    state = ui::fresh_menu(true);
    menu(state);
    layer.back = true;
    EXPECT_FALSE(menu(state)) << "back with nothing active closes";
}

TEST_F(MenuTest, TheMenuToggleClosesIt) {
    ui::MenuState state = ui::fresh_menu(true);
    menu(state);
    layer.menu_toggle = true;
    EXPECT_FALSE(menu(state));
}

TEST_F(MenuTest, AConfirmedQuitEndsTheModalMenuAndSaysQuitting) {
    // System tab, down to "Quit game", confirm, then left to "Quit" and confirm.
    const std::vector<std::pair<SDL_Scancode, int>> plan = {
        {SDL_SCANCODE_W, 3}, {SDL_SCANCODE_DOWN, 4}, {SDL_SCANCODE_RETURN, 1}, {SDL_SCANCODE_LEFT, 1},
        {SDL_SCANCODE_RETURN, 1}};
    std::vector<SDL_Scancode> presses;
    for (const auto& [code, count] : plan)
        for (int i = 0; i < count; ++i) presses.push_back(code);
    // run_menu() does not return until the menu closes, so its keys must come from this hook. The
    // quit request after pump 200 ends the loop if the plan fails to close the menu, so the test
    // fails instead of hanging.
    shell.before_pump = [&](int pump) {
        // Two frames to settle, then a key down on odd pumps and up on even ones.
        if (pump > 200) layer.quit_requested = true;
        // Pump 3 gives step 0, the first key down, and pump 4 gives step 1, the same key up. The
        // tenth press takes steps 18 and 19, pumps 21 and 22; from step 20 on nothing is sent.
        const int step = pump - 3;
        if (step < 0 || step / 2 >= static_cast<int>(presses.size())) return;
        key(presses[static_cast<size_t>(step / 2)], step % 2 == 0);
    };
    // Starts as true so that the false checked below can come from run_menu() alone.
    bool result = true;
    const std::string out = printed([&] { result = ui::run_menu(); });
    EXPECT_FALSE(result);
    EXPECT_THAT(out, HasSubstr("[menu] opened; the game is paused"));
    EXPECT_THAT(out, testing::ContainsRegex("\\[menu\\] closed after [0-9]+\\.[0-9] s; quitting"));
    EXPECT_FALSE(layer.interactive);
    EXPECT_TRUE(shell.game_input);
    // Quitting and setting up again both end the menu with a quit; this flag is what tells them
    // apart.
    EXPECT_FALSE(install::setup_requested_on_exit());
}

TEST_F(MenuTest, SetUpAgainConfirmedRequestsTheSetup) {
    ui::MenuState state = ui::fresh_menu(true);
    state.tab = 3;
    // Confirmation 2 is the one for setting up again, 1 the one for quitting. Setting it directly
    // saves walking the focus down to the row.
    state.confirm = 2;
    // The popup is checked after two frames, before any key is sent, so the arrow below reaches
    // the popup and not the rows behind it.
    menu(state);
    menu(state);
    EXPECT_TRUE(state.popup_shown);
    // Moves the focus from Cancel, where the popup starts, to the button that confirms.
    ImGui::GetIO().AddKeyEvent(ImGuiKey_LeftArrow, true);
    menu(state);
    ImGui::GetIO().AddKeyEvent(ImGuiKey_LeftArrow, false);
    menu(state);
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, true);
    // The menu may end on the frame with Enter down or on the one with Enter up. The second frame
    // runs only if the first kept the menu open, so a closed menu is not drawn again.
    bool keep = menu(state);
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, false);
    if (keep) keep = menu(state);
    EXPECT_FALSE(keep);
    EXPECT_TRUE(state.quit);
    EXPECT_TRUE(install::setup_requested_on_exit());
}

TEST_F(MenuTest, CancelAndBackLeaveTheConfirmation) {
    ui::MenuState state = ui::fresh_menu(true);
    state.tab = 3;
    state.confirm = 1;
    menu(state);
    menu(state);
    ASSERT_TRUE(state.popup_shown);
    // Enter without any arrow first must cancel, so a hurried double press cannot quit the game.
    tap(state, ImGuiKey_Enter);
    EXPECT_EQ(state.confirm, 0) << "Cancel has the focus";
    EXPECT_FALSE(state.quit);
    state.confirm = 1;
    menu(state);
    menu(state);
    // Back acts on the innermost thing open: it clears the confirmation, while menu() still
    // returns true and close stays false.
    layer.back = true;
    EXPECT_TRUE(menu(state));
    EXPECT_EQ(state.confirm, 0) << "back cancels, the menu stays";
    EXPECT_FALSE(state.close);
}

TEST_F(MenuTest, AStaleAdhocSwitchIsTurnedOffAtOpening) {
    settings::current().adhoc = true;
    // Opening the menu is what clears the switch; the captured output does not matter here.
    printed([] { ui::note_menu_opened(true); });
    EXPECT_FALSE(settings::current().adhoc);
    // Read from the file and not from memory, to show that the cleared switch was also saved. The
    // ASSERT on the key comes first because at() throws when it is missing.
    const auto entries = install::read_settings_file(install::user_data_directory());
    ASSERT_TRUE(entries.count("network.adhoc"));
    EXPECT_EQ(entries.at("network.adhoc"), "0");
}

TEST_F(MenuTest, AboutShowsTheVersionTheGameAndTheCompiledInterface) {
    ui::MenuState state = ui::fresh_menu(true);
    const std::vector<std::string> rows = rows_of(dump_line(state, 3));
    EXPECT_THAT(rows, Contains("Glidewake Skelda Native (v0.2.0)"));
    EXPECT_THAT(rows, Contains("Game (Glidewake Skelda (ZKXQ-40271))"));
    // Built from the header's own version macro, so the check keeps up when the library is
    // updated.
    EXPECT_THAT(rows, Contains(std::string("Interface (Dear ImGui ") + IMGUI_VERSION + ")"));
    EXPECT_THAT(rows, Contains("[save rows]"));
    EXPECT_THAT(rows, Contains("[content pack rows]"));
    EXPECT_THAT(rows, Contains("Download packs (0 of 12 installed)"));
    // The three escaped bytes are the UTF-8 form of the single ellipsis character, not three dots.
    EXPECT_THAT(rows, Contains("Install download packs\xE2\x80\xA6"));
    EXPECT_THAT(rows, Contains(testing::StartsWith("Data folder (/")));
    EXPECT_THAT(rows, testing::Not(Contains("Pause during multiplayer")));
}

TEST_F(MenuTest, EveryOpeningStartsAtVideo) {
    ui::MenuState state = ui::fresh_menu(true);
    // One tap of W moves one tab on, to Audio; a new state must not inherit that.
    tap(state, ImGuiKey_W);
    EXPECT_EQ(state.tab, 1);
    EXPECT_EQ(ui::fresh_menu(true).tab, 0);
}

TEST_F(MenuTest, VolumeAndMuteAreSavedAtOnce) {
    ui::MenuState state = ui::fresh_menu(true);
    state.tab = 1;
    if (!audio::AudioSink::instance().has_device()) audio::AudioSink::instance().initialize();
    if (!audio::AudioSink::instance().has_device()) GTEST_SKIP() << "no dummy audio device here";
    // A known start makes the result exact: one step to the left takes off 5, from 100 to 95.
    settings::current().volume = 100;
    focus_row(state, 0);
    tap(state, ImGuiKey_LeftArrow);
    EXPECT_EQ(settings::current().volume, 95u);
    // Mute is the row below Volume, and Enter toggles it.
    tap(state, ImGuiKey_DownArrow);
    tap(state, ImGuiKey_Enter);
    EXPECT_TRUE(settings::current().mute);
    // The menu is still open here, so finding both values in the file proves that saving does not
    // wait for the closing.
    const auto entries = install::read_settings_file(install::user_data_directory());
    EXPECT_EQ(entries.at("audio.volume"), "95");
    EXPECT_EQ(entries.at("audio.mute"), "1");
}

TEST(MenuUrl, EscapesEveryByteOutsideTheSafeSet) {
    // UTF-8 is escaped byte by byte, so C3 BC becomes %C3%BC. Backslashes turn into slashes, and a
    // folder that does not begin with one gets it added, as with C:/Games/Sk. A server path
    // already begins with two, which gives four after "file:".
    const std::pair<const char*, const char*> cases[] = {
        {"/home/a b/x", "file:///home/a%20b/x"},
        {"/d/\xC3\xBC%#?", "file:///d/%C3%BC%25%23%3F"},
        {"C:\\Games\\Sk", "file:///C:/Games/Sk"},
        {"\\\\server\\s", "file:////server/s"},
        {"rel/-._~:", "file:///rel/-._~:"},
    };
    for (const auto& [folder, url] : cases) EXPECT_EQ(ui::folder_url(folder), url) << folder;
}

TEST(MenuUrl, OpeningGoesThroughXdgOpen) {
    const test_support::TempFolder folder;
    const std::filesystem::path bin = folder.path() / "bin";
    std::filesystem::create_directories(bin);
    const std::filesystem::path record = folder.path() / "opened.txt";
    {
        std::ofstream script(bin / "xdg-open");
        // The script writes to a .part file and then renames it, so the loop that waits for the
        // record never finds it half written.
        script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << ".part'\nmv '" << record.string()
               << ".part' '" << record.string() << "'\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // The script's folder comes first so that its xdg-open wins; the system folders stay because
    // the script needs mv.
    const std::string path = bin.string() + ":/usr/bin:/bin";
    test_support::ScopedEnv on_path("PATH", path.c_str());
    testing::internal::CaptureStdout();
    ui::open_folder("/data/my saves");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // SDL starts xdg-open without waiting for it.
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait gives up after 500 rounds of 10 ms, about 5 s. With no record the text read here is
    // empty and the comparison fails.
    std::ifstream in(record);
    const std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(opened, "file:///data/my%20saves");

    // Without any xdg-open on PATH nothing breaks.
    const std::string empty = (folder.path() / "empty").string();
    std::filesystem::create_directories(empty);
    // An empty folder as the whole PATH hides any xdg-open the machine has. This value goes out of
    // scope before on_path, in reverse order of declaration.
    test_support::ScopedEnv missing("PATH", empty.c_str());
    testing::internal::CaptureStdout();
    ui::open_folder("/data/y");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("[menu] cannot open /data/y: "));
}

TEST(MenuUrl, AFailingOpenIsLoggedWithSdlsReason) {
    // SDL_SetError stores the reason and returns false, so this one call both fails the opening
    // and supplies the text for the log.
    ui::set_url_opener_for_tests([](const char*) { return SDL_SetError("no file manager"); });
    testing::internal::CaptureStdout();
    ui::open_folder("/data/x y");
    const std::string out = testing::internal::GetCapturedStdout();
    // Put back before the check, so later tests do not run with the failing opener.
    ui::set_url_opener_for_tests(nullptr);
    EXPECT_EQ(out, "[menu] cannot open /data/x y: no file manager\n");
}

// The opener below captures nothing, so the URL it receives has to leave through a variable at
// namespace scope.
std::string last_opened;
TEST(MenuUrl, ARelativeFolderIsOpenedFromTheWorkingFolder) {
    ui::set_url_opener_for_tests([](const char* url) {
        last_opened = url;
        return true;
    });
    ui::open_folder("build/demo data");
    ui::set_url_opener_for_tests(nullptr);
    EXPECT_EQ(last_opened, ui::folder_url((std::filesystem::current_path() / "build/demo data").string()));
    EXPECT_EQ(last_opened.rfind("file:///", 0), 0u);
    EXPECT_EQ(last_opened.find("file:///build"), std::string::npos);
}

TEST_F(MenuTest, AQuitConfirmedOverTheGameBecomesTheQuitRequest) {
    layer.set_interactive(false);
    printed([] { ui::open_menu_over_game(); });
    // A reference to the live state that draw_over_game() uses, so the tab and confirmation set
    // here show in the next frame.
    ui::MenuState& over = ui::over_game_menu();
    over.tab = 3;
    over.confirm = 1;
    printed([] {
        ui::draw_over_game();
        ui::draw_over_game();
    });
    ASSERT_TRUE(over.popup_shown);
    ImGui::GetIO().AddKeyEvent(ImGuiKey_LeftArrow, true);
    printed([] { ui::draw_over_game(); });
    ImGui::GetIO().AddKeyEvent(ImGuiKey_LeftArrow, false);
    printed([] { ui::draw_over_game(); });
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, true);
    const std::string out = printed([] { ui::draw_over_game(); });
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, false);
    EXPECT_THAT(out, testing::ContainsRegex("closed after [0-9]+\\.[0-9] s; quitting"));
    EXPECT_FALSE(ui::menu_over_game());
    // Over the game there is no return value to carry the quit, so it waits as a request that is
    // taken once.
    EXPECT_TRUE(ui::take_quit_request());
    EXPECT_FALSE(ui::take_quit_request()) << "once";
}

// At every window scale the menu's panel holds its tab bar, five rows of its first tab and
// the footer: the footer's last line ends inside the panel, and the list between them has
// room for its section heading and five rows. A window too small for that at the smallest interface
// size draws the interface smaller.
TEST_F(MenuTest, ThePanelHoldsItsTabBarFiveRowsAndTheFooterAtEveryWindowScale) {
    for (const int scale : {1, 2, 3, 4}) {
        shell.resize(480 * scale, 272 * scale);
        ui::MenuState state = ui::fresh_menu(true);
        // Dear ImGui sizes windows from what it measured the frame before, so the second frame is
        // the one worth measuring.
        menu(state);
        menu(state);
        ImGuiWindow* panel = ImGui::FindWindowByName("##menu");
        ASSERT_NE(panel, nullptr);
        ImGuiWindow* content = nullptr;
        // A child window's full name also holds its parent's name and an id, so it is found by a
        // part of the name.
        for (ImGuiWindow* child : panel->DC.ChildWindows)
            if (std::string_view(child->Name).find("/content") != std::string_view::npos) content = child;
        ASSERT_NE(content, nullptr);
        const float u = layer.size;
        const float bottom = panel->Pos.y + panel->Size.y;
        EXPECT_LE(panel->Pos.y + panel->Size.y, 272.0f * scale) << scale;
        // CursorMaxPos is the furthest point the drawn content reached, so this catches a footer
        // that runs past the panel even though the panel itself fits.
        EXPECT_LE(panel->DC.CursorMaxPos.y, bottom) << "the footer is cut at x" << scale << ", size " << u;
        // The first tab opens with a section heading; a row is 1.9 units and its spacing.
        const float five_rows = 1.2f * u + 5 * (1.9f * u + ImGui::GetStyle().ItemSpacing.y);
        EXPECT_GE(content->Size.y, five_rows) << "fewer than five rows at x" << scale << ", size " << u;
        EXPECT_GE(u, 8.0f) << scale;
    }
    shell.resize(1280, 720);
}
