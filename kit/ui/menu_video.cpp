// The Video tab: the picture, the timing, the text font, the restore of the tab's
// defaults and the game's own video options. Every change is saved at once and applied to
// the running shell, backend or renderer in the same frame.

#include "kit/gpu/ge_backend.h"
#include "kit/host/media_bringup.h"
#include "kit/host/perf.h"
#include "kit/host/shell.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "kit/ui/layer.h"
#include "kit/ui/menu.h"
#include "kit/ui/menu_fonts.h"
#include "kit/ui/menu_renderer.h"
#include "kit/ui/menu_rows.h"
#include "kit/ui/texture_pack_import_screen.h"
#include "kit/ui/widgets.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace halvard::ui {
namespace {

using settings::Aspect;
using settings::FrameRate;
using settings::PresentMode;

// Spelled as byte escapes so the labels do not depend on the encoding this source is saved in.
constexpr const char* kTimes = "\xC3\x97";

// Brings a stepped index back into 0..count-1; `count` must be positive. The remainder in C++
// keeps the sign of the dividend, hence the extra `+ count`: wrap(-1, 7) goes -1, 6, 6, and
// wrap(7, 7) goes 0, 7, 0.
int64_t wrap(int64_t value, int64_t count) { return (value % count + count) % count; }

// Rounds to the nearest whole number instead of cutting off, so a rate of 59.94 reads "60".
std::string whole(double value) { return std::to_string(static_cast<int64_t>(std::llround(value))); }

// Unpacks a size held in one integer, the width in the low 32 bits and the height in the high 32,
// so 480 with 272 above it gives "480×272".
std::string size_text(uint64_t size) {
    return std::to_string(size & 0xFFFFFFFFu) + kTimes + std::to_string(size >> 32);
}

// Indexed by the numeric value of the frame rate setting. The first and last entries are
// placeholders: 0 is the game's own rate and 5 the display's, and each reader below deals with
// those two before it looks in the table.
constexpr int kFixedRates[] = {0, 45, 60, 90, 120, 0};

// The choices a row can step through on this host, as pairs of the setting's numeric value and its
// label. `current` is a position in `entries`, not a setting value; the two differ as soon as an
// unsupported choice has been left out.
struct Offered {
    std::vector<std::pair<uint32_t, const char*>> entries;
    size_t current = 0;
};

// The entry shown: the last equal to `value`, else the first.
size_t current_of(const Offered& offered, uint32_t value) {
    // Falling back to 0 needs a list that is not empty. Both callers add their first entry
    // unconditionally before calling, and then index `entries` with the result.
    size_t at = 0;
    for (size_t i = 0; i < offered.entries.size(); ++i)
        if (offered.entries[i].first == value) at = i;
    return at;
}

// Shortens the texture pack status to fit beside the row. It recognises the status by its exact
// wording, so the strings here must change together with those texture_pack_status() returns.
// "Folder missing: /a/b/pack" becomes "Pack folder missing: pack", and an unrecognised status
// passes through as it is.
std::string pack_note(const std::string& status) {
    if (status == "Not installed") return "No pack in " + texture_pack_folder();
    constexpr std::string_view missing = "Folder missing: ";
    // A reverse search that starts at position 0 can match nowhere else, which makes this a plain
    // prefix test.
    if (status.rfind(missing, 0) == 0) {
        const std::string path = status.substr(missing.size());
        return "Pack folder missing: " + install::path_to_utf8(install::path_from_utf8(path).filename());
    }
    return status;
}

// Passes on the overlay part of the performance options and nothing else. The Performance row and
// the restore share it, and without a shell it does nothing.
void apply_perf(host::Shell* shell, const settings::Settings& s) {
    if (shell) shell->set_perf_overlay(perf::options_for(static_cast<uint32_t>(s.performance)).overlay);
}

}  // namespace

