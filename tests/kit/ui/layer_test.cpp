// The interface layer on a shell without a renderer: sizes, Escape timing, stick presses,
// binding capture, drops, gamepad navigation, the modal loop and the messages of attaching.

#include "ui_test_shell.h"

#include "kit/ui/interface_font.h"
#include "kit/ui/layer.h"
#include "kit/ui/texture_requests.h"
#include "tests/kit/fonts/font_test_files.h"
#include "tests/kit/fonts/hostile_fonts.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <imgui.h>

using namespace halvard;
namespace fs = std::filesystem;
using ui_test::LayerTest;
using ui_test::RecordingShell;
using ui_test::VirtualPad;

// The three heights lie below, between and at the limits of the size. In proportion to 1080 giving
// 37, a height of 400 would give about 14 but is held up at 16, and 2160 would give 74 but is held
// down at 72.
TEST(InterfaceSize, FollowsTheDisplayHeightWithinItsLimits) {
    EXPECT_EQ(ui::interface_size(400), 16);
    EXPECT_EQ(ui::interface_size(1080), 37);
    EXPECT_EQ(ui::interface_size(2160), 72);
}

// Windows narrower than 4:3 take the size their width allows a wide panel, or a narrow one
// whose rows and keys wrap into the height a portrait window gives, whichever is larger; 4:3
// and wider ones keep the size of their height; none goes under the smallest text size.
TEST(InterfaceSize, NarrowWindowsTakeTheSizeTheirWidthAllows) {
    struct Case {
        float width, height, size;
    };
    // 1024x768 is exactly 4:3 and still takes the size of its height. 480x640 and 480x800 both
    // give 16, since at that width more height does not help. 480x272 gives 11, under the 16 that
    // interface_size returns for a height of 400, so the lower limit there does not hold here.
    for (const Case& c : {Case{1280, 720, 24}, Case{1024, 768, 26}, Case{1920, 1080, 37}, Case{600, 600, 18},
                          Case{540, 720, 18}, Case{480, 640, 16}, Case{480, 800, 16}, Case{720, 1280, 24},
                          Case{360, 640, 12}, Case{480, 272, 11}, Case{200, 800, 9}}) {
        const float size = ui::fitted_interface_size(c.width, c.height);
        EXPECT_EQ(size, c.size) << c.width << "x" << c.height;
        const float margin = ui::panel_margin(c.width, c.height);
        // A size at the floor is left out of the fit check: it is held there for reading even
        // where the panel no longer fits the window.
        if (size > ui::kSmallestTextSize) {
            EXPECT_LE(size * ui::kNarrowPanelWidthUnits, c.width - 2 * margin);
            // The wide panel has to fit in both directions, while the narrow one is checked by
            // height alone because its width was already expected above. Either fit is enough. The
            // margin is taken off twice, once for each side.
            const bool wide = size * ui::kPanelWidthUnits <= c.width - 2 * margin &&
                              size * ui::kPanelHeightUnits <= c.height - 2 * margin;
            const bool narrow = size * ui::kNarrowPanelHeightUnits <= c.height - 2 * margin;
            EXPECT_TRUE(wide || narrow) << c.width << "x" << c.height;
        }
    }
}

// The window's least size keeps the smallest text size, a pixel less on either side would
// not, and it is no larger than the PSP's screen.
TEST(InterfaceSize, TheSmallestWindowIsTheLeastThatKeepsTheTextReadable) {
    const ui::WindowSize least = ui::smallest_window();
    EXPECT_LE(least.width, 480);
    EXPECT_LE(least.height, 272);
    // The margin is worked out anew for each size asked about, as it depends on the window. The
    // height asks for one unit more than the wide check of the test above, so this bound is
    // slightly stricter than the panel itself.
    const auto fits_wide = [](int w, int h) {
        const float margin = ui::panel_margin(w, h);
        return ui::kSmallestTextSize * ui::kPanelWidthUnits <= w - 2 * margin &&
               ui::kSmallestTextSize * (ui::kPanelHeightUnits + 1) <= h - 2 * margin;
    };
    EXPECT_TRUE(fits_wide(least.width, least.height)) << least.width << "x" << least.height;
    // Together with the fit just above, a failure at one pixel less in width and at one pixel less
    // in height shows that neither side has slack.
    EXPECT_FALSE(fits_wide(least.width - 1, least.height));
    EXPECT_FALSE(fits_wide(least.width, least.height - 1));
    // Stretching one side while the other stays at its least must not push the text under the
    // floor, so a very tall and a very wide window are tried too.
    for (const auto& [w, h] : {std::pair{least.width, least.height}, {least.width, 1080}, {1920, least.height}})
        EXPECT_GE(ui::fitted_interface_size(w, h), ui::kSmallestTextSize) << w << "x" << h;
}

