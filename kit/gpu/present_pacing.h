#pragma once
// When in-between pictures are presented and at how many frames a second: the length of one
// game frame in real time, presents per game frame for a wanted rate, a clock that lays a
// regular grid of present moments over the game's flips, and a governor that steps the
// interpolated rate down when time runs short and back up when it returns. Plain arithmetic
// on microseconds and doubles; nothing here draws or waits. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvard::gpu::pacing {

// Stored clamped to 1..4 (0 and negatives give 1); 2 until first set.
void set_game_frame_vblanks(int32_t vblanks);
int32_t game_frame_vblanks();
// The kernel's current vblank period in µs; without one, or when it answers 0 or less, 16683.
void set_vblank_period_source(std::function<int64_t()> source);
int64_t vblank_period_us();
// Period × vblanks per game frame.
int64_t game_frame_us();
// 1000980 / period / vblanks: exactly 60 at the default period and one vblank.
double game_rate();
// rate / game_rate(), the nearest whole number when within 0.03 of one.
double presents_per_frame(double rate);
// The share of presents per game frame that show a game frame unblended: 1/d for the
// smallest d up to 10 that makes p × d whole, 0 when none does, 1 when p ≤ 1.
double plain_presents_per_frame(double rate);

class PresentClock {
public:
    struct Present {
        int64_t moment = 0;  // µs, on the flips' time line
        float t = 1.0f;      // 0 the older frame, 1 the newer
        uint32_t skipped = 0;
    };

    double presents_per_frame = 1.0;
    int64_t min_step_us = 16683;
    int64_t extra_delay_us = 1000;
    std::vector<int64_t> lateness_samples;
    uint64_t sample_pos = 0;
    int64_t frame_us = 16683;
    bool have_flip = false;
    bool have_two_flips = false;
    int64_t last_flip_us = 0;
    int64_t previous_flip_us = 0;
    bool anchored = false;
    int64_t anchor_us = 0;
    int64_t next_index = 0;

    // A clock at the game's current frame length, one present per frame.
    static PresentClock for_game();

    void set_presents_per_frame(double p);
    void reset();
    int64_t delay_us() const;
    // A game frame meant for `target` (µs) was finished at `now` (µs).
    void flip(int64_t target, int64_t now);
    int64_t moment(int64_t index) const;
    std::optional<int64_t> next_due() const;
    float blend_at(int64_t moment) const;
    std::optional<Present> take(int64_t now_us);

private:
    int64_t due(int64_t index) const;
    void find_min_step();
};

// One second as the governor judges it.
struct Second {
    double speed = 1.0;
    double spare_ms = 0;    // spare time per game frame
    double blended_ms = 0;  // per blended present
    double plain_ms = 0;    // per plain present
    double present_ms = 0;  // in-between presenting per game frame
    uint32_t presents = 0;
    uint32_t skipped = 0;   // skipped on the grid or dropped for the budget
    uint32_t busy = 0;      // not made because the display was busy
};

class RateGovernor {
public:
    static constexpr uint32_t kBlockSeconds = 30;

    double requested = 60.0;
    bool automatic = true;
    std::vector<double> ladder{60.0};
    uint64_t level = 0;
    uint32_t down_seconds = 0;
    uint32_t late_seconds = 0;
    uint32_t up_seconds = 0;
    uint32_t cooldown = 0;
    std::vector<uint32_t> blocked{0};
    std::vector<uint32_t> block_seconds{kBlockSeconds};
    std::string reason;

    // At the game rate, automatic, a ladder of the game rate alone.
    static RateGovernor for_game();

    void set_requested(double rate);
    void set_automatic(bool on);
    double rate() const;
    double cost_ms(double rate, const Second& second) const;
    void step_to(uint64_t new_level, std::string why);
    // Once a second; true when the rate changed.
    bool update(const Second& second);
};

}  // namespace halvard::gpu::pacing
