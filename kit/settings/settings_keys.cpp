/*
 * Defines the table that ties each settings.ini key to a member of Settings, with one function to
 * read file text, one to write it and, where a variable exists, one to apply that variable. Small
 * builders make the common kinds of row, and rows with odd rules replace single functions or are
 * written out. The fixed rows come first; input bindings and the profile's game options are
 * appended to a copy of them. File parsing returns false for refused text and leaves the member
 * alone, while variables often follow looser rules of their own.
 */
#include "kit/settings/settings_keys.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>

#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"

namespace halvard::settings {
namespace {

// ---- value rules shared by several rows ----

bool parse_boolean(const std::string& text, bool& out) {
    // Only these lower-case words count; "True" or an empty text is refused, and out is then left
    // untouched.
    if (text == "1" || text == "true" || text == "yes" || text == "on") {
        out = true;
        return true;
    }
    if (text == "0" || text == "false" || text == "no" || text == "off") {
        out = false;
        return true;
    }
    return false;
}

bool env_switch(const char* value) {
    std::string_view text = value ? value : "";
    // Anything but the four off words switches on, so a variable that is set but empty, or set to
    // "OFF", means on. File text goes through parse_boolean instead, which refuses what it does
    // not know.
    return !(text == "0" || text == "no" || text == "off" || text == "false");
}

// The whole text one base-10 number as strtoul reads it, without a sign: strtoul
// would wrap "-5" round to the largest value.
bool parse_count(const std::string& text, unsigned long& out) {
    if (text.empty() || text.find('-') != std::string::npos) return false;
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    // A number too large comes back as the largest unsigned long and passes this check. Callers
    // must therefore limit it or compare it with a bound before they narrow it to 32 bits.
    unsigned long value = std::strtoul(start, &end, 10);
    // The end must be the end of the text, so "12" passes while "12px" is refused rather than read
    // as 12.
    if (end == start || end != start + text.size()) return false;
    out = value;
    return true;
}

// The whole text one number as strtof reads it; "nan" and "inf" would slip
// through every limit, so they are refused like any other bad text.
bool parse_number(const std::string& text, float& out) {
    if (text.empty()) return false;
    const char* start = text.c_str();
    char* end = nullptr;
    float value = std::strtof(start, &end);
    if (end == start || end != start + text.size()) return false;
    // This also catches overflow: "1e99" does not fit a float, and strtof returns infinity for it.
    if (!std::isfinite(value)) return false;
    out = value;
    return true;
}

float limited(float value, float low, float high) {
    if (value < low) return low;
    if (value > high) return high;
    return value;
}

// A number at the start of the value, else the row's default; never non-finite.
float env_number(const char* value, float fallback, float low, float high) {
    const char* start = value ? value : "";
    char* end = nullptr;
    float number = std::strtof(start, &end);
    // Text without a number gives the fallback and not the value from the file: with
    // input.mouse_sensitivity=0.5 in the file, MOUSE_SENSITIVITY=fast results in 0.1. Trailing
    // text is tolerated here, so "0.3x" is 0.3.
    if (end == start || !std::isfinite(number)) number = fallback;
    return limited(number, low, high);
}

std::string two_decimals(float value) {
    // The largest float needs 39 digits before the point, so 64 characters hold any value. Saving
    // rounds to hundredths: 0.333 is written as "0.33" and loads back as that.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
    return text;
}

// Both texts are among the words parse_boolean accepts, so a saved switch loads back the same.
std::string boolean_text(bool value) { return value ? "1" : "0"; }

// ---- row builders ----

Field boolean_row(const char* key, bool Settings::*member, const char* env = nullptr) {
    Field field{key, env, nullptr, nullptr, nullptr};
    field.parse = [member](Settings& s, const std::string& text) {
        // Parsing goes into a local first, so refused text leaves the member with its default.
        bool value = false;
        if (!parse_boolean(text, value)) return false;
        s.*member = value;
        return true;
    };
    field.format = [member](const Settings& s) { return boolean_text(s.*member); };
    // The load calls apply_env for each row whose env is set, so a row must have both or neither.
    if (env) field.apply_env = [member](Settings& s, const char* value) { s.*member = env_switch(value); };
    return field;
}

Field number_row(const char* key, float Settings::*member, float low, float high,
                 const char* env = nullptr, float env_default = 0.0f) {
    Field field{key, env, nullptr, nullptr, nullptr};
    field.parse = [member, low, high](Settings& s, const std::string& text) {
        float value = 0.0f;
        if (!parse_number(text, value)) return false;
        // A number outside the range is pulled to the nearer limit and still accepted:
        // input.dead_zone=2 becomes 0.9. Only text that is no number is refused.
        s.*member = limited(value, low, high);
        return true;
    };
    field.format = [member](const Settings& s) { return two_decimals(s.*member); };
    if (env) {
        field.apply_env = [member, low, high, env_default](Settings& s, const char* value) {
            s.*member = env_number(value, env_default, low, high);
        };
    }
    return field;
}

// A count limited to [low, high].
Field count_row(const char* key, uint32_t Settings::*member, unsigned long low, unsigned long high) {
    Field field{key, nullptr, nullptr, nullptr, nullptr};
    field.parse = [member, low, high](Settings& s, const std::string& text) {
        unsigned long value = 0;
        if (!parse_count(text, value)) return false;
        // The limits are applied while the value is still an unsigned long. Narrowing first could
        // wrap: where that type has 64 bits, 4294967297 would turn into 1 and look valid.
        if (value < low) value = low;
        if (value > high) value = high;
        s.*member = static_cast<uint32_t>(value);
        return true;
    };
    field.format = [member](const Settings& s) { return std::to_string(s.*member); };
    return field;
}

Field text_row(const char* key, std::string Settings::*member, const char* env = nullptr) {
    Field field{key, env, nullptr, nullptr, nullptr};
    field.parse = [member](Settings& s, const std::string& text) {
        // Any text is accepted, the empty one included, so an empty line in the file clears the
        // member.
        s.*member = text;
        return true;
    };
    field.format = [member](const Settings& s) { return s.*member; };
    if (env) field.apply_env = [member](Settings& s, const char* value) { s.*member = value ? value : ""; };
    return field;
}

// The type of the member picks the from_name and name_of overloads, so a new enum needs both
// before it can have a row. A variable, where wanted, is added by the caller.
template <typename E>
Field enum_row(const char* key, E Settings::*member) {
    Field field{key, nullptr, nullptr, nullptr, nullptr};
    field.parse = [member](Settings& s, const std::string& text) { return from_name(text, s.*member); };
    field.format = [member](const Settings& s) { return std::string(name_of(s.*member)); };
    return field;
}

// ---- rows with rules of their own ----

bool parse_internal_scale(const std::string& text, uint32_t& out) {
    // 0 is the stored form of "auto", so a plain "0" in the file means the same and is written
    // back as "auto". Larger numbers stop at 8: "12" gives 8.
    if (text == "auto") {
        out = 0;
        return true;
    }
    unsigned long value = 0;
    if (!parse_count(text, value)) return false;
    out = static_cast<uint32_t>(value > 8 ? 8 : value);
    return true;
}

bool parse_host_port(const std::string& text, uint32_t& out) {
    unsigned long value = 0;
    if (!parse_count(text, value)) return false;
    // Numbers outside 1024 to 65534 are moved to the nearer end, not refused: 80 becomes 1024 and
    // 70000 becomes 65534.
    if (value < 1024) value = 1024;
    if (value > 65534) value = 65534;
    out = static_cast<uint32_t>(value);
    return true;
}

bool parse_trigger_profile(const std::string& text, uint32_t& out) {
    // The stored number is 0 for "standard" and otherwise the profile's position plus one, so the
    // first profile is 1. Because this test comes first, a profile with the key "standard" could
    // not be chosen.
    if (text == "standard") {
        out = 0;
        return true;
    }
    const auto& rows = game().trigger_profiles;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].key && text == rows[i].key) {
            out = static_cast<uint32_t>(i + 1);
            return true;
        }
    }
    return false;
}

