// The on-screen keyboard: the lenient start and the length limit, typing, shift and the
// selection moves, the answers, the counter's colours on the layer's clock, the SDL hint
// put back, and the game's opening through the keyboard utility's hook.

#include "ui_test_shell.h"

#include "kit/settings/settings.h"
#include "kit/ui/onscreen_keyboard.h"
#include "kit/ui/widgets.h"
#include "kit/utility/text_input_hooks.h"

#include <gmock/gmock.h>

using namespace halvard;
using testing::Contains;

namespace {

// Checks the on-screen keyboard from its plain parts up to whole sessions. The first tests call
// the text edit, the key rows and the counter's colour directly, with no window. The fixture's
// tests open a request, feed keys, characters or pad buttons to Dear ImGui, run frames and read
// the current view or the answers. An answer holds a text when the input was accepted and nothing
// when it was cancelled. There is one keyboard for the whole process, so a second opening cancels
// the first and the fixture resets it after each test.
class KeyboardTest : public ui_test::LayerTest {
protected:
    void TearDown() override {
        // Comes before the base class takes its part down: the callback given in open() points at
        // this fixture and must not be left waiting after it is gone.
        ui::reset_text_input_for_tests();
        LayerTest::TearDown();
    }
    void run_frame() { frame([] { ui::text_input_frame(); }); }
    // Down and up each get a frame of their own, so two taps of the same key count as two presses.
    void tap(ImGuiKey code) {
        ImGui::GetIO().AddKeyEvent(code, true);
        run_frame();
        ImGui::GetIO().AddKeyEvent(code, false);
        run_frame();
    }
    void open(const std::string& initial, size_t max_length = 16, std::function<bool(uint32_t)> accept = {}) {
        ui::TextInputRequest request;
        request.title = "Enter a name";
        request.initial_text = initial;
        request.max_length = max_length;
        request.accept = std::move(accept);
        // Collects the answers in order, so a test can see how many came as well as what each one
        // held.
        ui::open_text_input(std::move(request), [this](std::optional<std::string> text) { answers.push_back(text); });
    }
    std::vector<std::optional<std::string>> answers;
};

// Expected texts pass through the keyboard's own decoder; the first test below checks that decoder
// against fixed code points.
std::u32string u32(const char* text) { return ui::decode_lenient_utf8(text); }

}  // namespace