// The macro holds the version of the headers this test is built with, as one number: 19200 stands
// for 1.92.0. The drawing code relies on what came with it, such as FontSizeBase and textures made
// on request.
TEST(ImGuiBuild, IsAtLeastTheVersionTheInterfaceNeeds) {
    EXPECT_GE(IMGUI_VERSION_NUM, 19200) << ui::imgui_version();
}

TEST_F(LayerTest, SizeComesFromTheWindowHeightAtFrameStart) {
    for (const auto& [height, size] : {std::pair{400, 16.0f}, {1080, 37.0f}, {2160, 72.0f}}) {
        // A 16:9 width (711 for 400, in whole numbers) keeps the window wide enough that its
        // height alone decides the size. The empty frame after it is needed because the new size
        // is taken up when a frame starts.
        shell.resize(height * 16 / 9, height);
        frame([] {});
        EXPECT_EQ(layer.size, size) << height;
        EXPECT_EQ(ImGui::GetStyle().FontSizeBase, size);
    }
}

// Attached, the window takes the least size its interface keeps readable, and asked to be
// smaller it stays at that size.
TEST_F(LayerTest, TheWindowCannotBeMadeSmallerThanTheInterfaceAllows) {
    // The limit is read back from SDL's own window, so this checks that attaching handed it over
    // and not just that the layer knows it.
    int width = 0, height = 0;
    ASSERT_TRUE(SDL_GetWindowMinimumSize(shell.window(), &width, &height));
    EXPECT_EQ(width, ui::smallest_window().width);
    EXPECT_EQ(height, ui::smallest_window().height);
    shell.resize(100, 100);
    frame([] {});
    EXPECT_GE(ImGui::GetIO().DisplaySize.x, width);
    EXPECT_GE(ImGui::GetIO().DisplaySize.y, height);
    EXPECT_GE(layer.size, ui::kSmallestTextSize);
}

// The Escape is consumed, hence the true result, but it must leave nothing behind. The 200 ms that
// follow are longer than the 100 ms a lone Escape waits, so one that was merely delayed would show
// up here.
TEST_F(LayerTest, EscapeShortlyAfterAGamepadButtonIsIgnored) {
    pad_button(1, SDL_GAMEPAD_BUTTON_SOUTH, true);
    advance_ms(50);
    EXPECT_TRUE(key(SDL_SCANCODE_ESCAPE, true));
    advance_ms(200);
    EXPECT_FALSE(layer.take_menu_toggle());
}

// The reverse order: the button comes 60 ms into Escape's 100 ms wait. The pending flag is checked
// as well as the toggle, so the Escape is known to be dropped and not still waiting.
TEST_F(LayerTest, AGamepadButtonSoonAfterEscapeCancelsIt) {
    key(SDL_SCANCODE_ESCAPE, true);
    advance_ms(60);
    pad_button(1, SDL_GAMEPAD_BUTTON_EAST, true);
    advance_ms(200);
    EXPECT_FALSE(layer.take_menu_toggle());
    EXPECT_FALSE(layer.escape_pending);
}

// Escape is held back for 100 ms so that a gamepad button can still cancel it: nothing at 99 ms,
// the action at 100. The mode decides what it becomes, the menu toggle while passive and back
// while interactive, where resolve_escape turns the waiting key into the latch that take_back
// reads.
TEST_F(LayerTest, ALoneEscapeActsAfterItsWindow) {
    key(SDL_SCANCODE_ESCAPE, true);
    advance_ms(99);
    EXPECT_FALSE(layer.take_menu_toggle());
    advance_ms(1);
    EXPECT_TRUE(layer.take_menu_toggle()) << "passive: the menu toggle";
    layer.set_interactive(true);
    key(SDL_SCANCODE_ESCAPE, true);
    advance_ms(100);
    EXPECT_FALSE(layer.take_menu_toggle());
    layer.resolve_escape();
    EXPECT_TRUE(layer.take_back()) << "interactive: back";
}

// The result of key tells whether the layer kept the event. The release of Escape is kept along
// with its press, or the game would see a key go up that never went down.
TEST_F(LayerTest, EscapeNeverReachesTheGameAndOthersDoWhilePassive) {
    EXPECT_TRUE(key(SDL_SCANCODE_ESCAPE, true));
    EXPECT_TRUE(key(SDL_SCANCODE_ESCAPE, false));
    EXPECT_FALSE(key(SDL_SCANCODE_A, true));
    layer.set_interactive(true);
    EXPECT_TRUE(key(SDL_SCANCODE_A, true));
}

