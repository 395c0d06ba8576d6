/*
 * Draws one flip of the interface above the running game and builds the texts of the network
 * overlay. draw_over_game is the entry: an open text keyboard or save list takes the whole flip
 * unless the menu is open, and otherwise the touch controls, the start hint, the overlays and the
 * menu share one layer frame, in that order. The text functions turn a diagnostics snapshot into
 * short English lines and draw nothing themselves. The hint's start time and the overlay switch
 * last from flip to flip.
 */
#include "kit/ui/over_game.h"

#include "kit/adhoc/adhoc_hosting.h"
#include "kit/adhoc/client.h"
#include "kit/host/shell.h"
#include "kit/settings/env.h"
#include "kit/settings/settings.h"
#include "kit/ui/layer.h"
#include "kit/ui/menu.h"
#include "kit/ui/onscreen_keyboard.h"
#include "kit/ui/save_list_screen.h"
#include "kit/ui/script_driver.h"
#include "kit/ui/touch_overlay.h"
#include "kit/ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace halvard::ui {
namespace {

// Empty until the hint is first due, so time spent before that does not use up its seconds.
std::optional<int64_t> hint_start;

// The format must take exactly one double; a result over 63 characters is cut.
std::string printf_text(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// These windows only show things: they take no mouse, focus or navigation, and shrink or grow to
// their contents.
constexpr ImGuiWindowFlags kOverlayFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs |
                                           ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;

// Drawn unformatted with an explicit end, so a '%' in a peer's name stays a plain character.
void line(const std::string& text) {
    note_drawn_text(text);
    ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
}

// All lines come from one snapshot, so the counts agree with each other within a flip. The pivot
// (1, 0) pins the top right corner, and the window grows to the left and downwards as peers join.
void draw_network_overlay(float s) {
    const adhoc::Diagnostics d = adhoc::Client::get().diagnostics();
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x - 0.5f * s, 0.5f * s), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    ImGui::SetNextWindowBgAlpha(0.7f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.5f * s, 0.3f * s));
    ImGui::Begin("##network", nullptr, kOverlayFlags);
    ImGui::PushFont(nullptr, ImGui::GetStyle().FontSizeBase * 0.75f);
    line(connection_text(d));
    if (adhoc_hosting()) {
        const size_t players = adhoc_host_status().players.size();
        line("Hosting: " + std::to_string(players) + (players == 1 ? " player" : " players"));
    }
    line("Group: " + group_text(d));
    for (const auto& peer : d.peers)
        line("  " + peer.name + (peer.heard ? "  " + duration_text(*peer.heard) : std::string("  -")));
    // Only established sockets of a kind other than PDP count as streams.
    size_t streams = 0;
    for (const auto& socket : d.sockets)
        if (socket.kind != "PDP" && socket.state == "established") ++streams;
    line("Links " + std::to_string(d.links_up) + "/" + std::to_string(d.sockets_open) + ", streams " +
         std::to_string(streams));
    line("/s " + traffic_text({d.packets_in_per_second, d.packets_out_per_second, d.bytes_in_per_second,
                              d.bytes_out_per_second}));
    if (d.dropped != 0 || d.timeouts != 0)
        line("Dropped " + std::to_string(d.dropped) + ", timeouts " + std::to_string(d.timeouts));
    ImGui::PopFont();
    ImGui::End();
    ImGui::PopStyleVar();
}

}  // namespace

