#include "kit/host/headless_shell.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/host/gamepad_mapping.h"
#include "kit/host/input_script.h"
#include "kit/host/shell_registry.h"
#include "kit/host/touch_controls.h"
#include "kit/settings/env.h"

namespace halvard::host {
namespace {

void print_line(const std::string& text) {
    std::cout << text << '\n' << std::flush;
}

class HeadlessShell final : public Shell {
    using Clock = std::chrono::steady_clock;

public:
    const char* name() const override { return headless_shell_name; }

    bool initialize(const ShellConfig& config, std::string&) override {
        capture_ = config.capture_frame;
        bool pad_steps = false;
        bool mouse_steps = false;
        script::load(steps_, pad_steps, mouse_steps);
        screenshot_dir_ = script::screenshot_folder();
        initialized_ = true;
        return true;
    }

    bool available() const override { return initialized_; }
    bool has_window() const override { return false; }
    // The display hub pumps right after each present. A pump with no present since the last
    // one comes from its heartbeat while the guest does not flip. Script frames count presents
    // only, so presses land on the frames the script names however long the guest computes
    // between two of them. A guest that has never presented has no frames to count: there each
    // stalled heartbeat stands for a frame of the script's quit alone, so a run that never flips
    // still ends where its script says.
    bool pump_events() override {
        if (!presented_since_pump_ && !presented_ && scripted() && stalled(Clock::now())) quit_if_due(++stalled_pumps_);
        presented_since_pump_ = false;
        return !quit_;
    }
    void sample_pad() override {}  // the pad changes only at presents
    PadState pad() const override { return game_input_ ? pad_ : PadState{}; }
    PointerMotion take_mouse_motion() override { return {}; }
    PointerMotion take_touch_motion() override { return {}; }
    bool take_touch_menu() override { return false; }
    bool touch_controls_visible() const override { return false; }
    const input::touch::Controls* touch_controls() const override { return &touch_; }
    void set_game_input(bool on) override { game_input_ = on; }
    void set_pointer_free(bool) override {}
    void set_scripted_key(int, bool) override {}
    void set_scripted_input(bool) override {}
    void set_event_hook(EventHook) override {}
    SDL_Gamepad* gamepad() const override { return nullptr; }
    SDL_Window* window() const override { return nullptr; }

    bool present(const gpu::PresentImage& image, uint32_t, std::optional<PresentClock::time_point>) override {
        if (scripted()) run_frame();
        take_captures();
        presented_since_pump_ = true;
        presented_ = true;
        const Clock::time_point now = Clock::now();
        if (last_frame_) present_interval_ = now - *last_frame_;
        last_frame_ = now;
        return image.kind != gpu::PresentImage::nothing;
    }

    void present_due() override {}
    void present_until(PresentClock::time_point) override {}
    void pause_interpolation() override {}
    void set_fast_forward(bool) override {}
    void hold_frame(bool) override {}
    void capture_window(const std::string& path) override { pending_captures_.push_back(path); }
    float game_aspect() const override { return 480.0f / 272.0f; }
    float display_refresh() const override { return 0.0f; }
    double frame_rate_now() const override { return 0.0; }
    void set_frame_rate(settings::FrameRate) override {}
    void set_frame_rate_auto(bool) override {}
    void set_window_scale(uint32_t) override {}
    void set_fullscreen(bool) override {}
    void set_present_mode(settings::PresentMode) override {}
    bool supports_present_mode(settings::PresentMode) const override { return false; }
    void set_aspect(settings::Aspect) override {}
    void set_sharp_screen(bool) override {}
    void set_perf_overlay(bool) override {}
    std::string device_name() const override { return {}; }

    bool initialize_ui(std::string& error) override {
        error = "the headless shell has no window to draw the interface in";
        return false;
    }
    void begin_ui_frame() override {}
    void set_ui_draw_data(ImDrawData*) override {}
    void present_ui(bool) override {}

private:
    struct Held {
        uint64_t release = 0;
        std::vector<int> buttons;
    };

    // A frame of the script without a present is due when the guest has stopped presenting:
    // nothing for 100 ms, nor for four of its last intervals between presents, since a slow
    // game is not a stopped one. Marks the frame when it is due.
    bool stalled(Clock::time_point now) {
        const Clock::duration wait = std::max<Clock::duration>(std::chrono::milliseconds(100), 4 * present_interval_);
        if (last_frame_ && now - *last_frame_ < wait) return false;
        last_frame_ = now;
        return true;
    }

    // The first quit step due by the count of stalled heartbeats, taken out of the script.
    void quit_if_due(uint64_t stalled_pumps) {
        for (auto it = steps_.steps.begin(); it != steps_.steps.end() && it->frame <= stalled_pumps; ++it) {
            if (it->action != "quit") continue;
            print_line("[script] heartbeat " + std::to_string(stalled_pumps) +
                       " without a presented frame: quit " + script::shown_text(it->arguments));
            steps_.steps.erase(it);
            quit_ = true;
            return;
        }
    }

    bool scripted() const { return !steps_.steps.empty() || !held_.empty() || !steps_.live_path.empty(); }

    void take_captures() {
        for (const std::string& path : pending_captures_) {
            if (!capture_ || !capture_(path))
                print_line("[script] cannot capture the frame to " + script::shown_text(path));
        }
        pending_captures_.clear();
    }

    void run_frame() {
        ++frame_;
        if (!steps_.live_path.empty() && frame_ % 10 == 0) script::read_live(steps_, frame_);

        bool changed = false;
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->release <= frame_) {
                // Clears the button even when a later entry still holds it.
                for (int button : it->buttons) pressed_[button] = false;
                it = held_.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }

