/*
 * Gathers timings and counts for each game frame and turns them into a log line, a pixel overlay
 * and optional traces. Callers use the free functions at the end, which pass everything to one
 * process-wide Counters. Times, stalls, lists and draws collect in frame_; end_frame adds them to
 * window_ and clears frame_. Passes, copies, presents and space peaks go straight to window_. Once
 * a window has lasted 1000 ms, close_second computes last_ from it and starts the next, so the log
 * line and the overlay show the last closed window. The methods here take no lock.
 */
#include "kit/host/perf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "kit/settings/env.h"
#include "kit/settings/settings.h"

namespace halvard::perf {

namespace {

using steady = std::chrono::steady_clock;

// Indexed by the value of Stall, so the names must stay in the order of the enumerators. A name
// missing at the end would leave a null pointer that the trace lines then print.
constexpr const char* kStallNames[kStallCount] = {"fence", "acquire", "submit", "present", "upload",
                                                  "evict", "readback", "idle", "pacing", "copy",
                                                  "store", "pipeline", "decode"};
// Indexed by the value of NewPath. These are also the words parse_alternate_mask accepts, and a
// name's position is its bit in the mask.
constexpr const char* kNewPathNames[kNewPathCount] = {"direct", "lookup", "reuse", "merge", "store", "decode",
                                                      "alpha", "uploads", "clearload", "gpudecode",
                                                      "texturedecode"};

double ms_between(steady::time_point from, steady::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double ns_to_ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// The unit differs between processors, so raw ticks mean nothing by themselves; report_splits
// measures how many make a millisecond before it prints.
uint64_t hardware_ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#elif defined(__aarch64__)
    uint64_t value;
    asm volatile("mrs %0, cntvct_el0" : "=r"(value));
    return value;
#else
    return static_cast<uint64_t>(steady::now().time_since_epoch().count());
#endif
}

// Appends formatted text while the line holds 1 to 511 characters; the rest is cut.
template <typename... Args>
void append(char (&buffer)[512], int& length, const char* format, Args... args) {
    // A length of 0 means the first part of the line failed to print, and then nothing is added to
    // it.
    if (length < 1 || length > 511)
        return;
    char* const end = buffer + length;
    const size_t room = sizeof buffer - static_cast<size_t>(length);
    int added = 0;
    if constexpr (sizeof...(Args) == 0)
        added = std::snprintf(end, room, "%s", format);  // plain text: nothing in it is a conversion
    else
        added = std::snprintf(end, room, format, args...);
    // snprintf returns the length the text would have had uncut, so the sum is limited to 511, the
    // last index, which holds the terminator. Without the limit, a cut text would push the length
    // past the buffer.
    if (added > 0)
        length = std::min(length + added, 511);
}

// 5 x 7 glyphs, one byte a row, bit 4 the leftmost column.
struct Glyph {
    char c;
    uint8_t rows[7];
};
// Letters are stored in upper case only, and there is no entry for a space.
constexpr Glyph kGlyphs[] = {
    {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}}, {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}}, {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}}, {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
};

// Lower case is folded to upper case; null means the character has no picture.
const Glyph* glyph_of(char c) {
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    for (const Glyph& glyph : kGlyphs) {
        if (glyph.c == c)
            return &glyph;
    }
    return nullptr;
}

