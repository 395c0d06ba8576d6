#pragma once
// The player's camera input from the host, kept apart from the guest pad so
// that a camera hook of the game profile can turn it into camera movement.
// Rates (a held stick) turn continuously; motions (mouse, touch drag) move by
// a distance. One process-wide record, main thread only.

#include <array>
#include <utility>

namespace halvard::camera {

// 0 the right stick (a rate), 2 the mouse and 3 the touch drag (motions); 1 is
// not fed by the kit. Any other value is ignored.
using Source = int;
inline constexpr int source_count = 4;

struct Motion {
    float x = 0.0f;
    float y = 0.0f;
    bool moved_x = false;  // some non-zero contribution arrived on the axis since the last take
    bool moved_y = false;
};

// The record behind the process-wide functions; tests construct their own.
class CameraInput {
public:
    void set_rate(Source source, float x, float y);
    void add_motion(Source source, float dx, float dy);
    void advance(float seconds, float scale);
    Motion take();
    Motion peek(Source source) const;
    Motion take(Source source);
    std::pair<float, float> rate(Source source) const;
    void discard();
    void reset();

private:
    Motion integrated_;
    std::array<std::pair<float, float>, source_count> rates_{};
    std::array<Motion, source_count> motions_{};
};

CameraInput& input();

// Stores the source's rate, each component clamped to -1..1.
void set_rate(Source source, float x, float y);
// Adds finite motion to the source; a NaN or infinite value drops the whole call.
void add_motion(Source source, float dx, float dy);
// Integrates the rates over min(seconds, 0.1) x scale; ignores non-positive or non-finite seconds.
void advance(float seconds, float scale);
// The integrated part plus every source's motion, flags ORed; then clears them (rates stay).
Motion take();
Motion peek(Source source);
Motion take(Source source);
std::pair<float, float> rate(Source source);
// Clears the integrated part and every motion; rates stay.
void discard();
// Clears rates, the integrated part and every motion.
void reset();

}  // namespace halvard::camera