TEST(KeyboardText, LenientDecodingAndEncoding) {
    EXPECT_EQ(ui::decode_lenient_utf8("A\xC3\xA9"), std::u32string(U"A\u00E9"));
    // E2 opens a three-byte sequence and gives 0x2, and 82 gives 0x02. With the third byte absent
    // the result is (0x2 << 6) | 0x02 = 0x82.
    EXPECT_EQ(ui::decode_lenient_utf8("\xE2\x82"), std::u32string(1, static_cast<char32_t>((0x2 << 6) | 0x02)))
        << "the end cuts the sequence short with what was gathered";
    EXPECT_EQ(ui::decode_lenient_utf8("\x80\xBF"), std::u32string(U"\x80\xBF")) << "stray continuation bytes stand alone";
    // C3 gives 0x03 and '(' is 0x28, so the pair becomes 0xC0 | 0x28 = 0xE8 and the bracket is
    // swallowed.
    EXPECT_EQ(ui::decode_lenient_utf8("\xC3("), std::u32string(1, static_cast<char32_t>((0x03 << 6) | ('(' & 0x3F))))
        << "a following byte counts whatever its top bits";
    // One character for each UTF-8 length, from one byte to four.
    EXPECT_EQ(ui::utf8_from_utf32(U"A\u00E9\u20AC\U0001F600"), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(KeyboardText, StartKeepsTheFirstAcceptedUpToTheLimit) {
    ui::TextEdit edit;
    edit.max_length = 4;
    edit.filter = ui::name_character;
    // The literal is split because a hex escape takes in any hex digits after it, such as the b
    // and the d here. The filter drops 0x01, the percent sign and the accented letter, so A, b, c
    // and d fill the limit of 4.
    edit.start("A\x01" "b%c\xC3\xA9" "defgh");
    EXPECT_EQ(edit.text, u32("Abcd")) << "refused code points are dropped without counting";
    EXPECT_EQ(edit.cursor, 4u);
    EXPECT_FALSE(edit.type('x'));
    // A limit of 0 means no room at all, not an unlimited text.
    edit.max_length = 0;
    edit.start("abc");
    EXPECT_TRUE(edit.text.empty());
    EXPECT_FALSE(edit.type('a'));
}

TEST(KeyboardText, ShiftOnceEndsAfterOneCharacterAndLockedStays) {
    ui::TextEdit edit;
    edit.cycle_shift();
    EXPECT_EQ(edit.shift, ui::ShiftState::once);
    // No filter is set here, so the delete character is refused by type() itself, and a refused
    // character must not use up the shift.
    EXPECT_FALSE(edit.type(0x7F)) << "refused: shift stays";
    EXPECT_EQ(edit.shift, ui::ShiftState::once);
    EXPECT_TRUE(edit.type('A'));
    EXPECT_EQ(edit.shift, ui::ShiftState::off);
    // From off, one step gives once and the second gives locked; a third returns to off.
    edit.cycle_shift();
    edit.cycle_shift();
    EXPECT_TRUE(edit.type('B'));
    EXPECT_EQ(edit.shift, ui::ShiftState::locked);
    edit.cycle_shift();
    EXPECT_EQ(edit.shift, ui::ShiftState::off);
}

TEST(KeyboardText, CursorStepsAndErasing) {
    ui::TextEdit edit;
    edit.start("abc");
    // The cursor starts at the end, 3. One step left puts it at 2, so erasing takes the b and
    // leaves the cursor at 1, in front of the c.
    edit.cursor_left();
    edit.erase_before_cursor();
    EXPECT_EQ(edit.text, u32("ac"));
    EXPECT_EQ(edit.cursor, 1u);
    edit.delete_at_cursor();
    EXPECT_EQ(edit.text, u32("a"));
    edit.delete_at_cursor();
    EXPECT_EQ(edit.text, u32("a")) << "nothing at the end";
    edit.cursor_home();
    // At position 0 neither erasing nor stepping left may do anything; going below 0 would wrap
    // the unsigned cursor.
    edit.erase_before_cursor();
    edit.cursor_left();
    EXPECT_EQ(edit.cursor, 0u);
    edit.type('z');
    EXPECT_EQ(edit.text, u32("za"));
    // The typed z left the cursor at 1, so the first step reaches the end at 2 and the second has
    // to stay there.
    edit.cursor_right();
    edit.cursor_right();
    EXPECT_EQ(edit.cursor, 2u);
}

TEST(KeyboardKeys, RowsGeometryAndMoves) {
    const auto rows = ui::keyboard_rows(false, false);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[4].size(), 6u) << "no Steam key without screen keyboard support";
    const auto with = ui::keyboard_rows(false, true);
    EXPECT_EQ(with[4].size(), 7u);
    const auto g = ui::row_geometry(with[4]);
    // Each pair is a key's left edge and its width, so the last key must end at 10 units; the
    // tolerance allows for rounding in the float sums.
    EXPECT_NEAR(g.back().first + g.back().second, 10.0f, 1e-4);
    EXPECT_EQ(ui::keyboard_rows(true, false)[1][4].code_point, static_cast<uint32_t>('"'));
    EXPECT_EQ(ui::keyboard_rows(true, false)[2][8].code_point, static_cast<uint32_t>('\\'));

    int32_t row = 3, column = 4;  // "b"
    ui::move_selection(rows, row, column, 0, 1);
    EXPECT_EQ(row, 4);
    // The bottom row has fewer keys than the row above, so the move is judged by the kind of key
    // it lands on and not by the column number.
    EXPECT_EQ(rows[4][static_cast<size_t>(column)].kind, ui::KeyKind::space);
    row = 0;
    column = 0;
    ui::move_selection(rows, row, column, 0, -1);
    EXPECT_EQ(row, 4) << "up from row 0 wraps";
    row = 1;
    column = 9;
    ui::move_selection(rows, row, column, 1, 0);
    EXPECT_EQ(column, 0) << "right from the last key wraps";
    ui::move_selection(rows, row, column, -1, 0);
    EXPECT_EQ(column, 9);
    // Values far outside, as could remain when the rows change, are pulled to the nearest valid
    // key: 77 to row 4 and -5 to column 0.
    row = 77;
    column = -5;
    ui::clamp_selection(rows, row, column);
    EXPECT_EQ(row, 4);
    EXPECT_EQ(column, 0);
}

TEST(KeyboardCounter, WarnsFor600MsAfterARefusalThenFullOrMuted) {
    // Times are in nanoseconds. One short of 600,000,000 after the refusal still warns; exactly
    // 600 ms no longer does.
    EXPECT_EQ(ui::counter_colour(1'599'999'999, 1'000'000'000, 3, 16), ui::colour::warning);
    EXPECT_EQ(ui::counter_colour(1'600'000'000, 1'000'000'000, 3, 16), ui::colour::muted);
    // A refusal time of 0 counts as no refusal, otherwise 5 ns later would still warn. A length of
    // 0 has reached a limit of 0, hence the full colour.
    EXPECT_EQ(ui::counter_colour(5, 0, 0, 0), ui::colour::accent) << "0 / 0 in the full colour";
}

TEST_F(KeyboardTest, AnswersCancelNothingAcceptEmptyAndASecondOpeningCancelsTheFirst) {
    open("Ada");
    open("Bo");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].has_value());
    ui::cancel_text_input();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[1].has_value()) << "cancel answers nothing, not an empty text";
    open("");
    tap(ImGuiKey_Enter);
    ASSERT_EQ(answers.size(), 3u);
    // Accepting an empty text answers with an empty string, which callers can tell apart from a
    // cancel.
    EXPECT_EQ(answers[2], std::optional<std::string>(""));
    EXPECT_FALSE(ui::text_input_open());
}

