// The Vulkan shell and GE backend over real renderers under Xvfb: registration, the neutral
// answers without a renderer, presents with and without a picture, frame captures, the
// window's events and input, and the CPU choices of a present.

#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <imgui.h>

#include <cmath>
#include <memory>
#include <vector>

#include "draw_support.h"
#include "kit/gpu/backend_registry.h"
#include "kit/gpu/vulkan/present_choices.h"
#include "kit/gpu/vulkan/vulkan_ge_backend.h"
#include "kit/gpu/vulkan/vulkan_shell.h"
#include "kit/host/perf.h"
#include "runtime/guest_memory.h"
#include "kit/host/shell_registry.h"
#include "kit/host/shell_renderer.h"
#include "kit/host/touch_controls.h"
#include "kit/settings/settings.h"
#include "kit/ui/touch_overlay.h"
#include "renderer_fixture.h"
#include "tests/kit/install/dialog_driver.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace halvard::gpu;
using Impl = VulkanRenderer::Impl;

// Width sits in the low 32 bits and height in the high 32, the packing `target_size` answers in.
// The braces make 272 a 64-bit value before the shift, because shifting a plain int by 32 is
// undefined.
constexpr uint64_t psp_size = 480 | uint64_t{272} << 32;

// A new window takes the display's focus: these tests take turns with those that send keys.
TEST(VulkanBackend, RegisteredAndNeutralWithoutARenderer) {
    const dialog_test::DisplayLock lock;
    register_vulkan_shell();
    register_vulkan_backend();
    EXPECT_EQ(halvard::host::shell_description("vulkan"), "an SDL window drawn with Vulkan (the VulkanRenderer)");
    EXPECT_EQ(backend_description("vulkan"), "the Vulkan renderer's draw path (needs the window)");

    // No `initialize` has run on this backend yet, so it must answer with the plain PSP size and
    // zero counters instead of reaching for a renderer.
    VulkanGeBackend backend;
    EXPECT_TRUE(backend.needs_renderer());
    EXPECT_EQ(backend.target_size(), psp_size);
    EXPECT_EQ(backend.draws_submitted(), 0u);
    EXPECT_EQ(backend.frames_presented(), 0u);
    std::string error;
    EXPECT_FALSE(backend.initialize({}, error));
    EXPECT_EQ(error, "the Vulkan backend draws with the window's renderer, and there is none");
    VulkanRenderer down;  // never initialised: not available
    BackendConfig config;
    config.renderer = &down;
    // The message of the first failure is still in the string. Without the clear, the check for a
    // non-empty error below would pass even if this failure reported nothing.
    error.clear();
    EXPECT_FALSE(backend.initialize(config, error));
    EXPECT_FALSE(error.empty());

    // The same backend object is used again after two failed attempts, so a failed `initialize`
    // must leave it able to start later. The expected 960 by 544 is the PSP's 480 by 272 doubled.
    config.renderer = &vulkan_test::shared_renderer();
    ASSERT_TRUE(backend.initialize(config, error)) << error;
    EXPECT_EQ(backend.target_size(), 960 | uint64_t{544} << 32);
    // After the shutdown the backend must answer as it did before it was started, although the
    // renderer it drew with is still up.
    backend.shutdown();
    EXPECT_EQ(backend.target_size(), psp_size);
    EXPECT_EQ(backend.draws_submitted(), 0u);
    EXPECT_EQ(backend.frames_presented(), 0u);
}

// Builds a draw from two vertices that are opposite corners of a rectangle, given in PSP screen
// pixels. The colour has red in its lowest byte: 0xFF0000FF is opaque red and 0xFF00FF00 opaque
// green.
DrawCall through_quad(uint32_t address, float x0, float y0, float x1, float y1, uint32_t color) {
    DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.target_address = address;
    call.material_color = color;
    Vertex a, b;
    a.x = x0, a.y = y0, b.x = x1, b.y = y1;
    call.vertices = {a, b};
    return call;
}

