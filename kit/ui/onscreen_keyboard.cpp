/*
 * Shows a modal keyboard for one line of text and hands the result to a callback: the text when it
 * is accepted, an empty optional when it is cancelled. All functions share one static state, so
 * there is one keyboard at a time, and opening another cancels the first. text_input_frame() runs
 * once per frame and handles input before it draws; typed characters, pad buttons and clicks on
 * keys all end in the same TextEdit. Closing goes through finish_text_input(), which can happen in
 * the middle of a frame, so callers check `open` again afterwards. A keyboard opened for the game
 * also holds the frame and takes input away from the game until it closes.
 */
#include "kit/ui/onscreen_keyboard.h"

#include "kit/host/shell.h"
#include "kit/ui/layer.h"
#include "kit/ui/widgets.h"
#include "kit/utility/text_input_hooks.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>

namespace halvard::ui {
namespace {

constexpr const char* kScreenKeyboardHint = "SDL_ENABLE_SCREEN_KEYBOARD";
// How long the counter keeps its warning colour after a refused character: 0.6 seconds, in the
// nanoseconds now_ns() counts.
constexpr int64_t kRefusalNs = 600'000'000;
const uint32_t kBoxFill = IM_COL32(8, 5, 3, 150);

// Everything that belongs to one opening of the keyboard. The defaults matter, because assigning a
// fresh KeyboardState is how an opening clears what the last one left behind.
struct KeyboardState {
    bool open = false;
    bool from_game = false;
    std::string title;
    std::string description;
    TextEdit edit;
    TextInputAnswer answer;
    bool symbols = false;
    // The selection starts on the first key of the second row.
    int32_t row = 1;
    int32_t column = 0;
    // Zero means that nothing has been refused yet; counter_colour() tests for it.
    int64_t refusal_time = 0;
    int64_t caret_time = 0;
    bool system_keyboard = false;
    // The hint as it was before the keyboard opened. Empty means it had no value, in which case
    // closing resets it instead of setting it.
    std::optional<std::string> saved_hint;
};

// Resetting assigns over this object and does not replace it, so a reference taken earlier stays
// valid even when an answer callback opens a new keyboard.
KeyboardState& state() {
    static KeyboardState s;
    return s;
}

SDL_Window* shell_window() {
    host::Shell* shell = Layer::get().shell;
    return shell ? shell->window() : nullptr;
}

// SDL looks at the hint when text input starts, so input that is already running is stopped first
// and started again under the new value. Without a window nothing changes, the hint included.
void start_host_text_input(bool screen_keyboard) {
    SDL_Window* window = shell_window();
    if (!window) return;
    if (SDL_TextInputActive(window)) SDL_StopTextInput(window);
    SDL_SetHint(kScreenKeyboardHint, screen_keyboard ? "1" : "0");
    SDL_StartTextInput(window);
    state().system_keyboard = screen_keyboard;
}

// Undoes the opening and then delivers the answer. It returns at once if nothing is open, so
// callers need not check first, and clearing `open` before the rest means a nested call does
// nothing.
void finish_text_input(bool accept) {
    KeyboardState& s = state();
    if (!s.open) return;
    s.open = false;
    if (SDL_Window* window = shell_window(); window && SDL_TextInputActive(window)) SDL_StopTextInput(window);
    if (s.saved_hint)
        SDL_SetHint(kScreenKeyboardHint, s.saved_hint->c_str());
    else
        SDL_ResetHint(kScreenKeyboardHint);
    s.system_keyboard = false;
    // Reverses what open_game_text_input() set up, before the answer runs. An answer that opens
    // the next keyboard for the game therefore has its own hold and input state left intact.
    if (s.from_game) {
        Layer& layer = Layer::get();
        layer.set_interactive(false);
        if (layer.shell) {
            layer.shell->set_game_input(true);
            layer.shell->hold_frame(false);
        }
    }
    // The text is copied and the callback moved out before the call, because the callback may open
    // another keyboard and so overwrite the state. Cancelling gives an empty optional, which
    // differs from accepting an empty text.
    std::optional<std::string> text;
    if (accept) text = utf8_from_utf32(s.edit.text);
    TextInputAnswer answer = std::move(s.answer);
    s.answer = {};
    if (answer) answer(std::move(text));
}

void begin_text_input(TextInputRequest request, TextInputAnswer answer, bool from_game) {
    // Closing the open keyboard first gives its caller an answer and puts the original hint back,
    // so the hint saved below is not the one this code set.
    if (state().open) finish_text_input(false);
    KeyboardState& s = state();
    s = KeyboardState{};
    s.open = true;
    s.from_game = from_game;
    s.title = std::move(request.title);
    s.description = std::move(request.prompt);
    s.edit.max_length = request.max_length;
    s.edit.filter = std::move(request.accept);
    s.answer = std::move(answer);
    // The length limit and the filter are set before this, so they are in place when the edit
    // takes the initial text.
    s.edit.start(request.initial_text);
    s.caret_time = now_ns();
    // Must come before start_host_text_input(), which overwrites the hint. The value is copied
    // into a string because SDL owns the pointer.
    if (const char* hint = SDL_GetHint(kScreenKeyboardHint)) s.saved_hint = hint;
    start_host_text_input(false);
}

// A refused character records the time, which turns the counter to its warning colour for a
// moment.
void type_character(uint32_t c) {
    if (!state().edit.type(c)) state().refusal_time = now_ns();
}

// Runs one key, whether it was clicked or chosen with the pad. Cancel and accept close the
// keyboard before this returns, so the caller has to check `open` before it goes on.
void press_key(const KeyboardKey& key) {
    KeyboardState& s = state();
    switch (key.kind) {
    case KeyKind::character:
        type_character(s.edit.shift == ShiftState::off ? key.code_point : key.shifted);
        break;
    case KeyKind::shift: s.edit.cycle_shift(); break;
    case KeyKind::symbols: s.symbols = !s.symbols; break;
    case KeyKind::space: type_character(32); break;
    case KeyKind::erase: s.edit.erase_before_cursor(); break;
    case KeyKind::system_keyboard: start_host_text_input(true); break;
    case KeyKind::cancel: finish_text_input(false); break;
    case KeyKind::accept: finish_text_input(true); break;
    }
}

// Built anew on request, since the layout depends on the symbols page and on whether SDL has a
// screen keyboard to offer.
std::vector<KeyboardRow> current_rows() { return keyboard_rows(state().symbols, SDL_HasScreenKeyboardSupport()); }

bool pressed(ImGuiKey key, bool repeat) { return ImGui::IsKeyPressed(key, repeat); }

// Handles one frame of input against the layout that is about to be drawn. It returns as soon as
// Enter or back closes the keyboard, so no later key acts on a finished edit.
void handle_input(const std::vector<KeyboardRow>& rows) {
    KeyboardState& s = state();
    Layer& layer = Layer::get();
    const ImGuiIO& io = ImGui::GetIO();
    // Control characters are dropped here, among them 8 for backspace, 13 for return and 127 for
    // delete; the key checks below handle those keys. Typed text goes in before Enter is checked,
    // so characters from the same frame are part of the accepted text.
    for (const ImWchar unit : io.InputQueueCharacters)
        if (unit >= 32 && unit != 127) type_character(unit);
    if (pressed(ImGuiKey_Backspace, true)) s.edit.erase_before_cursor();
    if (pressed(ImGuiKey_Delete, true)) s.edit.delete_at_cursor();
    if (pressed(ImGuiKey_LeftArrow, true)) s.edit.cursor_left();
    if (pressed(ImGuiKey_RightArrow, true)) s.edit.cursor_right();
    if (pressed(ImGuiKey_Home, false)) s.edit.cursor_home();
    if (pressed(ImGuiKey_End, false)) s.edit.cursor_end();
    if (pressed(ImGuiKey_Enter, false) || pressed(ImGuiKey_KeypadEnter, false)) {
        finish_text_input(true);
        return;
    }
    if (layer.take_back()) {
        finish_text_input(false);
        return;
    }
    // Until the layer reports the pad ready, its buttons are ignored while the keyboard keys above
    // still work.
    if (!layer.pad_nav_ready) return;
    // Confirm and back swap places with the layer's setting. Further down, the back button erases
    // a character, and the confirm button presses the selected key.
    const ImGuiKey confirm = layer.confirm_south() ? ImGuiKey_GamepadFaceDown : ImGuiKey_GamepadFaceRight;
    const ImGuiKey back = layer.confirm_south() ? ImGuiKey_GamepadFaceRight : ImGuiKey_GamepadFaceDown;
    // The D-pad and the stick share one test, so using both at once moves the selection by a
    // single step.
    if (pressed(ImGuiKey_GamepadDpadLeft, true) || pressed(ImGuiKey_GamepadLStickLeft, true))
        move_selection(rows, s.row, s.column, -1, 0);
    if (pressed(ImGuiKey_GamepadDpadRight, true) || pressed(ImGuiKey_GamepadLStickRight, true))
        move_selection(rows, s.row, s.column, 1, 0);
    if (pressed(ImGuiKey_GamepadDpadUp, true) || pressed(ImGuiKey_GamepadLStickUp, true))
        move_selection(rows, s.row, s.column, 0, -1);
    if (pressed(ImGuiKey_GamepadDpadDown, true) || pressed(ImGuiKey_GamepadLStickDown, true))
        move_selection(rows, s.row, s.column, 0, 1);
    if (pressed(ImGuiKey_GamepadL1, true)) s.edit.cursor_left();
    if (pressed(ImGuiKey_GamepadR1, true)) s.edit.cursor_right();
    if (pressed(back, true)) s.edit.erase_before_cursor();
    if (pressed(ImGuiKey_GamepadFaceLeft, false)) s.edit.cycle_shift();
    if (pressed(ImGuiKey_GamepadFaceUp, true)) type_character(32);
    if (pressed(ImGuiKey_GamepadBack, false)) s.symbols = !s.symbols;
    if (pressed(ImGuiKey_GamepadStart, false)) {
        // An else branch, so that confirm pressed together with Start does not press a key on a
        // keyboard that has just closed.
        finish_text_input(true);
    } else if (pressed(confirm, false)) {
        // The selection may date from a page with longer rows, so it is brought into this layout
        // before it is used as an index.
        clamp_selection(rows, s.row, s.column);
        press_key(rows[static_cast<size_t>(s.row)][static_cast<size_t>(s.column)]);
    }
}

// Decides the colour of the label and nothing more. A greyed key can still be pressed; it takes
// the same path as the others, where a refusal shows in the counter.
bool key_enabled(const KeyboardKey& key) {
    const TextEdit& edit = state().edit;
    if (key.kind == KeyKind::character)
        return edit.accepts(edit.shift == ShiftState::off ? key.code_point : key.shifted);
    if (key.kind == KeyKind::space) return !edit.filter || edit.filter(32);
    return true;
}

bool key_lit(const KeyboardKey& key) {
    const KeyboardState& s = state();
    switch (key.kind) {
    case KeyKind::accept: return true;
    case KeyKind::shift: return s.edit.shift != ShiftState::off;
    case KeyKind::symbols: return s.symbols;
    case KeyKind::system_keyboard: return s.system_keyboard;
    default: return false;
    }
}

// The symbols key names the page it leads to, so it reads "abc" while symbols are shown. Shift
// changes its text only when locked; a shift that is merely on shows through key_lit().
std::string key_label(const KeyboardKey& key) {
    const KeyboardState& s = state();
    switch (key.kind) {
    case KeyKind::character:
        return utf8_from_utf32(std::u32string(1, static_cast<char32_t>(s.edit.shift == ShiftState::off ? key.code_point
                                                                                                      : key.shifted)));
    case KeyKind::shift: return s.edit.shift == ShiftState::locked ? "CAPS" : "Shift";
    case KeyKind::symbols: return s.symbols ? "abc" : "#+=";
    case KeyKind::space: return "Space";
    case KeyKind::erase: return "Delete";
    case KeyKind::system_keyboard: return "Steam";
    case KeyKind::cancel: return "Cancel";
    case KeyKind::accept: return "OK";
    }
    return "";
}

// The end pointer is passed because a string_view need not end in a zero byte. The width is
// measured on one line, without a limit or wrapping.
float text_width(std::string_view text, float size) {
    return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

// False when a key press closed the keyboard.
bool draw_keys(const std::vector<KeyboardRow>& rows) {
    KeyboardState& s = state();
    const float u = unit();
    const float g = r(6);
    const float width = ImGui::GetContentRegionAvail().x;
    // A row is ten units wide and each key gives up one gap at its right edge, so a gap is added
    // before dividing. With a width of 994 and a gap of 6 a unit is 100, and a key that ends at
    // unit 10 stops at 1000 - 6 = 994, flush with the edge.
    const float key_unit = (width + g) / 10.0f;
    const float row_height = std::round(2.0f * u);
    const float base = ImGui::GetStyle().FontSizeBase;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    for (size_t ri = 0; ri < rows.size(); ++ri) {
        const auto geometry = row_geometry(rows[ri]);
        const float y = origin.y + static_cast<float>(ri) * (row_height + g);
        for (size_t ci = 0; ci < rows[ri].size(); ++ci) {
            const KeyboardKey& key = rows[ri][ci];
            const ImVec2 a(origin.x + geometry[ci].first * key_unit, y);
            const ImVec2 b(origin.x + (geometry[ci].first + geometry[ci].second) * key_unit - g, y + row_height);
            const bool selected = static_cast<int32_t>(ri) == s.row && static_cast<int32_t>(ci) == s.column;
            const bool lit = key_lit(key);
            const bool enabled = key_enabled(key);
            const bool hovered = mouse.x >= a.x && mouse.x < b.x && mouse.y >= a.y && mouse.y < b.y;
            uint32_t fill = lit ? colour::accent : key.kind == KeyKind::character ? colour::faint_fill : colour::track;
            if (hovered && !selected) fill = lit ? colour::bright : colour::hover_fill;
            list->AddRectFilled(a, b, fill, r(6));
            if (selected) {
                // A lit key keeps its own fill when selected, and the outline alone marks it.
                if (!lit) list->AddRectFilled(a, b, colour::focus_fill, r(6));
                list->AddRect(ImVec2(a.x - r(2), a.y - r(2)), ImVec2(b.x + r(2), b.y + r(2)), colour::bright,
                              r(6) + r(2), 0, r(2));
            }
            const std::string label = key_label(key);
            const float size = base * (key.kind == KeyKind::character ? 1.2f : 0.9f);
            const uint32_t ink = lit ? colour::ink : enabled ? colour::text : colour::disabled;
            draw_plain_text(list,
                            ImVec2((a.x + b.x - text_width(label, size)) * 0.5f, (a.y + b.y - size) * 0.5f), ink,
                            label, size);
            ImGui::SetCursorScreenPos(a);
            // Gives each key its own id as long as a row has fewer than 100 keys: row 2, key 3
            // becomes 203.
            ImGui::PushID(static_cast<int>(ri * 100 + ci));
            // The key is painted straight into the draw list; this invisible item on top catches
            // the click. ImGui asserts on a button of zero width, hence the minimum of one pixel.
            const bool clicked = ImGui::InvisibleButton("##key", ImVec2(std::max(b.x - a.x, 1.0f), row_height));
            ImGui::PopID();
            if (clicked) {
                // A click also moves the pad's selection, so the pad continues from the key last
                // clicked.
                s.row = static_cast<int32_t>(ri);
                s.column = static_cast<int32_t>(ci);
                press_key(key);
                if (!s.open) return false;
            }
        }
    }
    // Placing the buttons moved the cursor about, so it is set below the last row, without the gap
    // after it: five rows of 40 with gaps of 6 end at 5 × 46 - 6 = 224. The empty item that
    // follows makes the window's content reach that far.
    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + static_cast<float>(rows.size()) * (row_height + g) - g));
    ImGui::Dummy(ImVec2(width, 0));
    return true;
}

void draw_text_box() {
    const KeyboardState& s = state();
    const float u = unit();
    const float width = ImGui::GetContentRegionAvail().x;
    const float height = std::round(2.3f * u);
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const ImVec2 b(a.x + width, a.y + height);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(a, b, kBoxFill, r(6));
    list->AddRect(a, b, colour::accent, r(6), 0, r(1.5f));
    const float p = r(14);
    const float base = ImGui::GetStyle().FontSizeBase;
    const std::string counter = std::to_string(s.edit.text.size()) + " / " + std::to_string(s.edit.max_length);
    const float counter_width = text_width(counter, base);
    draw_plain_text(list, ImVec2(b.x - p - counter_width, (a.y + b.y - base) * 0.5f),
                    counter_colour(now_ns(), s.refusal_time, s.edit.text.size(), s.edit.max_length), counter, base);
    const float size = base * 1.25f;
    const std::string text = utf8_from_utf32(s.edit.text);
    const ImVec2 at(a.x + p, (a.y + b.y - size) * 0.5f);
    // Keeps long text from running under the counter; what does not fit is cut off, not scrolled.
    list->PushClipRect(a, ImVec2(b.x - 2 * p - counter_width, b.y), true);
    draw_plain_text(list, at, colour::bright, text, size);
    const double seconds = static_cast<double>(now_ns() - s.caret_time) / 1e9;
    // The caret blinks once a second, counted from the opening: shown for the first 0.6 seconds
    // and hidden for the rest, so it is visible at 3.2 seconds and hidden at 2.7.
    if (seconds - std::floor(seconds) < 0.6) {
        // The cursor counts code points, so the text is cut as UTF-32 and converted afterwards;
        // cutting the UTF-8 string at that index could split a character.
        const std::string before = utf8_from_utf32(std::u32string_view(s.edit.text).substr(0, s.edit.cursor));
        const float x = at.x + text_width(before, size);
        list->AddRectFilled(ImVec2(x, at.y), ImVec2(x + r(2), at.y + size), colour::accent);
    }
    list->PopClipRect();
    ImGui::Dummy(ImVec2(width, height));
    ImGui::Dummy(ImVec2(0, r(10)));
}

}  // namespace

