/*
 * Stands in for the window, event pump and clock that the interface layer normally runs on.
 * GoogleTest starts SDL once through a global environment, then each fixture resets the shared
 * layer and attaches it to its own hidden window. Events reach the layer from the shell's pump
 * through the hook, or straight from the fixture's send helpers. Time comes from one counter,
 * which the layer's sleep moves forward instead of waiting.
 */
#include "ui_test_shell.h"

#include "kit/ui/over_game.h"
#include "kit/ui/script_driver.h"
#include "kit/ui/texture_requests.h"
#include "tests/support/temp_folder.h"

#include <imgui.h>

#include <cstdlib>

namespace ui_test {

// Starts at 1000 seconds in nanoseconds. SetUp does not put it back, so time runs on from test to
// test: compare differences, not absolute values.
std::atomic<int64_t> fake_now{1'000'000'000'000};

namespace {

// SDL with the offscreen video driver, and a data folder of the test process's own.
class SdlEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static const std::filesystem::path data = test_support::process_folder("ui-tests");
        std::filesystem::create_directories(data);
        setenv("SKELDA_DATA_DIR", data.c_str(), 1);
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen");
        // The test window never has the focus; the pads must still count.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) << SDL_GetError();
    }
};

// GoogleTest owns and deletes the environment. The variable exists so that registration happens
// during static initialisation, before the tests run.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new SdlEnvironment);

}  // namespace

RecordingShell::RecordingShell() { window_ = SDL_CreateWindow("ui test", 1280, 720, SDL_WINDOW_HIDDEN); }

RecordingShell::~RecordingShell() {
    if (window_) SDL_DestroyWindow(window_);
}

void RecordingShell::resize(int width, int height) {
    SDL_SetWindowSize(window_, width, height);
    // A resize is only a request to the window system; the sync waits for it, so the next frame
    // can measure the new size.
    SDL_SyncWindow(window_);
}

bool RecordingShell::pump_events() {
    bool keep = true;
    // Runs before the poll, so events pushed by the callback are delivered in this same pump. The
    // count moves only while a callback is set.
    if (before_pump) before_pump(++pumps);
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (hook) hook(event);
        // A quit does not end the loop: the events queued behind it still reach the hook.
        if (event.type == SDL_EVENT_QUIT || event.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) keep = false;
    }
    return keep;
}

bool RecordingShell::initialize_ui(std::string& error) {
    if (ui_fails) {
        error = "no renderer here";
        return false;
    }
    // Textures are "made" by answering the atlas's requests without a device.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    return true;
}

void RecordingShell::set_ui_draw_data(ImDrawData* data) {
    calls.push_back("draw");
    last_draw_data = data;
    halvard::ui::answer_texture_requests(data);
}

void LayerTest::SetUp() {
    halvard::ui::Layer::get().reset_for_tests();
    halvard::ui::script::reset_for_tests();
    halvard::ui::reset_hint_for_tests();
    halvard::ui::layer_clock().now_ns = [] { return fake_now.load(); };
    halvard::ui::layer_clock().sleep_ns = [](int64_t ns) { fake_now += ns; };
    SDL_PumpEvents();
    // The pump before this brings waiting device events into the queue, so that the flush drops
    // them too and none leaks in from an earlier test.
    SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
    ASSERT_TRUE(layer.attach(shell));
}

void LayerTest::TearDown() {
    // The fixture's shell is destroyed only after TearDown, so its window still exists during this
    // reset.
    halvard::ui::Layer::get().reset_for_tests();
    halvard::ui::script::reset_for_tests();
}

bool LayerTest::send(const SDL_Event& event) { return layer.handle_event(event); }

bool LayerTest::key(SDL_Scancode code, bool down, bool repeat) {
    SDL_Event event{};
    event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    event.key.scancode = code;
    // The SDL3 platform backend takes only events of its own window.
    event.key.windowID = SDL_GetWindowID(shell.window());
    event.key.key = SDL_GetKeyFromScancode(code, SDL_KMOD_NONE, false);
    event.key.down = down;
    event.key.repeat = repeat;
    return send(event);
}

bool LayerTest::pad_button(SDL_JoystickID pad, SDL_GamepadButton button, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
    event.gbutton.which = pad;
    event.gbutton.button = static_cast<uint8_t>(button);
    event.gbutton.down = down;
    return send(event);
}

VirtualPad::VirtualPad(uint16_t vendor, uint16_t product, const char* name) {
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.naxes = 6;
    desc.nbuttons = 26;
    // One bit for each of the 26 buttons, as 0x3F below has one for each of the 6 axes; change the
    // masks and counts together.
    desc.button_mask = 0x03FFFFFF;
    desc.axis_mask = 0x3F;
    desc.name = name;
    id = SDL_AttachVirtualJoystick(&desc);
    joystick = SDL_OpenJoystick(id);
    gamepad = SDL_OpenGamepad(id);
}

VirtualPad::~VirtualPad() {
    if (gamepad) SDL_CloseGamepad(gamepad);
    if (joystick) SDL_CloseJoystick(joystick);
    SDL_DetachVirtualJoystick(id);
}

void VirtualPad::set(SDL_GamepadButton button, bool down) {
    SDL_SetJoystickVirtualButton(joystick, button, down);
    // The virtual button is only stored by the call above; this update applies it to the joystick.
    SDL_UpdateJoysticks();
}

}  // namespace ui_test
