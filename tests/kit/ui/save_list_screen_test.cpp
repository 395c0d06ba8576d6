// The game's save list on a headless layer: the strip's places, the keys by stage, the
// confirmation texts, closing and replacing, the log lines, hostile texts and icons.

#include "ui_test_shell.h"

#include "kit/gpu/texture_pack/png_encode.h"
#include "kit/settings/settings.h"
#include "kit/ui/save_icon.h"
#include "kit/ui/save_list_screen.h"
#include "kit/ui/widgets.h"
#include "kit/utility/save_list_hooks.h"

#include <gmock/gmock.h>

using namespace halvard;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

namespace {

// Plays the save list on a headless layer: tests queue keys or gamepad buttons, run frames in
// which the list acts on them, then read its cursor, stage, drawn rows, recorded texts and log. A
// choice travels in two steps. Accepting a row calls the request's on_choose and shows the outcome
// it returns, and dismissing that outcome hands the row's index to the close callback. The stage
// numbers checked are 0 for the strip, 1 for the question and 2 for the outcome. The geometry and
// icon tests at file level need no layer and call their functions directly.
ui::SaveListEntry entry(const std::string& name, bool exists) {
    ui::SaveListEntry e;
    e.name = name;
    e.exists = exists;
    e.title = "Glidewake";
    e.savedata_title = "Chapter 1";
    e.detail = "In the hall";
    e.modified = "2026/09/19   19:05";
    e.size_kb = 12;
    return e;
}

// Every byte is 0x80, so the picture is an even half-transparent grey. The cast makes the product
// a size_t before the multiplications; 144 by 80 gives 46080 bytes.
std::vector<uint8_t> png(uint32_t w, uint32_t h) {
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 0x80);
    return gpu::encode_png(w, h, rgba.data());
}

// A PNG header that claims a size; nothing behind it decodes.
std::vector<uint8_t> claimed_png(uint32_t w, uint32_t h) {
    // Starting from a real 1x1 file keeps the signature and the chunk header valid, so only the
    // claimed size can be the reason for a refusal.
    std::vector<uint8_t> bytes = png(1, 1);
    // Width sits at bytes 16 to 19 and height at 20 to 23, after the 8-byte signature and the
    // header chunk's length and type, highest byte first. A width of 513 is written as 0, 0, 2, 1.
    // The chunk's checksum is not recomputed.
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
        bytes[20 + i] = static_cast<uint8_t>(h >> (24 - 8 * i));
    }
    return bytes;
}

// Records both callbacks of the list: chosen gets the index at the moment of committing, closes
// gets the final answer, empty when the list was backed out of, cancelled or replaced. Comparing
// the two shows which step a key reached.
class SaveListTest : public ui_test::LayerTest {
protected:
    void TearDown() override {
        // The list's state lives outside the fixture and its callbacks hold this, so it is reset
        // before the fixture and the layer go away.
        ui::reset_save_list_for_tests();
        LayerTest::TearDown();
    }
    void run_frame() { frame([] { ui::save_list_frame(); }); }
    // A key as the platform backend hands it to Dear ImGui: down for one frame, then up.
    void tap(ImGuiKey code) {
        ImGui::GetIO().AddKeyEvent(code, true);
        run_frame();
        ImGui::GetIO().AddKeyEvent(code, false);
        run_frame();
    }
    // Only queues the change; the list sees it in the next run_frame(). That lets a test put two
    // keys down in the same frame, which tap() cannot do.
    void hold(ImGuiKey code, bool down) { ImGui::GetIO().AddKeyEvent(code, down); }
    // Escape goes through the key() helper by SDL scancode, not through Dear ImGui's key queue as
    // in tap(). Press and release are both sent before the clock moves on and the frame runs.
    void back() {
        key(SDL_SCANCODE_ESCAPE, true);
        key(SDL_SCANCODE_ESCAPE, false);
        advance_ms(150);
        run_frame();
    }
    bool open(ui::SaveListKind kind, std::vector<ui::SaveListEntry> entries, uint64_t initial = 0) {
        ui::SaveListRequest request;
        request.kind = kind;
        request.entries = std::move(entries);
        request.initial_index = initial;
        request.on_choose = [this](size_t i) {
            chosen.push_back(i);
            // Returned as a copy when the row is committed, so a test may still change outcome
            // after open().
            return outcome;
        };
        return ui::open_game_save_list(std::move(request), [this](std::optional<size_t> answer) {
            closes.push_back(answer);
        });
    }
    std::vector<size_t> chosen;
    std::vector<std::optional<size_t>> closes;
    ui::SaveListOutcome outcome{"Saved.", std::nullopt};
};

}  // namespace

