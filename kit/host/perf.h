#pragma once
// Performance counters: where each game frame's time goes, reported once a second on a
// "[perf]" line, in a small overlay the window renderers draw over the game, and in the
// optional slow-frame, stall and render-split traces. The renderers, the GE front end and
// the kernel's pacing add to the current frame; the display hub closes each frame with
// end_frame. Main thread only; nothing is locked.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "kit/gpu/perf_hooks.h"

namespace halvard::perf {

enum class Stall : uint32_t {
    fence,
    acquire,
    submit,
    present,
    upload,
    evict,
    readback,
    idle,
    pacing,
    copy,
    store,
    pipeline,
    decode,
};
inline constexpr uint32_t kStallCount = 13;

// The render phases (Split) and switchable paths (NewPath) are named beside the GE front
// end's hooks, which the counters fill.

// The last completed second.
struct SecondFigures {
    bool valid = false;
    uint64_t seconds = 0;
    double fps = 0;
    double game_fps = 0;
    double speed = 0;
    double lists_per_second = 0;
    double draws_per_frame = 0;
    double recorded_draws_per_frame = 0;
    double passes_per_frame = 0;
    double cleared_passes_per_frame = 0;
    double copies_per_frame = 0;
    double frame_average_ms = 0;
    double frame_maximum_ms = 0;
    double guest_ms = 0;
    double render_ms = 0;
    double wait_ms = 0;
    double pacing_ms = 0;
    double overlay_ms = 0;
    double interpolation_rate = 0;
    double interpolation_requested = 0;
    bool gpu_available = false;
    double gpu_average_ms = 0;
    double gpu_maximum_ms = 0;
    std::string display_name = "none";
    uint32_t display_width = 0;
    uint32_t display_height = 0;
    float refresh_hz = 0;
    double vertex_space_mib = 0;
    double index_space_mib = 0;
};

// From the setting video.performance.
struct Options {
    bool log = false;
    bool overlay = false;
};
// 0 off, 1 overlay, 2 overlay and log, 3 log; any other value neither.
Options options_for(uint32_t performance);

// The switches, each read once by the process's counters.
struct Switches {
    bool trace_render = false;
    bool trace_stalls = false;
    double stall_threshold_ms = 40;
    uint32_t alternate_mask = 0;

    static Switches from_environment();
};
// SKELDA_TRACE_STALLS_MS: unset, no number, zero or negative give 40.
double parse_stall_threshold(const char* text);
// SKELDA_PERF_ALTERNATE: a path's bit is set when ",name," occurs in "," + text + ",".
uint32_t parse_alternate_mask(const char* text);
const char* stall_name(Stall stall);
const char* new_path_name(NewPath path);

inline constexpr uint32_t kOverlayWidth = 196;
inline constexpr uint32_t kOverlayHeight = 72;
inline constexpr uint32_t kHistoryLength = 192;

// The counters. The process has one (below); tests construct their own with a clock,
// a stream, the options and a tick counter of their choosing.
class Counters {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Empty functions and a null stream mean the steady clock, the setting video.performance,
    // the hardware tick counter and standard output.
    explicit Counters(Switches switches, Clock clock = {}, std::ostream* out = nullptr,
                      std::function<Options()> options = {}, std::function<uint64_t()> ticks = {});

    void add_render_time(std::chrono::nanoseconds time);
    void add_wait_time(std::chrono::nanoseconds time, Stall stall);
    void note_stall(Stall stall, std::chrono::nanoseconds time);
    void add_pacing_time(std::chrono::nanoseconds time);
    void add_overlay_time(std::chrono::nanoseconds time);
    void add_gpu_time(double milliseconds);
    void set_gpu_time_unavailable();
    void count_display_list();
    void count_draw();
    void count_recorded_draws(uint32_t count);
    void count_render_pass();
    void count_cleared_pass();
    void count_target_copy();
    void note_frame_space(uint64_t vertex_bytes, uint64_t index_bytes);
    void count_present();
    void set_display_info(std::string name, uint32_t width, uint32_t height, float refresh_hz);
    void set_frame_rate_info(double rate, double requested);
    void add_split(Split split, uint64_t ticks);
    // After the modal menu: the time spent in it is no frame and no second.
    void restart_measurement();
    void end_frame(uint64_t virtual_time_us, bool presented);

    const SecondFigures& last_second() const { return last_; }
    const std::array<float, kHistoryLength>& frame_history() const { return history_; }
    uint64_t history_cursor() const { return cursor_; }
    Options options() const;
    bool split_enabled() const { return switches_.trace_render; }
    uint64_t split_ticks() const;
    bool alternate_off(NewPath path) const;
    // 196 x 72 pixels, four bytes each in the order red, green, blue, alpha.
    void draw_overlay(uint32_t* pixels) const;

private:
    struct StallEntry {
        uint32_t count = 0;
        int64_t total_ns = 0;
        int64_t maximum_ns = 0;
    };
    using StallTable = std::array<StallEntry, kStallCount>;