// Pixels are four bytes red, green, blue, alpha: the word's bytes in memory order.
uint32_t rgba(uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t bytes[4] = {r, g, b, 0xFF};
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

// Pixels outside the overlay are dropped, so text and bars may run over an edge without writing
// past the buffer.
void put(uint32_t* pixels, int x, int y, uint32_t colour) {
    if (x < 0 || y < 0 || x >= static_cast<int>(kOverlayWidth) || y >= static_cast<int>(kOverlayHeight))
        return;
    pixels[static_cast<size_t>(y) * kOverlayWidth + static_cast<size_t>(x)] = colour;
}

void draw_text(uint32_t* pixels, int x, int y, const char* text) {
    const uint32_t ink = rgba(0xEB, 0xEB, 0xEB);
    // At most 32 characters are drawn. A cell is 6 pixels wide, five for the glyph and one as a
    // gap, and its place comes from the index, so a character without a glyph leaves an empty cell
    // and the rest stays aligned.
    for (int i = 0; i < 32 && text[i] != '\0'; ++i) {
        const Glyph* glyph = glyph_of(text[i]);
        if (!glyph)
            continue;
        const int left = x + i * 6;
        for (int row = 0; row < 7; ++row) {
            for (int column = 0; column < 5; ++column) {
                // Column 0 tests bit 0x10 and column 4 tests bit 0x01, so the highest of the five
                // bits is drawn at the left.
                if (glyph->rows[row] & (0x10 >> column))
                    put(pixels, left + column, y + row, ink);
            }
        }
    }
}

// The bar height of an interval on the 50 ms, 30-pixel graph, in single precision.
int bar_height(float interval) { return static_cast<int>(std::min(interval, 50.0f) / 50.0f * 30.0f); }

}  // namespace

// Levels 1 to 3 switch on one or both of the options; 0 and unknown levels switch both off.
Options options_for(uint32_t performance) {
    switch (performance) {
    case 1: return {false, true};
    case 2: return {true, true};
    case 3: return {true, false};
    default: return {false, false};
    }
}

double parse_stall_threshold(const char* text) {
    if (!text)
        return 40;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Text that does not start with a number, zero, negative values and NaN all fall back to 40
    // ms; writing the test as !(value > 0) is what catches NaN. Text after the number is ignored,
    // so "25ms" reads as 25.
    if (end == text || !(value > 0))
        return 40;
    return value;
}

uint32_t parse_alternate_mask(const char* text) {
    if (!text)
        return 0;
    // Commas around both the list and each name make only whole names match, so "gpudecode" does
    // not also switch on "decode". The list "merge,decode" sets bits 3 and 5 and gives 40. A space
    // after a comma keeps the name behind it from matching, and unknown names are ignored.
    const std::string framed = std::string(",") + text + ",";
    uint32_t mask = 0;
    for (uint32_t i = 0; i < kNewPathCount; ++i) {
        if (framed.find(std::string(",") + kNewPathNames[i] + ",") != std::string::npos)
            mask |= 1u << i;
    }
    return mask;
}

Switches Switches::from_environment() {
    Switches switches;
    switches.trace_render = env_set("TRACE_RENDER");
    switches.trace_stalls = env_set("TRACE_STALLS");
    switches.stall_threshold_ms = parse_stall_threshold(env("TRACE_STALLS_MS"));
    switches.alternate_mask = parse_alternate_mask(env("PERF_ALTERNATE"));
    return switches;
}

const char* stall_name(Stall stall) {
    const auto index = static_cast<uint32_t>(stall);
    return index < kStallCount ? kStallNames[index] : "?";
}

const char* new_path_name(NewPath path) {
    const auto index = static_cast<uint32_t>(path);
    return index < kNewPathCount ? kNewPathNames[index] : "?";
}

// Whole steps of 360, never below 1: 272 gives 1, 720 gives 2 and 1080 gives 3.
uint32_t overlay_scale(uint32_t size) { return std::max<uint32_t>(size / 360, 1); }

// Empty callables and a null stream select the real sources: the steady clock, standard output,
// the settings and the hardware counter. Passing others lets a caller supply its own time and
// collect the output. The body calls now(), so clock_ has to be set by then.
Counters::Counters(Switches switches, Clock clock, std::ostream* out, std::function<Options()> options,
                   std::function<uint64_t()> ticks)
    : switches_(switches),
      clock_(std::move(clock)),
      out_(out),
      options_(std::move(options)),
      ticks_(std::move(ticks)) {
    // One reading starts all the intervals, so the first frame and the first present are measured
    // from construction.
    const auto start = now();
    last_end_ = start;
    last_present_ = start;
    window_.start = start;
    calibration_time_ = start;
}