TEST(SaveListGeometry, BoxesAroundTheCursorAndTheFittedLayout) {
    // The first argument is the row, the second the cursor. The selected box is 80 high at y 97,
    // the rows beyond it are 45 apart: 190, 235, 280 below and 39, -6, -51 above. A row counts as
    // visible while part of it lies within the 272 lines of the picture.
    const ui::SaveListBox selected = ui::save_list_box(0, 0);
    EXPECT_EQ(selected.x, 27);
    EXPECT_EQ(selected.y, 97);
    EXPECT_EQ(selected.w, 144);
    EXPECT_EQ(selected.h, 80);
    EXPECT_EQ(ui::save_list_box(1, 0).y, 190);
    EXPECT_EQ(ui::save_list_box(0, 1).y, 39);
    EXPECT_TRUE(ui::save_list_box(2, 0).visible) << "y 235";
    EXPECT_TRUE(ui::save_list_box(0, 2).visible) << "y -6, bottom 39";
    EXPECT_FALSE(ui::save_list_box(0, 3).visible) << "bottom below 0";
    EXPECT_FALSE(ui::save_list_box(3, 0).visible) << "y 280";

    // The 480x272 picture is scaled by the smaller ratio and centred. For 1280x544 that is
    // min(2.67, 2) = 2, leaving (1280 - 960) / 2 = 160 on each side; for 480x400 the scale is 1
    // and (400 - 272) / 2 = 64 is left above.
    const ui::SaveListLayout wide = ui::save_list_layout(1280, 544);
    EXPECT_EQ(wide.y, 0);
    EXPECT_FLOAT_EQ(wide.scale, 2.0f);
    EXPECT_EQ(wide.x, 160) << "equal margins left and right";
    const ui::SaveListLayout tall = ui::save_list_layout(480, 400);
    EXPECT_EQ(tall.x, 0);
    EXPECT_EQ(tall.y, 64);
}

TEST_F(SaveListTest, OneRowSitsStillAndAFreeSlotSavesAtOnce) {
    // Capturing starts before open(), because the opening line is logged there.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(open(ui::SaveListKind::save, {entry("P0000", false)}));
    EXPECT_TRUE(layer.interactive);
    tap(ImGuiKey_UpArrow);
    tap(ImGuiKey_DownArrow);
    EXPECT_EQ(ui::save_list_cursor(), 0u);
    // Drawn exactly once: a strip of one row does not wrap round to repeat it.
    EXPECT_THAT(ui::save_list_drawn_rows(), testing::ElementsAre(0u));
    tap(ImGuiKey_Enter);
    EXPECT_THAT(chosen, testing::ElementsAre(0u)) << "no question for a free slot";
    EXPECT_EQ(ui::save_list_stage(), 2);
    // The first Enter saved and showed the outcome; this one dismisses it, and only then does the
    // close callback get its answer.
    tap(ImGuiKey_Enter);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[ui] save list open: Save, 1 entry, on P0000\n"));
    EXPECT_THAT(out, HasSubstr("[ui] save list: Saved.\n"));
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0], std::optional<size_t>(0));
    EXPECT_FALSE(ui::save_list_open());
    EXPECT_FALSE(layer.interactive);
}

