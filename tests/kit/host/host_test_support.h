#pragma once
// Shared pieces of the host tests: a temporary folder, environment changes
// undone at the end of a test, the shell calls no test watches, and a shell
// that does nothing but answer its name.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kit/host/shell.h"

namespace host_test {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "host-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt removes) variables, and puts them back when destroyed.
class ScopedEnv {
public:
    ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        apply(name, value);
        return *this;
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// The calls no host test watches, each doing nothing; a stand-in shell adds the rest.
class QuietShell : public halvard::host::Shell {
public:
    bool take_touch_menu() override { return false; }
    bool touch_controls_visible() const override { return false; }
    const halvard::input::touch::Controls* touch_controls() const override { return nullptr; }
    void set_game_input(bool) override {}
    void set_pointer_free(bool) override {}
    void set_scripted_key(int, bool) override {}
    void set_scripted_input(bool) override {}
    void set_event_hook(halvard::host::EventHook) override {}
    SDL_Gamepad* gamepad() const override { return nullptr; }
    SDL_Window* window() const override { return nullptr; }
    void hold_frame(bool) override {}
    void capture_window(const std::string&) override {}
    float display_refresh() const override { return 0.0f; }
    double frame_rate_now() const override { return 0.0; }
    void set_frame_rate(halvard::settings::FrameRate) override {}
    void set_frame_rate_auto(bool) override {}
    void set_window_scale(uint32_t) override {}
    void set_fullscreen(bool) override {}
    void set_present_mode(halvard::settings::PresentMode) override {}
    bool supports_present_mode(halvard::settings::PresentMode) const override { return false; }
    void set_aspect(halvard::settings::Aspect) override {}
    void set_sharp_screen(bool) override {}
    void set_perf_overlay(bool) override {}
    std::string device_name() const override { return {}; }
    bool initialize_ui(std::string&) override { return false; }
    void begin_ui_frame() override {}
    void set_ui_draw_data(ImDrawData*) override {}
    void present_ui(bool) override {}
};

class NamedShell : public QuietShell {
public:
    explicit NamedShell(const char* name) : name_(name) {}
    const char* name() const override { return name_; }
    bool initialize(const halvard::host::ShellConfig&, std::string&) override { return true; }
    bool available() const override { return false; }
    bool has_window() const override { return false; }
    bool pump_events() override { return true; }
    void sample_pad() override {}
    halvard::host::PadState pad() const override { return {}; }
    halvard::host::PointerMotion take_mouse_motion() override { return {}; }
    halvard::host::PointerMotion take_touch_motion() override { return {}; }
    bool present(const halvard::gpu::PresentImage&, uint32_t,
                 std::optional<halvard::host::PresentClock::time_point>) override {
        return false;
    }
    void present_due() override {}
    void present_until(halvard::host::PresentClock::time_point) override {}
    void pause_interpolation() override {}
    void set_fast_forward(bool) override {}
    float game_aspect() const override { return 0.0f; }

private:
    const char* name_;
};

}  // namespace host_test
