#pragma once
// The player's settings: built-in defaults, settings.ini in the user data
// folder, and environment variables that force single keys. One current
// instance per process, loaded on first use; the menu changes its members and
// calls save().

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/host/input/input_bindings.h"

namespace halvard {
struct GameProfile;
}

namespace halvard::settings {

enum class PresentMode : uint32_t { vsync, mailbox, immediate };
enum class Aspect : uint32_t { original, stretch, fill };
enum class FrameRate : uint32_t { fps30, fps45, fps60, fps90, fps120, display };
enum class Performance : uint32_t { off, overlay, overlay_log, log };
enum class RightStick : uint32_t { camera, dpad, off };
enum class NameEntry : uint32_t { keyboard, fixed };
enum class Platform : uint32_t { desktop, device };

// The file texts of each enum, in value order; a value outside the table is written as the first.
const char* name_of(PresentMode value);
const char* name_of(Aspect value);
const char* name_of(FrameRate value);
const char* name_of(Performance value);
const char* name_of(RightStick value);
const char* name_of(NameEntry value);
// The value whose file text is exactly `text`; false (value unchanged) when none is.
bool from_name(std::string_view text, PresentMode& value);
bool from_name(std::string_view text, Aspect& value);
bool from_name(std::string_view text, FrameRate& value);
bool from_name(std::string_view text, Performance& value);
bool from_name(std::string_view text, RightStick& value);
bool from_name(std::string_view text, NameEntry& value);

struct Settings {
    uint32_t internal_scale = 2;
    uint32_t window_scale = 2;
    bool fullscreen = false;
    PresentMode present_mode = PresentMode::vsync;
    Aspect aspect = Aspect::original;
    bool sharp_screen = false;
    bool sharp_textures = false;
    bool texture_pack = true;
    std::string texture_pack_folder;
    bool unthrottled = false;
    bool fast_loading = true;
    FrameRate frame_rate = FrameRate::fps30;
    bool frame_rate_auto = true;
    Performance performance = Performance::off;
    std::string font;
    uint32_t weight = 1;
    uint32_t volume = 100;
    bool mute = false;
    bool confirm_south = false;
    float dead_zone = 0.15f;
    float trigger = 0.25f;
    uint32_t trigger_profile = 0;
    RightStick right_stick = RightStick::camera;
    float right_stick_zone = 0.5f;
    bool analog_camera = true;
    float camera_speed = 190.0f;
    float aim_speed = 90.0f;
    bool invert_camera_x = false;
    bool invert_camera_y = false;
    bool mouse = true;
    float mouse_sensitivity = 0.1f;
    bool invert_mouse_x = false;
    bool invert_mouse_y = false;
    input::BindingTable bindings = input::default_bindings();
    bool touch_controls = true;
    bool touch_dpad = true;
    float touch_opacity = 0.5f;
    float touch_size = 1.0f;
    float touch_camera_speed = 180.0f;
    NameEntry name_entry = NameEntry::keyboard;
    std::string name;  // defaults_for fills in the profile's default player name
    bool adhoc = false;
    std::string server;
    std::string nickname;
    std::string mac;
    std::vector<std::string> recent;
    uint32_t host_port = 27312;
    bool menu_pause = true;
    bool menu_pause_multiplayer = false;
    bool menu_hint_seen = false;
    std::string last_folder;
    bool backup_timestamp = true;
    std::vector<uint32_t> game_options;  // one per profile option; a missing entry is its default
};

// The current instance; the first call of current(), save() or overridden_by() loads it.
Settings& current();
// defaults_for(Platform::desktop), computed once.
const Settings& defaults();
Settings defaults_for(Platform platform);
Settings defaults_for(Platform platform, const GameProfile& profile);
// Writes the current instance to settings.ini; reports failures itself and never throws.
void save();
// The full name of the variable that forced `key`, or "".
std::string overridden_by(const char* key);
// The current value of a game option by its own name; 0 for a name the profile lacks.
uint32_t game_option(const char* name);
// The profile's default player name, or "".
std::string game_default_name();

// Reads the environment by a variable's own name (without the prefix), as halvard::env does.
using EnvLookup = std::function<const char*(const char* name)>;

// The settings with what their load learned: the folder, the file as it was
// read, and the keys the environment forced. current() holds one; tests
// construct their own.
class Store {
public:
    // Loads from the user data folder and the process environment.
    void load();
    // Loads from `folder` (none: the folder could not be determined) with `env`.
    void load_from(const std::filesystem::path& folder, const EnvLookup& env);
    // Writes settings.ini; false after printing the one line of why not.
    bool save();

    Settings& settings() { return settings_; }
    std::string overridden_by(const std::string& key) const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    Settings settings_;
    std::filesystem::path folder_;
    std::map<std::string, std::string> file_at_load_;
    std::map<std::string, std::string> overrides_;
    bool unreadable_ = false;  // settings.ini was there but could not be read
};

}  // namespace halvard::settings