steady::time_point Counters::now() const { return clock_ ? clock_() : steady::now(); }

std::ostream& Counters::out() const { return out_ ? *out_ : std::cout; }

// Asked anew on each call, so a changed performance setting takes effect when the next window
// closes.
Options Counters::options() const {
    if (options_)
        return options_();
    return options_for(static_cast<uint32_t>(settings::current().performance));
}

uint64_t Counters::split_ticks() const { return ticks_ ? ticks_() : hardware_ticks(); }

// True only in the off phase and only for paths named in the mask. Indexes of 32 and above are
// refused because shifting a 32-bit value that far is undefined.
bool Counters::alternate_off(NewPath path) const {
    const auto bit = static_cast<uint32_t>(path);
    return alternate_phase_ && bit < 32 && (switches_.alternate_mask & (1u << bit)) != 0;
}

void Counters::add_render_time(std::chrono::nanoseconds time) { frame_.render_ns += time.count(); }

// The wait is taken to lie inside the render time reported for the same frame: the figures later
// subtract it from render and show it as wait. It is also entered under its stall kind.
void Counters::add_wait_time(std::chrono::nanoseconds time, Stall stall) {
    frame_.wait_ns += time.count();
    note_stall(stall, time);
}

// Records a stall for the traces without touching the frame's wait time; add_wait_time is the call
// that does both.
void Counters::note_stall(Stall stall, std::chrono::nanoseconds time) {
    const auto index = static_cast<uint32_t>(stall);
    if (index >= kStallCount)
        return;
    StallEntry& entry = frame_.stalls[index];
    ++entry.count;
    entry.total_ns += time.count();
    entry.maximum_ns = std::max<int64_t>(entry.maximum_ns, time.count());
}

// Pacing is kept apart from wait_ns because it is not part of the render time. It is added to the
// wait figure but not subtracted from render.
void Counters::add_pacing_time(std::chrono::nanoseconds time) {
    frame_.pacing_ns += time.count();
    note_stall(Stall::pacing, time);
}

void Counters::add_overlay_time(std::chrono::nanoseconds time) { frame_.overlay_ns += time.count(); }

// A frame may report several GPU times, which add up. The sample count lets end_frame tell a frame
// without a measurement from one that took 0 ms.
void Counters::add_gpu_time(double milliseconds) {
    frame_.gpu_ms += milliseconds;
    ++frame_.gpu_samples;
}

void Counters::set_gpu_time_unavailable() { gpu_unavailable_ = true; }
void Counters::count_display_list() { ++frame_.lists; }
void Counters::count_draw() { ++frame_.draws; }
void Counters::count_recorded_draws(uint32_t count) { frame_.recorded_draws += count; }
void Counters::count_render_pass() { ++window_.passes; }
void Counters::count_cleared_pass() { ++window_.cleared_passes; }
void Counters::count_target_copy() { ++window_.copies; }

// Keeps the largest value seen in the window, not a sum.
void Counters::note_frame_space(uint64_t vertex_bytes, uint64_t index_bytes) {
    window_.vertex_space = std::max(window_.vertex_space, vertex_bytes);
    window_.index_space = std::max(window_.index_space, index_bytes);
}

// The interval runs from the previous present to this one. The cursor moves on after the write, so
// it points at the oldest entry, which the next present overwrites.
void Counters::count_present() {
    const auto at = now();
    const double interval = ms_between(last_present_, at);
    history_[cursor_] = static_cast<float>(interval);
    cursor_ = (cursor_ + 1) % kHistoryLength;
    ++window_.presents;
    window_.interval_sum += interval;
    window_.interval_max = std::max(window_.interval_max, interval);
    last_present_ = at;
}

void Counters::set_display_info(std::string name, uint32_t width, uint32_t height, float refresh_hz) {
    display_name_ = std::move(name);
    display_width_ = width;
    display_height_ = height;
    refresh_hz_ = refresh_hz;
}