std::vector<Field> make_fixed_rows() {
    std::vector<Field> rows;
    // The number only reserves room for the rows below and limits nothing. Their order is the
    // order in which a load applies them.
    rows.reserve(52);

    {  // 1
        Field f{"video.internal_scale", "INTERNAL_SCALE", nullptr, nullptr, nullptr};
        f.parse = [](Settings& s, const std::string& text) { return parse_internal_scale(text, s.internal_scale); };
        f.format = [](const Settings& s) {
            return s.internal_scale == 0 ? std::string("auto") : std::to_string(s.internal_scale);
        };
        f.apply_env = [](Settings& s, const char* value) { parse_internal_scale(value ? value : "", s.internal_scale); };
        rows.push_back(std::move(f));
    }
    {  // 2
        Field f = count_row("video.window_scale", &Settings::window_scale, 1, 4);
        rows.push_back(std::move(f));
    }
    rows.push_back(boolean_row("video.fullscreen", &Settings::fullscreen));
    rows.push_back(enum_row("video.present_mode", &Settings::present_mode));
    {  // 5: a second key for the aspect, older than video.aspect
        Field f{"video.keep_aspect", nullptr, nullptr, nullptr, nullptr};
        f.parse = [](Settings& s, const std::string& text) {
            bool keep = false;
            if (!parse_boolean(text, keep)) return false;
            // This row must stay ahead of video.aspect, which sets the same member and has the
            // last word. A file with only this key still works: 1 gives original and 0 gives
            // stretch.
            s.aspect = keep ? Aspect::original : Aspect::stretch;
            return true;
        };
        // A switch cannot express fill, which is written as "1" here; the video.aspect line saved
        // with it brings fill back on load.
        f.format = [](const Settings& s) { return std::string(s.aspect == Aspect::stretch ? "0" : "1"); };
        rows.push_back(std::move(f));
    }
    rows.push_back(enum_row("video.aspect", &Settings::aspect));
    rows.push_back(boolean_row("video.sharp_screen", &Settings::sharp_screen));
    rows.push_back(boolean_row("video.sharp_textures", &Settings::sharp_textures));
    rows.push_back(boolean_row("video.texture_pack", &Settings::texture_pack, "TEXTURE_PACK"));
    rows.push_back(text_row("video.texture_pack_folder", &Settings::texture_pack_folder));
    {  // 11: any value, "0" included, means unthrottled
        Field f = boolean_row("video.unthrottled", &Settings::unthrottled, "UNTHROTTLED");
        // Replaces the handler from boolean_row, which would take "0" as off. File text keeps the
        // usual boolean rule.
        f.apply_env = [](Settings& s, const char*) { s.unthrottled = true; };
        rows.push_back(std::move(f));
    }
    rows.push_back(boolean_row("video.fast_loading", &Settings::fast_loading, "FAST_LOADING"));
    {  // 13
        Field f = enum_row("video.frame_rate", &Settings::frame_rate);
        // enum_row makes a row without a variable, so the name and its handler are both added
        // here.
        f.env = "FRAME_RATE";
        f.apply_env = [](Settings& s, const char* value) {
            // An unknown rate forces 30 even over the file: with video.frame_rate=60,
            // FRAME_RATE=75 gives 30.
            if (!from_name(value ? value : "", s.frame_rate)) s.frame_rate = FrameRate::fps30;
        };
        rows.push_back(std::move(f));
    }
    rows.push_back(boolean_row("video.frame_rate_auto", &Settings::frame_rate_auto, "FRAME_RATE_AUTO"));
    {  // 15
        Field f = enum_row("video.performance", &Settings::performance);
        f.env = "PERF";
        f.apply_env = [](Settings& s, const char* value) {
            std::string_view text = value ? value : "";
            // The variable has looser words than the file. An empty value means off, "log" only
            // logs, and anything else, such as "1" or even "overlay", gives the overlay with the
            // log; the plain overlay can come only from the file or the menu.
            if (text == "log") {
                s.performance = Performance::log;
            } else if (text.empty() || text == "0" || text == "no" || text == "off" || text == "false") {
                s.performance = Performance::off;
            } else {
                s.performance = Performance::overlay_log;
            }
        };
        rows.push_back(std::move(f));
    }
    rows.push_back(text_row("text.font", &Settings::font, "FONT"));
    rows.push_back(count_row("text.weight", &Settings::weight, 0, 2));
    rows.push_back(count_row("audio.volume", &Settings::volume, 0, 100));
    rows.push_back(boolean_row("audio.mute", &Settings::mute));
    {  // 20
        Field f{"input.confirm", "PAD_FACE", nullptr, nullptr, nullptr};
        f.parse = [](Settings& s, const std::string& text) {
            if (text == "east") {
                s.confirm_south = false;
            } else if (text == "south") {
                s.confirm_south = true;
            } else {
                return false;
            }
            return true;
        };
        f.format = [](const Settings& s) { return std::string(s.confirm_south ? "south" : "east"); };
        f.apply_env = [](Settings& s, const char* value) {
            std::string_view text = value ? value : "";
            // The variable takes "xbox" as another word for south, which the file does not, and
            // any other text selects east instead of being refused.
            s.confirm_south = text == "xbox" || text == "south";
        };
        rows.push_back(std::move(f));
    }
    // The last argument is what unreadable variable text falls back to. In these rows it repeats
    // the member's initial value in Settings, so change the two together.
    rows.push_back(number_row("input.dead_zone", &Settings::dead_zone, 0.0f, 0.9f, "PAD_DEADZONE", 0.15f));
    rows.push_back(number_row("input.trigger", &Settings::trigger, 0.05f, 1.0f, "PAD_TRIGGER", 0.25f));
    {  // 23
        Field f{"input.trigger_profile", "PAD_TRIGGERS", nullptr, nullptr, nullptr};
        f.parse = [](Settings& s, const std::string& text) { return parse_trigger_profile(text, s.trigger_profile); };
        f.format = [](const Settings& s) {
            const auto& rows = game().trigger_profiles;
            // The index is checked because it may not fit the present profile: with two trigger
            // profiles, 3 is written as "standard" instead of reading past the list.
            if (s.trigger_profile == 0 || s.trigger_profile > rows.size()) return std::string("standard");
            const char* key = rows[s.trigger_profile - 1].key;
            return std::string(key ? key : "");
        };
        f.apply_env = [](Settings& s, const char* value) {
            // An unknown profile name in the variable selects the standard one, even if the file
            // named a valid profile.
            if (!parse_trigger_profile(value ? value : "", s.trigger_profile)) s.trigger_profile = 0;
        };
        rows.push_back(std::move(f));
    }
    {  // 24
        Field f = enum_row("input.right_stick", &Settings::right_stick);
        f.env = "PAD_RSTICK_DPAD";
        f.apply_env = [](Settings& s, const char* value) {
            // The variable is a switch and reaches only two of the three values; off has to come
            // from the file or the menu.
            s.right_stick = env_switch(value) ? RightStick::dpad : RightStick::camera;
        };
        rows.push_back(std::move(f));
    }
    rows.push_back(number_row("input.right_stick_zone", &Settings::right_stick_zone, 0.1f, 1.0f,
                              "PAD_RSTICK_ZONE", 0.5f));
    rows.push_back(boolean_row("input.analog_camera", &Settings::analog_camera, "ANALOG_CAMERA"));
    rows.push_back(number_row("input.camera_speed", &Settings::camera_speed, 20.0f, 720.0f, "CAMERA_SPEED", 190.0f));
    rows.push_back(number_row("input.aim_speed", &Settings::aim_speed, 10.0f, 360.0f, "AIM_SPEED", 90.0f));
    rows.push_back(boolean_row("input.invert_camera_x", &Settings::invert_camera_x));
    rows.push_back(boolean_row("input.invert_camera_y", &Settings::invert_camera_y));
    rows.push_back(boolean_row("input.mouse", &Settings::mouse, "MOUSE"));
    // The lower limit of 0.01 is the smallest step two decimals can hold, so the least sensitivity
    // is not saved as "0.00".
    rows.push_back(number_row("input.mouse_sensitivity", &Settings::mouse_sensitivity, 0.01f, 0.99f,
                              "MOUSE_SENSITIVITY", 0.1f));
    rows.push_back(boolean_row("input.touch_controls", &Settings::touch_controls));
    rows.push_back(boolean_row("input.touch_dpad", &Settings::touch_dpad));
    rows.push_back(number_row("input.touch_opacity", &Settings::touch_opacity, 0.1f, 1.0f));
    rows.push_back(number_row("input.touch_size", &Settings::touch_size, 0.6f, 1.6f));
    rows.push_back(number_row("input.touch_camera_speed", &Settings::touch_camera_speed, 30.0f, 720.0f));
    rows.push_back(boolean_row("input.invert_mouse_x", &Settings::invert_mouse_x));
    rows.push_back(boolean_row("input.invert_mouse_y", &Settings::invert_mouse_y));
    {  // 40
        Field f = enum_row("input.name_entry", &Settings::name_entry);
        f.env = "OSK_MODE";
        f.apply_env = [](Settings& s, const char* value) {
            // Unlike FRAME_RATE, an unknown word here changes nothing: the value from the file or
            // the default stays, and a message lists the accepted words.
            if (!from_name(value ? value : "", s.name_entry)) {
                std::cerr << "[settings] " << env_name("OSK_MODE") << ": keyboard or fixed\n";
            }
        };
        rows.push_back(std::move(f));
    }
    {  // 41
        Field f = text_row("input.name", &Settings::name, "OSK_TEXT");
        f.parse = [](Settings& s, const std::string& text) {
            // Refusing an empty line keeps the default player name that defaults_for put there.
            // OSK_TEXT still goes through text_row's own handler, which accepts an empty value.
            if (text.empty()) return false;
            s.name = text;
            return true;
        };
        rows.push_back(std::move(f));
    }
    rows.push_back(boolean_row("network.adhoc", &Settings::adhoc, "ADHOC"));
    rows.push_back(text_row("network.server", &Settings::server, "ADHOC_SERVER"));
    rows.push_back(text_row("network.nickname", &Settings::nickname, "ADHOC_NICKNAME"));
    rows.push_back(text_row("network.mac", &Settings::mac, "ADHOC_MAC"));
    rows.push_back(boolean_row("ui.menu_pause", &Settings::menu_pause, "MENU_PAUSE"));
    rows.push_back(boolean_row("ui.menu_pause_multiplayer", &Settings::menu_pause_multiplayer,
                               "MENU_PAUSE_MULTIPLAYER"));
    {  // 48
        Field f{"network.recent", nullptr, nullptr, nullptr, nullptr};
        // Each piece is trimmed of blanks as settings.ini trims a whole value: a blank at either
        // end of the joined list would not survive a save, and the list would load back changed.
        f.parse = [](Settings& s, const std::string& text) {
            s.recent.clear();
            std::size_t start = 0;
            // The bound includes the end of the text, so the piece after the last comma is handled
            // as well; the step past that end then stops the loop, also for an empty text.
            while (start <= text.size()) {
                std::size_t comma = text.find(',', start);
                if (comma == std::string::npos) comma = text.size();
                const std::size_t first = text.find_first_not_of(" \t", start);
                // A blank piece has its first non-blank character at the comma or later and is
                // skipped. From " a , ,b" the list gets "a" and "b". The test also ensures that
                // comma - 1 below cannot wrap.
                if (first < comma) {
                    const std::size_t last = text.find_last_not_of(" \t", comma - 1);
                    s.recent.push_back(text.substr(first, last - first + 1));
                }
                start = comma + 1;
            }
            return true;
        };
        f.format = [](const Settings& s) {
            std::string text;
            for (std::size_t i = 0; i < s.recent.size(); ++i) {
                // Nothing escapes a comma within an entry, so an entry must not contain one or it
                // would load back as two.
                if (i) text += ',';
                text += s.recent[i];
            }
            return text;
        };
        rows.push_back(std::move(f));
    }
    {  // 49
        Field f{"network.host_port", "ADHOC_HOST_PORT", nullptr, nullptr, nullptr};
        f.parse = [](Settings& s, const std::string& text) { return parse_host_port(text, s.host_port); };
        f.format = [](const Settings& s) { return std::to_string(s.host_port); };
        // A value that is no number leaves the port as it was, while a number out of range is
        // limited as in the file.
        f.apply_env = [](Settings& s, const char* value) { parse_host_port(value ? value : "", s.host_port); };
        rows.push_back(std::move(f));
    }
    rows.push_back(boolean_row("ui.menu_hint_seen", &Settings::menu_hint_seen));
    rows.push_back(boolean_row("saves.backup_timestamp", &Settings::backup_timestamp));
    rows.push_back(text_row("ui.last_folder", &Settings::last_folder));
    return rows;
}