TEST_F(SaveListTest, OverwriteAsksWithNoSelectedAndNoReturnsWithoutChoosing) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(open(ui::SaveListKind::save, {entry("P0000", true), entry("P0001", true), entry("P0002", false)}));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[ui] save list open: Save, 3 entries, on P0000\n"));
    // The middle row is needed for the next check: at either end one of the two keys could not
    // move the cursor anyway, which would hide a key that wins.
    tap(ImGuiKey_DownArrow);
    hold(ImGuiKey_UpArrow, true);
    hold(ImGuiKey_DownArrow, true);
    run_frame();
    hold(ImGuiKey_UpArrow, false);
    hold(ImGuiKey_DownArrow, false);
    run_frame();
    EXPECT_EQ(ui::save_list_cursor(), 1u) << "up and down at once at a middle row";
    ui::record_drawn_texts(true);
    tap(ImGuiKey_Enter);
    EXPECT_EQ(ui::save_list_stage(), 1);
    // False stands for No, so a second hasty Enter cannot overwrite anything.
    EXPECT_FALSE(ui::save_list_choice());
    EXPECT_THAT(ui::take_drawn_texts(), Contains("Do you want to overwrite the data?"));
    ui::record_drawn_texts(false);
    tap(ImGuiKey_Enter);
    EXPECT_EQ(ui::save_list_stage(), 0) << "accept on No returns to the strip";
    EXPECT_TRUE(chosen.empty());
    tap(ImGuiKey_Enter);
    tap(ImGuiKey_LeftArrow);
    EXPECT_TRUE(ui::save_list_choice());
    hold(ImGuiKey_LeftArrow, true);
    hold(ImGuiKey_RightArrow, true);
    run_frame();
    EXPECT_FALSE(ui::save_list_choice()) << "right wins";
    // These releases are only queued; the frames inside the following tap() deliver them.
    hold(ImGuiKey_LeftArrow, false);
    hold(ImGuiKey_RightArrow, false);
    tap(ImGuiKey_LeftArrow);
    tap(ImGuiKey_Enter);
    EXPECT_THAT(chosen, testing::ElementsAre(1u));
}

TEST_F(SaveListTest, RemoveAlwaysAsksAndBackClosesWithNothing) {
    ASSERT_TRUE(open(ui::SaveListKind::remove, {entry("P0000", true)}));
    // Recording is on before the key goes down, since the question is first drawn in the frames
    // that tap() runs.
    ui::record_drawn_texts(true);
    tap(ImGuiKey_Enter);
    const auto texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    EXPECT_THAT(texts, Contains("This save data will be deleted."));
    EXPECT_THAT(texts, Contains("Are you sure you want to continue?"));
    EXPECT_THAT(texts, Contains("Delete"));
    back();
    EXPECT_EQ(ui::save_list_stage(), 0) << "back from the question returns to the strip";
    // Capturing begins after the first back, so the line checked belongs to the one that closes
    // the list.
    testing::internal::CaptureStdout();
    back();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[ui] save list: backed out\n"));
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_FALSE(closes[0].has_value());
    EXPECT_TRUE(chosen.empty());
}

TEST_F(SaveListTest, ASecondOpeningAnswersTheFirstWithNothing) {
    ASSERT_TRUE(open(ui::SaveListKind::load, {entry("P0000", true)}));
    std::vector<std::optional<size_t>> second;
    ui::SaveListRequest request;
    // Kind and on_choose are left at their defaults. The entry exists and is still committed
    // without a question, and with no on_choose the outcome stage comes all the same.
    request.entries = {entry("P0001", true)};
    ASSERT_TRUE(ui::open_game_save_list(std::move(request), [&](std::optional<size_t> a) { second.push_back(a); }));
    // Replacing a list answers its opener with nothing, so the first caller is not left waiting.
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_FALSE(closes[0].has_value());
    EXPECT_TRUE(ui::save_list_open());
    tap(ImGuiKey_Enter);
    EXPECT_EQ(ui::save_list_stage(), 2) << "load commits at once; an empty on_choose too";
    tap(ImGuiKey_Enter);
    EXPECT_THAT(second, testing::ElementsAre(std::optional<size_t>(0)));
    ui::cancel_save_list();
    EXPECT_EQ(second.size(), 1u) << "cancel with none open does nothing";
}

TEST_F(SaveListTest, RefusedWithoutEntriesOrShellAndThroughTheHook) {
    // A refused opening returns false without calling the close callback; the size of closes
    // checked at the end of the test covers this one and the last one.
    EXPECT_FALSE(open(ui::SaveListKind::load, {}));
    // From here the list is reached through the hook, as code that knows only save_list_hooks.h
    // would open it.
    ui::install_save_list_screen();
    ui::SaveListRequest request;
    request.entries = {entry("P0000", true), entry("P0001", true)};
    request.initial_index = 99;
    EXPECT_TRUE(open_save_list_screen(std::move(request), [&](std::optional<size_t> a) { closes.push_back(a); }));
    EXPECT_EQ(ui::save_list_cursor(), 1u) << "an index beyond the list selects the last row";
    cancel_save_list_screen();
    EXPECT_EQ(closes.size(), 1u);
    // The hook outlives the test unless it is cleared.
    set_save_list_screen({});
    // With the layer reset there is nothing to show the list on, so a valid request is refused
    // too.
    layer.reset_for_tests();
    EXPECT_FALSE(open(ui::SaveListKind::load, {entry("P0000", true)}));
    EXPECT_TRUE(closes.size() == 1u);
}