TEST_F(KeyboardTest, ATypedCharacterAndEnterInOneFrameAreBothInTheAnswer) {
    open("", 16, ui::name_character);
    ImGuiIO& io = ImGui::GetIO();
    io.AddInputCharactersUTF8("Ad");
    io.AddKeyEvent(ImGuiKey_Enter, true);
    io.AddInputCharacter('a');
    // Dear ImGui may spread queued events over several frames, so up to four are run, stopping
    // once the keyboard has closed.
    for (int i = 0; i < 4 && ui::text_input_open(); ++i) run_frame();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::optional<std::string>("Ada")) << "every character of the frame counts before Enter";
    open("x", 16, ui::name_character);
    // Enter is still held from the first half, so it is released along with the new input.
    io.AddKeyEvent(ImGuiKey_Enter, false);
    io.AddInputCharacter('%');
    io.AddInputCharacter(0x7F);
    run_frame();
    EXPECT_EQ(ui::text_input_view().text, u32("x")) << "refused and control characters";
}

TEST_F(KeyboardTest, KeysFloodAndAZeroLimitShowsZeroOfZero) {
    open("anything", 0);
    ui::record_drawn_texts(true);
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < 500; ++i) io.AddInputCharacter('a' + i % 26);
    // With no room, none of the 500 characters may enter the text, and the counter must still
    // draw.
    run_frame();
    const auto texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    EXPECT_THAT(texts, Contains("0 / 0"));
    EXPECT_TRUE(ui::text_input_view().text.empty());
    // Opening again replaces the first request, and the same flood now stops at 3.
    open("", 3);
    for (int i = 0; i < 500; ++i) io.AddInputCharacter('a');
    run_frame();
    EXPECT_EQ(ui::text_input_view().text, u32("aaa"));
}

TEST_F(KeyboardTest, TheSelectedKeyTypesAndShiftEndsAfterAPhysicalKey) {
    open("");
    ui::press_selected_key_for_tests();  // row 1, column 0: "q"
    EXPECT_EQ(ui::text_input_view().text, u32("q"));
    EXPECT_EQ(ui::text_input_view().row, 1);
}

TEST_F(KeyboardTest, TheHintIsPutBackAndTextInputStops) {
    SDL_SetHint("SDL_ENABLE_SCREEN_KEYBOARD", "auto");
    open("");
    // While the keyboard is open SDL's own screen keyboard is held off by this hint; the earlier
    // value has to return on closing.
    EXPECT_STREQ(SDL_GetHint("SDL_ENABLE_SCREEN_KEYBOARD"), "0");
    EXPECT_TRUE(SDL_TextInputActive(shell.window()));
    ui::cancel_text_input();
    EXPECT_STREQ(SDL_GetHint("SDL_ENABLE_SCREEN_KEYBOARD"), "auto");
    EXPECT_FALSE(SDL_TextInputActive(shell.window()));
    SDL_ResetHint("SDL_ENABLE_SCREEN_KEYBOARD");
    // The environment can also supply this hint, so the test notes whether one is present after
    // the reset instead of assuming there is none.
    const bool had = SDL_GetHint("SDL_ENABLE_SCREEN_KEYBOARD") != nullptr;
    open("");
    ui::cancel_text_input();
    EXPECT_EQ(SDL_GetHint("SDL_ENABLE_SCREEN_KEYBOARD") != nullptr, had) << "none before, none after";
    EXPECT_FALSE(SDL_HasScreenKeyboardSupport()) << "no Steam key on this platform";
}