// A recent refusal comes before the length. With a refusal at 1.0 s the warning shows at 1.5 s and
// is gone at 1.6 s; after that, 3 of 8 characters gives the muted colour and 8 of 8 the accent.
uint32_t counter_colour(int64_t now, int64_t refusal, size_t length, size_t max_length) {
    if (refusal != 0 && now - refusal < kRefusalNs) return colour::warning;
    return length < max_length ? colour::muted : colour::accent;
}

// Leaves the frame hold, the game's input and the layer's interactive state as they are, both here
// and on closing.
void open_text_input(TextInputRequest request, TextInputAnswer answer) {
    begin_text_input(std::move(request), std::move(answer), false);
}

// Returns false when there is no shell, and the answer is then never called.
bool open_game_text_input(TextInputRequest request, TextInputAnswer answer) {
    Layer& layer = Layer::get();
    if (!layer.shell) return false;
    // An open keyboard is answered first, so its closing cannot undo this opening's hold,
    // input and interactive state.
    finish_text_input(false);
    layer.shell->hold_frame(true);
    layer.shell->set_game_input(false);
    layer.set_interactive(true);
    begin_text_input(std::move(request), std::move(answer), true);
    return true;
}

bool text_input_open() { return state().open; }
void cancel_text_input() { finish_text_input(false); }

