/*
 * Turns the game's flips into a regular grid of present moments and chooses how dense that grid
 * may be. The vblank settings give the length of a game frame, on which both the clock and the
 * governor build. In the clock, flip() records each finished frame and anchors the grid,
 * next_due() tells when the next present is due, and take() hands out the latest one due and moves
 * on. The governor is fed one summary a second and moves along a ladder of rates: down when
 * presenting costs the game time, up when there is room again.
 */
#include "kit/gpu/present_pacing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace halvard::gpu::pacing {
namespace {

constexpr int64_t kDefaultPeriodUs = 16683;
// Offsets and indices stay within ±2^62, so sums of two of them never overflow.
constexpr int64_t kLimit = int64_t{1} << 62;
// Beyond this many presents per game frame the grid would be finer than any display.
constexpr double kMostPresentsPerFrame = 1000.0;

struct Vblanks {
    int32_t per_frame = 2;
    std::function<int64_t()> period_source;
};

Vblanks& vblanks() {
    static Vblanks state;
    return state;
}

// A sum can overflow only in the direction of b's sign, so that sign picks the limit to return.
int64_t add(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                         : std::numeric_limits<int64_t>::min();
    return out;
}

// Subtracting a negative b overflows upwards, hence the test opposite to the one in add().
int64_t sub(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max()
                                                         : std::numeric_limits<int64_t>::min();
    return out;
}

// Nearest whole number, halves away from zero, held within ±2^62 (NaN gives 0).
int64_t round_clamped(double x) {
    if (!(x == x)) return 0;
    // The bounds are tested before the conversion, because a double outside the range of int64_t
    // has no defined integer result.
    if (x >= double(kLimit)) return kLimit;
    if (x <= -double(kLimit)) return -kLimit;
    return static_cast<int64_t>(std::llround(x));
}

int64_t floor_clamped(double x) {
    if (!(x == x)) return 0;
    if (x >= double(kLimit)) return kLimit;
    if (x <= -double(kLimit)) return -kLimit;
    return static_cast<int64_t>(std::floor(x));
}

}  // namespace

void set_game_frame_vblanks(int32_t count) { vblanks().per_frame = std::clamp(count, 1, 4); }

int32_t game_frame_vblanks() { return vblanks().per_frame; }

void set_vblank_period_source(std::function<int64_t()> source) { vblanks().period_source = std::move(source); }

