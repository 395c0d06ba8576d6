/*
 * Ties one Dear ImGui context to a shell's window: it sorts the window's SDL events, sizes the
 * style to the display and runs the frame loop of a screen. attach has to succeed first; it makes
 * the context and installs handle_event as the shell's event hook. Events then go to Dear ImGui,
 * set flags such as back or the menu toggle, or both, and the take_ methods read and clear those
 * flags. set_interactive decides whether Dear ImGui gets the input, and drops half-finished input
 * at each switch. run pumps events, builds, presents and paces frames until the screen ends or a
 * quit is requested.
 */
#include "kit/ui/layer.h"

#include "kit/host/shell.h"
#include "kit/settings/env.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "kit/ui/interface_font.h"
#include "kit/ui/script_driver.h"
#include "kit/ui/widgets.h"
#include "runtime/stop_request.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

namespace halvard::ui {
namespace {

// An Escape less than 100 ms before or after a gamepad button press is dropped, and the button
// alone counts. With Escape at 1000 ms, a button at 950 or 1060 drops it; one at 900 does not.
constexpr int64_t kEscapeWindowNs = 100'000'000;
// About 120 frames a second.
constexpr int64_t kFrameNs = 8'333'000;

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void steady_sleep_ns(int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }

// Whether the SDL3 platform backend has been set up in the current context.
bool backend_up = false;

void print_mark() {
    static const bool enabled = env_set("TRACE_AUDIO") || env_set("PERF");
    static uint64_t counter = 0;
    if (enabled) std::cout << "[mark] " << ++counter << std::endl;
}

bool stick_press(uint8_t button) {
    return button == SDL_GAMEPAD_BUTTON_LEFT_STICK || button == SDL_GAMEPAD_BUTTON_RIGHT_STICK;
}

// Whether any open gamepad holds a face button or Start.
bool face_button_held() {
    int count = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&count);
    bool held = false;
    for (int i = 0; ids && i < count && !held; ++i) {
        SDL_Gamepad* pad = SDL_GetGamepadFromID(ids[i]);
        // SDL lists the connected pads; one that has not been opened gives null here.
        if (!pad) continue;
        for (SDL_GamepadButton b : {SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_BUTTON_EAST, SDL_GAMEPAD_BUTTON_WEST,
                                    SDL_GAMEPAD_BUTTON_NORTH, SDL_GAMEPAD_BUTTON_START})
            if (SDL_GetGamepadButton(pad, b)) held = true;
    }
    SDL_free(ids);
    return held;
}

// Kept outside Layer, so reset_for_tests leaves both as they are.
bool (*status_visible)() = nullptr;
void (*status_draw)() = nullptr;

}  // namespace

LayerClock& layer_clock() {
    static LayerClock clock{steady_now_ns, steady_sleep_ns};
    return clock;
}

// A clock without now_ns falls back to the steady clock; one without sleep_ns makes run skip its
// wait.
int64_t now_ns() { return layer_clock().now_ns ? layer_clock().now_ns() : steady_now_ns(); }

float interface_size(float display_height) {
    // A height of 1080 gives 36.72, so 37; 2160 gives 73, which is held at 72.
    const float size = std::round(display_height * 0.034f);
    return std::clamp(size, 16.0f, 72.0f);
}

float panel_margin(float display_width, float display_height) {
    return std::round(std::min(display_width, display_height) * 0.03f);
}

namespace {
// The largest size at which a panel of these units fits the display.
float fitting_size(float display_width, float display_height, float width_units, float height_units) {
    const float margin = panel_margin(display_width, display_height);
    // Panel units are multiples of the text size. On 1920x1080 the margin is 32, so a panel 30
    // units high allows (1080 - 64) / 30 = 33.9, floored to 33, which is below the 37 of
    // interface_size and wins. Rounding up instead could push the panel into the margins.
    const float fits_height = std::floor((display_height - 2 * margin) / height_units);
    const float fits_width = std::floor((display_width - 2 * margin) / width_units);
    return std::min({interface_size(display_height), fits_height, fits_width});
}
}  // namespace