TEST_F(LayerTest, BothStickPressesToggleTheMenu) {
    VirtualPad pad(0, 0);
    ASSERT_NE(pad.gamepad, nullptr) << SDL_GetError();
    pad_button(pad.id, SDL_GAMEPAD_BUTTON_LEFT_STICK, true);
    EXPECT_FALSE(layer.take_menu_toggle()) << "L3 alone";
    // The layer learns of one stick from the event and of the other from the gamepad's current
    // state. So R3 is held on the virtual pad and L3 is sent again as an event; the two assertions
    // in between make sure SDL reports the held button and finds the same pad by its id.
    pad.set(SDL_GAMEPAD_BUTTON_RIGHT_STICK, true);
    ASSERT_TRUE(SDL_GetGamepadButton(pad.gamepad, SDL_GAMEPAD_BUTTON_RIGHT_STICK));
    ASSERT_EQ(SDL_GetGamepadFromID(pad.id), pad.gamepad);
    pad_button(pad.id, SDL_GAMEPAD_BUTTON_LEFT_STICK, true);
    EXPECT_TRUE(layer.take_menu_toggle());
    EXPECT_EQ(layer.pad_active, 1u);
}

TEST_F(LayerTest, BindingCaptureTakesKeysAndMouseButtons) {
    layer.set_interactive(true);
    // The result is optional: empty means nothing was captured yet, while 0 is a result of its
    // own, given when Escape ends the capture. That Escape must not also start its usual wait, or
    // it would leave the screen as well.
    layer.begin_binding_capture();
    EXPECT_TRUE(key(SDL_SCANCODE_A, true, true));
    EXPECT_FALSE(layer.take_captured_binding()) << "a repeat never captures";
    EXPECT_TRUE(layer.capture_armed);
    EXPECT_TRUE(key(SDL_SCANCODE_ESCAPE, true));
    EXPECT_EQ(layer.take_captured_binding(), 0);
    EXPECT_FALSE(layer.escape_pending);

    layer.begin_binding_capture();
    SDL_Event click{};
    click.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    // Mouse buttons are reported as 0x200 plus their number, so button 4 becomes 0x204. SDL's
    // scancodes stay below 0x200, so the two kinds cannot collide.
    click.button.button = 4;
    EXPECT_TRUE(send(click));
    EXPECT_EQ(layer.take_captured_binding(), 0x204);

    layer.begin_binding_capture();
    key(SDL_SCANCODE_K, true);
    EXPECT_EQ(layer.take_captured_binding(), SDL_SCANCODE_K);
    // Taking the binding empties it, so one press cannot be assigned twice.
    EXPECT_FALSE(layer.take_captured_binding());

    // A gamepad button ends the capture with 0 just as Escape does; it is not stored as a binding.
    layer.begin_binding_capture();
    pad_button(3, SDL_GAMEPAD_BUTTON_NORTH, true);
    EXPECT_EQ(layer.take_captured_binding(), 0);
}

TEST_F(LayerTest, TheLastOfTwoDropsIsKept) {
    // The event carries a bare pointer to the name, so the strings have to outlive the calls to
    // send.
    std::string first = "/tmp/one.iso";
    std::string second = "/tmp/two.iso";
    SDL_Event drop{};
    drop.type = SDL_EVENT_DROP_FILE;
    drop.drop.data = first.c_str();
    EXPECT_TRUE(send(drop));
    drop.drop.data = second.c_str();
    EXPECT_TRUE(send(drop));
    // A drop without a name is consumed but must not wipe out the file kept from the drop before
    // it.
    drop.drop.data = nullptr;
    EXPECT_TRUE(send(drop)) << "a drop without a name is consumed too";
    EXPECT_EQ(layer.take_dropped_file(), std::filesystem::path(second));
    EXPECT_FALSE(layer.take_dropped_file());
}

TEST_F(LayerTest, ModeChangesClearLatchesOnlyWhenTheModeChanges) {
    layer.set_interactive(true);
    // The latch is set by hand, then the same mode is asked for again. Callers may repeat the
    // current mode without losing a back press that is still waiting; the switch to passive clears
    // it, so it cannot act in a later menu.
    layer.back = true;
    layer.set_interactive(true);
    EXPECT_TRUE(layer.back);
    EXPECT_TRUE(shell.pointer_free);
    layer.set_interactive(false);
    EXPECT_FALSE(layer.back);
    EXPECT_FALSE(shell.pointer_free);
}