// Every call draws the rows afresh and handles the step each one returns, where 0 means no change.
// `s` refers to the live settings, so a row sees what a row above it changed in the same call:
// switching to Fullscreen greys out Window size at once.
void video_tab(MenuState& state) {
    // When either of these returns true it has taken over the page, and none of the tab's rows are
    // drawn in this frame.
    if (font_list(state.back)) return;
    if (texture_pack_screen(state.back)) return;
    settings::Settings& s = settings::current();
    const settings::Settings& d = settings::defaults();
    Layer& layer = Layer::get();
    host::Shell* shell = layer.shell;
    gpu::GeBackend* backend = gpu::running_backend();
    // These four flags decide which rows exist, and the restore below tests them again so that it
    // does not reset a setting whose row is hidden. The two that test `shell` also stand in for
    // its null check wherever they guard a block.
    const bool scalable = backend != nullptr && backend->supports_internal_scale();
    const bool renderer = active_renderer() != nullptr;
    const bool frame_rates = shell != nullptr && shell->supports_frame_rate();
    const bool perf_overlay = shell != nullptr && shell->supports_perf_overlay();

    section("Picture");
    if (scalable) {
        const uint32_t scale = s.internal_scale;
        std::string value = scale == 0 ? std::string("Auto") : kTimes + std::to_string(scale);
        // The size is the backend's own, so with Auto the row still tells what resolution is being
        // drawn.
        value += "   " + size_text(backend->target_size());
        dump_row("Resolution");
        // The help text is split after each × that a digit follows, because a hex escape takes in
        // every hex digit after it: "\x97" and "272" in one literal would be read as a single
        // escape.
        const int step = choice_row(
            "Resolution", value,
            row_options("video.internal_scale",
                        "Auto draws the game at the window's own size and follows it (at most 1632 lines). \xC3\x97"
                        "1 to \xC3\x97"
                        "6 draw 272 lines per step, 480\xC3\x97"
                        "272 times the step unless the aspect ratio is Fill. Higher is sharper and needs more from "
                        "the GPU."));
        if (step != 0) {
            // Auto and the steps 1 to 6 make seven values. A larger stored scale stretches the
            // cycle just enough to include itself: from 8 the modulus is 9, so a step up gives 0
            // and a step down gives 7. The scale is widened to signed before the step is added, so
            // going down from 0 gives -1, which wraps to 6.
            const int64_t m = scale <= 6 ? 7 : static_cast<int64_t>(scale) + 1;
            s.internal_scale = static_cast<uint32_t>(wrap(static_cast<int64_t>(scale) + step, m));
            backend->set_internal_scale(s.internal_scale);
            settings::save();
        }
    }
    dump_row("Display");
    // With two states the direction of the step does not matter, so any step flips the setting.
    // The other On/Off style rows work the same way.
    if (choice_row("Display", s.fullscreen ? "Fullscreen" : "Window",
                   row_options("video.fullscreen", "Fill the screen, or play in a window you can resize.")) != 0) {
        s.fullscreen = !s.fullscreen;
        if (shell) shell->set_fullscreen(s.fullscreen);
        settings::save();
    }
    {
        RowOptions options = row_options("video.window_scale", "The window's size, in multiples of the PSP's screen.");
        if (s.fullscreen) {
            options.disabled = true;
            options.note = "Fullscreen";
        }
        const uint32_t n = s.window_scale;
        // Multiplied in 64 bits, so a very large stored multiple cannot overflow. A multiple of 2
        // reads "×2   960×544".
        std::string value = kTimes + std::to_string(n) + "   " + std::to_string(uint64_t{n} * 480) + kTimes +
                            std::to_string(uint64_t{n} * 272);
        // A window resized by hand is no multiple: the row says what it is now.
        int width = 0, height = 0;
        // The size is read inside the condition, so a failed query adds nothing to the row. With a
        // multiple of 2, a window dragged to 1000×544 adds ", now 1000×544".
        if (!s.fullscreen && shell && shell->window() && SDL_GetWindowSize(shell->window(), &width, &height) &&
            (uint64_t(width) != uint64_t{n} * 480 || uint64_t(height) != uint64_t{n} * 272))
            value += ", now " + std::to_string(width) + kTimes + std::to_string(height);
        dump_row("Window size");
        const int step = choice_row("Window size", value, options);
        if (step != 0) {
            // The multiple runs from 1 to 4, so it is shifted to start at 0 for the wrap and
            // shifted back: 4 stepped up gives 3 + 1 = 4, wraps to 0 and becomes 1, while 1
            // stepped down becomes 4. A stored value outside the range also lands inside it.
            s.window_scale = static_cast<uint32_t>(wrap(static_cast<int64_t>(n) - 1 + step, 4) + 1);
            if (shell) shell->set_window_scale(s.window_scale);
            settings::save();
        }
    }
    {
        Offered aspects;
        // Original is offered unconditionally, so the list is never empty. The help text below
        // relies on the order of these entries: Stretch, if offered, is at index 1, and Fill, if
        // offered, is last.
        aspects.entries.emplace_back(static_cast<uint32_t>(Aspect::original), "Original");
        if (shell && shell->supports_aspect(Aspect::stretch))
            aspects.entries.emplace_back(static_cast<uint32_t>(Aspect::stretch), "Stretch");
        if (supports_fill() && shell && shell->supports_aspect(Aspect::fill))
            aspects.entries.emplace_back(static_cast<uint32_t>(Aspect::fill), "Fill");
        // Looks up what usable_aspect() makes of the setting, not the setting itself. `s.aspect`
        // keeps its stored value until the row is stepped.
        aspects.current = current_of(aspects, static_cast<uint32_t>(usable_aspect(s.aspect)));
        std::string help = "Original keeps the PSP's shape with black bars at the sides or top.";
        if (aspects.entries.size() > 1 && aspects.entries[1].first == static_cast<uint32_t>(Aspect::stretch))
            help += " Stretch fills the window by stretching the picture.";
        if (aspects.entries.back().first == static_cast<uint32_t>(Aspect::fill))
            help += " Fill widens (or narrows) the game's view to the window's shape, keeping its height, and keeps "
                    "the interface in the PSP's proportions.";
        std::string choices;
        // Joins the labels on offer, for example "Original / Stretch / Fill".
        for (size_t i = 0; i < aspects.entries.size(); ++i) choices += (i ? " / " : "") + std::string(aspects.entries[i].second);
        dump_row("Aspect ratio");
        dump_value(choices);
        const int step = choice_row("Aspect ratio", aspects.entries[aspects.current].second,
                                    row_options("video.aspect", help));
        if (step != 0) {
            const auto count = static_cast<int64_t>(aspects.entries.size());
            // Steps through positions in the list, not through enum values, so an aspect that was
            // left out cannot be chosen. With only Original and Fill offered, a step up from Fill
            // gives 2, which wraps to 0, Original.
            const size_t next = static_cast<size_t>(wrap(static_cast<int64_t>(aspects.current) + step, count));
            s.aspect = static_cast<Aspect>(aspects.entries[next].first);
            if (shell) shell->set_aspect(s.aspect);
            settings::save();
        }
    }
    dump_row("Scaling filter");
    if (choice_row("Scaling filter", s.sharp_screen ? "Sharp" : "Smooth",
                   row_options("video.sharp_screen", "How the finished picture is scaled to the window: smooth "
                                                     "(bilinear) or sharp (nearest pixel).")) != 0) {
        s.sharp_screen = !s.sharp_screen;
        if (shell) shell->set_sharp_screen(s.sharp_screen);
        settings::save();
    }
    // These rows act on the renderer directly, not through the shell, so they need an active one.
    if (renderer) {
        dump_row("Texture filter");
        if (choice_row("Texture filter", s.sharp_textures ? "Sharp" : "Smooth",
                       row_options("video.sharp_textures", "How the game's textures are sampled: smooth (bilinear) "
                                                           "or sharp (nearest texel).")) != 0) {
            s.sharp_textures = !s.sharp_textures;
            set_sharp_textures(s.sharp_textures);
            settings::save();
        }
        // The disc id may be null, and adding a null pointer to a std::string is undefined, so an
        // empty text takes its place.
        RowOptions pack = row_options(
            "video.texture_pack", std::string("Draws an HD texture pack in PPSSPP's format from textures/") +
                                      (game().disc_id ? game().disc_id : "") +
                                      " in the data folder instead of the game's textures.");
        // A row that is already disabled keeps the note it came with.
        if (!pack.disabled) pack.note = pack_note(texture_pack_status());
        dump_row("Texture pack");
        if (choice_row("Texture pack", s.texture_pack ? "On" : "Off", pack) != 0) {
            s.texture_pack = !s.texture_pack;
            set_texture_pack(s.texture_pack);
            settings::save();
        }
        dump_row("[texture pack rows]");
        texture_pack_rows();
    }
    {
        Offered modes;
        // The numbers are cast straight to PresentMode when a step is stored, so they must match
        // that enum. On is offered without asking the shell; a stored mode that is not on offer
        // therefore shows as On, and stays stored until the row is stepped.
        modes.entries.emplace_back(0u, "On");
        if (shell && shell->supports_present_mode(PresentMode::mailbox)) modes.entries.emplace_back(1u, "Off (mailbox)");
        if (shell && shell->supports_present_mode(PresentMode::immediate))
            modes.entries.emplace_back(2u, "Off (immediate)");
        modes.current = current_of(modes, static_cast<uint32_t>(s.present_mode));
        dump_row("Vsync");
        const int step =
            choice_row("Vsync", modes.entries[modes.current].second,
                       row_options("video.present_mode", "On waits for the display's refresh and never tears. Off "
                                                         "shows each frame at once; the game's speed is the same "
                                                         "either way."));
        if (step != 0) {
            const auto count = static_cast<int64_t>(modes.entries.size());
            const size_t next = static_cast<size_t>(wrap(static_cast<int64_t>(modes.current) + step, count));
            s.present_mode = static_cast<PresentMode>(modes.entries[next].first);
            if (shell) shell->set_present_mode(s.present_mode);
            settings::save();
        }
    }

    section("Timing");
    if (frame_rates) {
        const double rate = game_rate().rate;
        const std::string own = whole(rate);
        const auto choice_text = [&](uint32_t c) -> std::string {
            if (c == 0) return own;
            if (c == 5) return "Match display";
            return std::to_string(kFixedRates[c]);
        };
        // Limits a stored value beyond the known choices to 5, which keeps it inside kFixedRates
        // and shows it as "Match display".
        const uint32_t current = std::min<uint32_t>(static_cast<uint32_t>(s.frame_rate), 5);
        RowOptions options = row_options(
            "video.frame_rate", "Frames between the game's " + own +
                                    " a second, blending its movement. Steps down by itself rather than slow the "
                                    "game.");
        // The reason is added only if the row is not disabled already, so an earlier reason stays
        // visible.
        if (s.unthrottled && !options.disabled) {
            options.disabled = true;
            options.note = "Game speed is Unlimited";
        }
        std::string value = choice_text(current);
        const float refresh = shell->display_refresh();
        if (current == 5 && refresh > 0) value += "  " + whole(refresh) + " Hz";
        if (!options.disabled && current != 0) {
            const double now = shell->frame_rate_now();
            // An unknown refresh rate of 0 gives a target of 0, which is never above the measured
            // rate, so no "running at" text appears.
            const double target = current == 5 ? static_cast<double>(refresh) : kFixedRates[current];
            // The half frame of slack hides small differences: a target of 60 at a measured 59.94
            // adds nothing, while 120 at a measured 60 adds "(running at 60)".
            if (target > now + 0.5) {
                value += " (running at " + whole(now) + ")";
                // Tells the two causes apart by whether the display is the limit. With Vsync on
                // and 120 chosen, running at 60 on a 60 Hz display gives the Vsync text; running
                // at 60 on a 144 Hz display gives the other.
                options.help = s.present_mode == PresentMode::vsync && refresh > 0 && now + 0.5 >= refresh
                                   ? "With Vsync on, no faster than the display refreshes."
                                   : "Lowered to keep the game at full speed; it tries the chosen rate again later.";
            }
        }
        dump_row("Frame rate");
        const int step = choice_row("Frame rate", value, options);
        if (step != 0) {
            int64_t next = current;
            // Skips the fixed rates that are not above the game's own. For a game at 59.94 the bar
            // is 60.44, so a step up from 0 passes over 45 and 60 and stops at 90. Accepting
            // `current` makes sure the loop ends, since repeating the same step modulo 6 comes
            // back to where it began.
            do {
                next = wrap(next + step, 6);
            } while (!(next == 0 || next == 5 || next == static_cast<int64_t>(current) ||
                       kFixedRates[next] > rate + 0.5));
            s.frame_rate = static_cast<FrameRate>(next);
            shell->set_frame_rate(s.frame_rate);
            settings::save();
        }
        RowOptions lower = row_options(
            "video.frame_rate_auto", "On lowers the frame rate by itself when presenting that often would slow the "
                                     "game. Off keeps the chosen rate, and the game may then run below full speed.");
        // Reads the frame rate after the row above may have changed it, so this row is greyed out
        // in the same frame.
        if (s.unthrottled || s.frame_rate == FrameRate::fps30) lower.disabled = true;
        dump_row("Lower when behind");
        if (choice_row("Lower when behind", s.frame_rate_auto ? "On" : "Off", lower) != 0) {
            s.frame_rate_auto = !s.frame_rate_auto;
            shell->set_frame_rate_auto(s.frame_rate_auto);
            settings::save();
        }
    }
    dump_row("Game speed");
    if (choice_row("Game speed", s.unthrottled ? "Unlimited" : "Normal",
                   row_options("video.unthrottled",
                               "Normal holds the game to real time. Unlimited lets it run as fast as frames can be "
                               "drawn, which also speeds up the game.")) != 0) {
        // This setting and fast loading are stored and saved without a call to the shell; the
        // restore treats them the same way.
        s.unthrottled = !s.unthrottled;
        settings::save();
    }
    {
        RowOptions options = row_options(
            "video.fast_loading", "Lets the game run ahead of real time while it loads and is silent, so loads take "
                                  "as long as the computer needs. Never during play, sound, movies or ad hoc play.");
        if (s.unthrottled && !options.disabled) {
            options.disabled = true;
            options.note = "Game speed is Unlimited";
        }
        dump_row("Fast loading");
        if (toggle_row("Fast loading", s.fast_loading, options)) {
            s.fast_loading = !s.fast_loading;
            settings::save();
        }
    }
    if (perf_overlay) {
        static constexpr const char* modes[] = {"Off", "Overlay", "Overlay and log", "Log only"};
        const auto mode = static_cast<uint32_t>(s.performance);
        dump_row("Performance");
        // The labels are in the order of the setting's numeric values. A stored value above 3
        // shows the last label, and the wrap brings it back into range on the next step.
        const int step = choice_row("Performance", modes[std::min<uint32_t>(mode, 3)],
                                    row_options("video.performance",
                                                "Frame times and speed in the top-left corner, and a [perf] line "
                                                "per second on the console. F3 shows or hides the overlay."));
        if (step != 0) {
            s.performance = static_cast<settings::Performance>(wrap(static_cast<int64_t>(mode) + step, 4));
            apply_perf(shell, s);
            settings::save();
        }
    }

    font_rows();

    ImGui::Dummy(ImVec2(0, layer.size * 0.5f));
    RowOptions restore;
    restore.help = std::string("Every setting on this page back to how ") + (game().title ? game().title : "") +
                   " ships.";
    dump_row("Restore video defaults");
    if (button_row("Restore video defaults", restore, colour::text)) {
        // A setting for which overridden_by() names a source is left alone by the restore.
        const auto free = [](const char* key) { return settings::overridden_by(key).empty(); };
        if (scalable && free("video.internal_scale")) s.internal_scale = d.internal_scale;
        if (free("video.fullscreen")) s.fullscreen = d.fullscreen;
        if (free("video.window_scale")) s.window_scale = d.window_scale;
        if (free("video.aspect")) s.aspect = d.aspect;
        if (free("video.sharp_screen")) s.sharp_screen = d.sharp_screen;
        if (renderer && free("video.sharp_textures")) s.sharp_textures = d.sharp_textures;
        if (renderer && free("video.texture_pack")) s.texture_pack = d.texture_pack;
        if (free("video.present_mode")) s.present_mode = d.present_mode;
        if (frame_rates && free("video.frame_rate")) s.frame_rate = d.frame_rate;
        if (frame_rates && free("video.frame_rate_auto")) s.frame_rate_auto = d.frame_rate_auto;
        if (free("video.unthrottled")) s.unthrottled = d.unthrottled;
        if (free("video.fast_loading")) s.fast_loading = d.fast_loading;
        if (perf_overlay && free("video.performance")) s.performance = d.performance;
        // From here the settings are applied whether or not they were reset; one that was left
        // alone is simply applied again with the value it has.
        if (scalable) backend->set_internal_scale(s.internal_scale);
        if (shell) {
            shell->set_fullscreen(s.fullscreen);
            shell->set_window_scale(s.window_scale);
            shell->set_aspect(s.aspect);
            shell->set_sharp_screen(s.sharp_screen);
        }
        if (renderer) {
            set_sharp_textures(s.sharp_textures);
            set_texture_pack(s.texture_pack);
        }
        if (shell) {
            shell->set_present_mode(s.present_mode);
            shell->set_frame_rate(s.frame_rate);
            shell->set_frame_rate_auto(s.frame_rate_auto);
            apply_perf(shell, s);
        }
        restore_game_options(tab_video);
        // A single save after all the changes, in place of one for each setting. The rows above
        // were already drawn with their old values in this frame and show the restored ones from
        // the next.
        settings::save();
    }
    // Built after the button was handled, so these rows already follow a restore made in this
    // frame.
    game_option_rows(tab_video);
}

}  // namespace halvard::ui