int64_t vblank_period_us() {
    const Vblanks& v = vblanks();
    if (v.period_source) {
        const int64_t period = v.period_source();
        // A period beyond an hour is no display's; held there so a game frame stays in range.
        if (period > 0) return std::min<int64_t>(period, 3'600'000'000);
    }
    return kDefaultPeriodUs;
}

int64_t game_frame_us() { return vblank_period_us() * vblanks().per_frame; }

double game_rate() { return 1000980.0 / double(vblank_period_us()) / double(vblanks().per_frame); }

double presents_per_frame(double rate) {
    const double p = rate / game_rate();
    const double whole = std::round(p);
    return std::fabs(p - whole) <= 0.03 ? whole : p;
}

double plain_presents_per_frame(double rate) {
    const double p = presents_per_frame(rate);
    if (p <= 1.0) return 1.0;
    // At p = 2, d = 1 fits and one present per game frame is plain; at p = 2.5, d = 2 fits and the
    // share is 0.5.
    for (int d = 1; d <= 10; ++d) {
        const double x = p * d;
        if (std::fabs(x - std::round(x)) <= 0.001) return 1.0 / d;
    }
    return 0.0;
}

PresentClock PresentClock::for_game() {
    PresentClock clock;
    clock.frame_us = game_frame_us();
    clock.min_step_us = clock.frame_us;
    return clock;
}

// Finds the smallest non-zero distance of a grid moment past a flip. That moment waits longest for
// the newer frame it blends towards, so delay_us() is built from it. With frames of 33366 µs and
// 1.5 presents, the moments fall 22244, 11122 and 0 past a flip, which gives 11122.
void PresentClock::find_min_step() {
    min_step_us = frame_us;
    if (!(presents_per_frame > 1.0)) return;
    const double step = double(frame_us) / presents_per_frame;
    for (int k = 1; k <= 64; ++k) {
        const int64_t o = round_clamped(step * k) % frame_us;
        if (o >= 1 && o < min_step_us) min_step_us = o;
    }
}

void PresentClock::set_presents_per_frame(double p) {
    // A rate that is no number, or none, presents once a frame.
    if (!std::isfinite(p) || p <= 0.0) p = 1.0;
    p = std::min(p, kMostPresentsPerFrame);
    // An unchanged rate keeps the running grid; a new one restarts it at the last flip, if there
    // is one.
    if (p == presents_per_frame) return;
    presents_per_frame = p;
    find_min_step();
    anchored = false;
    if (have_flip) {
        anchored = true;
        anchor_us = last_flip_us;
        next_index = 0;
    }
}

// Forgets the flips and the grid but keeps the lateness samples, so the learned extra delay
// survives.
void PresentClock::reset() {
    anchored = false;
    have_flip = false;
    have_two_flips = false;
    next_index = 0;
}

int64_t PresentClock::delay_us() const { return add(sub(frame_us, min_step_us), extra_delay_us); }

void PresentClock::flip(int64_t target, int64_t now) {
    const int64_t f = game_frame_us();
    if (f != frame_us) {
        frame_us = f;
        if (presents_per_frame != 0) find_min_step();
        reset();
    } else if (have_flip) {
        // A flip that does not follow the last within ten frames starts a new grid.
        const int64_t since = sub(target, last_flip_us);
        if (since <= 0 || since > frame_us * 10) reset();
    }

    const int64_t late = sub(now, target);
    // An early frame counts as on time and a very late one as a single frame length; the added
    // 1000 µs is a fixed margin.
    const int64_t sample = late < 0 ? 1000 : std::min(late, frame_us) + 1000;
    if (lateness_samples.size() < 60) {
        lateness_samples.push_back(sample);
    } else {
        lateness_samples[sample_pos] = sample;
        sample_pos = (sample_pos + 1) % 60;
    }
    std::vector<int64_t> sorted = lateness_samples;
    const size_t n = sorted.size();
    // Picks from the samples sorted from latest to earliest. With all 60 it takes index 8, so the
    // eight worst do not set the delay; with fewer than 8 it takes the worst.
    const size_t k = std::min(2 * n / 15, n - 1);
    std::nth_element(sorted.begin(), sorted.begin() + k, sorted.end(), std::greater<>());
    extra_delay_us = sorted[k];

    if (have_flip) {
        previous_flip_us = last_flip_us;
        have_two_flips = true;
    }
    last_flip_us = target;
    have_flip = true;

    bool anchor = !anchored;
    if (anchored) {
        const __int128 offset = __int128(target) - anchor_us;
        int64_t phase = int64_t(offset % frame_us);
        // The remainder of a negative offset is negative, so it is moved into 0 to frame_us - 1
        // before the distance to the nearest grid line is measured.
        if (phase < 0) phase += frame_us;
        // Flips within 2000 µs of a grid line keep the anchor, so small jitter does not disturb
        // the present moments. An offset of 33000 with frames of 33366 is only 366 away and stays.
        if (std::min(phase, frame_us - phase) > 2000) anchor = true;
    }
    if (anchor) {
        anchored = true;
        anchor_us = target;
        next_index = 0;
    }
}

int64_t PresentClock::moment(int64_t index) const {
    // Computed from the index each time instead of adding steps, so rounding errors do not pile
    // up.
    return add(anchor_us, round_clamped(double(index) * double(frame_us) / presents_per_frame));
}

int64_t PresentClock::due(int64_t index) const { return add(moment(index), delay_us()); }

std::optional<int64_t> PresentClock::next_due() const {
    if (!have_flip || !(presents_per_frame > 1.0)) return std::nullopt;
    return due(next_index);
}

float PresentClock::blend_at(int64_t m) const {
    // Without two flips in rising order there is nothing to blend between, so the newer frame is
    // shown alone.
    if (!have_two_flips || last_flip_us <= previous_flip_us) return 1.0f;
    const double t = (double(m) - double(previous_flip_us)) / (double(last_flip_us) - double(previous_flip_us));
    return float(std::clamp(t, 0.0, 1.0));
}

std::optional<PresentClock::Present> PresentClock::take(int64_t now_us) {
    if (!have_flip || !(presents_per_frame > 1.0)) return std::nullopt;
    const int64_t first_due = due(next_index);
    if (first_due > now_us) return std::nullopt;
    const double step = double(frame_us) / presents_per_frame;
    // Jumps straight to the latest moment due. With steps of 16683 µs and a call 40000 µs after
    // index 4 was due, the quotient is 2.39, so index 6 is presented, 2 are skipped and 7 comes
    // next.
    int64_t j = add(floor_clamped((double(now_us) - double(first_due)) / step), next_index);
    const int64_t highest = std::max(next_index, kLimit);
    j = std::clamp(j, next_index, highest);
    // The estimate is within a step or two; the walks stay short even where the double
    // arithmetic repeats a moment.
    for (int walk = 0; walk < (1 << 16) && j < highest && due(j + 1) <= now_us; ++walk) ++j;
    for (int walk = 0; walk < (1 << 16) && j > next_index && due(j) > now_us; ++walk) --j;
    Present present;
    present.moment = moment(j);
    present.t = blend_at(present.moment);
    present.skipped = uint32_t(std::min<int64_t>(j - next_index, std::numeric_limits<uint32_t>::max()));
    next_index = j + 1;
    return present;
}

RateGovernor RateGovernor::for_game() {
    RateGovernor governor;
    governor.requested = game_rate();
    governor.ladder = {governor.requested};
    return governor;
}

void RateGovernor::set_requested(double r) {
    const double g = game_rate();
    // Written so that a NaN request also falls back to the game rate.
    requested = r > g ? r : g;
    ladder.assign(1, g);
    for (const double rung : {30.0, 45.0, 60.0, 90.0, 120.0}) {
        // Rungs within half a frame of either end are left out as near duplicates. A game rate of
        // 30 and a request of 120 give 30, 45, 60, 90, 120, starting at the top.
        if (rung > g + 0.5 && rung < requested - 0.5) ladder.push_back(rung);
    }
    if (requested > g + 0.5) ladder.push_back(requested);
    level = ladder.size() - 1;
    blocked.assign(ladder.size(), 0);
    block_seconds.assign(ladder.size(), kBlockSeconds);
    down_seconds = late_seconds = up_seconds = 0;
    cooldown = 0;
    reason.clear();
}

void RateGovernor::set_automatic(bool on) {
    if (on == automatic) return;
    automatic = on;
    // Rebuilds the ladder, so switching either way returns to the requested rate and clears all
    // blocks.
    set_requested(requested);
}

double RateGovernor::rate() const { return level < ladder.size() ? ladder[level] : game_rate(); }

double RateGovernor::cost_ms(double at, const Second& second) const {
    const double p = presents_per_frame(at);
    if (!(p > 1.0)) return 0.0;
    const double q = plain_presents_per_frame(at);
    // Of p presents per game frame, q are plain and the rest blended. At p = 2 and q = 1, with 4
    // ms blended and 1 ms plain, the cost is 5 ms.
    return (p - q) * second.blended_ms + q * second.plain_ms;
}

void RateGovernor::step_to(uint64_t new_level, std::string why) {
    if (new_level >= ladder.size()) new_level = ladder.empty() ? 0 : ladder.size() - 1;
    // Only a step down blocks the level being left, for 30 seconds at first and twice as long each
    // time after, up to 300. This keeps the governor from returning quickly to a rate that keeps
    // failing.
    if (level > new_level && level < blocked.size()) {
        blocked[level] = block_seconds[level];
        block_seconds[level] = std::min<uint32_t>(block_seconds[level] * 2, 300);
        cooldown = 10;
    }
    level = new_level;
    down_seconds = late_seconds = up_seconds = 0;
    reason = std::move(why);
}

bool RateGovernor::update(const Second& s) {
    // Blocks and cooldown run down before the automatic check, so they also expire while the
    // governor is held at a fixed rate.
    for (uint32_t& entry : blocked) entry = entry > 0 ? entry - 1 : 0;
    cooldown = cooldown > 0 ? cooldown - 1 : 0;
    if (!automatic || ladder.size() <= 1) return false;

    const double c = cost_ms(rate(), s);
    const double frame_ms = double(game_frame_us()) / 1000.0;

    bool argued_down = false;
    if (level > 0 && (s.speed < 0.97 || s.spare_ms < 1.0)) {
        // Milliseconds missing per game frame: spare time short of 1 ms, plus the lost speed as
        // frame time. Spare 0.4 and speed 0.95 at 33.366 ms give 0.6 + 1.67 = 2.27.
        const double need = std::max(1.0 - s.spare_ms, 0.0) + std::max(1.0 - s.speed, 0.0) * frame_ms;
        // Steps down only if presenting is a fair part of the shortage; otherwise a lower rate
        // would gain too little.
        if (s.present_ms >= std::max(need * 0.5, 0.5) && s.spare_ms < s.present_ms) {
            argued_down = true;
            // Acts on the second such second in a row, so one slow second changes nothing.
            if (down_seconds++ >= 1) {
                uint64_t to = 0;
                // Looks for the highest lower level that saves the missing time plus 3 ms, and
                // falls to the game rate if none does.
                for (uint64_t l = level; l-- > 0;) {
                    if (cost_ms(ladder[l], s) <= c - need - 3.0) {
                        to = l;
                        break;
                    }
                }
                step_to(to, s.speed < 0.97 ? "the game fell behind real time" : "the game had no time to spare");
                return true;
            }
        }
    }
    if (!argued_down) down_seconds = 0;

    const uint64_t total = uint64_t(s.presents) + s.skipped + s.busy;
    // More than a tenth of the presents skipped or busy, two seconds running, costs a single
    // level.
    if (level > 0 && total > 0 && double(uint64_t(s.skipped) + s.busy) > 0.1 * double(total)) {
        if (late_seconds++ >= 1) {
            step_to(level - 1, "presents were late");
            return true;
        }
    } else {
        late_seconds = 0;
    }

    if (cooldown != 0 || !(s.speed >= 0.99)) {
        up_seconds = 0;
        return false;
    }
    std::optional<uint64_t> candidate;
    // Climbs rung by rung and stops at the first one blocked or leaving less than 3 ms spare after
    // its added cost, so a blocked rung also bars those above it.
    for (uint64_t l = level + 1; l < ladder.size() && blocked[l] == 0 && s.spare_ms >= cost_ms(ladder[l], s) - c + 3.0;
         ++l)
        candidate = l;
    if (!candidate) {
        up_seconds = 0;
        return false;
    }
    // A rise needs three good seconds in a row, one more than a fall.
    if (up_seconds++ >= 2) {
        step_to(*candidate, "there was time to spare");
        return true;
    }
    return false;
}

}  // namespace halvard::gpu::pacing