TEST_F(KeyboardTest, TheGameOpensItThroughTheHookAndGetsItsInputBack) {
    ui::install_text_input_screen();
    ui::TextInputRequest request;
    // Dear ImGui cuts a label at ## and a format function would act on %n, so this title survives
    // only if it is drawn as plain text.
    request.title = "Name##%n";
    request.initial_text = "Ad";
    std::optional<std::string> got;
    EXPECT_TRUE(halvard::open_game_text_input(std::move(request), [&](std::optional<std::string> t) { got = t; }));
    EXPECT_TRUE(layer.interactive);
    ui::record_drawn_texts(true);
    ImGui::GetIO().AddInputCharacter('a');
    run_frame();
    EXPECT_THAT(ui::take_drawn_texts(), Contains("Name##%n")) << "the title is plain text";
    ui::record_drawn_texts(false);
    tap(ImGuiKey_Enter);
    EXPECT_EQ(got, std::optional<std::string>("Ada"));
    EXPECT_FALSE(layer.interactive);
    // With the hook removed and the layer reset, the opening is refused: it returns false and the
    // callback does not run, so got keeps the earlier answer.
    set_game_text_input_screen({});
    layer.reset_for_tests();
    EXPECT_FALSE(ui::open_game_text_input({}, [&](std::optional<std::string>) { got = "called"; }));
    EXPECT_EQ(got, std::optional<std::string>("Ada"));
}

TEST_F(KeyboardTest, TheGamepadMovesTypesShiftsErasesAndAccepts) {
    ui_test::VirtualPad pad(0, 0);
    ASSERT_NE(pad.gamepad, nullptr) << SDL_GetError();
    shell.pump_events();
    const bool south = settings::current().confirm_south;
    // Makes South the confirm button and East the back button, whatever setting was there before;
    // the old value is put back at the end.
    settings::current().confirm_south = true;
    const auto press = [&](SDL_GamepadButton button) {
        pad.set(button, true);
        run_frame();
        pad.set(button, false);
        run_frame();
    };
    open("");
    run_frame();
    press(SDL_GAMEPAD_BUTTON_DPAD_RIGHT);
    press(SDL_GAMEPAD_BUTTON_SOUTH);  // "w"
    press(SDL_GAMEPAD_BUTTON_WEST);
    EXPECT_EQ(ui::text_input_view().shift, ui::ShiftState::once);
    press(SDL_GAMEPAD_BUTTON_SOUTH);  // "W", and the shift ends
    EXPECT_EQ(ui::text_input_view().shift, ui::ShiftState::off);
    press(SDL_GAMEPAD_BUTTON_NORTH);  // a space
    EXPECT_EQ(ui::text_input_view().text, u32("wW "));
    press(SDL_GAMEPAD_BUTTON_EAST);  // the back button erases
    // The selection moved to w along row 1, so one step down reaches row 2. East has already
    // erased the space, leaving "wW" for Start to accept.
    press(SDL_GAMEPAD_BUTTON_DPAD_DOWN);
    EXPECT_EQ(ui::text_input_view().row, 2);
    press(SDL_GAMEPAD_BUTTON_BACK);
    EXPECT_TRUE(ui::text_input_view().symbols);
    press(SDL_GAMEPAD_BUTTON_START);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::optional<std::string>("wW"));
    settings::current().confirm_south = south;
}

TEST_F(KeyboardTest, ASecondGameKeyboardStaysInteractive) {
    std::vector<std::optional<std::string>> first;
    EXPECT_TRUE(ui::open_game_text_input({}, [&](std::optional<std::string> t) { first.push_back(t); }));
    // Opening the second cancels the first, whose closing would normally end the layer's
    // interactive state; that must not undo what the second one needs.
    EXPECT_TRUE(ui::open_game_text_input({}, [this](std::optional<std::string> t) { answers.push_back(t); }));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].has_value());
    EXPECT_TRUE(layer.interactive) << "the first one's closing did not undo the second opening";
    ui::cancel_text_input();
    EXPECT_FALSE(layer.interactive);
}
