#pragma once
// What presentation decides about frame rates without the GPU: the rate a frame-rate setting
// asks for, fast-forward thinning, the frame-rate cycle's list, the settle count of a wanted
// target size, the in-between present budget and the choice of an in-between picture.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/settings/settings.h"

namespace halvard::gpu {

// The setting's rate, never above a vsync display's refresh rate, never below the game's.
double wanted_frame_rate(settings::FrameRate setting, float display_refresh, bool fifo, double game_rate);

// Fast-forward presents at most one picture every 33 ms: true when this one is thinned.
bool fast_forward_thins(int64_t last_presented_ns, int64_t now_ns);

// SKELDA_FRAME_RATE_CYCLE: comma-separated exact names ("30" ... "120", "display"); others skipped.
std::vector<settings::FrameRate> parse_frame_rate_cycle(const char* text);
// SKELDA_FRAME_RATE_CYCLE_SECONDS: a whole number, 10 when unset or no number, at least 1.
uint32_t parse_cycle_seconds(const char* text);
// SKELDA_INTERPOLATION_EXTRA_MS: a decimal number of ms clamped to 0..50; 0 when none.
double parse_extra_ms(const char* text);
// SKELDA_TEST_DISPLAY_HZ (a test seam: Xvfb reports no refresh rate): a positive rate or none.
std::optional<float> parse_test_display_hz(const char* text);

// The wait for a wanted render-target size to settle: twelve presents, unless resize_now.
struct ResizeWait {
    uint32_t pending_width = 0;
    uint32_t pending_height = 0;
    uint32_t presents = 0;
    bool resize_now = false;
};
// One check after a present: true when the targets are to be rebuilt at the wanted size now
// (the count and the flag are then cleared).
bool deferred_resize_due(ResizeWait& wait, uint32_t wanted_width, uint32_t wanted_height, uint32_t width,
                         uint32_t height, bool frame_held);

// Budgeted in-between presents stop once they took half a game frame since the flip.
inline bool over_present_budget(int64_t game_frame_us, int64_t between_present_ns) {
    return game_frame_us * 1000 < 2 * between_present_ns;
}

// Which picture an in-between present shows, and under which count it goes.
enum class BetweenPicture { newest, older, blend };
enum class PlainKind { none, newest, older, cut, textures_dropped };
struct PictureChoice {
    BetweenPicture picture = BetweenPicture::newest;
    PlainKind plain = PlainKind::none;
};
struct BlendReadiness {
    bool older_picture = false;   // the older picture exists
    bool verdict = false;         // the match forbids the blend
    bool frames_recorded = false; // the older frame finished and recorded, the newer recorded
    bool textures_kept = false;   // no texture the older frame used was evicted since
};
PictureChoice choose_between_picture(float t, const BlendReadiness& ready);

}  // namespace halvard::gpu
