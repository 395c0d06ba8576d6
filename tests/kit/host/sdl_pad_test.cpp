// The windowed shells' pad sampler: bindings, scripted keys, camera keys, touch, the
// resume mask and the gamepad list over SDL virtual joysticks.

#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <string>

#include "kit/host/input/input_actions.h"
#include "kit/host/sdl_pad.h"
#include "kit/host/touch_controls.h"
#include "kit/settings/settings.h"

namespace {

using namespace halvard;
using namespace halvard::host;

// SDL scancodes, which name a key by its position on the keyboard.
constexpr uint32_t key_d = 7;       // stick_right by default
constexpr uint32_t key_space = 44;  // cross by default

class SdlPadTest : public testing::Test {
protected:
    // The sampler reads the process-wide settings, so each test starts from known bindings, dead
    // zone and right stick mode, and the player's values are put back afterwards.
    void SetUp() override {
        saved_ = settings::current();
        settings::current().bindings = input::default_bindings();
        settings::current().dead_zone = 0.2f;
        settings::current().right_stick = settings::RightStick::camera;
    }
    void TearDown() override { settings::current() = saved_; }

    settings::Settings saved_;
};

TEST_F(SdlPadTest, ScriptedKeysCameraKeysAndTouch) {
    SdlPad pad;
    pad.set_scripted_key(key_space, true);
    pad.set_scripted_key(0, true);    // out of range: ignored
    pad.set_scripted_key(600, true);
    // The second argument tells whether the pointer is captured, the third is the mouse button
    // mask, the fourth the touch controls and the last the frame number.
    pad.sample(false, false, 0, nullptr, 1);
    EXPECT_EQ(pad.pad.buttons, 0x4000u);
    EXPECT_EQ(pad.pad.lx, 128);

    // A bound mouse button counts only while the pointer is captured.
    input::binding(settings::current().bindings, input::Action::triangle) = {514, 0};
    // Code 514 is 512 + 2, mouse button 2, which the sampler looks up as bit 2 of the mask. The
    // space key is released so that only the mouse can press something.
    pad.set_scripted_key(key_space, false);
    pad.sample(false, false, 1u << 2, nullptr, 1);
    EXPECT_EQ(pad.pad.buttons, 0u);
    pad.sample(false, true, 1u << 2, nullptr, 1);
    EXPECT_EQ(pad.pad.buttons, 0x1000u);

    // Camera keys: analog bytes in camera mode, d-pad bits in d-pad mode, nothing when off.
    const input::KeyCode camera_left = input::binding(settings::current().bindings, input::Action::camera_left)[0];
    // Code 0 means unbound, and a scripted key 0 is ignored, so the steps below would prove
    // nothing without a default binding.
    ASSERT_NE(camera_left, 0);
    pad.set_scripted_key(camera_left, true);
    pad.sample(false, false, 0, nullptr, 1);
    // Full deflection to the left is 128 - 127 = 1; 128 is the centre.
    EXPECT_EQ(pad.pad.rx, 1);
    EXPECT_EQ(pad.pad.ry, 128);
    // The mode is read at each sample, so a change applies to the same pad and the same held key
    // at once.
    settings::current().right_stick = settings::RightStick::dpad;
    pad.sample(false, false, 0, nullptr, 1);
    EXPECT_EQ(pad.pad.buttons, 0x80u);
    EXPECT_EQ(pad.pad.rx, 128);
    settings::current().right_stick = settings::RightStick::off;
    pad.sample(false, false, 0, nullptr, 1);
    EXPECT_EQ(pad.pad, PadState{});
    // Released so that the deflection measured next comes from the touch stick alone.
    pad.set_scripted_key(camera_left, false);

    // Touch: its buttons OR in, its stick adds to the keys' deflection.
    input::touch::Controls touch;
    touch.layout = input::touch::make_layout(960, 544, {}, 1.0f, false);
    touch.stick_active = true;
    touch.stick_origin = {100, 400};
    // The finger is one full stick travel to the right of where it went down, which gives 128 +
    // 127 = 255.
    touch.stick_position = {100 + touch.layout.stick_travel, 400};
    pad.sample(false, false, 0, &touch, 1);
    EXPECT_EQ(pad.pad.lx, 255);

    // Game input off gives the neutral sample.
    pad.set_game_input(false);
    // The key is held, so a neutral result shows that the switch suppresses it.
    pad.set_scripted_key(key_space, true);
    pad.sample(false, false, 0, nullptr, 1);
    EXPECT_EQ(pad.pad, PadState{});
}

// The press that closes a menu must not reach the game. Turning game input back on masks the
// buttons held at that moment, and each one counts again only after a sample has seen it released.
TEST_F(SdlPadTest, ButtonHeldWhenGameInputReturnsIsMaskedUntilReleased) {
    SdlPad pad;
    pad.set_scripted_key(key_space, true);
    pad.set_game_input(false);  // the menu opens
    pad.sample(false, false, 0, nullptr, 0);
    pad.set_game_input(true);   // cross closes it, still held
    // Step 0 still holds the key and reads 0, step 1 releases it and lifts the mask, and step 2
    // presses it anew and reads 0x4000.
    const uint32_t expected[] = {0, 0, 0x4000};
    const bool held[] = {true, false, true};
    for (int step = 0; step < 3; ++step) {
        pad.set_scripted_key(key_space, held[step]);
        pad.sample(false, false, 0, nullptr, static_cast<uint64_t>(step) + 1);
        EXPECT_EQ(pad.pad.buttons, expected[step]) << step;
    }
    // Switching on while already on masks nothing.
    pad.set_game_input(true);
    pad.sample(false, false, 0, nullptr, 5);
    EXPECT_EQ(pad.pad.buttons, 0x4000u);
}

TEST(AutoConfirm, FirstEighthOfEveryPeriod) {
    struct Case {
        uint32_t every;
        uint64_t frame;
        bool pressed;
    };
    // The pressed part is every / 8 in whole numbers: 80 gives 10 frames, so 9 is pressed and 10
    // is not, and 169 is frame 9 of its period. 8 gives one frame and 7 gives none. A period of 0
    // turns it off and must not be divided by.
    const Case cases[] = {{80, 0, true}, {80, 9, true}, {80, 10, false}, {80, 79, false}, {80, 80, true},
                          {80, 169, true}, {7, 0, false}, {7, 3, false}, {8, 0, true}, {8, 1, false},
                          {0, 0, false}};
    for (const Case& c : cases) EXPECT_EQ(auto_confirm_pressed(c.every, c.frame), c.pressed) << c.every << " " << c.frame;
}

// Runs only in its own process, with SKELDA_AUTO_CONFIRM=80.
TEST(AutoConfirmSwitch, PressesCircleOnTheFirstTenFramesOf80) {
    SdlPad pad;
    for (uint64_t frame = 0; frame < 160; ++frame) {
        // No key, mouse button or touch is given, so the circle bit 0x2000 can come only from the
        // switch. The last argument is the frame number that decides it: frames 0 to 9 and 80 to
        // 89.
        pad.sample(false, false, 0, nullptr, frame);
        EXPECT_EQ(pad.pad.buttons, frame % 80 < 10 ? 0x2000u : 0u) << frame;
    }
}

// Owns one virtual SDL joystick for as long as it lives. An id of 0 means that attaching failed or
// that it is already detached.
struct VirtualPad {
    SDL_JoystickID id = 0;
    explicit VirtualPad(const char* name, bool gamepad = true) {
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        // The plain variant has an unknown type with one axis and one button, which gives SDL
        // little to build a gamepad mapping from.
        desc.type = gamepad ? SDL_JOYSTICK_TYPE_GAMEPAD : SDL_JOYSTICK_TYPE_UNKNOWN;
        desc.naxes = gamepad ? 6 : 1;
        desc.nbuttons = gamepad ? 26 : 1;
        desc.name = name;
        id = SDL_AttachVirtualJoystick(&desc);
    }
    ~VirtualPad() { detach(); }
    void detach() {
        // Clearing the id lets a test detach early, as the destructor then has nothing left to do.
        if (id) SDL_DetachVirtualJoystick(id);
        id = 0;
    }
    void set_axis(SDL_GamepadAxis axis, int16_t value) {
        // SDL finds a joystick by id only while it is open, so the pad under test must have opened
        // it before an axis is set.
        SDL_Joystick* joystick = SDL_GetJoystickFromID(id);
        SDL_SetJoystickVirtualAxis(joystick, axis, value);
        SDL_UpdateJoysticks();
    }
};

class SdlPadGamepads : public SdlPadTest {
protected:
    void SetUp() override {
        // The settings are saved before the possible skip, because TearDown runs after a skip too
        // and restores them.
        SdlPadTest::SetUp();
        if (!SDL_Init(SDL_INIT_GAMEPAD)) GTEST_SKIP() << "SDL gamepads unavailable: " << SDL_GetError();
        started_ = true;
    }
    void TearDown() override {
        // The pad lets go of its gamepad while SDL's gamepad support is still running. That
        // support is shut down only if SetUp got as far as starting it.
        pad_.release();
        if (started_) SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
        SdlPadTest::TearDown();
    }
    SdlPad pad_;
    bool started_ = false;
};

TEST_F(SdlPadGamepads, FirstGamepadWinsAndTheSecondIsOpenedWhenItGoes) {
    testing::internal::CaptureStdout();
    // Scans before the virtual pads exist, which yields the "keyboard only" line; that line needs
    // a machine with no other gamepad connected.
    pad_.scan_gamepads();
    VirtualPad first("first pad");
    VirtualPad second("second pad");
    ASSERT_NE(first.id, 0u) << SDL_GetError();
    pad_.open_gamepad(first.id);
    // A gamepad is already in use, so this call changes nothing.
    pad_.open_gamepad(second.id);
    EXPECT_EQ(pad_.gamepad_id, first.id);
    pad_.close_gamepad(second.id);  // not the one in use: ignored
    EXPECT_EQ(pad_.gamepad_id, first.id);
    SDL_Joystick* joystick = SDL_GetGamepadJoystick(pad_.gamepad);
    // Kept because detach() sets first.id to 0 and the close call below still needs the id.
    const SDL_JoystickID closing = first.id;
    SDL_SetJoystickVirtualAxis(joystick, SDL_GAMEPAD_AXIS_LEFTX, 32767);
    SDL_UpdateJoysticks();
    // The key and the stick add: 127 + 127 clamps to 255.
    pad_.set_scripted_key(key_d, true);
    pad_.sample(false, false, 0, nullptr, 1);
    EXPECT_EQ(pad_.pad.lx, 255);
    // SDL reports the removal once the device is gone.
    first.detach();
    // Closing the gamepad in use looks for another one straight away, so the second pad is opened
    // without a further scan.
    pad_.close_gamepad(closing);
    EXPECT_EQ(pad_.gamepad_id, second.id);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[pad] no gamepad connected, keyboard only\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[pad] first pad connected; confirm on circle, right stick as camera\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[pad] gamepad disconnected\n[pad] second pad connected"), std::string::npos) << out;
}

TEST_F(SdlPadGamepads, TheScriptsVirtualGamepadDisplacesTheOneInUse) {
    VirtualPad player("player pad");
    VirtualPad script(script_gamepad_name);
    testing::internal::CaptureStdout();
    pad_.scan_gamepads();
    // An ordinary pad would be ignored while another is in use, as in the test before; this one is
    // taken because of its name.
    pad_.open_gamepad(script.id);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pad_.gamepad_id, script.id);
    // Dead zone 0.2: (0.6, 0) gives trunc(0.5 x 127) = 63.
    script.set_axis(SDL_GAMEPAD_AXIS_LEFTX, static_cast<int16_t>(0.6f * 32767));
    pad_.sample(false, false, 0, nullptr, 1);
    EXPECT_EQ(pad_.pad.lx, 128 + 63);
}

TEST_F(SdlPadGamepads, JoystickWithoutMappingIsReported) {
    VirtualPad stick("plain stick", false);
    ASSERT_NE(stick.id, 0u) << SDL_GetError();
    // Whether SDL finds a mapping for such a device is up to SDL, and with one the message would
    // never be printed.
    if (SDL_IsGamepad(stick.id)) GTEST_SKIP() << "SDL maps this virtual joystick as a gamepad";
    testing::internal::CaptureStdout();
    pad_.scan_gamepads();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pad_.gamepad, nullptr);
    EXPECT_NE(out.find("[pad] plain stick has no gamepad mapping, ignored\n"), std::string::npos) << out;
}

}  // namespace