TEST_F(SaveListTest, FarRowsAreNotDrawnAndAnUpdatedEntryReplacesTheRow) {
    std::vector<ui::SaveListEntry> rows;
    for (int i = 0; i < 8; ++i) rows.push_back(entry("P000" + std::to_string(i), false));
    ASSERT_TRUE(open(ui::SaveListKind::save, rows, 4));
    run_frame();
    // Two rows on each side of the cursor, the same reach that the geometry test finds for
    // save_list_box().
    EXPECT_THAT(ui::save_list_drawn_rows(), testing::ElementsAre(2u, 3u, 4u, 5u, 6u));
    // Set after open() on purpose: on_choose reads it at the commit, and the list then puts this
    // entry in place of row 4.
    outcome.updated_entry = entry("P0004", true);
    outcome.updated_entry->savedata_title = "Written now";
    tap(ImGuiKey_Enter);
    ui::record_drawn_texts(true);
    run_frame();
    EXPECT_THAT(ui::take_drawn_texts(), Contains(HasSubstr("Written now")));
    ui::record_drawn_texts(false);
    tap(ImGuiKey_Enter);
    EXPECT_THAT(closes, testing::ElementsAre(std::optional<size_t>(4)));
}

TEST_F(SaveListTest, HostileTextsAreDrawnWholeAndLoggedEscaped) {
    // The explicit length of 7 counts the control bytes. In Dear ImGui "##" hides the rest of a
    // label and "%n" is a printf conversion, so a name used as a label or as a format would not
    // come out whole.
    ui::SaveListEntry e = entry(std::string("P\x01##%n\x7F", 7), true);
    e.title = std::string(1024, 'A') + "%n%s##";
    e.detail = "line\none\x02";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(open(ui::SaveListKind::load, {e}));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("on P\\x01##%n\\x7F\n"));
    ui::record_drawn_texts(true);
    run_frame();
    const auto texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    EXPECT_THAT(texts, Contains(e.title));
    EXPECT_THAT(texts, Contains(e.detail));
    EXPECT_THAT(texts, Contains(e.name)) << "the placeholder shows the name";
}

TEST(SaveIcon, OnlySmallWholePngsDecode) {
    const uint64_t before = ui::save_icon_decodes();
    const std::optional<ui::SaveIcon> icon = ui::decode_save_icon(png(144, 80));
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 144u);
    EXPECT_EQ(icon->rgba.size(), 144u * 80u * 4u);
    // 512 is accepted here and 513 refused below, so the limit is 512 pixels a side.
    EXPECT_TRUE(ui::decode_save_icon(png(512, 512)));
    const uint64_t decoded = ui::save_icon_decodes();
    EXPECT_EQ(decoded, before + 2);
    std::vector<uint8_t> cut = png(144, 80);
    // The header survives the cut, so the size check passes and the file gets as far as the
    // decoder.
    cut.resize(cut.size() / 2);
    const std::vector<std::vector<uint8_t>> refused = {
        claimed_png(8192, 8192), claimed_png(513, 4), claimed_png(0, 0), claimed_png(4, 0),
        {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x89, 'P', 'N', 'G'}, {}};
    for (const auto& bytes : refused) EXPECT_FALSE(ui::decode_save_icon(bytes));
    // Compared before the cut file is tried, because that one does reach the decoder and would
    // blur the count.
    EXPECT_EQ(ui::save_icon_decodes(), decoded) << "none of them reached the decoder";
    EXPECT_FALSE(ui::decode_save_icon(cut)) << "a cut file fails in the decoder";
}

TEST_F(SaveListTest, IconsAreCachedOnceAndAHugeClaimShowsThePlaceholder) {
    ui::SaveListEntry good = entry("P0000", true);
    good.icon_png = png(144, 80);
    ui::SaveListEntry huge = entry("P0001", true);
    huge.icon_png = claimed_png(8192, 8192);
    ASSERT_TRUE(open(ui::SaveListKind::load, {good, huge}));
    // Read after open(), so the one decode that follows is made by drawing, and the second frame
    // adds none.
    const uint64_t before = ui::save_icon_decodes();
    ui::record_drawn_texts(true);
    run_frame();
    run_frame();
    auto texts = ui::take_drawn_texts();
    EXPECT_EQ(ui::save_icon_decodes(), before + 1) << "decoded once, the huge one never";
    // The refused icon takes a cache entry as well.
    EXPECT_EQ(ui::save_list_cached_icons(), 2u);
    EXPECT_THAT(texts, Not(Contains("P0000"))) << "the icon shows, not the placeholder";
    EXPECT_THAT(texts, Contains("P0001"));
    ui::record_drawn_texts(false);
    ASSERT_NE(shell.last_draw_data, nullptr);
}