// Extends the option values with the defaults of the options they lack.
void fill_game_options(Settings& s) {
    const auto& options = game().game_options;
    // The current size is also the index of the next missing option, so values already set are
    // kept and only the tail is filled.
    while (s.game_options.size() < options.size()) {
        s.game_options.push_back(options[s.game_options.size()].default_value);
    }
}

std::vector<Field> make_all_rows() {
    // This copies the fixed rows, so what is appended below does not show up in fields().
    std::vector<Field> rows = fields();
    // The generated keys and names live as long as the table; a deque keeps them in place.
    static std::deque<std::string> texts;

    for (std::size_t i = 0; i < input::action_count; ++i) {
        // The row keeps the pointer from c_str(). A short string may hold its characters inside
        // the object itself, so a container that moves its elements would leave earlier keys
        // dangling.
        const char* key = texts.emplace_back(std::string("input.bind.") +
                                             input::info(static_cast<input::Action>(i)).identifier)
                              .c_str();
        Field f{key, nullptr, nullptr, nullptr, nullptr};
        // The action's number is captured by value and indexes the bindings directly, so binding
        // rows follow the order of the actions.
        f.parse = [i](Settings& s, const std::string& text) { return input::parse(text, s.bindings[i]); };
        f.format = [i](const Settings& s) { return input::format(s.bindings[i]); };
        rows.push_back(std::move(f));
    }

    const auto& options = game().game_options;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const char* key = texts.emplace_back(std::string("game.") + options[i].name).c_str();
        std::string upper = options[i].name;
        // An option named "hud" gets the key "game.hud" and the variable HUD, before the prefix.
        // The cast to unsigned char is needed because toupper is undefined for negative values.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const char* env = texts.emplace_back(std::move(upper)).c_str();
        const uint64_t choices = options[i].choice_count;

        Field f{key, env, nullptr, nullptr, nullptr};
        f.parse = [i, choices](Settings& s, const std::string& text) {
            fill_game_options(s);
            unsigned long value = 0;
            // The value is an index among the choices, so it is refused rather than limited: with
            // three choices, 2 is accepted and 3 is not. The list was filled beforehand so that
            // entry i exists.
            if (!parse_count(text, value) || value >= choices || i >= s.game_options.size()) return false;
            s.game_options[i] = static_cast<uint32_t>(value);
            return true;
        };
        f.format = [i](const Settings& s) {
            if (i < s.game_options.size()) return std::to_string(s.game_options[i]);
            // The settings are const here and cannot be extended, so a missing entry is written as
            // its default.
            return std::to_string(game().game_options[i].default_value);
        };
        f.apply_env = [i, choices, env](Settings& s, const char* value) {
            fill_game_options(s);
            unsigned long number = 0;
            if (parse_count(value ? value : "", number) && number < choices && i < s.game_options.size()) {
                s.game_options[i] = static_cast<uint32_t>(number);
                return;
            }
            // An option with no choices would make choices - 1 wrap to a huge number, so 0 is
            // shown instead.
            std::cerr << "[settings] " << env_name(env) << ": 0 to " << (choices ? choices - 1 : 0)
                      << "; ignored\n";
        };
        rows.push_back(std::move(f));
    }
    return rows;
}

}  // namespace

const std::vector<Field>& fields() {
    static const std::vector<Field> rows = make_fixed_rows();
    return rows;
}

const std::vector<Field>& all_fields() {
    // Built once, from the profile that game() returns at the first call; option rows do not
    // follow a later change of profile.
    static const std::vector<Field> rows = make_all_rows();
    return rows;
}

}  // namespace halvard::settings