void Counters::set_frame_rate_info(double rate, double requested) {
    interpolation_rate_ = rate;
    interpolation_requested_ = requested;
}

void Counters::add_split(Split split, uint64_t ticks) {
    const auto index = static_cast<uint32_t>(split);
    if (index < kSplitCount)
        splits_[index] += ticks;
}

// Keeps a long pause, such as loading, from counting as one huge frame or present interval. The
// unfinished frame and window are thrown away, while the last closed figures, the interval history
// and the split calibration stay.
void Counters::restart_measurement() {
    const auto at = now();
    last_end_ = at;
    last_present_ = at;
    frame_ = Frame{};
    window_ = Window{};
    window_.start = at;
}

void Counters::end_frame(uint64_t virtual_time_us, bool presented) {
    // Counted before the window can close below, so the present belongs to the same window as its
    // frame. A caller that has already called count_present must pass false, or the present counts
    // twice.
    if (presented)
        count_present();
    const auto at = now();
    const double frame_ms = ms_between(last_end_, at);
    last_end_ = at;
    // Only the first window after the start or a restart takes its virtual start here; later ones
    // receive it from close_second.
    if (!window_.virtual_set) {
        window_.virtual_start = virtual_time_us;
        window_.virtual_set = true;
    }

    ++window_.frames;
    window_.frame_ms += frame_ms;
    window_.render_ns += frame_.render_ns;
    window_.wait_ns += frame_.wait_ns;
    window_.pacing_ns += frame_.pacing_ns;
    window_.overlay_ns += frame_.overlay_ns;
    window_.lists += frame_.lists;
    window_.draws += frame_.draws;
    window_.recorded_draws += frame_.recorded_draws;
    for (uint32_t i = 0; i < kStallCount; ++i) {
        window_.stalls[i].count += frame_.stalls[i].count;
        window_.stalls[i].total_ns += frame_.stalls[i].total_ns;
        window_.stalls[i].maximum_ns = std::max(window_.stalls[i].maximum_ns, frame_.stalls[i].maximum_ns);
    }
    // Frames without a GPU time are left out, so they do not pull the average down.
    if (frame_.gpu_samples > 0) {
        window_.gpu_sum += frame_.gpu_ms;
        window_.gpu_max = std::max(window_.gpu_max, frame_.gpu_ms);
        ++window_.gpu_frames;
    }
    ++frame_number_;

    // Must run before frame_ is cleared, since the trace line is built from it.
    if (switches_.trace_stalls && frame_ms > switches_.stall_threshold_ms)
        print_slow_frame(frame_ms);
    frame_ = Frame{};

    // Windows close only at the end of a frame, so they last 1000 ms or somewhat more, and the
    // rates divide by the real length.
    if (ms_between(window_.start, at) >= 1000.0)
        close_second(at, virtual_time_us);
}

void Counters::print_slow_frame(double frame_ms) const {
    const double render_ms = ns_to_ms(frame_.render_ns);
    const double wait_ms = ns_to_ms(frame_.wait_ns);
    // Splits the frame into parts that add up. With a 16 ms frame, 6 ms of render time, 2 ms of
    // wait inside it and 5 ms of pacing, render is 4, wait is 7 and guest is the remaining 5. The
    // lower limit of 0 covers timings that overlap.
    const double render = std::max(render_ms - wait_ms, 0.0);
    const double wait = wait_ms + ns_to_ms(frame_.pacing_ns);
    const double guest = std::max(frame_ms - render - wait, 0.0);
    char buffer[512];
    int length = std::snprintf(buffer, sizeof buffer,
                               "[slow-frame] %llu %.1f ms | guest %.1f render %.1f wait %.1f ms | gpu(prev) ",
                               static_cast<unsigned long long>(frame_number_), frame_ms, guest, render, wait);
    // snprintf returns a negative value on failure and the uncut length when the text was too
    // long; both are brought into the range that append accepts.
    length = std::clamp(length, 0, 511);
    if (frame_.gpu_samples > 0)
        append(buffer, length, "%.1f ms", frame_.gpu_ms);
    else
        append(buffer, length, "n/a");
    append(buffer, length, " |");
    bool any = false;
    for (uint32_t i = 0; i < kStallCount; ++i) {
        const StallEntry& entry = frame_.stalls[i];
        if (entry.count == 0)
            continue;
        any = true;
        append(buffer, length, " %s %.2f x%u", kStallNames[i], ns_to_ms(entry.total_ns), entry.count);
    }
    if (!any)
        append(buffer, length, " none");
    out() << buffer << '\n' << std::flush;
}