// Takes the layout, wide or narrow, that allows the larger text. In a very small window the floor
// wins, and then a panel may not fit.
float fitted_interface_size(float display_width, float display_height) {
    const float wide = fitting_size(display_width, display_height, kPanelWidthUnits, kPanelHeightUnits);
    const float narrow = fitting_size(display_width, display_height, kNarrowPanelWidthUnits, kNarrowPanelHeightUnits);
    return std::max({wide, narrow, kSmallestTextSize});
}

WindowSize smallest_window() {
    // A unit of height to spare lets the setup's texts show whole, unscrolled, at that size.
    const auto keeps = [](int width, int height) {
        return fitting_size(static_cast<float>(width), static_cast<float>(height), kPanelWidthUnits,
                            kPanelHeightUnits + 1.0f) >= kSmallestTextSize;
    };
    // The margin shrinks with the window, so each side is taken down again until neither moves.
    WindowSize least{480, 272};
    // Where height is the shorter side, the margin is 8 pixels at 272 and 7 at 240, so a lower
    // window can free 2 pixels of width and make another pass worthwhile. Sizes only fall, so the
    // loop ends, and the result is at most 480x272.
    for (bool moved = true; moved;) {
        moved = false;
        for (; least.width > 1 && keeps(least.width - 1, least.height); moved = true) --least.width;
        for (; least.height > 1 && keeps(least.width, least.height - 1); moved = true) --least.height;
    }
    return least;
}

const char* imgui_version() { return IMGUI_VERSION; }

Layer& Layer::get() {
    static Layer layer;
    return layer;
}

// Once attached, a further call returns true without looking at its target. If the shell cannot
// draw, the context is destroyed and `shell` stays unset, so attach can be tried again.
bool Layer::attach(host::Shell& target) {
    if (shell) return true;
    if (!target.has_window()) return false;
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.ConfigNavCursorVisibleAlways = true;
    io.ConfigNavEscapeClearFocusItem = false;
    load_interface_font(io);

    std::string error;
    if (!target.initialize_ui(error)) {
        std::cout << "[ui] cannot draw the interface (" << error << "); no menu" << std::endl;
        ImGui::DestroyContext();
        return false;
    }
    // The shell's renderer may have set the platform up already; it needs the window's events.
    if (!io.BackendPlatformUserData) ImGui_ImplSDL3_InitForOther(target.window());
    backend_up = true;
    ImGui_ImplSDL3_SetGamepadMode(ImGui_ImplSDL3_GamepadMode_AutoAll);
    target.set_event_hook([this](const SDL_Event& event) { return handle_event(event); });
    // Below this the interface could not keep its text readable: no window manager shrinks
    // the window further, whichever shell made it.
    const WindowSize least = smallest_window();
    if (!SDL_SetWindowMinimumSize(target.window(), least.width, least.height))
        std::cout << "[ui] cannot set the window's minimum size: " << SDL_GetError() << std::endl;
    shell = &target;
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    pad_active = target.gamepad() != nullptr ? 1 : 0;
    script::attach();
    return true;
}