// A shell of its own (its own window): a fresh renderer that has drawn nothing yet.
TEST(VulkanShellWindow, PresentsCapturesAndKeepsTheTitle) {
    const dialog_test::DisplayLock lock;
    register_vulkan_shell();
    std::unique_ptr<halvard::host::Shell> made = halvard::host::make_shell("vulkan");
    ASSERT_NE(made, nullptr);
    // The cast is to a reference, so a shell of another type throws here and ends the test instead
    // of going on with a null pointer.
    auto& shell = dynamic_cast<VulkanShell&>(*made);
    EXPECT_EQ(halvard::host::vulkan_renderer(&shell), &shell.renderer());
    EXPECT_EQ(halvard::host::vulkan_renderer(nullptr), nullptr);
    std::string error;
    // The result is kept in `up` and asserted only after the capture has ended. An ASSERT returns
    // from the test at once, and inside the capture that would leave standard output redirected
    // for the tests that follow.
    testing::internal::CaptureStdout();
    const bool up = shell.initialize({}, error);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(up) << error;
    EXPECT_EQ(SDL_GetWindowTitle(shell.window()), default_window_title());
    EXPECT_EQ(shell.display_name(), "Vulkan");
    VulkanRenderer& renderer = shell.renderer();
    Impl& s = *renderer.state();

    // Nothing drawn yet: no image, and the flip still presents (without a picture).
    EXPECT_EQ(renderer.display_image(0x04000000).kind, PresentImage::nothing);
    // The kind says CPU pixels but no pixel pointer or size is given. The flip must still succeed
    // and be counted, with no upload made and no address recorded as shown.
    PresentImage cpu;
    cpu.kind = PresentImage::cpu_pixels;
    EXPECT_TRUE(shell.present(cpu, 0x04000000, std::nullopt));
    EXPECT_EQ(shell.uploads(), 0u);
    EXPECT_EQ(renderer.frames_presented(), 1u);
    EXPECT_EQ(s.shown_address, 0u);
    EXPECT_FALSE(renderer.capture_frame("/nonexistent/x.bmp"));  // nothing is shown

    // Two quads in one target; the flip shows it, the capture reads it back in R, G, B order.
    const corvane::GuestMemory guest{32 * 1024 * 1024};
    // Order matters: the green quad lies inside the red one and must be drawn second to stay
    // visible. Both go to the same target address, so a single picture holds the two draws.
    renderer.submit(through_quad(0x04000000, 0, 0, 480, 272, 0xFF0000FFu), guest);   // red
    renderer.submit(through_quad(0x04000000, 100, 50, 200, 150, 0xFF00FF00u), guest);  // green
    EXPECT_EQ(renderer.draws_submitted(), 2u);
    // Asked again for the same address that gave `nothing` above: the draws have created the
    // target, so now there is an image, at the target's 960 pixels of width and not the PSP's 480.
    const PresentImage image = renderer.display_image(0x04000000);
    EXPECT_EQ(image.kind, PresentImage::vulkan_target);
    EXPECT_EQ(image.width, 960u);
    EXPECT_TRUE(shell.present(image, 0x04000000, std::nullopt));
    EXPECT_EQ(s.shown_address, 0x04000000u);
    // An address without a target shows the one drawn last.
    EXPECT_EQ(renderer.display_image(0x04100000).kind, PresentImage::vulkan_target);

    const test_support::TempFolder folder;
    const std::string path = (folder.path() / "frame.bmp").string();
    ASSERT_TRUE(renderer.capture_frame(path));
    const vulkan_test::Bmp bmp = vulkan_test::read_bmp(path);
    ASSERT_EQ(bmp.width, 960u);
    ASSERT_EQ(bmp.height, 544u);
    // Captured pixels are at twice the PSP's coordinates. (10, 10) is PSP pixel (5, 5), outside
    // the green quad, so red; (300, 200) is (150, 100), inside its 100..200 by 50..150 area, so
    // green.
    EXPECT_EQ(bmp.at(10, 10), (std::array<uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(bmp.at(300, 200), (std::array<uint8_t, 3>{0, 255, 0}));
    // Ends the shell while the display lock is still held. `shell` and whatever was reached
    // through it must not be used after this line.
    made.reset();
}

// Takes the event by value, so the stamp does not touch the caller's copy and the same event can
// be changed and pushed again. A failed ASSERT leaves only this helper; the calling test runs on.
void push(SDL_Event event) {
    event.common.timestamp = SDL_GetTicksNS();
    ASSERT_TRUE(SDL_PushEvent(&event)) << SDL_GetError();
}

// Sets just the type. The caller fills in the union member that belongs to it, such as `tfinger`
// for finger events or `button` for mouse buttons.
SDL_Event of_type(SDL_EventType type) {
    SDL_Event e{};
    e.type = type;
    return e;
}

// Fixture for tests that feed SDL events to the process's shared renderer and look at what its
// next `pump_events` made of them. As the renderer outlives each test, `SetUp` starts from an
// empty event queue and known settings, and `TearDown` must undo whatever a test can leave behind:
// hook, scripted input, flags and settings. A new test that changes other renderer state has to
// restore it itself.
class WindowInput : public testing::Test {
protected:
    void SetUp() override {
        // Taken before the shared renderer is asked for, and held by a member, so it lasts through
        // the test body and `TearDown`.
        lock_ = std::make_unique<dialog_test::DisplayLock>();
        renderer_ = &vulkan_test::shared_renderer();
        ASSERT_TRUE(renderer_->available());
        s_ = renderer_->state();
        saved_ = halvard::settings::current();
        halvard::settings::current().mouse = true;
        halvard::settings::current().touch_controls = true;
        // The pump comes first because a flush drops only what is already queued. Events still
        // waiting at the window system would otherwise arrive in the middle of the test.
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
        renderer_->pump_events();  // a capture taken now masks nothing the test holds later
    }
    void TearDown() override {
        renderer_->set_event_hook({});
        renderer_->set_pointer_free(false);
        renderer_->set_scripted_input(false);
        renderer_->set_scripted_key(44, false);
        // These two are reset directly in the renderer's state: a close request or a touch from
        // one test would otherwise still count in the next.
        s_->quit_requested = false;
        s_->touch_used = false;
        halvard::settings::current() = saved_;
        // Runs last, so the renderer takes in the restored settings and the released key before
        // another test uses it.
        renderer_->pump_events();
    }
    // Not owned: the renderer belongs to the shared fixture code, and `s_` points to that
    // renderer's own state.
    VulkanRenderer* renderer_ = nullptr;
    Impl* s_ = nullptr;
    // A full copy of the settings as they were before the test, written back by `TearDown`.
    halvard::settings::Settings saved_;
    std::unique_ptr<dialog_test::DisplayLock> lock_;
};

// Key and close request are handled by one pump. It returns false for the close, yet the pad must
// already carry the key's bit, so a quit does not cut the sampling short.
TEST_F(WindowInput, CloseRequestStillSamplesThePad) {
    renderer_->set_scripted_key(44, true);  // Space: cross
    push(of_type(SDL_EVENT_WINDOW_CLOSE_REQUESTED));
    EXPECT_FALSE(renderer_->pump_events());
    EXPECT_EQ(renderer_->pad().buttons, 0x4000u);
    EXPECT_TRUE(renderer_->quit_requested());
}

TEST_F(WindowInput, PointerFreeStopsMotionAndAButtonUpAlwaysClears) {
    renderer_->set_pointer_free(true);
    renderer_->pump_events();
    EXPECT_FALSE(renderer_->mouse_captured());
    EXPECT_FALSE(SDL_GetWindowRelativeMouseMode(s_->window));
    renderer_->set_scripted_input(true);  // captured whatever the focus, once the pointer is not free
    SDL_Event motion = of_type(SDL_EVENT_MOUSE_MOTION);
    // This device id marks an event as the script's own. The same id is used for the button press
    // below, while ids 1 and 7 stand for other devices.
    motion.motion.which = 0xFFFFFF00u;
    motion.motion.xrel = 5;
    push(motion);
    renderer_->pump_events();
    // The motion was pumped while the pointer was free, so it is dropped and not saved up for the
    // time the capture returns.
    EXPECT_EQ(renderer_->take_mouse_motion().first, 0.0f);

    renderer_->set_pointer_free(false);
    renderer_->pump_events();
    EXPECT_TRUE(renderer_->mouse_captured());  // a script keeps the capture without focus
    push(motion);
    SDL_Event real = motion;
    real.motion.which = 1;  // not the script's: ignored while a script drives the mouse
    push(real);
    SDL_Event down = of_type(SDL_EVENT_MOUSE_BUTTON_DOWN);
    down.button.which = 0xFFFFFF00u;
    down.button.button = 3;
    push(down);
    renderer_->pump_events();
    // The script's 5 alone. Had the other device's motion been counted too, the sum would be 10.
    EXPECT_EQ(renderer_->take_mouse_motion().first, 5.0f);
    // The button number is the bit's position in the mask: button 3 gives 1 << 3, which is 8.
    EXPECT_EQ(s_->mouse_buttons, 1u << 3);
    SDL_Event up = of_type(SDL_EVENT_MOUSE_BUTTON_UP);
    // The release comes from a device that is not the script's, while a script drives the mouse.
    // It must clear the bit all the same, or the button would stay held.
    up.button.which = 7;
    up.button.button = 3;
    push(up);
    renderer_->pump_events();
    EXPECT_EQ(s_->mouse_buttons, 0u);
}

TEST_F(WindowInput, TouchControlsShowUntilOtherInput) {
    SDL_Event finger = of_type(SDL_EVENT_FINGER_DOWN);
    finger.tfinger.fingerID = 9;
    // Finger positions are fractions of the window's width and height, not pixels: this is a point
    // near the top right corner.
    finger.tfinger.x = 0.9f;
    finger.tfinger.y = 0.1f;
    push(finger);
    renderer_->pump_events();
    EXPECT_TRUE(renderer_->touch_controls_visible());
    SDL_Event axis = of_type(SDL_EVENT_GAMEPAD_AXIS_MOTION);
    // Small stick movement must not hide the controls: 15000 leaves them up, while -17000 below
    // hides them. The limit lies between the two and counts in the negative direction as well.
    axis.gaxis.value = 15000;
    push(axis);
    renderer_->pump_events();
    EXPECT_TRUE(renderer_->touch_controls_visible());
    axis.gaxis.value = -17000;
    push(axis);
    renderer_->pump_events();
    EXPECT_FALSE(renderer_->touch_controls_visible());

    // The layout keeps just the 2 % margin while the game fills the swapchain image.
    int w = 0, h = 0;
    ASSERT_TRUE(SDL_GetWindowSize(s_->window, &w, &h));
    // The margin comes from the shorter side: a 960 by 544 window gives 0.02 * 544 = 10.88 on all
    // four edges.
    const float margin = 0.02f * float(std::min(w, h));
    const halvard::input::touch::Controls* controls = renderer_->touch_controls();
    ASSERT_NE(controls, nullptr);
    // Computed afresh from the window size and the current touch settings, so the comparison holds
    // for whatever size the shared window has. The layout is still readable although the controls
    // were just hidden.
    const auto expected = halvard::input::touch::make_layout(float(w), float(h), {margin, margin, margin, margin},
                                                             halvard::settings::current().touch_size,
                                                             halvard::settings::current().touch_dpad);
    for (int i = 0; i < halvard::input::touch::control_count; ++i) {
        EXPECT_FLOAT_EQ(controls->layout.circles[i].x, expected.circles[i].x) << i;
        EXPECT_FLOAT_EQ(controls->layout.circles[i].y, expected.circles[i].y) << i;
    }
}

// Synthetic touches in the real window (Xvfb has no touch device): a finger on each
// button's circle holds that button's PSP bit and no other until it lifts; the menu circle
// asks for the menu instead of a bit.
TEST_F(WindowInput, ATapOnEachTouchButtonHoldsItsPadBitUntilTheFingerLifts) {
    namespace touch = halvard::input::touch;
    int w = 0, h = 0;
    ASSERT_TRUE(SDL_GetWindowSize(s_->window, &w, &h));
    SDL_Event wake = of_type(SDL_EVENT_FINGER_DOWN);  // shows the controls and lays them out
    wake.tfinger.fingerID = 1;
    wake.tfinger.x = 0.5f;
    wake.tfinger.y = 0.5f;
    push(wake);
    // The lift is queued before the pump, so the wake-up finger is down and up within one call and
    // holds no button when the baseline is read.
    wake.type = SDL_EVENT_FINGER_UP;
    push(wake);
    renderer_->pump_events();
    ASSERT_TRUE(renderer_->touch_controls_visible());
    const touch::Controls* controls = renderer_->touch_controls();
    ASSERT_NE(controls, nullptr);
    // The baseline for every comparison in the loop, so a bit held for some other reason does not
    // fail the test.
    const uint32_t held_before = renderer_->pad().buttons;
    // Drops a menu request the wake-up tap may have left, so the loop's first check starts without
    // one.
    renderer_->take_touch_menu();

    for (int i = 0; i < touch::control_count; ++i) {
        const auto control = static_cast<touch::Control>(i);
        const touch::Circle& circle = controls->layout.circles[i];
        SDL_Event finger = of_type(SDL_EVENT_FINGER_DOWN);
        // Each control gets a finger id of its own, 20, 21 and so on, distinct from the wake-up
        // finger's 1.
        finger.tfinger.fingerID = 20 + i;
        // Turns the circle's centre from window units into the fraction SDL uses: x 480 in a
        // window 960 wide becomes 0.5.
        finger.tfinger.x = circle.x / float(w);
        finger.tfinger.y = circle.y / float(h);
        push(finger);
        renderer_->pump_events();
        if (control == touch::Control::menu) {
            EXPECT_EQ(renderer_->pad().buttons, held_before) << "the menu circle holds no button";
        } else {
            // Equality, not a bit test, so a neighbouring button held by the same finger fails
            // too.
            EXPECT_EQ(renderer_->pad().buttons, held_before | touch::psp_button(control)) << i;
            // A control without a bit would pass the line above, as OR with zero leaves the
            // baseline unchanged.
            EXPECT_NE(touch::psp_button(control), 0u) << i;
        }
        finger.type = SDL_EVENT_FINGER_UP;
        push(finger);
        renderer_->pump_events();
        EXPECT_EQ(renderer_->pad().buttons, held_before) << i << ": lifted";
        // Read for every control, so a request is found only after the menu circle's tap, and the
        // one it leaves is taken before the next control.
        EXPECT_EQ(renderer_->take_touch_menu(), control == touch::Control::menu) << i;
    }
}

// The controls' picture in the window: drawn under the interface over the background colour
// and read back from a window capture. Each button's disc is a shade darker than the
// background and its ring is bright; a finger on the cross lights its disc (the held look)
// until it lifts.
TEST_F(WindowInput, TheTouchControlsAreDrawnInTheWindowAndLightWhileHeld) {
    namespace touch = halvard::input::touch;
    using Rgb = std::array<uint8_t, 3>;
    // A context made by an earlier test is reused. One made here is left alive, since the shared
    // renderer's interface goes on using it. Without an ini file name ImGui writes no settings
    // file.
    if (ImGui::GetCurrentContext() == nullptr) {
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
    }
    std::string error;
    ASSERT_TRUE(renderer_->initialize_ui(error)) << error;
    int w = 0, h = 0;
    ASSERT_TRUE(SDL_GetWindowSize(s_->window, &w, &h));
    SDL_Event wake = of_type(SDL_EVENT_FINGER_DOWN);
    wake.tfinger.fingerID = 1;
    wake.tfinger.x = 0.5f;
    wake.tfinger.y = 0.5f;
    push(wake);
    wake.type = SDL_EVENT_FINGER_UP;
    push(wake);
    renderer_->pump_events();
    ASSERT_TRUE(renderer_->touch_controls_visible());
    const touch::Controls* controls = renderer_->touch_controls();
    ASSERT_NE(controls, nullptr);
    renderer_->take_touch_menu();

    // Draws one interface frame with the controls and returns the window's picture. The order is
    // fixed: the draw data exists only after `Render`, must be handed over before the present, and
    // the capture has to be asked for before the present whose picture it takes.
    const auto shot = [&] {
        ImGuiIO& io = ImGui::GetIO();
        // Set by hand because no platform backend's new-frame call runs in this loop. ImGui needs
        // a display size to lay out and clip, and a time step above zero.
        io.DisplaySize = ImVec2(float(s_->swapchain_extent.width), float(s_->swapchain_extent.height));
        io.DeltaTime = 1.0f / 60.0f;
        renderer_->begin_ui_frame();
        ImGui::NewFrame();
        halvard::ui::draw_touch_controls(*controls, 1.0f);
        ImGui::Render();
        renderer_->set_ui_draw_data(ImGui::GetDrawData());
        // A folder for this shot alone. The picture is read into memory before the lambda returns,
        // so nothing depends on the file afterwards.
        const test_support::TempFolder folder;
        const std::string path = (folder.path() / "touch.bmp").string();
        renderer_->capture_window(path);
        testing::internal::CaptureStdout();
        renderer_->present_ui(false);
        testing::internal::GetCapturedStdout();
        return vulkan_test::read_bmp(path);
    };
    constexpr Rgb background{19, 14, 11};
    // Looks at five pixels across the ring's right edge, from 2 inside to 2 outside: centre 100
    // and radius 30 give x 128 to 132. Each pixel counts by its weakest channel, so only a light,
    // nearly white one scores high, and the best of the five allows for rounding and smoothed
    // edges.
    const auto brightest_on_ring = [](const vulkan_test::Bmp& bmp, const touch::Circle& c) {
        int best = 0;
        for (float d = -2.0f; d <= 2.0f; d += 1.0f) {
            const Rgb p = bmp.at(uint32_t(c.x + c.radius + d), uint32_t(c.y));
            best = std::max(best, std::min({int(p[0]), int(p[1]), int(p[2])}));
        }
        return best;
    };
    // Below the centre, clear of every symbol and label, inside the ring.
    const auto disc = [](const vulkan_test::Bmp& bmp, const touch::Circle& c) {
        return bmp.at(uint32_t(c.x), uint32_t(c.y + 0.7f * c.radius));
    };
    // Darker than the background but not black. Blue may be equal, as it is only 11 and a slight
    // shade can round back to it. For example, {14, 10, 8} is idle, while {0, 0, 0} is not.
    const auto idle = [&](const Rgb& p) {
        return p[0] < background[0] && p[1] < background[1] && p[2] <= background[2] && p[0] > 0;
    };
    // The limit of 60 is far above the background's brightest channel, 19, so no pixel can pass as
    // both idle and lit.
    const auto lit = [](const Rgb& p) { return p[0] > 60 && p[1] > 60 && p[2] > 60; };

    const vulkan_test::Bmp before = shot();
    ASSERT_EQ(before.width, s_->swapchain_extent.width);
    // Window coordinates are used directly as picture pixels from here on, which relies on the
    // window and the swapchain image having the same size.
    EXPECT_EQ(before.at(uint32_t(w / 2), 2), background) << "no control there";
    for (int i = 0; i < touch::control_count; ++i) {
        const touch::Circle& c = controls->layout.circles[i];
        const Rgb p = disc(before, c);
        EXPECT_TRUE(idle(p)) << i << ": " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
        EXPECT_GT(brightest_on_ring(before, c), 150) << i;
    }

    const touch::Circle& cross = controls->layout.circles[size_t(touch::Control::cross)];
    SDL_Event finger = of_type(SDL_EVENT_FINGER_DOWN);
    finger.tfinger.fingerID = 40;
    finger.tfinger.x = cross.x / float(w);
    finger.tfinger.y = cross.y / float(h);
    push(finger);
    renderer_->pump_events();
    // Checked before the picture is taken, so a touch that missed the button shows up as an input
    // failure and not as a drawing one.
    ASSERT_TRUE(controls->held(touch::Control::cross));
    const vulkan_test::Bmp held = shot();
    // Every other disc must still be idle, so the held look belongs to the touched control and
    // does not spread.
    for (int i = 0; i < touch::control_count; ++i) {
        const Rgb p = disc(held, controls->layout.circles[i]);
        if (i == int(touch::Control::cross)) {
            EXPECT_TRUE(lit(p)) << "held: " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
        } else {
            EXPECT_TRUE(idle(p)) << i;
        }
    }

    // The same event with its finger id of 40 is reused, so the lift belongs to the finger that
    // holds the cross.
    finger.type = SDL_EVENT_FINGER_UP;
    push(finger);
    renderer_->pump_events();
    EXPECT_TRUE(idle(disc(shot(), cross))) << "lifted";
}

TEST_F(WindowInput, F3TogglesTheOverlayUnlessTheHookTakesIt) {
    // Set directly, so the test has the overlay marked ready whatever ran before it.
    s_->overlay_ready = true;
    const bool before = s_->perf_overlay_shown;
    SDL_Event key = of_type(SDL_EVENT_KEY_DOWN);
    key.key.key = SDLK_F3;
    // A hook that returns true has consumed the event, so the renderer's own F3 handling must not
    // see it. The hook set further down replaces this one and returns false, which lets the same
    // key through.
    renderer_->set_event_hook([](const SDL_Event&) { return true; });
    push(key);
    renderer_->pump_events();
    EXPECT_EQ(s_->perf_overlay_shown, before);
    renderer_->set_event_hook([](const SDL_Event&) { return false; });
    push(key);
    renderer_->pump_events();
    EXPECT_NE(s_->perf_overlay_shown, before);
    // `TearDown` does not touch this flag, so the test puts it back itself.
    s_->perf_overlay_shown = before;
}

// Needs no window and no display lock: the functions under test work on plain values.
TEST(PresentChoices, CameraTurnShowTargetAndOverlayStamp) {
    // Makes an identity matrix (entries 0, 5, 10 and 15 are the multiples of 5) and puts the sine
    // and cosine of the yaw into entries 2 and 10. Dividing by 57.29578 turns degrees into
    // radians.
    auto view_of_yaw = [](float degrees) {
        CameraView v;
        const float r = degrees / 57.29578f;
        for (int i = 0; i < 16; ++i) v.matrix[i] = i % 5 == 0 ? 1.0f : 0.0f;
        v.matrix[2] = std::sin(r);
        v.matrix[10] = std::cos(r);
        v.count = 1;
        return v;
    };
    // The second argument is the yaw before. Going from 179 to -179 is -358 by subtraction, but
    // the turn must be wrapped to the short way round: -358 + 360 = 2 degrees.
    const VulkanRenderer::Camera camera = camera_from_views({view_of_yaw(-179)}, 179.0f);
    EXPECT_TRUE(camera.valid);
    EXPECT_NEAR(camera.yaw, -179.0f, 1e-3);
    EXPECT_NEAR(camera.yaw_change, 2.0f, 1e-3);
    EXPECT_FALSE(camera_from_views({}, 0).valid);
    std::vector<CameraView> views;
    // No rotation, with a translation of 3, 4, 5 in entries 12 to 14. The eye is where the view
    // maps to the origin, so its x is -3; the 30 degree view has no translation and would give 0.
    const float busy[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1};
    note_camera_view(views, busy, 3);
    note_camera_view(views, view_of_yaw(30).matrix, 2);
    note_camera_view(views, busy, 3);
    // The matrix noted twice shares one entry, so three notes leave two views. The camera then
    // comes from the one with the larger count, not from the first or last noted by rule.
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(camera_from_views(views, 0).eye[0], -3.0f);

    EXPECT_EQ(parse_show_target("0x4000000"), 0x4000000u);
    // The prefix picks the base, as in C: 0x means hexadecimal and a leading 0 octal, so "010" is
    // 8.
    EXPECT_EQ(parse_show_target("010"), 8u);
    // Refused are an empty text, zero itself, text without digits, a bare prefix, trailing
    // letters, a negative number, and 0x100000000, which is one more than 32 bits can hold.
    for (const char* bad : {"", "0", "x", "0x", "12z", "-1", "0x100000000"}) EXPECT_FALSE(parse_show_target(bad)) << bad;
    EXPECT_FALSE(parse_show_target(nullptr));

    // One colour throughout, so any stamped pixel can be told from the zeroed picture. Its lowest
    // byte, 0x33, is the one expected first in the picture's bytes.
    std::vector<uint32_t> overlay(size_t{halvard::perf::kOverlayWidth} * halvard::perf::kOverlayHeight, 0xFF112233u);
    std::vector<uint8_t> big(480 * 272 * 4, 0);
    ASSERT_TRUE(stamp_overlay(big, 480, 272, overlay));
    // The byte offset is (y * width + x) * 4. Pixel (4, 4) is the first one covered and (3, 3) is
    // still untouched, so the overlay starts 4 pixels in from the corner. Row 4 + 72 = 76 is the
    // first one below it.
    EXPECT_EQ(big[(4 * 480 + 4) * 4], 0x33);
    EXPECT_EQ(big[(3 * 480 + 3) * 4], 0);
    EXPECT_EQ(big[((4 + 72) * 480 + 4) * 4], 0);
    // A picture that cannot hold the overlay is refused whole and not stamped in part: the answer
    // is false and the pixel at (4, 4) stays zero.
    std::vector<uint8_t> small(150 * 100 * 4, 0);
    EXPECT_FALSE(stamp_overlay(small, 150, 100, overlay));
    EXPECT_EQ(small[(4 * 150 + 4) * 4], 0);
}

}  // namespace

namespace {

// Runs the same drawing in two child processes, because the switch that turns merging off is read
// once per process and cannot change within one.
TEST(MergedDraws, DrawTheSamePixelsAsUnmergedOnes) {
    const dialog_test::DisplayLock lock;
    const test_support::TempFolder folder;
    const std::string merged = (folder.path() / "merged.bmp").string();
    const std::string single = (folder.path() / "single.bmp").string();
    const auto one = vulkan_test::run_child("draws", {{"VULKAN_TEST_CAPTURE", merged}});
    ASSERT_EQ(one.exit_code, 0) << one.out << one.err;
    // The two counts, 20 here and 0 below, prove that one run merged and the other did not.
    // Without them equal pictures could come from two runs that took the same path.
    EXPECT_NE(one.out.find("draws in the last batch: 20,"), std::string::npos) << one.out;
    const auto two = vulkan_test::run_child("draws", {{"VULKAN_TEST_CAPTURE", single}, {"SKELDA_NO_DRAW_MERGE", "1"}});
    ASSERT_EQ(two.exit_code, 0) << two.out << two.err;
    EXPECT_NE(two.out.find("draws in the last batch: 0,"), std::string::npos) << two.out;
    const vulkan_test::Bmp a = vulkan_test::read_bmp(merged);
    const vulkan_test::Bmp b = vulkan_test::read_bmp(single);
    // Two empty pictures would also compare equal; the size check rules that out before the pixels
    // are compared.
    ASSERT_EQ(a.width, 960u);
    EXPECT_EQ(a.rgb, b.rgb);
    // Something was drawn: the first triangle's colour near its centre.
    EXPECT_EQ(a.at(2 * int(240 * (1 - 0.9f + 0.1f)), 272), (std::array<uint8_t, 3>{0, 255, 0}));
}

}  // namespace

namespace {

// The child shows a picture twice, once before the named target exists and once after. With the
// switch set, the first falls back to 0x4100000 and the second moves to 0x4000000; without it,
// both show 0x4100000.
TEST(ShowTarget, TheNamedTargetIsShownWheneverItExists) {
    const dialog_test::DisplayLock lock;
    const auto forced = vulkan_test::run_child("show_target", {{"SKELDA_SHOW_TARGET", "0x4000000"}});
    ASSERT_EQ(forced.exit_code, 0) << forced.out << forced.err;
    // The pipeline report may come between the two lines: each is looked for after the other.
    auto in_order = [](const std::string& out, const std::string& first, const std::string& then) {
        // The second search starts behind the end of the first match, so other lines may stand
        // between the two, but the reverse order fails.
        const size_t at = out.find(first);
        return at != std::string::npos && out.find(then, at + first.size()) != std::string::npos;
    };
    EXPECT_TRUE(in_order(forced.out, "shown first: 0x4100000\n", "shown then: 0x4000000\n")) << forced.out;
    const auto plain = vulkan_test::run_child("show_target", {});
    EXPECT_TRUE(in_order(plain.out, "shown first: 0x4100000\n", "shown then: 0x4100000\n")) << plain.out;
}

}  // namespace
