/*
 * Plays a queue of scripted steps against the running interface, one script frame for each tick().
 * attach() loads the steps and, where they need it, opens a virtual gamepad and switches on the
 * shell's scripted input. Each tick first lets go of held inputs whose time is up, then performs
 * the steps that are due; a step that presses something queues its own release for a later tick.
 * Keys, mouse, text and dropped files travel as SDL events, while gamepad changes go straight to
 * the virtual joystick. All of this shares one Driver record, which has no lock.
 */
#include "kit/ui/script_driver.h"

#include "kit/host/input_script.h"
#include "kit/host/shell.h"
#include "kit/settings/env.h"
#include "kit/ui/layer.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <list>
#include <string>
#include <vector>

namespace halvard::ui::script {
namespace {

// One held input and the script frame on which it is let go. A key or mouse button of 0 and an
// empty button list mean there is nothing of that kind to release.
struct PendingRelease {
    uint64_t frame = 0;
    SDL_Keycode key = 0;
    std::vector<int32_t> buttons;
    uint8_t mouse_button = 0;
};

struct Driver {
    host::script::Steps steps;
    uint64_t frame = 0;
    bool attached = false;
    SDL_Joystick* gamepad = nullptr;
    SDL_JoystickID gamepad_id = 0;
    std::vector<PendingRelease> releases;
    // A list, because its strings stay put as more are added: SDL events carry bare pointers to
    // these characters and are read some time after the push.
    std::list<std::string> kept_texts;
};

Driver& driver() {
    static Driver* instance = new Driver;  // lives for the run: pushed events point at its texts
    return *instance;
}

host::Shell* shell() { return Layer::get().shell; }

SDL_WindowID window_id() {
    host::Shell* s = shell();
    SDL_Window* window = s ? s->window() : nullptr;
    return window ? SDL_GetWindowID(window) : 0;
}

// Saturating: a huge count holds until the end of the run, as in the headless shell.
uint64_t release_frame(uint64_t frame, uint64_t count) {
    const uint64_t limit = std::numeric_limits<uint64_t>::max();
    // Compares before adding, so the sum cannot wrap round to a small frame and release the input
    // at once.
    return count > limit - frame ? limit : frame + count;
}

void log_line(const std::string& text) { std::cout << "[script] " << text << std::endl; }

// Sends the key as an event and also tells the shell its new state under the scancode, so the two
// must change together. The scancode is looked up from the key in the current layout.
void push_key(SDL_Keycode key, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    event.key.timestamp = SDL_GetTicksNS();
    event.key.windowID = window_id();
    event.key.key = key;
    event.key.scancode = SDL_GetScancodeFromKey(key, nullptr);
    event.key.down = down;
    SDL_PushEvent(&event);
    if (host::Shell* s = shell()) s->set_scripted_key(static_cast<int>(event.key.scancode), down);
}

void push_mouse_button(uint8_t button, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    event.button.timestamp = SDL_GetTicksNS();
    event.button.windowID = window_id();
    event.button.which = script_mouse_id;
    event.button.button = button;
    event.button.down = down;
    event.button.clicks = 1;
    SDL_PushEvent(&event);
}

void set_button(int32_t button, bool down) {
    // Does nothing without a gamepad, so a release that is still queued is harmless when none is
    // open.
    if (driver().gamepad) SDL_SetJoystickVirtualButton(driver().gamepad, button, down);
}

void release(const PendingRelease& held) {
    if (held.key != 0) push_key(held.key, false);
    if (held.mouse_button != 0) push_mouse_button(held.mouse_button, false);
    for (int32_t button : held.buttons) set_button(button, false);
}

void perform(const host::script::Step& step, uint64_t frame) {
    Driver& d = driver();
    const std::string& action = step.action;
    const std::string& arguments = step.arguments;
    if (action == "key") {
        const host::script::NameAndFrames held = host::script::name_and_frames(arguments, 4);
        const SDL_Keycode key = SDL_GetKeyFromName(held.name.c_str());
        if (key == SDLK_UNKNOWN) {
            log_line("unknown key " + host::script::shown_text(arguments));
            return;
        }
        push_key(key, true);
        // Pressed on frame 10 with a count of 4, the key comes up in the tick of frame 14. The
        // same sum serves gamepad buttons and clicks.
        d.releases.push_back({release_frame(frame, held.count), key, {}, 0});
    } else if (action == "pad") {
        if (!d.gamepad) return;
        const host::script::NameAndFrames held = host::script::name_and_frames(arguments, 4);
        PendingRelease pending{release_frame(frame, held.count), 0, {}, 0};
        // Splits the name at each "+", so "a+b" presses both buttons in this frame and they share
        // one release. An unknown name is logged and skipped while the others still go down; a
        // trailing "+" leaves an empty last name, which is handled as unknown.
        size_t start = 0;
        while (start <= held.name.size()) {
            const size_t plus = held.name.find('+', start);
            const std::string name = held.name.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
            const SDL_GamepadButton button = SDL_GetGamepadButtonFromString(name.c_str());
            if (button == SDL_GAMEPAD_BUTTON_INVALID) {
                log_line("unknown button " + host::script::shown_text(name));
            } else {
                set_button(button, true);
                pending.buttons.push_back(button);
            }
            if (plus == std::string::npos) break;
            start = plus + 1;
        }
        d.releases.push_back(std::move(pending));
    } else if (action == "axis") {
        if (!d.gamepad) return;
        const size_t blank = arguments.find(' ');
        const std::string name = arguments.substr(0, blank);
        // An axis with no value goes to 0, its centre. Nothing is queued to undo an axis step: the
        // axis keeps its value until another step sets it.
        const double value = blank == std::string::npos ? 0.0 : std::strtod(arguments.c_str() + blank + 1, nullptr);
        const SDL_GamepadAxis axis = SDL_GetGamepadAxisFromString(name.c_str());
        if (axis == SDL_GAMEPAD_AXIS_INVALID) {
            log_line("unknown axis " + host::script::shown_text(arguments));
            return;
        }
        SDL_SetJoystickVirtualAxis(d.gamepad, axis, axis_value(value));
    } else if (action == "mouse") {
        float dx = 0.0f;
        float dy = 0.0f;
        char* end = nullptr;
        // strtof leaves end just past the first number, where the second is read from. With a
        // single number the vertical movement is 0.
        dx = std::strtof(arguments.c_str(), &end);
        if (end) dy = std::strtof(end, nullptr);
        SDL_Event event{};
        event.type = SDL_EVENT_MOUSE_MOTION;
        event.motion.timestamp = SDL_GetTicksNS();
        event.motion.windowID = window_id();
        event.motion.which = script_mouse_id;
        event.motion.xrel = dx;
        event.motion.yrel = dy;
        SDL_PushEvent(&event);
    } else if (action == "click") {
        const host::script::NameAndFrames held = host::script::name_and_frames(arguments, 4);
        static const std::pair<const char*, uint8_t> names[] = {
            {"left", 1}, {"middle", 2}, {"right", 3}, {"x1", 4}, {"x2", 5}};
        // 0 marks a name that is not in the table, as the numbers there start at 1.
        uint8_t button = 0;
        for (const auto& [name, number] : names)
            if (held.name == name) button = number;
        if (button == 0) {
            log_line("unknown mouse button " + host::script::shown_text(arguments));
            return;
        }
        push_mouse_button(button, true);
        d.releases.push_back({release_frame(frame, held.count), 0, {}, button});
    } else if (action == "text" || action == "drop") {
        // The text is stored first and the event points at the stored copy, because the step
        // itself is gone once this tick ends.
        d.kept_texts.push_back(arguments);
        SDL_Event event{};
        if (action == "text") {
            event.type = SDL_EVENT_TEXT_INPUT;
            event.text.windowID = window_id();
            event.text.text = d.kept_texts.back().c_str();
        } else {
            event.type = SDL_EVENT_DROP_FILE;
            event.drop.windowID = window_id();
            event.drop.data = d.kept_texts.back().c_str();
        }
        SDL_PushEvent(&event);
    } else if (action == "shot") {
        // Without a name the shot takes the script frame's number: on frame 120 it is "frame_120",
        // with ".bmp" added when it is captured.
        const std::string name = arguments.empty() ? "frame_" + std::to_string(frame) : arguments;
        // One file name inside the screenshot folder, never a path out of it.
        if (const std::string refusal = host::script::shot_name_refusal(name); !refusal.empty()) {
            log_line("shot \"" + host::script::shown_text(name) + "\": " + refusal);
            return;
        }
        if (host::Shell* s = shell()) s->capture_window(host::script::screenshot_folder() + "/" + name + ".bmp");
    } else if (action == "save") {
        host::script::push_save_answer(arguments);
    } else if (action == "quit") {
        // Noted before the quit event is pushed, so the note is already there when the event is
        // handled.
        host::script::note_script_quit();
        SDL_Event event{};
        event.type = SDL_EVENT_QUIT;
        SDL_PushEvent(&event);
    } else {
        log_line("unknown action " + host::script::shown_text(action));
    }
}

void open_gamepad() {
    Driver& d = driver();
    // Set before the gamepad is attached, so its input counts even while the window does not have
    // the focus.
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.naxes = 6;
    desc.nbuttons = 26;
    // One bit for each of the 26 buttons; the axis mask below likewise has six bits for the six
    // axes. Counts and masks have to be changed together.
    desc.button_mask = 0x03FFFFFF;
    desc.axis_mask = 0x3F;
    desc.name = "Halvard input script";
    const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
    if (id != 0) d.gamepad = SDL_OpenJoystick(id);
    if (!d.gamepad) {
        log_line(std::string("cannot attach a virtual gamepad: ") + SDL_GetError());
        return;
    }
    d.gamepad_id = id;
}

void start(bool pad_steps, bool mouse_steps) {
    if (pad_steps) open_gamepad();
    if (mouse_steps)
        if (host::Shell* s = shell()) s->set_scripted_input(true);
}

}  // namespace

int16_t axis_value(double value) {
    // 0.5 becomes 16383.5 and is cut to 16383. Both ends are symmetric, so -1 gives -32767 and the
    // lowest 16-bit value is not used.
    return static_cast<int16_t>(std::trunc(std::clamp(value, -1.0, 1.0) * 32767.0));
}

void attach() {
    Driver& d = driver();
    if (d.attached) return;
    d.attached = true;
    bool pad_steps = false;
    bool mouse_steps = false;
    host::script::load(d.steps, pad_steps, mouse_steps);
    start(pad_steps, mouse_steps);
}

void attach_with(const host::script::Steps& steps, bool pad_steps, bool mouse_steps) {
    Driver& d = driver();
    // Marks the driver attached, so a later attach() does not replace these steps with loaded
    // ones.
    d.attached = true;
    d.steps = steps;
    start(pad_steps, mouse_steps);
}

void tick() {
    Driver& d = driver();
    // With no steps, releases or live file left the frame counter stands still. A live file keeps
    // it running, since new steps may still arrive.
    if (d.steps.steps.empty() && d.releases.empty() && d.steps.live_path.empty()) return;
    // Counted up before use, so the first tick is frame 1 and steps for frame 0 or 1 both run in
    // it.
    const uint64_t frame = ++d.frame;
    if (!d.steps.live_path.empty() && frame % 10 == 0) host::script::read_live(d.steps, frame);
    std::vector<PendingRelease> kept;
    std::vector<PendingRelease> due;
    for (auto& held : d.releases) (held.frame <= frame ? due : kept).push_back(std::move(held));
    d.releases = std::move(kept);
    // Releases go before steps, so an input that ends and starts again on one frame comes up first
    // and then goes down. It also means a hold of 0 frames lasts until the next tick, the same as
    // a hold of 1.
    for (const auto& held : due) release(held);
    // Stops at the first step that lies in the future, so the queue has to be in frame order: an
    // earlier step behind a later one would wait for it.
    while (!d.steps.steps.empty() && d.steps.steps.front().frame <= frame) {
        // Copied, because pop_front destroys the element before perform uses it.
        const host::script::Step step = d.steps.steps.front();
        d.steps.steps.pop_front();
        std::cout << "[script] frame " << frame << ": " << host::script::shown_text(step.action) << " "
                  << host::script::shown_text(step.arguments) << std::endl;
        perform(step, frame);
    }
}

uint64_t frame_for_tests() { return driver().frame; }

// The kept texts are left in place, since events still in SDL's queue may point at them.
void reset_for_tests() {
    Driver& d = driver();
    if (d.gamepad) {
        SDL_CloseJoystick(d.gamepad);
        SDL_DetachVirtualJoystick(d.gamepad_id);
    }
    d.steps = {};
    d.frame = 0;
    d.attached = false;
    d.gamepad = nullptr;
    d.gamepad_id = 0;
    d.releases.clear();
}

}  // namespace halvard::ui::script