TEST_F(SaveListTest, TheGamepadAcceptsWithTheButtonTheGameNamed) {
    ui_test::VirtualPad pad(0, 0);
    ASSERT_NE(pad.gamepad, nullptr) << SDL_GetError();
    // Lets the shell take notice of the new pad before its first button.
    shell.pump_events();
    const auto press = [&](SDL_GamepadButton button) {
        pad.set(button, true);
        run_frame();
        pad.set(button, false);
        run_frame();
    };
    struct Case {
        bool confirm_south, cross_accepts;
        SDL_GamepadButton accept, back;
    };
    // East accepts when the two flags are equal and South when they differ; the other button is
    // back.
    const Case cases[] = {{true, true, SDL_GAMEPAD_BUTTON_EAST, SDL_GAMEPAD_BUTTON_SOUTH},
                          {true, false, SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_BUTTON_EAST},
                          {false, true, SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_BUTTON_EAST},
                          {false, false, SDL_GAMEPAD_BUTTON_EAST, SDL_GAMEPAD_BUTTON_SOUTH}};
    const bool south = settings::current().confirm_south;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.confirm_south << " " << c.cross_accepts);
        settings::current().confirm_south = c.confirm_south;
        ui::SaveListRequest request;
        request.entries = {entry("P0000", true), entry("P0001", true)};
        request.cross_accepts = c.cross_accepts;
        std::vector<std::optional<size_t>> got;
        ASSERT_TRUE(ui::open_game_save_list(std::move(request), [&](std::optional<size_t> a) { got.push_back(a); }));
        run_frame();
        press(SDL_GAMEPAD_BUTTON_DPAD_DOWN);
        EXPECT_EQ(ui::save_list_cursor(), 1u);
        press(c.accept);
        EXPECT_EQ(ui::save_list_stage(), 2);
        // Back on the outcome only dismisses it. The save was already chosen, so the answer is
        // still row 1.
        press(c.back);
        EXPECT_THAT(got, testing::ElementsAre(std::optional<size_t>(1)));
        ASSERT_TRUE(open(ui::SaveListKind::load, {entry("P0000", true)}));
        run_frame();
        press(SDL_GAMEPAD_BUTTON_NORTH);
        EXPECT_FALSE(ui::save_list_open()) << "the north button backs out too";
    }
    settings::current().confirm_south = south;
}

TEST_F(SaveListTest, HintsShowKeyCapsWithoutAGamepad) {
    ASSERT_TRUE(open(ui::SaveListKind::load, {entry("P0000", true)}));
    layer.pad_active = 0;
    ui::record_drawn_texts(true);
    run_frame();
    // Taking the texts empties the record, so the next frame's list holds only what was drawn in
    // pad mode.
    auto texts = ui::take_drawn_texts();
    EXPECT_THAT(texts, Contains("Esc"));
    EXPECT_THAT(texts, Contains("Back"));
    layer.pad_active = 1;
    run_frame();
    texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    EXPECT_THAT(texts, Not(Contains("Esc"))) << "glyphs in place of the caps";
    // Drawn in pad mode too, so it is "Esc" that tells the caps from the glyphs.
    EXPECT_THAT(texts, Contains("Enter"));
}

TEST_F(SaveListTest, AfterThirtyTwoIconsEveryFurtherIconIsAPlaceholder) {
    for (uint32_t i = 0; i < 33; ++i) {
        ui::SaveListEntry e = entry("S" + std::to_string(i), true);
        // A different width each time makes every file distinct, so none is found in the cache.
        // The cache carries over from one opening to the next: icons 0 to 31 fill it, and number
        // 32 shows its name instead.
        e.icon_png = png(1 + i, 1);
        ASSERT_TRUE(open(ui::SaveListKind::load, {e}));
        ui::record_drawn_texts(true);
        run_frame();
        const auto texts = ui::take_drawn_texts();
        ui::record_drawn_texts(false);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), e.name), i < 32 ? 0 : 1) << i;
    }
    EXPECT_EQ(ui::save_list_cached_icons(), 32u);
}
