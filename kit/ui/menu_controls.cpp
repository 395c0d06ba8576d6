// The Controls tab: the gamepad, the name the game asks for, the keyboard and mouse with
// the twenty key bindings, the touch controls, the restore of the tab's defaults and the
// classic keyboard layout. It only writes and saves the settings: the input code reads them.

#include "kit/host/input/input_bindings.h"
#include "kit/host/shell.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/ui/layer.h"
#include "kit/ui/menu.h"
#include "kit/ui/menu_rows.h"
#include "kit/ui/widgets.h"
#include "kit/utility/text_input_request.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <cmath>
#include <string>
#include <vector>

namespace halvard::ui {
namespace {

// Rounds to the nearest whole percent: 0.296 gives 30, where a plain cast would cut it to 29.
int percent(float value) { return static_cast<int>(std::round(value * 100.0f)); }

// A fraction slider shown in percent; stored back as percent / 100.
void percent_slider(const char* label, float& value, int min, int max, int step, const char* format,
                    const RowOptions& options) {
    // The slider works on a whole-number copy. The setting is written only when the slider moves,
    // so a stored 0.333 is shown as 33 but is not turned into 0.33 just by opening the tab.
    int shown = percent(value);
    dump_row(label);
    if (slider_row(label, shown, min, max, step, format, options)) {
        value = static_cast<float>(shown) / 100.0f;
        settings::save();
    }
}

// The row only reports the press; the flip and the save happen here, so callers pass the setting
// itself by reference and need nothing more.
void toggle(const char* label, bool& value, const RowOptions& options) {
    dump_row(label);
    if (toggle_row(label, value, options)) {
        value = !value;
        settings::save();
    }
}

// Greys out a row that depends on another setting and says why. A row that is already disabled
// keeps its own note, so the first reason is not replaced by this one. The options are taken by
// value, so the caller's copy stays as it was.
RowOptions locked_unless(RowOptions options, bool condition, const char* note) {
    if (!condition && !options.disabled) {
        options.disabled = true;
        options.note = note;
    }
    return options;
}

}  // namespace

// Rows are drawn and handled from top to bottom, and each change is written to s at once. A row
// that depends on an earlier one therefore locks or unlocks in the same frame, which is why
// conditions such as stick_camera are computed after the row that sets them. The game profile
// decides which rows exist; the current settings decide which of them are locked.
void controls_tab(MenuState& state) {
    settings::Settings& s = settings::current();
    const settings::Settings& d = settings::defaults();
    const GameProfile& profile = game();
    Layer& layer = Layer::get();
    host::Shell* shell = layer.shell;
    const bool camera = profile.camera_hooks != nullptr;
    // The first test guards the pointer: a profile without camera hooks must not be dereferenced.
    // Hooks may also come without camera_speed, and then the aim row is left out.
    const bool aim = camera && profile.camera_hooks->camera_speed != nullptr;
    // Separate from the hooks: this one decides whether Camera is offered for the right stick and
    // whether the invert rows appear.
    const bool own_camera = profile.own_right_stick_camera;
    // This game's profile has no mouse camera; a profile that drives its camera by mouse has camera hooks.
    const bool mouse_camera = camera;

    section("Gamepad");
    {
        // Null both without a shell and without a gamepad; the two cases show the same text.
        SDL_Gamepad* pad = shell ? shell->gamepad() : nullptr;
        std::string connected = "No gamepad; the keyboard and mouse drive the game";
        if (pad) {
            const char* name = SDL_GetGamepadName(pad);
            // SDL may give no name for a connected gamepad, so a null or empty one is shown as
            // "Gamepad".
            connected = name && name[0] ? name : "Gamepad";
        }
        dump_row("Connected");
        info_row("Connected", connected);
    }
    dump_row("Confirm button");
    // choice_row returns the direction of the change, or 0 for none. With two values a step either
    // way is the same flip, so only non-zero matters.
    if (choice_row("Confirm button", s.confirm_south ? "Bottom (Western)" : "Right, \xE2\x97\x8B (Japanese)",
                   row_options("input.confirm", "Which face button confirms, in the game and in this menu. The "
                                                "game's prompts show \xE2\x97\x8B to confirm and \xC3\x97 to go back.")) != 0) {
        s.confirm_south = !s.confirm_south;
        settings::save();
    }
    percent_slider("Stick dead zone", s.dead_zone, 0, 50, 1, "%d%%",
                   row_options("input.dead_zone", "How far the left stick moves before the game sees it. Raise it "
                                                  "if the character drifts."));
    percent_slider("Trigger point", s.trigger, 5, 100, 5, "%d%%",
                   row_options("input.trigger", "How far LT/RT (L2/R2) travel before they press anything."));
    if (!profile.trigger_profiles.empty()) {
        const auto n = static_cast<uint32_t>(profile.trigger_profiles.size());
        // 0 is the standard layout and 1 to n are the profile's own entries, hence the index v - 1
        // below. A stored number beyond the list, for example 5 when the game has 2, is treated as
        // 2 and so cannot index past the end.
        const uint32_t v = std::min(s.trigger_profile, n);
        const std::string value = v == 0 ? std::string("Standard (L / R)")
                                         : std::string(profile.trigger_profiles[v - 1].description
                                                           ? profile.trigger_profiles[v - 1].description
                                                           : "");
        std::string help = "What LT/RT (L2/R2) press. Standard: L and R, like the shoulders.";
        if (profile.trigger_note) help += std::string(" ") + profile.trigger_note;
        dump_row("Trigger profile");
        const int step = choice_row("Trigger profile", value, row_options("input.trigger_profile", help));
        if (step != 0) {
            // Steps through n + 1 values and wraps at both ends. With n = 2, m is 3: from 0 a step
            // of -1 gives (-1 % 3 + 3) % 3 = 2, and from 2 a step of 1 gives 0. The arithmetic is
            // signed because in C++ a negative left operand gives a negative remainder, which the
            // added m corrects.
            const int64_t m = n + 1;
            s.trigger_profile = static_cast<uint32_t>(((static_cast<int64_t>(v) + step) % m + m) % m);
            settings::save();
        }
    }
    {
        // Only the values this game can use are listed, so the step below moves between list
        // positions and not between enum values.
        std::vector<std::pair<settings::RightStick, const char*>> offered;
        if (own_camera) offered.emplace_back(settings::RightStick::camera, "Camera");
        offered.emplace_back(settings::RightStick::dpad, "D-pad");
        offered.emplace_back(settings::RightStick::off, "Off");
        // Starts at the last entry, Off. A stored value that is not offered, such as the camera in
        // a game without its own, is shown as Off and stepping begins from there.
        size_t current = offered.size() - 1;
        for (size_t i = 0; i < offered.size(); ++i)
            if (offered[i].first == s.right_stick) current = i;
        std::string choices;
        // Lists every offered value for the dump, as "Camera / D-pad / Off" or "D-pad / Off",
        // while the row itself shows just the current one.
        for (size_t i = 0; i < offered.size(); ++i) choices += (i ? " / " : "") + std::string(offered[i].second);
        dump_row("Right stick");
        dump_value(choices);
        const int step = choice_row(
            "Right stick", offered[current].second,
            row_options("input.right_stick",
                        own_camera ? "Camera uses the HD release's own right-stick camera. D-pad presses the D-pad "
                                     "instead, like the PSP's camera controls."
                                   : "D-pad: the right stick presses the D-pad. Off: it presses nothing."));
        if (step != 0) {
            const auto count = static_cast<int64_t>(offered.size());
            // The same wrap as for the trigger profile: with D-pad and Off, a step of 1 from Off
            // is (1 + 1) % 2 = 0, the D-pad.
            s.right_stick = offered[static_cast<size_t>(((static_cast<int64_t>(current) + step) % count + count) % count)].first;
            settings::save();
        }
    }
    // Read after the row above, so choosing Camera unlocks its dependent rows in the same frame.
    const bool stick_camera = s.right_stick == settings::RightStick::camera;
    // These rows need the profile's camera hooks, whereas the invert rows further down need only
    // the game's own right-stick camera. A profile can have either one without the other.
    if (camera) {
        toggle("Analog camera", s.analog_camera,
               locked_unless(row_options("input.analog_camera",
                                         "Turn and tilt the quest camera as far as the stick is pushed, instead of "
                                         "the game's fixed-speed turn and vertical presets. Release holds the angle; "
                                         "the D-pad and recentre return to the game's camera. Off is the game's own "
                                         "camera, untouched."),
                             stick_camera, "Right stick is not the camera"));
        // The fraction is cut off for display: 120.7 is shown as 120. The stored float stays exact
        // until the slider moves.
        int speed = static_cast<int>(s.camera_speed);
        dump_row("Camera speed");
        // Locked by the analog camera switch alone; the right-stick setting already locks that
        // switch itself.
        if (slider_row("Camera speed", speed, 20, 720, 10, "%d deg/s",
                       locked_unless(row_options("input.camera_speed",
                                                 "How fast the camera turns at full deflection, in degrees a second."),
                                     s.analog_camera, "Analog camera is off"))) {
            s.camera_speed = static_cast<float>(speed);
            settings::save();
        }
        // Has its own speed and range, but follows the same switch as the camera speed.
        if (aim) {
            int aim_speed = static_cast<int>(s.aim_speed);
            dump_row("Aim speed");
            if (slider_row("Aim speed", aim_speed, 10, 360, 5, "%d deg/s",
                           locked_unless(row_options("input.aim_speed",
                                                     "How fast a bow or a bowgun aims at full deflection, in degrees "
                                                     "a second. The game's own aim moves at about 100 and only past "
                                                     "half the stick's travel."),
                                         s.analog_camera, "Analog camera is off"))) {
                s.aim_speed = static_cast<float>(aim_speed);
                settings::save();
            }
        }
    }
    if (own_camera) {
        toggle("Invert camera horizontally", s.invert_camera_x,
               locked_unless(row_options("input.invert_camera_x", "Turn the camera the other way left and right."),
                             stick_camera, "Right stick is not the camera"));
        toggle("Invert camera vertically", s.invert_camera_y,
               locked_unless(row_options("input.invert_camera_y", "Turn the camera the other way up and down."),
                             stick_camera, "Right stick is not the camera"));
    }
    // Drawn for every game, unlike the camera rows, and open only while the right stick acts as
    // the D-pad.
    percent_slider("Right stick D-pad point", s.right_stick_zone, 10, 100, 5, "%d%%",
                   locked_unless(row_options("input.right_stick_zone",
                                             "How far the right stick moves before it presses the D-pad."),
                                 s.right_stick == settings::RightStick::dpad, "Right stick is not the D-pad"));

    // The profile may name this section in its own words; the same text then heads the section and
    // labels the text field.
    const char* name_label = profile.name_label ? profile.name_label : "Name";
    section(name_label);
    dump_row("When the game asks for a name");
    if (choice_row("When the game asks for a name",
                   s.name_entry == settings::NameEntry::keyboard ? "On-screen keyboard" : "Use the name below",
                   row_options("input.name_entry",
                               "On-screen keyboard: type the name with the gamepad or the keyboard while the game "
                               "waits. Otherwise the name below is given at once.")) != 0) {
        // Toggles between the two modes. Any value other than keyboard is shown as the fixed name
        // and becomes keyboard on the next change.
        s.name_entry = s.name_entry == settings::NameEntry::keyboard ? settings::NameEntry::fixed
                                                                     : settings::NameEntry::keyboard;
        settings::save();
    }
    // The row edits s.name itself, with name_character deciding which characters are accepted;
    // what is left to do here is the save when it reports a change.
    if (text_row("name", name_label, s.name, 12, false, name_character,
                 row_options("input.name", "Given when the game asks for a name and the on-screen keyboard is off, "
                                           "and to other players when the network nickname is empty. Letters, "
                                           "digits, spaces and simple punctuation.")))
        settings::save();

    section("Keyboard and mouse");
    if (mouse_camera) {
        toggle("Mouse", s.mouse,
               row_options("input.mouse", "While the game runs, the window takes the pointer: moving the mouse turns "
                                          "the camera and its buttons press what they are bound to. Esc opens this "
                                          "menu and gives the pointer back."));
        // The sensitivity is handled in hundredths of a degree, so 0.15 becomes 15 and the format
        // prints "0.15 deg"; a 5 prints "0.05 deg". The format puts a fixed "0." in front, so the
        // range has to stop at 99: 100 would read "0.100 deg".
        int hundredths = percent(s.mouse_sensitivity);
        dump_row("Mouse sensitivity");
        if (slider_row("Mouse sensitivity", hundredths, 1, 99, 1, "0.%02d deg",
                       locked_unless(row_options("input.mouse_sensitivity",
                                                 "Degrees the camera turns for each count of mouse motion. While a "
                                                 "bow or a bowgun aims, the mouse is slowed as Aim speed is to "
                                                 "Camera speed."),
                                     s.mouse, "Mouse is off"))) {
            s.mouse_sensitivity = static_cast<float>(hundredths) / 100.0f;
            settings::save();
        }
        toggle("Invert mouse horizontally", s.invert_mouse_x,
               locked_unless(row_options("input.invert_mouse_x",
                                         "Turn the camera the other way when the mouse moves sideways."),
                             s.mouse, "Mouse is off"));
        toggle("Invert mouse vertically", s.invert_mouse_y,
               locked_unless(row_options("input.invert_mouse_y", "Push the mouse forward to look down instead of up."),
                             s.mouse, "Mouse is off"));
    }
    // Collects the result of a capture started by a row below on an earlier frame. It runs before
    // the rows are drawn, so a new binding already shows in this frame.
    if (state.capturing) {
        const std::optional<uint16_t> code = layer.take_captured_binding();
        if (code) {
            // A code of 0 ends the capture without changing a binding, and nothing is saved.
            if (*code != 0) {
                input::assign(s.bindings, static_cast<input::Action>(state.binding_action), *code);
                settings::save();
            }
            state.capturing = false;
        } else if (!layer.capture_armed) {
            // The layer is no longer armed and has nothing to hand over, so the capture ended
            // without a result. Without this the row would go on asking for a key forever.
            state.capturing = false;
        }
    }
    // One set of options serves all the binding rows, since the same help applies to each action.
    RowOptions binding;
    binding.help = "Press a key or a mouse button to add it, or one it has already to remove it; Esc cancels. A key "
                   "taken from another control leaves that one.";
    for (uint8_t a = 0; a < input::action_count; ++a) {
        const auto action = static_cast<input::Action>(a);
        const input::ActionInfo& info = input::info(action);
        std::string value;
        // Only the row being captured shows the prompt; the others keep listing their keys.
        if (state.capturing && state.binding_action == a) {
            value = "Press a key or a mouse button";
        } else {
            // An action may have several keys or none; an empty result is written as "None" so the
            // row does not look unfinished.
            value = input::format(input::binding(s.bindings, action));
            if (value.empty()) value = "None";
        }
        dump_row(info.label);
        // The action number keeps the rows' ids apart, even if two actions carried the same label.
        ImGui::PushID(a);
        // The row is drawn first and the capture tested after it, so every row stays visible.
        // While one capture runs, activating another row does nothing, and binding_action keeps
        // pointing at the action that asked.
        if (value_row(info.label, value, binding) && !state.capturing) {
            state.binding_action = a;
            state.capturing = true;
            // Arms the layer to take the next key or mouse button. The answer is picked up at the
            // top of this section on a later frame.
            layer.begin_binding_capture();
        }
        ImGui::PopID();
    }
    dump_row("Esc");
    info_row("Esc", "This menu");
    // Listed only where the shell supports the overlay, so the tab does not promise a key that
    // does nothing.
    if (shell && shell->supports_perf_overlay()) {
        dump_row("F3");
        info_row("F3", "Performance overlay");
    }
    ImGui::Dummy(ImVec2(0, layer.size * 0.5f));
    RowOptions restore;
    restore.help = std::string("Every gamepad, keyboard, mouse, touch and name setting back to how ") +
                   (profile.title ? profile.title : "") + " ships.";
    dump_row("Restore control defaults");
    if (button_row("Restore control defaults", restore, colour::text)) {
        // Works for every field type, as both the field and the default are deduced. A setting
        // with an override in force is skipped, so restoring does not change a value the player
        // cannot edit here at the moment.
        const auto reset = [](const char* key, auto& field, const auto& value) {
            if (settings::overridden_by(key).empty()) field = value;
        };
        reset("input.confirm", s.confirm_south, d.confirm_south);
        reset("input.dead_zone", s.dead_zone, d.dead_zone);
        reset("input.trigger", s.trigger, d.trigger);
        reset("input.trigger_profile", s.trigger_profile, d.trigger_profile);
        reset("input.right_stick", s.right_stick, d.right_stick);
        reset("input.right_stick_zone", s.right_stick_zone, d.right_stick_zone);
        reset("input.analog_camera", s.analog_camera, d.analog_camera);
        reset("input.camera_speed", s.camera_speed, d.camera_speed);
        reset("input.aim_speed", s.aim_speed, d.aim_speed);
        reset("input.invert_camera_x", s.invert_camera_x, d.invert_camera_x);
        reset("input.invert_camera_y", s.invert_camera_y, d.invert_camera_y);
        reset("input.name_entry", s.name_entry, d.name_entry);
        reset("input.name", s.name, d.name);
        // Mouse and touch settings are reset even when their rows are not shown for this game or
        // shell. A setting added to this tab needs its own line in this list, or the button will
        // leave it unchanged.
        reset("input.mouse", s.mouse, d.mouse);
        reset("input.mouse_sensitivity", s.mouse_sensitivity, d.mouse_sensitivity);
        reset("input.invert_mouse_x", s.invert_mouse_x, d.invert_mouse_x);
        reset("input.invert_mouse_y", s.invert_mouse_y, d.invert_mouse_y);
        reset("input.touch_controls", s.touch_controls, d.touch_controls);
        reset("input.touch_dpad", s.touch_dpad, d.touch_dpad);
        reset("input.touch_opacity", s.touch_opacity, d.touch_opacity);
        reset("input.touch_size", s.touch_size, d.touch_size);
        reset("input.touch_camera_speed", s.touch_camera_speed, d.touch_camera_speed);
        // The bindings are replaced as a whole, with no override check, so keys the player added
        // are dropped along with the changed ones.
        s.bindings = input::default_bindings();
        restore_game_options(tab_controls);
        // A single save after all fields and the game's own options are back, instead of one for
        // each field.
        settings::save();
    }

    // Left out entirely when the shell has no touch support; the stored touch settings are kept.
    if (shell && shell->supports_touch_controls()) {
        section("Touch screen");
        toggle("On-screen controls", s.touch_controls,
               row_options("input.touch_controls",
                           "A pad drawn over the game once the screen is touched: a stick that appears where the left "
                           "thumb lands, the face buttons on the right, L and R at the top corners. A drag on the free "
                           "right half turns the camera. It hides again when a gamepad or the keyboard is used."));
        // Read after the switch above has been handled, so the four rows below unlock in the frame
        // in which it is turned on.
        const bool on = s.touch_controls;
        constexpr const char* off_note = "On-screen controls are off";
        toggle("D-pad", s.touch_dpad,
               locked_unless(row_options("input.touch_dpad", "A D-pad at the left edge, for the game's menus, the item "
                                                             "box and the camera's D-pad controls. Off gives its "
                                                             "place to the stick."),
                             on, off_note));
        percent_slider("Controls opacity", s.touch_opacity, 10, 100, 5, "%d%%",
                       locked_unless(row_options("input.touch_opacity", "How strongly the on-screen controls are drawn."),
                                     on, off_note));
        percent_slider("Controls size", s.touch_size, 60, 160, 5, "%d%%",
                       locked_unless(row_options("input.touch_size", "The size of the on-screen controls."), on,
                                     off_note));
        // Rounded, not cut: 179.6 is shown as 180. As with the other sliders, the stored value
        // changes only when this one is moved.
        int speed = static_cast<int>(std::round(s.touch_camera_speed));
        dump_row("Touch camera speed");
        if (slider_row("Touch camera speed", speed, 30, 720, 10, "%d deg",
                       locked_unless(row_options("input.touch_camera_speed",
                                                 "Degrees the camera turns for a drag across the height of the screen."),
                                     on, off_note))) {
            // Stored as whole degrees, unlike the opacity and size above, which percent_slider
            // keeps as fractions of 1.
            s.touch_camera_speed = static_cast<float>(speed);
            settings::save();
        }
    }
    RowOptions classic;
    classic.help = "The keys of earlier versions, for play without a mouse: I J K L move, Z X A S are the face "
                   "buttons, Q and W are L and R.";
    dump_row("Use the classic keyboard layout");
    if (button_row("Use the classic keyboard layout", classic, colour::text)) {
        // Replaces every binding, including those the player set by hand; there is no way back to
        // them except binding the keys again. Other settings of the tab are not touched.
        s.bindings = input::classic_bindings();
        settings::save();
    }
    // The game's own rows for this tab come last. Their values are restored by
    // restore_game_options in the button above, not by the list of resets.
    game_option_rows(tab_controls);
}

}  // namespace halvard::ui
