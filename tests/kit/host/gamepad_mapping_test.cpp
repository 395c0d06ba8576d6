/*
 * Checks how a controller's buttons and axes become the pad state a game reads. Each test of the
 * reading describes a controller as a Pad, hands it to read(), which serves read_gamepad through
 * two lookups, and compares the Result. State and left stick sums go in as a start value and come
 * back changed, so a test can show both what a read adds and what it leaves alone. Names, byte
 * conversion and the trace line are checked by direct calls.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "kit/host/gamepad_mapping.h"

namespace {

using namespace halvard::host;

// A button is held when it is in the set, and an axis missing from the map rests at 0, so a test
// lists only what it moves.
struct Pad {
    std::set<GamepadButton> buttons;
    std::map<GamepadAxis, float> axes;
};

// The left stick's sums are kept outside the state, so that deflections from several sources can
// be added before pad_byte makes a byte of them.
struct Result {
    PadState state;
    int left_x = 0;
    int left_y = 0;
};

// Takes start by value: the caller's copy stays as it was, and the changed one is returned.
Result read(const PadTuning& tuning, const Pad& pad, Result start = {}) {
    read_gamepad(
        tuning, [&](GamepadButton b) { return pad.buttons.count(b) > 0; },
        [&](GamepadAxis a) {
            auto it = pad.axes.find(a);
            return it == pad.axes.end() ? 0.0f : it->second;
        },
        start.state, start.left_x, start.left_y);
    return start;
}

TEST(GamepadNames, ButtonsAndAxesIgnoringCase) {
    EXPECT_EQ(gamepad_button_from_name("a"), GamepadButton::a);
    EXPECT_EQ(gamepad_button_from_name("DPUP"), GamepadButton::dpup);
    EXPECT_EQ(gamepad_button_from_name("LeftShoulder"), GamepadButton::leftshoulder);
    EXPECT_EQ(gamepad_button_from_name("misc6"), GamepadButton::misc6);
    EXPECT_EQ(gamepad_button_from_name("touchpad"), GamepadButton::touchpad);
    for (const char* text : {"", "dpu", "a ", " a", "+a", "south"}) EXPECT_FALSE(gamepad_button_from_name(text)) << text;
    // The cast relies on the enum running from 0 to gamepad_button_count - 1 without gaps.
    for (int i = 0; i < gamepad_button_count; ++i) {
        auto button = static_cast<GamepadButton>(i);
        EXPECT_EQ(gamepad_button_from_name(gamepad_button_name(button)), button) << i;
    }

    EXPECT_EQ(gamepad_axis_from_name("LeftX"), GamepadAxis::leftx);
    EXPECT_EQ(gamepad_axis_from_name("+righty"), GamepadAxis::righty);
    EXPECT_EQ(gamepad_axis_from_name("-RIGHTTRIGGER"), GamepadAxis::righttrigger);
    // One leading sign is skipped, a second is not, and a sign alone names no axis.
    for (const char* text : {"", "+", "++leftx", "left", "leftx "}) EXPECT_FALSE(gamepad_axis_from_name(text)) << text;
}

TEST(GamepadMapping, ButtonsFollowTheConfirmSetting) {
    // Expected bits with the default confirm setting. A button listed with 0 has no bit in the pad
    // state.
    const std::pair<GamepadButton, uint32_t> east_confirm[] = {
        {GamepadButton::dpup, 0x10}, {GamepadButton::dpright, 0x20}, {GamepadButton::dpdown, 0x40},
        {GamepadButton::dpleft, 0x80}, {GamepadButton::leftshoulder, 0x100}, {GamepadButton::rightshoulder, 0x200},
        {GamepadButton::start, 0x8}, {GamepadButton::back, 0x1}, {GamepadButton::y, 0x1000},
        {GamepadButton::x, 0x8000}, {GamepadButton::a, 0x4000}, {GamepadButton::b, 0x2000},
        {GamepadButton::guide, 0}, {GamepadButton::leftstick, 0}, {GamepadButton::touchpad, 0},
        {GamepadButton::paddle1, 0}, {GamepadButton::misc1, 0},
    };
    PadTuning tuning;
    for (const auto& [button, bits] : east_confirm) {
        EXPECT_EQ(read(tuning, {{button}, {}}).state.buttons, bits) << gamepad_button_name(button);
    }
    tuning.confirm = 1;
    EXPECT_EQ(read(tuning, {{GamepadButton::a}, {}}).state.buttons, 0x2000u);
    EXPECT_EQ(read(tuning, {{GamepadButton::b}, {}}).state.buttons, 0x4000u);
}

TEST(GamepadMapping, TriggersPressBeyondTheTriggerPoint) {
    PadTuning tuning;
    tuning.trigger = 0.25f;
    // The trigger point itself does not press: 0.25 gives 0, 0.26 gives 0x100. 0.25 is exact as a
    // float, so rounding cannot blur that edge.
    struct Case {
        float left;
        float right;
        uint32_t buttons;
    } cases[] = {{0.25f, 0.25f, 0}, {0.26f, 0.0f, 0x100}, {0.0f, 1.0f, 0x200}, {1.0f, 1.0f, 0x300}};
    for (const auto& c : cases) {
        Pad pad{{}, {{GamepadAxis::lefttrigger, c.left}, {GamepadAxis::righttrigger, c.right}}};
        EXPECT_EQ(read(tuning, pad).state.buttons, c.buttons) << c.left << " " << c.right;
    }
    tuning.trigger_profile = 9;  // past this game's rows: the standard mapping
    EXPECT_EQ(read(tuning, {{}, {{GamepadAxis::lefttrigger, 1.0f}}}).state.buttons, 0x100u);
}

TEST(GamepadMapping, SticksRescaleBeyondTheDeadZone) {
    PadTuning tuning;
    tuning.dead_zone = 0.2f;
    // Travel beyond the zone is stretched over the full range: 0.6 gives (0.6 - 0.2) / (1 - 0.2) =
    // 0.5. For (1, 1) the length is 1.414, so each axis becomes 0.707, and 0.707 x 127 = 89.8 is
    // cut to 89.
    struct Case {
        float x;
        float y;
        int left_x;
        int left_y;
    } cases[] = {
        {0.1f, 0.1f, 0, 0},       // magnitude 0.141: inside
        {0.2f, 0.0f, 0, 0},       // at the zone: inside
        {1.0f, 0.0f, 127, 0},
        {0.6f, 0.0f, 63, 0},      // trunc(0.5 x 127)
        {-1.0f, 0.0f, -127, 0},
        {0.0f, -0.6f, 0, -63},
        {1.0f, 1.0f, 89, 89},     // beyond full travel: scaled back to the unit circle
    };
    for (const auto& c : cases) {
        Pad pad{{}, {{GamepadAxis::leftx, c.x}, {GamepadAxis::lefty, c.y}}};
        Result r = read(tuning, pad);
        EXPECT_EQ(r.left_x, c.left_x) << c.x << "," << c.y;
        EXPECT_EQ(r.left_y, c.left_y) << c.x << "," << c.y;
        EXPECT_EQ(r.state.lx, 0x80);  // only the accumulators change
    }

    // The keyboard's full deflection and the stick's add up; the byte clamps.
    Result keyboard;
    keyboard.left_x = 127;
    Result r = read(tuning, {{}, {{GamepadAxis::leftx, 1.0f}}}, keyboard);
    // The sum itself is not limited; pad_byte cuts 254 + 128 = 382 to 255.
    EXPECT_EQ(r.left_x, 254);
    EXPECT_EQ(pad_byte(r.left_x), 255);
}

TEST(GamepadMapping, RightStickAsCameraAsDpadOrOff) {
    PadTuning tuning;
    tuning.dead_zone = 0.2f;
    // Unlike the left stick, the right one goes straight into the state as bytes: 127 + 128 = 255,
    // with the resting axis at 128.
    Result r = read(tuning, {{}, {{GamepadAxis::rightx, 1.0f}}});
    EXPECT_EQ(r.state.rx, 255);
    EXPECT_EQ(r.state.ry, 128);
    EXPECT_EQ(r.state.buttons, 0u);

    // Values other than the centre are needed here: a read that reset the bytes to 128 would
    // otherwise go unnoticed.
    Result keep;
    keep.state.rx = 7;
    keep.state.ry = 9;
    r = read(tuning, {{}, {{GamepadAxis::rightx, 0.1f}}}, keep);  // inside the zone: left as it was
    EXPECT_EQ(r.state.rx, 7);
    EXPECT_EQ(r.state.ry, 9);

    tuning.invert_camera_x = true;
    tuning.invert_camera_y = true;
    r = read(tuning, {{}, {{GamepadAxis::rightx, 1.0f}}});
    EXPECT_EQ(r.state.rx, 1);  // byte(-127)
    EXPECT_EQ(r.state.ry, 128);
    // Full negative y becomes 127 when inverted, and 127 + 128 = 255.
    r = read(tuning, {{}, {{GamepadAxis::righty, -1.0f}}});
    EXPECT_EQ(r.state.ry, 255);

    // Back to the defaults, so that the inversions do not carry over into the next mode.
    tuning = {};
    tuning.right_stick = 1;
    tuning.right_stick_zone = 0.5f;
    // Each axis is compared with the zone on its own: (0.5, 0.5) presses nothing although its
    // length is 0.707, and (0.9, 0.9) presses two directions, 0x20 | 0x40 = 0x60.
    struct Case {
        float x;
        float y;
        uint32_t buttons;
    } cases[] = {{0.5f, 0.5f, 0}, {-0.5f, -0.5f, 0}, {0.51f, 0.0f, 0x20}, {-0.51f, 0.0f, 0x80},
                 {0.0f, -0.9f, 0x10}, {0.0f, 0.9f, 0x40}, {0.9f, 0.9f, 0x60}};
    for (const auto& c : cases) {
        r = read(tuning, {{}, {{GamepadAxis::rightx, c.x}, {GamepadAxis::righty, c.y}}});
        EXPECT_EQ(r.state.buttons, c.buttons) << c.x << "," << c.y;
        EXPECT_EQ(r.state.rx, 128);
    }

    tuning.right_stick = 2;
    r = read(tuning, {{}, {{GamepadAxis::rightx, 1.0f}, {GamepadAxis::righty, 1.0f}}});
    EXPECT_EQ(r.state, PadState{});
}

TEST(GamepadMapping, AnalogBytes) {
    // The value is shifted by 128 and clamped to 0..255, so full deflection gives 1 on one side
    // and 255 on the other.
    const std::pair<int, int> cases[] = {{-300, 0}, {-129, 0}, {-128, 0}, {-127, 1}, {0, 128},
                                         {126, 254}, {127, 255}, {254, 255}};
    for (const auto& [value, byte] : cases) EXPECT_EQ(pad_byte(value), byte) << value;
}

TEST(GamepadMapping, TraceLineIsLowerCaseHexWithoutLeadingZeros) {
    PadState pad;
    EXPECT_EQ(pad_trace_line(pad), "[pad] buttons 0x0 analog 128,128 right 128,128");
    pad.buttons = 0x4A00;
    // Setting lx and ry to opposite ends shows the order of the four printed values.
    pad.lx = 1;
    pad.ry = 255;
    EXPECT_EQ(pad_trace_line(pad), "[pad] buttons 0x4a00 analog 1,128 right 128,255");
}

}  // namespace