bool Layer::handle_event(const SDL_Event& event) {
    const auto forward = [&] {
        if (!interactive) return false;
        if (backend_up) ImGui_ImplSDL3_ProcessEvent(&event);
        return true;
    };
    const auto capture = [&](uint16_t code) {
        capture_armed = false;
        captured = code;
        return true;
    };
    // An armed capture goes first, so the press being bound does not also act on the screen. A key
    // gives its scancode, mouse buttons 1 to 5 give 0x201 to 0x205, above SDL's scancodes, and
    // Escape or a gamepad button gives 0.
    if (capture_armed && interactive) {
        switch (event.type) {
        case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
            pad_active = 1;
            pad_button_time = now_ns();
            return capture(0);
        case SDL_EVENT_MOUSE_BUTTON_DOWN:
            if (event.button.button >= 1 && event.button.button <= 5)
                return capture(static_cast<uint16_t>(0x200 + event.button.button));
            pad_active = 0;
            return forward();
        case SDL_EVENT_KEY_DOWN:
            // A key held since before the capture sends repeats; they are swallowed so that only a
            // fresh press is taken.
            if (event.key.repeat) return true;
            if (event.key.scancode == SDL_SCANCODE_ESCAPE) return capture(0);
            return capture(static_cast<uint16_t>(event.key.scancode & 0xFFFF));
        default:
            break;
        }
    }
    switch (event.type) {
    case SDL_EVENT_QUIT:
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
        quit_requested = true;
        return forward();
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
        // Dear ImGui does not get Escape in either mode; the press is noted with its time for
        // resolve_escape. Repeats are skipped, or a held key would keep moving escape_time and the
        // wait would not end.
        if (event.key.scancode == SDL_SCANCODE_ESCAPE) {
            if (event.type == SDL_EVENT_KEY_DOWN && !event.key.repeat) {
                escape_pending = true;
                escape_time = now_ns();
            }
            return true;
        }
        if (event.type == SDL_EVENT_KEY_DOWN) {
            pad_active = 0;
            if (event.key.scancode == SDL_SCANCODE_F8 && !event.key.repeat) print_mark();
        }
        return forward();
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_WHEEL:
        pad_active = 0;
        return forward();
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
        // Just under half of the axis range, so slight stick drift does not count as using the
        // pad.
        if (std::abs(static_cast<int>(event.gaxis.value)) > 16000) pad_active = 1;
        return forward();
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN: {
        pad_active = 1;
        pad_button_time = now_ns();
        if (escape_pending && pad_button_time - escape_time <= kEscapeWindowNs - 1) escape_pending = false;
        const uint8_t button = event.gbutton.button;
        if (stick_press(button)) {
            const auto other = button == SDL_GAMEPAD_BUTTON_LEFT_STICK ? SDL_GAMEPAD_BUTTON_RIGHT_STICK
                                                                       : SDL_GAMEPAD_BUTTON_LEFT_STICK;
            SDL_Gamepad* pad = SDL_GetGamepadFromID(event.gbutton.which);
            // The pair is recognised at its second press; the first, with the other stick still
            // up, goes to print_mark.
            if (pad && SDL_GetGamepadButton(pad, other))
                menu_toggle = true;
            else
                print_mark();
        }
        return forward();
    }
    case SDL_EVENT_GAMEPAD_ADDED:
    case SDL_EVENT_GAMEPAD_REMOVED:
        // Forwarded even when not interactive, because the backend refreshes its list of pads on
        // these events.
        if (backend_up) ImGui_ImplSDL3_ProcessEvent(&event);
        return false;
    case SDL_EVENT_DROP_FILE:
        // A name from outside: kept as a path, never given to ImGui as text to format.
        if (event.drop.data) dropped_file = install::path_from_utf8(event.drop.data);
        return true;
    default:
        return forward();
    }
}

void Layer::set_interactive(bool on) {
    if (on == interactive) return;
    interactive = on;
    if (ImGui::GetCurrentContext()) {
        ImGuiIO& io = ImGui::GetIO();
        // A key held across the switch could otherwise stay down in Dear ImGui, since its release
        // may arrive while input is withheld.
        io.ClearEventsQueue();
        io.ClearInputKeys();
        if (on)
            io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
        else
            io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    }
    if (shell) shell->set_pointer_free(on);
    menu_toggle = false;
    back = false;
    capture_armed = false;
    captured.reset();
    escape_pending = false;
    // Keeps gamepad navigation off until begin_frame finds the buttons released.
    pad_nav_ready = false;
}

bool Layer::confirm_south() const { return settings::current().confirm_south; }

void Layer::begin_binding_capture() {
    capture_armed = true;
    captured.reset();
    escape_pending = false;
}

std::optional<uint16_t> Layer::take_captured_binding() {
    std::optional<uint16_t> code = captured;
    captured.reset();
    return code;
}