void Counters::close_second(steady::time_point at, uint64_t virtual_time_us) {
    // end_frame calls this only after at least 1000 ms and at least one frame, so neither e nor f
    // is zero in the divisions below.
    const double e = ms_between(window_.start, at);
    // Each time becomes a double before the subtraction, so a virtual clock that reads lower than
    // at the start gives a negative value and not a huge wrapped one.
    const double v = (static_cast<double>(virtual_time_us) - static_cast<double>(window_.virtual_start)) / 1000.0;
    const double f = window_.frames;

    SecondFigures& s = last_;
    // Presents per real second: 61 presents in 1016 ms give about 60.0.
    s.fps = window_.presents * 1000.0 / e;
    // Game frames per virtual second, so it does not depend on how fast the host runs. With 60
    // frames over 2000 virtual ms in 1000 real ms, this is 30 and speed is 2.
    s.game_fps = v > 0 ? f * 1000.0 / v : 0;
    s.speed = v / e;
    s.lists_per_second = window_.lists * 1000.0 / e;
    s.draws_per_frame = static_cast<double>(window_.draws) / f;
    s.recorded_draws_per_frame = static_cast<double>(window_.recorded_draws) / f;
    s.passes_per_frame = static_cast<double>(window_.passes) / f;
    s.cleared_passes_per_frame = static_cast<double>(window_.cleared_passes) / f;
    s.copies_per_frame = static_cast<double>(window_.copies) / f;
    s.frame_average_ms = window_.presents > 0 ? window_.interval_sum / window_.presents : 0;
    s.frame_maximum_ms = window_.interval_max;
    // The same division as in print_slow_frame, here as averages over the window's frames.
    s.render_ms = std::max(ns_to_ms(window_.render_ns) / f - ns_to_ms(window_.wait_ns) / f, 0.0);
    s.wait_ms = (ns_to_ms(window_.wait_ns) + ns_to_ms(window_.pacing_ns)) / f;
    s.guest_ms = std::max(window_.frame_ms / f - s.render_ms - s.wait_ms, 0.0);
    s.pacing_ms = ns_to_ms(window_.pacing_ns) / f;
    s.overlay_ms = ns_to_ms(window_.overlay_ns) / f;
    s.interpolation_rate = interpolation_rate_;
    s.interpolation_requested = interpolation_requested_;
    // Once set_gpu_time_unavailable has been called, this stays false for good, even if samples
    // arrive.
    s.gpu_available = window_.gpu_frames > 0 && !gpu_unavailable_;
    s.gpu_average_ms = window_.gpu_frames > 0 ? window_.gpu_sum / window_.gpu_frames : 0;
    s.gpu_maximum_ms = window_.gpu_max;
    s.vertex_space_mib = static_cast<double>(window_.vertex_space) / (1024.0 * 1024.0);
    s.index_space_mib = static_cast<double>(window_.index_space) / (1024.0 * 1024.0);
    s.display_name = display_name_;
    s.display_width = display_width_;
    s.display_height = display_height_;
    s.refresh_hz = refresh_hz_;
    s.valid = true;
    ++s.seconds;

    // Printed before alternate_phase_ flips below, so the "alt" word names the phase that was in
    // force while this window was measured.
    if (options().log)
        out() << perf_line() << '\n' << std::flush;
    if (switches_.trace_render)
        report_splits(at, window_.frames);
    if (switches_.trace_stalls) {
        std::string line = "[stalls] ms per frame over " + std::to_string(window_.frames) + " frames:";
        bool any = false;
        for (uint32_t i = 0; i < kStallCount; ++i) {
            const StallEntry& entry = window_.stalls[i];
            if (entry.count == 0)
                continue;
            any = true;
            char part[160];
            // The total is divided by the frames, but the maximum and the count are for the whole
            // window: 30 ms over 60 frames in 12 stalls prints 0.50 and x12.
            std::snprintf(part, sizeof part, " %s %.2f max %.2f x%u", kStallNames[i], ns_to_ms(entry.total_ns) / f,
                          ns_to_ms(entry.maximum_ns), entry.count);
            line += part;
        }
        if (!any)
            line += " none";
        out() << line << '\n' << std::flush;
    }

    // The next window starts at exactly these real and virtual times, so nothing between two
    // windows is lost.
    window_ = Window{};
    window_.start = at;
    window_.virtual_start = virtual_time_us;
    window_.virtual_set = true;
    // Swaps the named paths on and off from one window to the next, so consecutive log lines can
    // be compared.
    if (switches_.alternate_mask != 0)
        alternate_phase_ = !alternate_phase_;
}