    struct Frame {
        int64_t render_ns = 0;
        int64_t wait_ns = 0;
        int64_t pacing_ns = 0;
        int64_t overlay_ns = 0;
        uint32_t lists = 0;
        uint32_t draws = 0;
        uint32_t recorded_draws = 0;
        StallTable stalls{};
        double gpu_ms = 0;
        uint32_t gpu_samples = 0;
    };

    struct Window {
        std::chrono::steady_clock::time_point start;
        uint64_t virtual_start = 0;
        bool virtual_set = false;
        uint32_t frames = 0;
        double frame_ms = 0;
        uint32_t presents = 0;
        double interval_sum = 0;
        double interval_max = 0;
        int64_t render_ns = 0;
        int64_t wait_ns = 0;
        int64_t pacing_ns = 0;
        int64_t overlay_ns = 0;
        uint32_t lists = 0;
        uint64_t draws = 0;
        uint64_t recorded_draws = 0;
        uint64_t passes = 0;
        uint64_t cleared_passes = 0;
        uint64_t copies = 0;
        uint64_t vertex_space = 0;
        uint64_t index_space = 0;
        StallTable stalls{};
        double gpu_sum = 0;
        double gpu_max = 0;
        uint32_t gpu_frames = 0;
    };

    std::chrono::steady_clock::time_point now() const;
    void print_slow_frame(double frame_ms) const;
    void close_second(std::chrono::steady_clock::time_point at, uint64_t virtual_time_us);
    std::string perf_line() const;
    void report_splits(std::chrono::steady_clock::time_point at, uint32_t frames);
    std::ostream& out() const;

    Switches switches_;
    Clock clock_;
    std::ostream* out_;
    std::function<Options()> options_;
    std::function<uint64_t()> ticks_;

    Frame frame_;
    Window window_;
    uint64_t frame_number_ = 0;
    std::chrono::steady_clock::time_point last_end_;
    std::chrono::steady_clock::time_point last_present_;
    bool gpu_unavailable_ = false;
    std::string display_name_ = "none";
    uint32_t display_width_ = 0;
    uint32_t display_height_ = 0;
    float refresh_hz_ = 0;
    double interpolation_rate_ = 0;
    double interpolation_requested_ = 0;
    std::array<float, kHistoryLength> history_{};
    uint64_t cursor_ = 0;
    std::array<uint64_t, kSplitCount> splits_{};
    double ticks_per_ms_ = 0;
    bool calibrating_ = false;
    uint64_t calibration_ticks_ = 0;
    std::chrono::steady_clock::time_point calibration_time_;
    bool alternate_phase_ = false;
    SecondFigures last_;
};

// The process's counters, built on first use with the switches of the environment.
Counters& counters();

// The integer scale of the overlay for a window dimension: size / 360, at least 1.
uint32_t overlay_scale(uint32_t size);

// The process's counters, by operation.
void add_render_time(std::chrono::nanoseconds time);
void add_wait_time(std::chrono::nanoseconds time, Stall stall);
void note_stall(Stall stall, std::chrono::nanoseconds time);
// Real time the kernel spent sleeping or presenting while pacing.
void add_pacing_time(std::chrono::nanoseconds time);
void add_overlay_time(std::chrono::nanoseconds time);
void add_gpu_time(double milliseconds);
void set_gpu_time_unavailable();
// One display list enqueued in this frame.
void count_display_list();
void count_draw();
void count_recorded_draws(uint32_t count);
void count_render_pass();
void count_cleared_pass();
void count_target_copy();
void note_frame_space(uint64_t vertex_bytes, uint64_t index_bytes);
void count_present();
void set_display_info(std::string name, uint32_t width, uint32_t height, float refresh_hz);
void set_frame_rate_info(double rate, double requested);
void add_split(Split split, uint64_t ticks);
void restart_measurement();
void end_frame(uint64_t virtual_time_us, bool presented);
const SecondFigures& last_second();
const std::array<float, kHistoryLength>& frame_history();
uint64_t history_cursor();
Options options();
bool split_enabled();
// A free-running hardware tick count, cheap enough to read around every phase.
uint64_t split_ticks();
// True only during an off second of the alternation for a path the list names.
bool alternate_off(NewPath path);
void draw_overlay(uint32_t* pixels);

// Times one render split for its scope when splits are enabled.
struct SplitTimer {
    Split split;
    bool enabled;
    uint64_t start;
    explicit SplitTimer(Split which)
        : split(which), enabled(split_enabled()), start(enabled ? split_ticks() : 0) {}
    ~SplitTimer() {
        if (enabled)
            add_split(split, split_ticks() - start);
    }
    SplitTimer(const SplitTimer&) = delete;
    SplitTimer& operator=(const SplitTimer&) = delete;
};

}  // namespace halvard::perf
