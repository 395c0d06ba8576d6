/*
 * Collects camera input per source and hands it out as summed motion. Rates stay in force until
 * replaced or reset, and advance turns them into distance in integrated_; add_motion adds distance
 * straight to its source. The take without a source merges both parts and clears them, so each
 * contribution is delivered once. The free functions at the end forward to one static CameraInput.
 */
#include "kit/host/camera.h"

#include <algorithm>
#include <cmath>

namespace halvard::camera {
namespace {

// Source is a plain int used as an array index, so each method that takes one checks it here
// first.
bool valid(Source source) {
    return source >= 0 && source < source_count;
}

}  // namespace

void CameraInput::set_rate(Source source, float x, float y) {
    if (!valid(source)) return;
    // A NaN rate would poison every later motion; it reads as no rate.
    auto bound = [](float v) { return std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f); };
    rates_[source] = {bound(x), bound(y)};
}

void CameraInput::add_motion(Source source, float dx, float dy) {
    if (!valid(source) || !std::isfinite(dx) || !std::isfinite(dy)) return;
    Motion& m = motions_[source];
    m.x += dx;
    m.y += dy;
    // The flag records activity, not the net result: +3 followed by -3 leaves a sum of 0 with
    // moved_x still true.
    if (dx != 0.0f) m.moved_x = true;
    if (dy != 0.0f) m.moved_y = true;
}

void CameraInput::advance(float seconds, float scale) {
    // Written as a negated comparison so that NaN is rejected too.
    if (!(seconds > 0.0f) || !std::isfinite(seconds)) return;
    // The cap stops a long stall from becoming one big jump: with 0.5 s, scale 60 and rate 0.5,
    // the step is 0.1 x 60 = 6 and adds 3.
    const float step = std::min(seconds, 0.1f) * scale;
    float sum_x = 0.0f;
    float sum_y = 0.0f;
    for (const auto& [x, y] : rates_) {
        sum_x += x * step;
        sum_y += y * step;
        if (x != 0.0f) integrated_.moved_x = true;
        if (y != 0.0f) integrated_.moved_y = true;
    }
    integrated_.x += sum_x;
    integrated_.y += sum_y;
}

Motion CameraInput::take() {
    Motion sum = integrated_;
    for (const Motion& m : motions_) {
        sum.x += m.x;
        sum.y += m.y;
        sum.moved_x = sum.moved_x || m.moved_x;
        sum.moved_y = sum.moved_y || m.moved_y;
    }
    // Clears only after the sum is copied; the rates survive, so a held stick keeps turning.
    discard();
    return sum;
}

Motion CameraInput::peek(Source source) const {
    return valid(source) ? motions_[source] : Motion{};
}

// Takes one source's motion only. Distance integrated from its rate is in the shared integrated_
// and stays there for the other take.
Motion CameraInput::take(Source source) {
    if (!valid(source)) return {};
    Motion m = motions_[source];
    motions_[source] = {};
    return m;
}

std::pair<float, float> CameraInput::rate(Source source) const {
    return valid(source) ? rates_[source] : std::pair<float, float>{0.0f, 0.0f};
}

void CameraInput::discard() {
    integrated_ = {};
    motions_ = {};
}

void CameraInput::reset() {
    discard();
    rates_ = {};
}

CameraInput& input() {
    static CameraInput instance;
    return instance;
}

void set_rate(Source source, float x, float y) { input().set_rate(source, x, y); }
void add_motion(Source source, float dx, float dy) { input().add_motion(source, dx, dy); }
void advance(float seconds, float scale) { input().advance(seconds, scale); }
Motion take() { return input().take(); }
Motion peek(Source source) { return input().peek(source); }
Motion take(Source source) { return input().take(source); }
std::pair<float, float> rate(Source source) { return input().rate(source); }
void discard() { input().discard(); }
void reset() { input().reset(); }

}  // namespace halvard::camera
