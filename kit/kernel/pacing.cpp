// Moving the virtual clock, and holding it back to real time where a window shows the game.

#include <algorithm>
#include <chrono>

#include "kit/kernel/kernel.h"
#include "kit/kernel/kernel_hooks.h"
#include "kit/kernel/kernel_switches.h"

namespace halvard {

namespace {

constexpr int64_t pace_min_ahead_us = 1000;
constexpr int64_t pace_max_sleep_us = 100'000;
constexpr int64_t pace_reanchor_behind_us = -100'001;
constexpr uint64_t fast_loading_factor = 16;
constexpr uint64_t real_time_sleep_limit_us = 1000;

}  // namespace

void Kernel::advance_clock(uint64_t time) {
    if (time <= now_us)
        return;
    const uint64_t before = now_us;
    now_us = time;
    if (pace_to_real_time(before))
        return;
    // Unpaced, host work that finishes in real time (a network reply) must not be outrun.
    for (const auto& [uid, thread] : threads) {
        if (thread->status == ThreadStatus::waiting && thread->wait.type == WaitType::host &&
            thread->wait.sleep_real_time) {
            const auto wait = std::chrono::microseconds(std::min(time - before, real_time_sleep_limit_us));
            host_clock.sleep_until(host_clock.now() + wait);
            break;
        }
    }
}

bool Kernel::pace_to_real_time(uint64_t before) {
    const bool wanted = paced.has_value() ? *paced : !kernel_switches::no_render();
    if (!wanted || kernel_switches::unthrottled()) {
        pacing_anchored = false;
        return false;
    }
    const bool fast = kernel_hooks().fast_loading_active && kernel_hooks().fast_loading_active();
    using clock = std::chrono::steady_clock;
    const clock::time_point t = host_clock.now();
    const int64_t t_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (fast != pacing_fast && pacing_anchored) {
        // The new rate starts where this step starts, so the step itself is paced at it.
        pacing_fast = fast;
        pacing_real_anchor = t_ns;
        pacing_virtual_anchor = before;
    }
    pacing_fast = fast;
    if (!pacing_anchored) {
        pacing_real_anchor = t_ns;
        pacing_virtual_anchor = now_us;
        pacing_anchored = true;
        return true;
    }
    uint64_t v = now_us - pacing_virtual_anchor;
    if (fast)
        v /= fast_loading_factor;
    const int64_t r = (t_ns - pacing_real_anchor) / 1000;
    const int64_t ahead = static_cast<int64_t>(v) - r;
    // The same lead in game time at either rate: fast, a lead of a millisecond of real time
    // would be sixteen of game time.
    const int64_t min_ahead = fast ? pace_min_ahead_us / static_cast<int64_t>(fast_loading_factor) : pace_min_ahead_us;
    if (ahead >= min_ahead) {
        const clock::time_point target = t + std::chrono::microseconds(std::min(ahead, pace_max_sleep_us));
        clock::time_point t2 = t;
        if (pace_hook) {
            pace_hook(target);
            t2 = host_clock.now();
        }
        if (t2 < target)
            host_clock.sleep_until(target);
        const clock::time_point end = host_clock.now();
        if (kernel_hooks().add_pacing_time)
            kernel_hooks().add_pacing_time(std::chrono::duration_cast<std::chrono::nanoseconds>(end - t2));
        if (kernel_hooks().note_pacing_sleep)
            kernel_hooks().note_pacing_sleep(std::chrono::duration<double, std::milli>(end - t).count());
        return true;
    }
    if (ahead <= pace_reanchor_behind_us) {
        pacing_real_anchor = t_ns;
        pacing_virtual_anchor = now_us;
    }
    return true;
}

}  // namespace halvard
