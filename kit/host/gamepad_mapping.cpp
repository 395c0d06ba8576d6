/*
 * Translates a host gamepad into the guest's button bits and stick values according to the current
 * settings. The SDL overload of read_gamepad wraps the device in two query functions, the next one
 * adds the tuning, and the last does the mapping, so the mapping itself can run without a device.
 * Results are merged into what the caller passes: buttons are added to those already set, the left
 * stick is added to running sums, and the right stick is overwritten only when it leaves its dead
 * zone. The name functions translate between the enumerations and the text tables.
 */
#include "kit/host/gamepad_mapping.h"

#include <SDL3/SDL_gamepad.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"

namespace halvard::host {
namespace {

// The enumerations are SDL's, value for value: read_gamepad casts between them.
static_assert(static_cast<int>(GamepadButton::dpup) == SDL_GAMEPAD_BUTTON_DPAD_UP);
static_assert(static_cast<int>(GamepadButton::misc1) == SDL_GAMEPAD_BUTTON_MISC1);
static_assert(static_cast<int>(GamepadButton::misc6) == SDL_GAMEPAD_BUTTON_MISC6);
// Ties the size of the name table to SDL's, so a library with more buttons fails to build until
// the table is extended.
static_assert(gamepad_button_count == SDL_GAMEPAD_BUTTON_COUNT);
static_assert(static_cast<int>(GamepadAxis::righttrigger) == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER);
static_assert(gamepad_axis_count == SDL_GAMEPAD_AXIS_COUNT);

// Indexed by the enumeration's value, so the order must match it. A missing entry would still
// compile and leave a null pointer at the end, which the name search would then read.
constexpr const char* button_names[gamepad_button_count] = {
    "a", "b", "x", "y", "back", "guide", "start", "leftstick", "rightstick", "leftshoulder",
    "rightshoulder", "dpup", "dpdown", "dpleft", "dpright", "misc1", "paddle1", "paddle2",
    "paddle3", "paddle4", "touchpad", "misc2", "misc3", "misc4", "misc5", "misc6",
};

constexpr const char* axis_names[gamepad_axis_count] = {
    "leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger",
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast to unsigned char is needed because tolower is undefined for negative
        // characters.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The part of a stick's deflection beyond the dead zone, rescaled to full
// travel: the factor for each component, or 0 inside the zone.
float stick_scale(float x, float y, float dead_zone) {
    const float r = std::sqrt(x * x + y * y);
    // Written as a negation so that a NaN also counts as inside the zone. A stick at rest stops
    // here too, even with a dead zone of 0, which keeps the division by r below from meeting zero.
    if (!(r > dead_zone)) return 0.0f;
    // With a dead zone of 0.2, a push of 0.6 along x is half of the remaining travel: the factor
    // is 0.5 / 0.6, and x times it gives 0.5. The limit of 1 holds a corner such as 1,1 to about
    // 0.707 on each axis.
    return std::min((r - dead_zone) / (1.0f - dead_zone), 1.0f) / r;
}

}  // namespace

const char* gamepad_button_name(GamepadButton button) {
    const int index = static_cast<int>(button);
    // A value outside the table, such as SDL's invalid button -1, gives an empty string rather
    // than a null pointer.
    return index >= 0 && index < gamepad_button_count ? button_names[index] : "";
}

const char* gamepad_axis_name(GamepadAxis axis) {
    const int index = static_cast<int>(axis);
    return index >= 0 && index < gamepad_axis_count ? axis_names[index] : "";
}

std::optional<GamepadButton> gamepad_button_from_name(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (int i = 0; i < gamepad_button_count; ++i) {
        if (equal_ignoring_case(text, button_names[i])) return static_cast<GamepadButton>(i);
    }
    return std::nullopt;
}

std::optional<GamepadAxis> gamepad_axis_from_name(std::string_view text) {
    // One leading sign is skipped, so "+leftx" and "-LeftX" both name leftx; the direction is not
    // reported. A lone sign leaves empty text, which matches no name.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    for (int i = 0; i < gamepad_axis_count; ++i) {
        if (equal_ignoring_case(text, axis_names[i])) return static_cast<GamepadAxis>(i);
    }
    return std::nullopt;
}

PadTuning pad_tuning() {
    // Read once for the whole process, unlike the settings below, which are fetched at each call
    // so that a change takes effect at the next read.
    static const bool trace = env_set("TRACE_PAD");
    const settings::Settings& s = settings::current();
    PadTuning t;
    t.dead_zone = s.dead_zone;
    t.trigger = s.trigger;
    t.trigger_profile = s.trigger_profile;
    t.right_stick_zone = s.right_stick_zone;
    // read_gamepad compares this number with 0 and 1, so the order of the settings enumeration
    // matters there.
    t.right_stick = static_cast<uint32_t>(s.right_stick);
    t.invert_camera_x = s.invert_camera_x;
    t.invert_camera_y = s.invert_camera_y;
    t.confirm = s.confirm_south ? 1 : 0;
    t.trace = trace;
    return t;
}

uint8_t pad_byte(int value) {
    // Limits after adding the centre: 127 gives 255, -128 gives 0, and a sum such as 200 stops at
    // 255.
    return static_cast<uint8_t>(std::clamp(value + 128, 0, 255));
}

void read_gamepad(const PadTuning& t, const ButtonQuery& button, const AxisQuery& axis,
                  PadState& state, int& left_x, int& left_y) {
    struct Mapping {
        GamepadButton button;
        uint32_t bits;
    };
    // The confirm choice swaps only the south and east buttons; the other ten mappings are fixed.
    const uint32_t south = t.confirm == 0 ? pad_button::cross : pad_button::circle;
    const uint32_t east = t.confirm == 0 ? pad_button::circle : pad_button::cross;
    const Mapping mappings[] = {
        {GamepadButton::dpup, pad_button::up},
        {GamepadButton::dpright, pad_button::right},
        {GamepadButton::dpdown, pad_button::down},
        {GamepadButton::dpleft, pad_button::left},
        {GamepadButton::leftshoulder, pad_button::l},
        {GamepadButton::rightshoulder, pad_button::r},
        {GamepadButton::start, pad_button::start},
        {GamepadButton::back, pad_button::select},
        {GamepadButton::y, pad_button::triangle},
        {GamepadButton::x, pad_button::square},
        {GamepadButton::a, south},
        {GamepadButton::b, east},
    };
    for (const Mapping& m : mappings) {
        // Bits are only ever added, so buttons set earlier from another source stay down.
        if (button(m.button)) state.buttons |= m.bits;
    }

    // The profile supplies a whole mask for each trigger, so one trigger can press several
    // buttons. A trigger resting exactly at the threshold does not count.
    const TriggerProfile& triggers = trigger_profile(t.trigger_profile);
    if (axis(GamepadAxis::lefttrigger) > t.trigger) state.buttons |= triggers.left_buttons;
    if (axis(GamepadAxis::righttrigger) > t.trigger) state.buttons |= triggers.right_buttons;

    // The stick acts as a directional pad. Each axis is tested by itself, so a diagonal presses
    // two directions; positive y is down, and the camera inversion does not apply.
    if (t.right_stick == 1) {
        const float x = axis(GamepadAxis::rightx);
        const float y = axis(GamepadAxis::righty);
        const float zone = t.right_stick_zone;
        if (x < -zone) state.buttons |= pad_button::left;
        if (x > zone) state.buttons |= pad_button::right;
        if (y < -zone) state.buttons |= pad_button::up;
        if (y > zone) state.buttons |= pad_button::down;
    } else if (t.right_stick == 0) {
        float x = axis(GamepadAxis::rightx);
        float y = axis(GamepadAxis::righty);
        if (t.invert_camera_x) x = -x;
        if (t.invert_camera_y) y = -y;
        // Inside the dead zone rx and ry are not written, so a value put there earlier survives.
        if (const float s = stick_scale(x, y, t.dead_zone); s != 0.0f) {
            // Truncated toward zero: half travel is 63.5, becomes 63 and is stored as 191. Full
            // travel gives 255 one way and 1 the other.
            state.rx = pad_byte(static_cast<int>(std::trunc(x * s * 127.0f)));
            state.ry = pad_byte(static_cast<int>(std::trunc(y * s * 127.0f)));
        }
    }

    const float x = axis(GamepadAxis::leftx);
    const float y = axis(GamepadAxis::lefty);
    if (const float s = stick_scale(x, y, t.dead_zone); s != 0.0f) {
        // Added as a signed offset without the centre of 128, so the caller can sum several
        // devices before turning the total into a byte.
        left_x += std::clamp(static_cast<int>(std::trunc(x * s * 127.0f)), -128, 127);
        left_y += std::clamp(static_cast<int>(std::trunc(y * s * 127.0f)), -128, 127);
    }
}

void read_gamepad(const ButtonQuery& button, const AxisQuery& axis, PadState& state, int& left_x,
                  int& left_y) {
    read_gamepad(pad_tuning(), button, axis, state, left_x, left_y);
}

void read_gamepad(SDL_Gamepad* gamepad, PadState& state, int& left_x, int& left_y) {
    // Without a gamepad the state and the sums stay as they were.
    if (!gamepad) return;
    read_gamepad(
        [gamepad](GamepadButton b) {
            return SDL_GetGamepadButton(gamepad, static_cast<SDL_GamepadButton>(static_cast<int>(b)));
        },
        [gamepad](GamepadAxis a) {
            // SDL's axes run from -32768 to 32767, so the lowest value would come out just below
            // -1 without the limit.
            const float v = SDL_GetGamepadAxis(gamepad, static_cast<SDL_GamepadAxis>(static_cast<int>(a))) / 32767.0f;
            return std::clamp(v, -1.0f, 1.0f);
        },
        state, left_x, left_y);
}

std::string pad_trace_line(const PadState& pad) {
    // The longest possible line is 53 characters, well within the buffer.
    char line[96];
    std::snprintf(line, sizeof line, "[pad] buttons 0x%x analog %u,%u right %u,%u", pad.buttons,
                  static_cast<unsigned>(pad.lx), static_cast<unsigned>(pad.ly), static_cast<unsigned>(pad.rx),
                  static_cast<unsigned>(pad.ry));
    return line;
}

}  // namespace halvard::host