// Optional parts are added only when their figure is present. A long display name can fill the
// buffer, and then the later parts are cut.
std::string Counters::perf_line() const {
    const SecondFigures& s = last_;
    char buffer[512];
    int length = std::snprintf(buffer, sizeof buffer,
                               "[perf] fps %.1f game %.1f speed %.0f%% | frame avg %.1f max %.1f ms | guest %.1f "
                               "render %.1f wait %.1f ms | lists %.0f/s draws %.0f/%.0f | %s %ux%u",
                               s.fps, s.game_fps, s.speed * 100.0, s.frame_average_ms, s.frame_maximum_ms, s.guest_ms,
                               s.render_ms, s.wait_ms, s.lists_per_second, s.draws_per_frame,
                               s.recorded_draws_per_frame, s.display_name.c_str(), s.display_width, s.display_height);
    length = std::clamp(length, 0, 511);
    if (s.refresh_hz > 0)
        append(buffer, length, " %.0fHz", static_cast<double>(s.refresh_hz));
    if (s.gpu_available)
        append(buffer, length, " | gpu %.1f max %.1f ms", s.gpu_average_ms, s.gpu_maximum_ms);
    else
        append(buffer, length, " | gpu n/a");
    if (s.interpolation_rate > 0) {
        // The requested rate is shown only when it is more than 0.5 higher: 60 of a requested 120
        // prints "60 of 120", while 60 of 60 prints "60".
        if (s.interpolation_requested > s.interpolation_rate + 0.5)
            append(buffer, length, " | interpolation %.0f of %.0f", s.interpolation_rate, s.interpolation_requested);
        else
            append(buffer, length, " | interpolation %.0f", s.interpolation_rate);
    }
    if (s.vertex_space_mib > 0)
        append(buffer, length, " | space vertex %.1f index %.1f MiB", s.vertex_space_mib, s.index_space_mib);
    if (s.passes_per_frame > 0)
        append(buffer, length, " | passes %.1f (%.1f cleared) copies %.1f", s.passes_per_frame,
               s.cleared_passes_per_frame, s.copies_per_frame);
    if (s.overlay_ms > 0)
        append(buffer, length, " | overlay %.2f ms", s.overlay_ms);
    if (switches_.alternate_mask != 0)
        append(buffer, length, " | alt %s", alternate_phase_ ? "off" : "on");
    return std::string(buffer, static_cast<size_t>(length));
}