// Two units at most, rounded down: 59,999 ms is "59 s", 125,000 ms is "2 min 5 s" and 3,725,000 ms
// is "1 h 2 min".
std::string duration_text(uint64_t ms) {
    if (ms < 60'000) return std::to_string(ms / 1000) + " s";
    if (ms < 3'600'000) return std::to_string(ms / 60'000) + " min " + std::to_string(ms / 1000 % 60) + " s";
    return std::to_string(ms / 3'600'000) + " h " + std::to_string(ms / 60'000 % 60) + " min";
}

// Decimal units, with plain bytes up to four digits: 9,999 is "9999 B", 10,000 is "10.0 KB" and
// 10,000,000 is "10.0 MB".
std::string byte_text(uint64_t bytes) {
    if (bytes <= 9'999) return std::to_string(bytes) + " B";
    if (bytes > 9'999'999) return printf_text("%.1f MB", static_cast<double>(bytes) / 1e6);
    return printf_text("%.1f KB", static_cast<double>(bytes) / 1e3);
}

std::string traffic_text(const Traffic& c) {
    return "in " + std::to_string(c.packets_in) + " (" + byte_text(c.bytes_in) + "), out " +
           std::to_string(c.packets_out) + " (" + byte_text(c.bytes_out) + ")";
}

// State 0 reads as off line, 1 as connecting, and any other value as on line. The attempt number
// counts the one under way, so two failures give "attempt 3".
std::string connection_text(const adhoc::Diagnostics& d) {
    if (d.state == 0)
        return !d.server.empty() && settings::current().adhoc ? "Off line (the game is not on line)" : "Off line";
    if (d.state == 1) {
        if (d.failures == 0) return "Connecting\xE2\x80\xA6";
        std::string text = "Reconnecting, attempt " + std::to_string(d.failures + 1);
        if (!d.last_error.empty()) text += " (" + d.last_error + ")";
        return text;
    }
    std::string text = "On line";
    if (d.online_for) text += " for " + duration_text(*d.online_for);
    if (d.round_trip) text += printf_text(", %.0f ms round trip", *d.round_trip);
    return text;
}

// The peers do not include the player, hence the one added: three peers make "4 players". A group
// that is already there wins over one being joined.
std::string group_text(const adhoc::Diagnostics& d) {
    if (d.group) {
        const size_t players = d.peers.size() + 1;
        std::string text = *d.group + ", " + std::to_string(players) + (players == 1 ? " player" : " players");
        if (d.lost_for) text += ", rejoining for " + duration_text(*d.lost_for);
        return text;
    }
    if (d.joining) return "Joining " + *d.joining + "\xE2\x80\xA6";
    return "None";
}

bool network_overlay_from_env(const char* value) {
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

// The environment is read at the first call only. Callers get a reference, so a later write
// switches the overlay for the rest of the run.
bool& network_overlay() {
    static bool on = network_overlay_from_env(env("ADHOC_OVERLAY"));
    return on;
}

// The clock starts at the first call where the hint is due and is not stopped by the menu: 3 s
// after the start it returns 9, even if the menu was open in between. Past 12 s the result is
// negative, so test for greater than zero.
float hint_seconds_left(bool menu_open) {
    if (menu_open || settings::current().menu_hint_seen) return 0.0f;
    const int64_t now = now_ns();
    if (!hint_start) hint_start = now;
    return 12.0f - static_cast<float>(static_cast<double>(now - *hint_start) / 1e9);
}

void reset_hint_for_tests() { hint_start.reset(); }

void draw_over_game() {
    Layer& layer = Layer::get();
    if (!layer.shell) return;
    // Runs before any state is read and on flips that draw nothing, so that what it changes can
    // count in this same flip.
    script::tick();
    const bool menu_open = menu_over_game();
    if (text_input_open() && !menu_open) {
        layer.begin_frame();
        text_input_frame();
        layer.end_frame();
        return;
    }
    if (save_list_open() && !menu_open) {
        layer.begin_frame();
        save_list_frame();
        layer.end_frame();
        return;
    }
    const float hint = hint_seconds_left(menu_open);
    const bool touch = !menu_open && layer.shell->touch_controls_visible();
    const bool status = status_overlay_visible();
    const bool network = network_overlay();
    // With nothing to show, no layer frame is begun at all. Anything new drawn below must be added
    // to this test, or it appears only alongside something else.
    if (!(hint > 0.0f) && !network && !touch && !status && !menu_open) return;

    layer.begin_frame();
    const ImGuiIO& io = ImGui::GetIO();
    const float s = layer.size;
    if (touch)
        if (const auto* controls = layer.shell->touch_controls())
            draw_touch_controls(*controls, settings::current().touch_opacity);
    if (hint > 0.0f) {
        // Full strength until the last second, then a fade: 0.4 s left gives an alpha of 0.4.
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, std::min(hint, 1.0f));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.8f * s, 0.5f * s));
        ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y - s), ImGuiCond_Always,
                                ImVec2(0.5f, 1.0f));
        ImGui::Begin("##hint", nullptr, kOverlayFlags);
        hints({{Menu, "Settings and pause"}});
        ImGui::End();
        ImGui::PopStyleVar(2);
    }
    if (network) draw_network_overlay(s);
    if (status) draw_status_overlay();
    // The menu comes last, over the rest. When menu_frame returns false the menu is closed, still
    // inside the layer's frame.
    if (menu_open && !menu_frame(over_game_menu())) close_menu_over_game();
    layer.end_frame();
}

}  // namespace halvard::ui
