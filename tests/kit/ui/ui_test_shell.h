#pragma once
// A window shell for the interface's tests: an SDL window of the offscreen video driver,
// no renderer, and a record of the interface calls. The fixture attaches a fresh layer to
// it with a clock that only moves when the test moves it.

#include "tests/kit/host/quiet_shell.h"
#include "kit/ui/layer.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace ui_test {

class RecordingShell : public host_test::QuietShell {
public:
    RecordingShell();
    ~RecordingShell() override;

    // What the interface asked for, in order: "begin", "draw", "present", "present over game".
    std::vector<std::string> calls;
    // Frames presented; read by worker threads of the tests.
    std::atomic<int> presents{0};
    std::vector<std::string> captures;
    std::vector<std::pair<int, bool>> scripted_keys;
    bool scripted_input = false;
    bool pointer_free = false;
    bool ui_fails = false;
    bool touch_visible = false;
    const halvard::input::touch::Controls* touch = nullptr;
    SDL_Gamepad* open_gamepad = nullptr;
    ImDrawData* last_draw_data = nullptr;
    halvard::host::EventHook hook;
    // Called at the start of every pump with its number (from 1): tests send a frame's events.
    std::function<void(int)> before_pump;
    int pumps = 0;
    bool game_input = true;

    const char* name() const override { return "test"; }
    bool available() const override { return true; }
    bool has_window() const override { return window_ != nullptr; }
    bool pump_events() override;
    bool touch_controls_visible() const override { return touch_visible; }
    const halvard::input::touch::Controls* touch_controls() const override { return touch; }
    void set_game_input(bool on) override { game_input = on; }
    void set_pointer_free(bool free) override { pointer_free = free; }
    void set_scripted_key(int scancode, bool down) override { scripted_keys.emplace_back(scancode, down); }
    void set_scripted_input(bool on) override { scripted_input = on; }
    void set_event_hook(halvard::host::EventHook h) override { hook = std::move(h); }
    SDL_Gamepad* gamepad() const override { return open_gamepad; }
    SDL_Window* window() const override { return window_; }
    void capture_window(const std::string& path) override { captures.push_back(path); }
    float display_refresh() const override { return 60.0f; }
    std::string device_name() const override { return "test"; }
    bool initialize_ui(std::string& error) override;
    void begin_ui_frame() override { calls.push_back("begin"); }
    void set_ui_draw_data(ImDrawData* data) override;
    void present_ui(bool with_game) override {
        calls.push_back(with_game ? "present over game" : "present");
        ++presents;
    }

    void resize(int width, int height);

private:
    SDL_Window* window_ = nullptr;
};

// The fake clock's nanoseconds; the layer's pacing sleep moves it.
extern std::atomic<int64_t> fake_now;

class LayerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Hands an event to the layer as the shell's pump would.
    bool send(const SDL_Event& event);
    bool key(SDL_Scancode code, bool down, bool repeat = false);
    bool pad_button(SDL_JoystickID pad, SDL_GamepadButton button, bool down);
    void advance_ms(int64_t ms) { fake_now += ms * 1'000'000; }
    // One interface frame: begin, the body, end.
    template <typename Body>
    void frame(Body body) {
        halvard::ui::Layer::get().begin_frame();
        body();
        halvard::ui::Layer::get().end_frame();
    }

    RecordingShell shell;
    halvard::ui::Layer& layer = halvard::ui::Layer::get();
};

// A virtual gamepad of the given USB vendor and product, opened as an SDL gamepad.
struct VirtualPad {
    VirtualPad(uint16_t vendor, uint16_t product, const char* name = "Test pad");
    ~VirtualPad();
    void set(SDL_GamepadButton button, bool down);
    SDL_JoystickID id = 0;
    SDL_Joystick* joystick = nullptr;
    SDL_Gamepad* gamepad = nullptr;
};

}  // namespace ui_test