// The first call only notes the tick count and the time. The second call derives the tick rate
// from the span between them, which is then kept, so output starts with the second window.
void Counters::report_splits(steady::time_point at, uint32_t frames) {
    const uint64_t ticks = split_ticks();
    if (ticks_per_ms_ <= 0) {
        if (!calibrating_) {
            calibrating_ = true;
            calibration_ticks_ = ticks;
            calibration_time_ = at;
            // Ticks gathered before calibration began are dropped, so the first printed figures
            // cover one window.
            splits_.fill(0);
            return;
        }
        const double elapsed = ms_between(calibration_time_, at);
        if (elapsed <= 0)
            return;
        ticks_per_ms_ = static_cast<double>(ticks - calibration_ticks_) / elapsed;
        if (ticks_per_ms_ <= 0) {
            splits_.fill(0);
            return;
        }
    }
    const double f = frames > 0 ? frames : 1;
    // With 24,000 ticks to the millisecond, 7,200,000 ticks over 60 frames are 300 ms in all, or 5
    // ms a frame.
    auto ms = [&](Split split) { return static_cast<double>(splits_[static_cast<uint32_t>(split)]) / ticks_per_ms_ / f; };
    const double lists = ms(Split::lists);
    const double decode = ms(Split::decode);
    const double draw = ms(Split::draw);
    const double texture = ms(Split::texture);
    const double record = ms(Split::record);
    const double summary = ms(Split::summary);
    const double replay = ms(Split::replay);
    char buffer[512];
    // Some splits lie inside others: decode and draw inside lists; texture, record and summary
    // inside draw; replay inside present. Parse, host and present are what remains after
    // subtracting the inner ones, held at 0 or above.
    std::snprintf(buffer, sizeof buffer,
                  "[render-split] ms per game frame: lists %.2f = parse %.2f + decode %.2f + draw %.2f (host %.2f, "
                  "texture %.2f, record %.2f, summary %.2f) | interp %.2f replay %.2f present %.2f writeback %.2f\n",
                  lists, std::max(lists - decode - draw, 0.0), decode, draw,
                  std::max(draw - texture - record - summary, 0.0), texture, record, summary, ms(Split::interp),
                  replay, std::max(ms(Split::present) - replay, 0.0), ms(Split::writeback));
    out() << buffer << std::flush;
    splits_.fill(0);
}

// The buffer must hold kOverlayWidth times kOverlayHeight pixels, since the background fill writes
// all of them. Text takes the rows down to 35 and the graph rows 39 to 69, so they do not overlap.
void Counters::draw_overlay(uint32_t* pixels) const {
    std::fill(pixels, pixels + kOverlayWidth * kOverlayHeight, rgba(0x10, 0x10, 0x10));
    const SecondFigures& s = last_;
    char text[48];
    if (!s.valid) {
        draw_text(pixels, 2, 2, "MEASURING");
    } else {
        std::snprintf(text, sizeof text, "FPS %.1f GAME %.1f SPD %.0f%%", s.fps, s.game_fps, s.speed * 100.0);
        draw_text(pixels, 2, 2, text);
        if (s.gpu_available)
            std::snprintf(text, sizeof text, "FRAME %.1f MAX %.1f GPU %.1f", s.frame_average_ms, s.frame_maximum_ms,
                          s.gpu_average_ms);
        else
            std::snprintf(text, sizeof text, "FRAME %.1f MAX %.1f MS", s.frame_average_ms, s.frame_maximum_ms);
        draw_text(pixels, 2, 11, text);
        std::snprintf(text, sizeof text, "GUEST %.1f RENDER %.1f WAIT %.1f", s.guest_ms, s.render_ms, s.wait_ms);
        draw_text(pixels, 2, 20, text);
        if (s.refresh_hz > 0)
            std::snprintf(text, sizeof text, "%s %.0fHZ %uX%u", s.display_name.c_str(),
                          static_cast<double>(s.refresh_hz), s.display_width, s.display_height);
        else
            std::snprintf(text, sizeof text, "%s %uX%u", s.display_name.c_str(), s.display_width, s.display_height);
        draw_text(pixels, 2, 29, text);
    }

    const uint32_t guide = rgba(0x46, 0x46, 0x46);
    // Dotted guide lines for 60 and 30 frames a second. They are drawn before the bars, which
    // cover them.
    for (const float level : {16.666666f, 33.333332f}) {
        const int row = 69 - bar_height(level);
        for (int x = 2; x <= 192; x += 2)
            put(pixels, x, row, guide);
    }

    for (uint32_t i = 0; i < kHistoryLength; ++i) {
        // Reading from the cursor puts the oldest interval at the left and the newest at the
        // right. Entries of 0 are skipped.
        const float interval = history_[(cursor_ + i) % kHistoryLength];
        if (!(interval > 0))
            continue;
        const int h = bar_height(interval);
        // The limit of 34 ms leaves a little room above 33.3 ms, so a steady 30 frames a second
        // stays green. 40 ms is yellow and 60 ms is red.
        const uint32_t colour = interval <= 34.0f   ? rgba(0x50, 0xD2, 0x5A)
                                : interval <= 50.0f ? rgba(0xEB, 0xC8, 0x3C)
                                                    : rgba(0xEB, 0x46, 0x3C);
        // Both ends are included, so a very short interval of height 0 still shows one pixel.
        for (int row = 69 - h; row <= 69; ++row)
            put(pixels, 2 + static_cast<int>(i), row, colour);
    }
}