void Layer::resolve_escape() {
    // Polled by the take_ methods, since only time settles an Escape: it must be 100 ms old, which
    // leaves a following button press the chance to cancel it. The test further down drops one
    // that came too soon after a button.
    if (!escape_pending || now_ns() - escape_time < kEscapeWindowNs) return;
    escape_pending = false;
    if (escape_time - pad_button_time >= kEscapeWindowNs) {
        if (interactive)
            back = true;
        else
            menu_toggle = true;
    }
}

bool Layer::take_menu_toggle() {
    resolve_escape();
    const bool was = menu_toggle;
    menu_toggle = false;
    return was;
}

bool Layer::take_back() {
    resolve_escape();
    const bool was = back;
    back = false;
    return was;
}

std::optional<std::filesystem::path> Layer::take_dropped_file() {
    std::optional<std::filesystem::path> file = std::move(dropped_file);
    // A moved-from optional still holds a value, so without the reset the next call would report a
    // file again.
    dropped_file.reset();
    return file;
}

void Layer::apply_theme() {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float computed = fitted_interface_size(display.x, display.y);
    // The style is rebuilt only when the text size changes, and the new one replaces it whole, so
    // changes made to it elsewhere are lost then. Size 37 gives a scale of 37 / 20 = 1.85.
    if (computed == size) return;
    size = computed;
    ImGui::GetStyle() = make_style(size / 20.0f, size);
}

void Layer::begin_frame() {
    shell->begin_ui_frame();
    // The platform's new frame sets DisplaySize, which apply_theme reads, so it has to come before
    // that call.
    if (backend_up) ImGui_ImplSDL3_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigNavSwapGamepadButtons = !confirm_south();
    // Without this wait, the button that opened a screen could also activate an item on it. Once
    // set, the flag holds until the next switch in set_interactive.
    if (!pad_nav_ready && !face_button_held()) pad_nav_ready = true;
    if (pad_nav_ready)
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    else
        io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
    apply_theme();
    ImGui::NewFrame();
    status_text.clear();
}

void Layer::end_frame() {
    ImGui::Render();
    shell->set_ui_draw_data(ImGui::GetDrawData());
}

// Returns true when `frame` ended the screen by returning false, and false when no shell is
// attached or the program is to quit. Events are pumped once before the loop, so the first frame
// already sees them.
bool Layer::run(const std::function<bool()>& frame, bool over_game) {
    if (!shell) return false;
    int64_t t = now_ns();
    script::tick();
    if (!shell->pump_events()) {
        quit_requested = true;
        return false;
    }
    for (;;) {
        // A stop signal ends every screen the way a closed window does, within a frame.
        if (corvane::stop_request() != nullptr) quit_requested = true;
        // Tested before begin_frame, so no Dear ImGui frame is left open on the way out.
        if (quit_requested) return false;
        begin_frame();
        const bool keep = frame();
        ImGui::Render();
        shell->set_ui_draw_data(ImGui::GetDrawData());
        shell->present_ui(over_game);
        if (!keep) return true;
        // Work of 3 ms leaves 5.333 ms to sleep; a present that blocks for longer than a frame
        // leaves none. The time is taken afresh after the sleep, so a late frame is not made up
        // for.
        const int64_t left = kFrameNs - (now_ns() - t);
        if (left > 0 && layer_clock().sleep_ns) layer_clock().sleep_ns(left);
        t = now_ns();
        script::tick();
        if (!shell->pump_events()) {
            quit_requested = true;
            return false;
        }
    }
}

void Layer::reset_for_tests() {
    if (ImGui::GetCurrentContext()) {
        // The backend keeps its data in the context, so it has to shut down before the context
        // goes.
        if (backend_up) ImGui_ImplSDL3_Shutdown();
        ImGui::DestroyContext();
    }
    backend_up = false;
    *this = Layer{};
}

bool attach(host::Shell& shell) { return Layer::get().attach(shell); }

void set_status_overlay(bool (*visible)(), void (*draw)()) {
    status_visible = visible;
    status_draw = draw;
}

// With no overlay registered this answers false, and drawing does nothing.
bool status_overlay_visible() { return status_visible && status_visible(); }
void draw_status_overlay() {
    if (status_draw) status_draw();
}

}  // namespace halvard::ui
