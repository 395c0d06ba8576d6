/*
 * Turns the keys held at one moment into PSP buttons and deflections, and mouse motion into camera
 * motion. A single constant table, indexed by the action's number, gives both the texts for the
 * settings and the button bits, so the lookups and the full reading cannot disagree. Key state
 * comes in through the caller's query, and nothing is kept between calls.
 */
#include "kit/host/input/input_actions.h"

namespace halvard::input {
namespace {

struct ActionRow {
    ActionInfo info;
    uint32_t buttons;
};

// Rows must follow the order of Action, because the enum value is used directly as the index. A
// mask of 0 marks the actions that read reports as a deflection instead of a button.
constexpr ActionRow action_table[action_count] = {
    {{"stick_up", "Move forward"}, 0},
    {{"stick_left", "Move left"}, 0},
    {{"stick_down", "Move back"}, 0},
    {{"stick_right", "Move right"}, 0},
    {{"triangle", "\xE2\x96\xB3"}, 0x1000},
    {{"circle", "\xE2\x97\x8B  (confirm)"}, 0x2000},
    {{"cross", "\xC3\x97  (back)"}, 0x4000},
    {{"square", "\xE2\x96\xA1"}, 0x8000},
    {{"l", "L"}, 0x100},
    {{"r", "R"}, 0x200},
    {{"start", "START"}, 0x8},
    {{"select", "SELECT"}, 0x1},
    {{"dpad_up", "D-pad up"}, 0x10},
    {{"dpad_left", "D-pad left"}, 0x80},
    {{"dpad_down", "D-pad down"}, 0x40},
    {{"dpad_right", "D-pad right"}, 0x20},
    {{"camera_up", "Camera up"}, 0},
    {{"camera_left", "Camera left"}, 0},
    {{"camera_down", "Camera down"}, 0},
    {{"camera_right", "Camera right"}, 0},
};

}  // namespace

const ActionInfo& info(Action action) {
    return action_table[static_cast<std::size_t>(action)].info;
}

uint32_t psp_buttons(Action action) {
    return action_table[static_cast<std::size_t>(action)].buttons;
}

ActionState read(const BindingTable& table, const KeyQuery& held) {
    std::array<bool, action_count> active{};
    ActionState state;
    for (std::size_t i = 0; i < action_count; ++i) {
        const Binding& keys = table[i];
        active[i] = (keys[0] != 0 && held(keys[0])) || (keys[1] != 0 && held(keys[1]));
        // Masks are ORed together, so start and select held at once give 0x8 | 0x1 = 0x9.
        if (active[i]) state.buttons |= action_table[i].buttons;
    }
    // Left alone gives 0 - 127 = -127 and right alone 127; y grows downwards, so up is negative.
    auto on = [&](Action action) { return active[static_cast<std::size_t>(action)] ? 127 : 0; };
    state.stick_x = on(Action::stick_right) - on(Action::stick_left);
    state.stick_y = on(Action::stick_down) - on(Action::stick_up);
    state.camera_x = on(Action::camera_right) - on(Action::camera_left);
    state.camera_y = on(Action::camera_down) - on(Action::camera_up);
    return state;
}

std::pair<float, float> mouse_turn(float dx, float dy, float sensitivity, bool invert_x,
                                   bool invert_y, float scale) {
    const float s = sensitivity * scale;
    float x = dx * s;
    float y = dy * s;
    if (invert_x) x = -x;
    if (invert_y) y = -y;
    return {x, y};
}

}  // namespace halvard::input
