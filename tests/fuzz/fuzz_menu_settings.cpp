// deps: halvard_ui
// Fuzzed settings values and a fuzzed sequence of keys, gamepad buttons and mouse events
// through headless frames of the in-game menu: nothing may crash, and every value a row
// writes stays within that row's range.

#include "kit/host/input/input_bindings.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/ui/layer.h"
#include "kit/ui/menu.h"
#include "kit/ui/menu_rows.h"
#include "kit/ui/widgets.h"
#include "kit/utility/text_input_request.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include "fuzz_ui_shell.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fuzz::FuzzShell;

// Opened on the first call and then shared by every input of the process, so whatever an input
// changes in it carries over unless the end of the run undoes it. The URL opener is replaced
// before the first frame: a row that opens a link gets true back and no browser starts.
FuzzShell& shell() {
    static FuzzShell& instance = [&]() -> FuzzShell& {
        FuzzShell& s = fuzz::open_ui_shell("menu_settings", 960, 544);
        halvard::ui::set_url_opener_for_tests([](const char*) { return true; });
        return s;
    }();
    return instance;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// A value a row wrote (it changed in the frame) lies in that row's range.
void check_written(const halvard::settings::Settings& b, const halvard::settings::Settings& a) {
    using namespace halvard::settings;
    // Only fields that changed are looked at, since the seeded values may lie out of range until a
    // row touches them. A scale seeded above 6 may also come down step by step: 11 to 10 passes, 7
    // to 8 aborts.
    if (a.internal_scale != b.internal_scale) check(a.internal_scale <= 6 || a.internal_scale < b.internal_scale);
    if (a.window_scale != b.window_scale) check(a.window_scale >= 1 && a.window_scale <= 4);
    // The cast to unsigned lets one upper bound do for the enums: a negative value would turn into
    // a huge one and fail too.
    if (a.aspect != b.aspect) check(static_cast<uint32_t>(a.aspect) <= 2);
    if (a.present_mode != b.present_mode) check(static_cast<uint32_t>(a.present_mode) <= 2);
    if (a.frame_rate != b.frame_rate) check(static_cast<uint32_t>(a.frame_rate) <= 5);
    if (a.performance != b.performance) check(static_cast<uint32_t>(a.performance) <= 3);
    if (a.weight != b.weight) check(a.weight <= 2);
    if (a.volume != b.volume) check(a.volume <= 100);
    // Both bounds are inclusive. A NaN written here would differ from the old value and fail both
    // comparisons, so it aborts as well.
    if (a.dead_zone != b.dead_zone) check(a.dead_zone >= 0.0f && a.dead_zone <= 0.5f);
    if (a.trigger != b.trigger) check(a.trigger >= 0.05f && a.trigger <= 1.0f);
    if (a.right_stick_zone != b.right_stick_zone) check(a.right_stick_zone >= 0.1f && a.right_stick_zone <= 1.0f);
    if (a.touch_opacity != b.touch_opacity) check(a.touch_opacity >= 0.1f && a.touch_opacity <= 1.0f);
    if (a.touch_size != b.touch_size) check(a.touch_size >= 0.6f && a.touch_size <= 1.6f);
    if (a.touch_camera_speed != b.touch_camera_speed) check(a.touch_camera_speed >= 30 && a.touch_camera_speed <= 720);
    // "Restore control defaults" writes the default, camera, which this game's row does not offer.
    if (a.right_stick != b.right_stick)
        check(a.right_stick == RightStick::dpad || a.right_stick == RightStick::off ||
              a.right_stick == defaults().right_stick);
    // The seeded name can hold arbitrary bytes and up to 15 of them; once a row rewrites it, it
    // must have 1 to 12 bytes, each one accepted by name_character.
    if (a.name != b.name) {
        check(!a.name.empty() && a.name.size() <= 12);
        for (const char c : a.name) check(halvard::ui::name_character(static_cast<unsigned char>(c)));
    }
    const auto& options = halvard::game().game_options;
    // The index stays below the shortest of the three lists. choice_count is exclusive: with 3
    // choices, 0 to 2 pass.
    for (size_t i = 0; i < a.game_options.size() && i < b.game_options.size() && i < options.size(); ++i)
        if (a.game_options[i] != b.game_options[i]) check(a.game_options[i] < options[i].choice_count);
}

constexpr SDL_Scancode kKeys[] = {SDL_SCANCODE_UP,     SDL_SCANCODE_DOWN,  SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT,
                                  SDL_SCANCODE_RETURN, SDL_SCANCODE_SPACE, SDL_SCANCODE_ESCAPE, SDL_SCANCODE_Q,
                                  SDL_SCANCODE_W,      SDL_SCANCODE_A,     SDL_SCANCODE_BACKSPACE, SDL_SCANCODE_TAB};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzShell& s = shell();
    halvard::ui::Layer& layer = halvard::ui::Layer::get();
    // Static, so the clock runs on from one input to the next and never steps back for the shared
    // layer. It also lets the lambda below read it without a capture.
    static int64_t now = 0;
    halvard::ui::layer_clock().now_ns = [] { return now; };
    halvard::settings::Settings& set = halvard::settings::current();
    // The settings are one shared object that the run overwrites in place; this copy puts them
    // back at the end.
    const halvard::settings::Settings original = set;
    size_t at = 0;
    // Past the end it yields 0 and leaves the position alone, so short inputs still fill every
    // field.
    const auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };

    // Settings values from outside, as settings.ini or the environment may hold them.
    set.internal_scale = byte() % 12;
    // The moduli here reach beyond what the rows allow: this gives 0 to 11 where a row may write
    // only 1 to 4, so the menu also has to cope with bad stored values.
    set.window_scale = byte() % 12;
    set.aspect = static_cast<halvard::settings::Aspect>(byte() % 6);
    set.present_mode = static_cast<halvard::settings::PresentMode>(byte() % 6);
    set.frame_rate = static_cast<halvard::settings::FrameRate>(byte() % 9);
    set.performance = static_cast<halvard::settings::Performance>(byte() % 7);
    set.weight = byte() % 8;
    set.volume = byte() % 130;
    set.right_stick = static_cast<halvard::settings::RightStick>(byte() % 5);
    set.trigger_profile = byte() % 5;
    const uint8_t flags = byte();
    set.fullscreen = flags & 1;
    set.unthrottled = flags & 2;
    set.mute = flags & 4;
    set.confirm_south = flags & 8;
    set.touch_controls = flags & 16;
    // Gives 0 to 1, while the row's own range ends at 0.5.
    set.dead_zone = static_cast<float>(byte()) / 255.0f;
    for (uint32_t& v : set.game_options) v = byte() % 9;
    set.name.assign(reinterpret_cast<const char*>(data + at), std::min<size_t>(size - at, byte() % 16));

    halvard::ui::MenuState state = halvard::ui::fresh_menu(true);
    state.tab = byte() % 4;
    layer.set_interactive(true);
    const SDL_WindowID window = SDL_GetWindowID(s.window());
    int frames = 0;
    // Ends with the input or after 64 drawn frames, which bounds the cost of a long input.
    // Operations that draw nothing aren't counted, but each uses up at least its own byte.
    while (at < size && frames < 64) {
        // The remainder by 6 picks the kind of operation and the high bits its variant: 0x84 is
        // 132, remainder 0, with the top bit set, so a key release.
        const uint8_t op = byte();
        SDL_Event event;
        // SDL_Event is a union; clearing all of it makes the fields not set below read as 0.
        std::memset(&event, 0, sizeof event);
        switch (op % 6) {
        case 0:
        case 1: {
            const SDL_Scancode code = kKeys[byte() % std::size(kKeys)];
            event.type = (op & 0x80) ? SDL_EVENT_KEY_UP : SDL_EVENT_KEY_DOWN;
            event.key.scancode = code;
            event.key.key = SDL_GetKeyFromScancode(code, SDL_KMOD_NONE, false);
            event.key.down = event.type == SDL_EVENT_KEY_DOWN;
            event.key.windowID = window;
            layer.handle_event(event);
            break;
        }
        case 2:
            event.type = (op & 0x80) ? SDL_EVENT_GAMEPAD_BUTTON_UP : SDL_EVENT_GAMEPAD_BUTTON_DOWN;
            event.gbutton.button = byte() % SDL_GAMEPAD_BUTTON_COUNT;
            event.gbutton.down = event.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN;
            layer.handle_event(event);
            break;
        case 3:
            // Bit 0x40 is tested first and wins over 0x80: 0x45 is a motion, 0x81 a release, 0x03
            // a press.
            event.type = (op & 0x40) ? SDL_EVENT_MOUSE_MOTION : (op & 0x80) ? SDL_EVENT_MOUSE_BUTTON_UP
                                                                              : SDL_EVENT_MOUSE_BUTTON_DOWN;
            event.motion.windowID = window;
            // The largest byte gives x 1020 and y 561, just past the 960 by 544 window, so
            // positions outside it occur too.
            event.motion.x = static_cast<float>(byte()) * 4.0f;
            event.motion.y = static_cast<float>(byte()) * 2.2f;
            if (event.type != SDL_EVENT_MOUSE_MOTION) {
                event.button.windowID = window;
                event.button.button = 1 + byte() % 3;
                event.button.down = event.type == SDL_EVENT_MOUSE_BUTTON_DOWN;
                event.button.x = static_cast<float>(byte()) * 4.0f;
                event.button.y = static_cast<float>(byte()) * 2.2f;
            }
            layer.handle_event(event);
            break;
        case 4: {
            std::string text(reinterpret_cast<const char*>(data + at), std::min<size_t>(size - at, byte() % 8));
            at += text.size();
            // Passed as a C string, so a zero byte ends the text early.
            ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
            break;
        }
        // Remainder 5 is the only operation that draws. Time moves on 17 ms first, and the
        // settings are copied just before the frame, so the check compares exactly what this one
        // frame wrote.
        default: {
            now += 17'000'000;
            const halvard::settings::Settings before = set;
            layer.begin_frame();
            const bool keep = halvard::ui::menu_frame(state);
            layer.end_frame();
            ++frames;
            check_written(before, set);
            // The menu asked to close; a fresh one on a fuzzed tab lets the rest of the input go
            // on.
            if (!keep) {
                state = halvard::ui::fresh_menu(true);
                state.tab = byte() % 4;
            }
            break;
        }
        }
    }
    // Undoes what would leak into the next input through the shared layer, settings and menu.
    layer.set_interactive(false);
    set = original;
    halvard::ui::reset_menu_for_tests();
    return 0;
}