// The south button is Dear ImGui's activate button. If it is still down when the menu opens, it
// would press the focused item at once, so navigation waits for a frame that sees it released.
TEST_F(LayerTest, AHeldSouthButtonKeepsGamepadNavigationOff) {
    VirtualPad pad(0, 0);
    ASSERT_NE(pad.gamepad, nullptr) << SDL_GetError();
    pad.set(SDL_GAMEPAD_BUTTON_SOUTH, true);
    layer.set_interactive(true);
    frame([] {});
    EXPECT_FALSE(layer.pad_nav_ready);
    EXPECT_FALSE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableGamepad);
    pad.set(SDL_GAMEPAD_BUTTON_SOUTH, false);
    frame([] {});
    EXPECT_TRUE(layer.pad_nav_ready);
    EXPECT_TRUE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableGamepad);
}

TEST_F(LayerTest, RunWhoseFrameEndsAtOncePresentsOneFrame) {
    int frames = 0;
    // The callback's false ends the loop, yet the frame it belongs to is still drawn and
    // presented. The result is true because the callback ended the loop and not a quit.
    EXPECT_TRUE(layer.run(
        [&] {
            ++frames;
            return false;
        },
        false));
    EXPECT_EQ(frames, 1);
    EXPECT_THAT(shell.calls, testing::ElementsAre("begin", "draw", "present"));
}

TEST_F(LayerTest, RunPacesItsFramesAndEndsOnAQuit) {
    int frames = 0;
    const int64_t start = ui_test::fake_now;
    EXPECT_TRUE(layer.run([&] { return ++frames < 3; }, true));
    // Three frames have two gaps between them, so the fake clock must have moved by at least
    // 16,666,000.
    EXPECT_GE(ui_test::fake_now - start, 2 * 8'333'000);
    // The callback below never ends the loop itself, so the queued quit is the one thing that can.
    // A quit that went unnoticed would show as a hang, not as a failed check.
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    SDL_PushEvent(&quit);
    EXPECT_FALSE(layer.run([] { return true; }, true));
    EXPECT_TRUE(layer.quit_requested);
}

// The layer is a single shared object, so the reset clears what earlier tests left. After a failed
// attach it must hold neither the shell, which dies with this test, nor a Dear ImGui context.
TEST(LayerAttach, SaysWhyItCannotDrawAndStaysUnattached) {
    ui::Layer::get().reset_for_tests();
    RecordingShell shell;
    shell.ui_fails = true;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ui::attach(shell));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::HasSubstr("[ui] cannot draw the interface (no renderer here); no menu"));
    EXPECT_EQ(ui::Layer::get().shell, nullptr);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
}

TEST(LayerAttach, NamesAMissingFontAndFallsBack) {
    ui::Layer::get().reset_for_tests();
    test_support::ScopedEnv font("SKELDA_UI_FONT", "/nonexistent/font.ttf");
    RecordingShell shell;
    testing::internal::CaptureStdout();
    // A wrong font setting is reported but does not make attaching fail; the interface goes on
    // with another font.
    EXPECT_TRUE(ui::attach(shell));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::HasSubstr("[ui] SKELDA_UI_FONT /nonexistent/font.ttf not found"));
    ui::Layer::get().reset_for_tests();

    // Something that is there but no file says so (a FIFO is never opened to wait on).
    test_support::TempFolder folder;
    const std::string fifo = (folder.path() / "font.fifo").string();
    // Opening a FIFO to read normally blocks until something writes to it, so a loader that opened
    // the path before looking at its type would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::pair<std::string, const char*> rows[] = {{fifo, " is not a regular file"},
                                                        {folder.path().string(), " is a folder"}};
    // Each turn sets the variable before attaching and resets the layer afterwards, so the same
    // shell can be attached again and is let go before it is destroyed.
    for (const auto& [path, says] : rows) {
        test_support::ScopedEnv named("SKELDA_UI_FONT", path.c_str());
        testing::internal::CaptureStdout();
        EXPECT_TRUE(ui::attach(shell));
        EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("[ui] SKELDA_UI_FONT " + path + says));
        ui::Layer::get().reset_for_tests();
    }
}