// The environment switches are read at the first use and hold for the rest of the run.
Counters& counters() {
    static Counters state(Switches::from_environment());
    return state;
}

void add_render_time(std::chrono::nanoseconds time) { counters().add_render_time(time); }
void add_wait_time(std::chrono::nanoseconds time, Stall stall) { counters().add_wait_time(time, stall); }
void note_stall(Stall stall, std::chrono::nanoseconds time) { counters().note_stall(stall, time); }
void add_pacing_time(std::chrono::nanoseconds time) { counters().add_pacing_time(time); }
void add_overlay_time(std::chrono::nanoseconds time) { counters().add_overlay_time(time); }
void add_gpu_time(double milliseconds) { counters().add_gpu_time(milliseconds); }
void set_gpu_time_unavailable() { counters().set_gpu_time_unavailable(); }
void count_display_list() { counters().count_display_list(); }
void count_draw() { counters().count_draw(); }
void count_recorded_draws(uint32_t count) { counters().count_recorded_draws(count); }
void count_render_pass() { counters().count_render_pass(); }
void count_cleared_pass() { counters().count_cleared_pass(); }
void count_target_copy() { counters().count_target_copy(); }
void note_frame_space(uint64_t vertex_bytes, uint64_t index_bytes) {
    counters().note_frame_space(vertex_bytes, index_bytes);
}
void count_present() { counters().count_present(); }
void set_display_info(std::string name, uint32_t width, uint32_t height, float refresh_hz) {
    counters().set_display_info(std::move(name), width, height, refresh_hz);
}
void set_frame_rate_info(double rate, double requested) { counters().set_frame_rate_info(rate, requested); }
void add_split(Split split, uint64_t ticks) { counters().add_split(split, ticks); }
void restart_measurement() { counters().restart_measurement(); }
void end_frame(uint64_t virtual_time_us, bool presented) { counters().end_frame(virtual_time_us, presented); }
const SecondFigures& last_second() { return counters().last_second(); }
const std::array<float, kHistoryLength>& frame_history() { return counters().frame_history(); }
uint64_t history_cursor() { return counters().history_cursor(); }
Options options() { return counters().options(); }
bool split_enabled() { return counters().split_enabled(); }
uint64_t split_ticks() { return counters().split_ticks(); }
bool alternate_off(NewPath path) { return counters().alternate_off(path); }
void draw_overlay(uint32_t* pixels) { counters().draw_overlay(pixels); }

}  // namespace halvard::perf