void text_input_frame() {
    KeyboardState& s = state();
    if (!s.open) return;
    Layer& layer = Layer::get();
    // The result is dropped, so that a request to toggle the menu does not outlast the typing.
    layer.take_menu_toggle();
    // Input and drawing share this one layout, so a switch to the symbols page in handle_input()
    // shows its keys from the next frame.
    std::vector<KeyboardRow> rows = current_rows();
    handle_input(rows);
    if (!s.open) return;

    const ImGuiIO& io = ImGui::GetIO();
    // The background list is drawn behind all ImGui windows, so this dims the picture and not the
    // keyboard.
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), io.DisplaySize, colour::screen_dim);
    const float u = unit();
    const float m = std::round(std::min(io.DisplaySize.x, io.DisplaySize.y) * 0.03f);
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // A height of zero fits the window to its content. The width is 34 units at most, and on a
    // small display it leaves the margin free on both sides: at 480×272 the margin is 8, which
    // allows 464.
    ImGui::SetNextWindowSize(ImVec2(std::min(34.0f * u, io.DisplaySize.x - 2 * m), 0.0f));
    // ImGui's own navigation is switched off because handle_input() moves the selection; otherwise
    // one press could move both.
    ImGui::Begin("##keyboard", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float base = ImGui::GetStyle().FontSizeBase;
    const float width = ImGui::GetContentRegionAvail().x;
    ImVec2 at = ImGui::GetCursorScreenPos();
    draw_plain_text(list, at, colour::bright, s.title, base * 1.3f);
    ImGui::Dummy(ImVec2(width, base * 1.3f));
    at = ImGui::GetCursorScreenPos();
    // Clearing the top byte removes the alpha, so the line fades from the accent on the left to
    // nothing on the right.
    list->AddRectFilledMultiColor(at, ImVec2(at.x + width, at.y + r(2)), colour::accent, colour::border & 0x00FFFFFF,
                                  colour::border & 0x00FFFFFF, colour::accent);
    ImGui::Dummy(ImVec2(width, r(8)));
    if (!s.description.empty()) {
        paragraph(s.description, colour::muted);
        ImGui::Dummy(ImVec2(0, r(4)));
    }
    draw_text_box();
    if (draw_keys(rows)) {
        at = ImGui::GetCursorScreenPos();
        list->AddLine(at, ImVec2(at.x + width, at.y), colour::footer_rule, r(1));
        ImGui::Dummy(ImVec2(width, r(8)));
        if (layer.pad_active == 1) {
            hints({{Confirm, "Type"}, {Erase, "Delete"}, {West, "Shift"}, {Space, "Space"}});
            ImGui::Dummy(ImVec2(0, r(4)));
            hints({{Cursor, "Cursor"}, {View, "Symbols"}, {Accept, "OK"}});
        } else {
            hints({{Accept, "OK"}, {Back, "Cancel"}, {Erase, "Delete"}, {Cursor, "Cursor"}});
        }
    }
    // Reached also when a click has closed the keyboard, since every Begin needs its End.
    ImGui::End();
}

// Registers the opener above as the screen that the game's text input requests go to.
void install_text_input_screen() { set_game_text_input_screen(open_game_text_input); }

TextInputView text_input_view() {
    const KeyboardState& s = state();
    // The values are matched by position, so their order must follow the fields of TextInputView.
    return {s.edit.text, s.edit.cursor, s.edit.shift, s.symbols, s.row, s.column, s.system_keyboard, s.edit.max_length,
            s.title, s.description};
}

// Takes the same path as the pad's confirm button, clamping included, but without any ImGui input.
void press_selected_key_for_tests() {
    KeyboardState& s = state();
    const std::vector<KeyboardRow> rows = current_rows();
    clamp_selection(rows, s.row, s.column);
    press_key(rows[static_cast<size_t>(s.row)][static_cast<size_t>(s.column)]);
}

// Drops the state without calling the answer, restoring the hint or releasing a held frame, unlike
// cancel_text_input().
void reset_text_input_for_tests() { state() = KeyboardState{}; }

}  // namespace halvard::ui