TEST(LayerAttach, SkipsAnInterfaceFontWithLyingOffsetsForTheNextFont) {
    ui::Layer::get().reset_for_tests();
    test_support::TempFolder folder;
    const font_test::HostileFont font = font_test::cmap_subtable_past_the_end();
    const std::string path = (folder.path() / "hostile.ttf").string();
    font_test::write_file(path, font.bytes);
    test_support::ScopedEnv env("SKELDA_UI_FONT", path.c_str());
    RecordingShell shell;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ui::attach(shell));
    const std::string out = testing::internal::GetCapturedStdout();
    // The line end is part of the expected text, so nothing may follow the reason.
    EXPECT_THAT(out,
                testing::HasSubstr("[ui] " + path + " skipped: the cmap subtable lies past the end of its table\n"));
    // The first installed system font of the list took its place.
    ASSERT_GT(ImGui::GetIO().Fonts->Sources.Size, 0);
    EXPECT_STREQ(ImGui::GetIO().Fonts->Sources[0].Name, "DejaVuSans.ttf");
    ui::Layer::get().reset_for_tests();
}

// Text of the scripts the interface shows, drawn in one frame with the context's fonts.
void draw_interface_text() {
    // This stands in for a platform and renderer. NewFrame needs a display size, and the textures
    // flag lets glyphs be made when text first uses them. The requests this raises are in the draw
    // data, so they are answered after Render. Without an ini name nothing is read from or written
    // to disk.
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(640, 480);
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    ImGui::NewFrame();
    ImGui::Text("AHgjy 019 \xE3\x81\x82\xE3\x82\xA2 \xE8\xA3\x85\xE5\x82\x99 \xE9\xBE\x8D");
    ImGui::Render();
    ui::answer_texture_requests(ImGui::GetDrawData());
}

TEST(InterfaceFont, EveryHostileFontIsSkippedAndTheNextOneDraws) {
    test_support::TempFolder folder;
    std::vector<font_test::HostileFont> fonts = font_test::hostile_fonts();
    // Read whole into memory, a font file has a limit, looked at before anything is read.
    const fs::path big = folder.path() / "big.ttf";
    font_test::write_file(big, font_test::read_file(font_test::dejavu_sans));
    // The file starts as a valid font and is stretched to 67,108,865 bytes, one more than 64 MiB,
    // so its size is the only reason to refuse it.
    fs::resize_file(big, (uint64_t{64} << 20) + 1);
    // Empty bytes mark this entry as already written; the loop then uses the big file's path
    // instead of writing a new one.
    fonts.push_back({"big", font_test::dejavu_sans, {}, "larger than 64 MiB"});
    for (const font_test::HostileFont& font : fonts) {
        SCOPED_TRACE(font.name);
        const fs::path path = font.bytes.empty() ? big : folder.path() / (font.name + ".ttf");
        if (!font.bytes.empty()) font_test::write_file(path, font.bytes);
        // A new context for each font keeps the sources of earlier turns out, so the first source
        // is the one this load chose.
        ImGui::CreateContext();
        testing::internal::CaptureStdout();
        ui::load_interface_font(ImGui::GetIO(), {path, font_test::dejavu_sans});
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, testing::HasSubstr("[ui] " + path.string() + " skipped: "));
        EXPECT_THAT(out, testing::HasSubstr(font.problem));
        ASSERT_GT(ImGui::GetIO().Fonts->Sources.Size, 0);
        EXPECT_STREQ(ImGui::GetIO().Fonts->Sources[0].Name, "DejaVuSans.ttf");
        draw_interface_text();
        ImFontBaked* baked = ImGui::GetIO().Fonts->Fonts[0]->GetFontBaked(ImGui::GetStyle().FontSizeBase);
        // The lookup without fallback returns null for a missing glyph, so a replacement glyph
        // cannot pass for a real A. The positive advance shows that its metrics were loaded too.
        const ImFontGlyph* glyph = baked->FindGlyphNoFallback('A');
        ASSERT_NE(glyph, nullptr);
        EXPECT_GT(glyph->AdvanceX, 0);
        ImGui::DestroyContext();
    }
}

TEST(InterfaceFont, FallsBackToImGuisOwnWhenNoSystemFontExists) {
    ImGui::CreateContext();
    testing::internal::CaptureStdout();
    ui::load_interface_font(ImGui::GetIO(), {"/nonexistent/a.ttf", "/nonexistent/b.ttf"});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::HasSubstr("[ui] no system font found; using Dear ImGui's own"));
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1);
    ImGui::DestroyContext();
}

TEST(InterfaceFont, TakesTheFirstExistingRegularFile) {
    // The first path does not exist and the second exists but is a folder, so the search has to
    // pass over both and settle on the third.
    const auto found = ui::first_font_file({"/nonexistent/a.ttf", "/tmp", font_test::dejavu_sans});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, font_test::dejavu_sans);
}
