/*
 * Turns settings, environment-style text and per-present state into presentation decisions, with
 * no GPU calls. The functions do not call one another and hold no globals; the only state carried
 * between calls is the ResizeWait that the caller passes to deferred_resize_due after each
 * present. The text parsers accept null and fall back to a default, an empty list or no value
 * instead of reporting an error.
 */
#include "kit/gpu/vulkan/frame_rate_control.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace halvard::gpu {

double wanted_frame_rate(settings::FrameRate setting, float display_refresh, bool fifo, double game_rate) {
    double rate = game_rate;
    switch (setting) {
    case settings::FrameRate::fps45: rate = 45; break;
    case settings::FrameRate::fps60: rate = 60; break;
    case settings::FrameRate::fps90: rate = 90; break;
    case settings::FrameRate::fps120: rate = 120; break;
    case settings::FrameRate::display: rate = display_refresh >= 1.0f ? display_refresh : 60.0; break;
    default: break;
    }
    if (fifo && display_refresh >= 1.0f && rate > display_refresh) rate = display_refresh;
    // The game's rate wins over the display cap: 120 asked on a 60 Hz fifo display gives 60 for a
    // 30 fps game, but a 60 fps game on a 50 Hz one still gets 60.
    return std::max(rate, game_rate);
}

bool fast_forward_thins(int64_t last_presented_ns, int64_t now_ns) {
    return now_ns - last_presented_ns <= 32'999'999;
}

std::vector<settings::FrameRate> parse_frame_rate_cycle(const char* text) {
    std::vector<settings::FrameRate> out;
    if (text == nullptr) return out;
    std::string_view rest(text);
    while (true) {
        const size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        settings::FrameRate rate{};
        // Order and duplicates are kept.
        if (settings::from_name(entry, rate)) out.push_back(rate);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

uint32_t parse_cycle_seconds(const char* text) {
    if (text == nullptr || *text == '\0') return 10;
    // strtoll never clears errno, so an old ERANGE would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // Overflow yields the default 10, not the 86400 cap; trailing text is ignored, so "15s" gives
    // 15.
    if (end == text || errno == ERANGE) return 10;
    if (value < 1) return 1;
    return value > 86400 ? 86400 : uint32_t(value);
}

double parse_extra_ms(const char* text) {
    if (text == nullptr) return 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || !std::isfinite(value) || value <= 0) return 0;
    return std::min(value, 50.0);
}

std::optional<float> parse_test_display_hz(const char* text) {
    if (text == nullptr) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || !std::isfinite(value) || value <= 0 || value > 1000) return std::nullopt;
    return float(value);
}

bool deferred_resize_due(ResizeWait& wait, uint32_t wanted_width, uint32_t wanted_height, uint32_t width,
                         uint32_t height, bool frame_held) {
    bool resize = false;
    if (wanted_width == width && wanted_height == height) {
        wait.presents = 0;
        wait.resize_now = false;
        return false;
    }
    // A held frame freezes the count, yet resize_now still goes through.
    if (frame_held || wait.resize_now) {
        resize = wait.resize_now;
    } else if (wanted_width == wait.pending_width && wanted_height == wait.pending_height) {
        resize = ++wait.presents >= 12;
    } else {
        wait.pending_width = wanted_width;
        wait.pending_height = wanted_height;
        // This present counts as the first, so an unchanged size fires on the twelfth; another
        // size starts over.
        wait.presents = 1;
    }
    if (resize) {
        wait.presents = 0;
        wait.resize_now = false;
    }
    return resize;
}

PictureChoice choose_between_picture(float t, const BlendReadiness& ready) {
    // Later branches may return older only because a missing older picture ends here.
    if (t >= 0.999f || !ready.older_picture) return {BetweenPicture::newest, PlainKind::newest};
    if (t <= 0.001f) return {BetweenPicture::older, PlainKind::older};
    if (ready.verdict) return {BetweenPicture::older, PlainKind::cut};
    // The kind is none here as for a blend, so only the picture field tells them apart.
    if (!ready.frames_recorded) return {BetweenPicture::older, PlainKind::none};
    if (!ready.textures_kept) return {BetweenPicture::older, PlainKind::textures_dropped};
    return {BetweenPicture::blend, PlainKind::none};
}

}  // namespace halvard::gpu