        while (!steps_.steps.empty() && steps_.steps.front().frame <= frame_) {
            const script::Step step = std::move(steps_.steps.front());
            steps_.steps.pop_front();
            print_line("[script] frame " + std::to_string(frame_) + ": " + script::shown_text(step.action) + " " +
                       script::shown_text(step.arguments));
            if (act(step)) changed = true;
        }

        if (changed) update_pad();
    }

    // Carries out one step; true when the pad changed.
    bool act(const script::Step& step) {
        const std::string& action = step.action;
        if (action == "pad") {
            const script::NameAndFrames parsed = script::name_and_frames(step.arguments, 4);
            Held entry;
            // Saturating: a huge count holds until the end of the run.
            const uint64_t limit = std::numeric_limits<uint64_t>::max();
            entry.release = parsed.count > limit - frame_ ? limit : frame_ + parsed.count;
            std::size_t start = 0;
            while (true) {
                const std::size_t plus = parsed.name.find('+', start);
                const std::string piece = parsed.name.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
                if (std::optional<GamepadButton> button = gamepad_button_from_name(piece)) {
                    pressed_[static_cast<int>(*button)] = true;
                    entry.buttons.push_back(static_cast<int>(*button));
                } else {
                    print_line("[script] unknown button " + script::shown_text(piece));
                }
                if (plus == std::string::npos) break;
                start = plus + 1;
            }
            held_.push_back(std::move(entry));
            return true;
        }
        if (action == "axis") {
            const std::size_t blank = step.arguments.find(' ');
            const std::string axis_name = step.arguments.substr(0, blank);
            float value = 0.0f;
            if (blank != std::string::npos) value = std::strtof(step.arguments.c_str() + blank + 1, nullptr);
            if (std::isnan(value)) value = 0.0f;  // "nan" would make the axis value undefined
            const std::optional<GamepadAxis> axis = gamepad_axis_from_name(axis_name);
            if (!axis) {
                print_line("[script] unknown axis " + script::shown_text(step.arguments));
                return false;
            }
            const int index = static_cast<int>(*axis);
            axes_[index] = static_cast<int16_t>(std::trunc(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
            axis_set_[index] = true;
            return true;
        }
        if (action == "shot") {
            const std::string name = step.arguments.empty() ? "frame_" + std::to_string(frame_) : step.arguments;
            // One file name inside the screenshot folder, never a path out of it.
            if (const std::string refusal = script::shot_name_refusal(name); !refusal.empty()) {
                print_line("[script] shot \"" + script::shown_text(name) + "\": " + refusal);
                return false;
            }
            pending_captures_.push_back(screenshot_dir_ + "/" + name + ".bmp");
            return false;
        }
        if (action == "quit") {
            quit_ = true;
            return false;
        }
        if (action == "save") {
            script::push_save_answer(step.arguments);
            return false;
        }
        if (action == "mouse" || action == "click" || action == "key" || action == "text" || action == "drop") {
            if (warned_.insert(action).second) {
                print_line("[script] " + action + " steps need a window; the headless shell ignores them");
            }
            return false;
        }
        print_line("[script] unknown action " + script::shown_text(action));
        return false;
    }

    float axis_value(GamepadAxis axis) const {
        const int index = static_cast<int>(axis);
        const int64_t v = axes_[index];
        if (axis == GamepadAxis::lefttrigger || axis == GamepadAxis::righttrigger) {
            // -1..1 onto the trigger's 0..1, as SDL's virtual gamepad maps it.
            if (!axis_set_[index]) return 0.0f;
            return static_cast<float>(((v * 32767 + 32767 * 32768) / 65535) / 32767.0);
        }
        return std::clamp(static_cast<float>(v) / 32767.0f, -1.0f, 1.0f);
    }

    void update_pad() {
        const PadTuning tuning = pad_tuning();
        PadState rebuilt;
        int left_x = 0;
        int left_y = 0;
        read_gamepad(
            tuning, [this](GamepadButton b) { return pressed_[static_cast<int>(b)]; },
            [this](GamepadAxis a) { return axis_value(a); }, rebuilt, left_x, left_y);
        rebuilt.lx = pad_byte(left_x);
        rebuilt.ly = pad_byte(left_y);
        if (tuning.trace && !(rebuilt == pad_)) print_line(pad_trace_line(rebuilt));
        pad_ = rebuilt;
    }

    bool initialized_ = false;
    bool quit_ = false;
    bool presented_since_pump_ = false;
    bool presented_ = false;      // the guest has presented at least once
    uint64_t stalled_pumps_ = 0;  // stalled heartbeats before the first present
    std::optional<Clock::time_point> last_frame_;  // the last present, or the last frame without one
    Clock::duration present_interval_{};
    bool game_input_ = true;
    PadState pad_;
    input::touch::Controls touch_;
    std::function<bool(const std::string&)> capture_;
    std::vector<std::string> pending_captures_;
    script::Steps steps_;
    uint64_t frame_ = 0;
    std::vector<Held> held_;
    std::array<bool, gamepad_button_count> pressed_{};
    std::array<int16_t, gamepad_axis_count> axes_{};
    std::array<bool, gamepad_axis_count> axis_set_{};
    std::set<std::string> warned_;
    std::string screenshot_dir_ = ".";
};

}  // namespace

std::unique_ptr<Shell> make_headless_shell() {
    return std::make_unique<HeadlessShell>();
}

void register_headless_shell() {
    register_shell(headless_shell_name, make_headless_shell, headless_shell_description);
}

}  // namespace halvard::host
