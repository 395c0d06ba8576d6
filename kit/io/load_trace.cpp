/*
 * Splits host time among named activities and sums up traffic counters until the next report line.
 * Each switch of activity charges the elapsed time to the one that ends, the note functions add to
 * plain totals, and tick closes the interval, hands one formatted line to the output and clears
 * the totals. The free functions at the end forward to a single process-wide state, and only while
 * the trace is on.
 */
#include "kit/io/load_trace.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "kit/settings/env.h"

namespace halvard::load_trace {

namespace {

constexpr double line_interval_ms = 250;
constexpr size_t listed_activities = 5;
constexpr size_t activity_text_limit = 96;  // each entry at most 95 characters

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_stdout(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

// Runs the pattern twice: once to measure, once to write. The buffer has one extra byte for the
// terminating null, which the final resize drops.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
    const int length = std::snprintf(nullptr, 0, pattern, args...);
    if (length <= 0)
        return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), pattern, args...);
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace

LoadTraceState::LoadTraceState(Now now, Output output)
    : now_(std::move(now)), output_(output ? std::move(output) : Output(print_stdout)) {
    const Clock::time_point t = now_();
    last_line_real = t;
    last_switch_real = t;
    created_real = t;
}

// The time since the last switch belongs to the activity that ends, so it is charged before the
// name changes: 30 ms after a start in "idle", run_as("interrupt") adds 30 to "idle". Passing the
// current name just settles its time so far.
void LoadTraceState::run_as(std::string_view name) {
    const Clock::time_point t = now_();
    auto it = activity_ms.find(current);
    if (it == activity_ms.end())
        it = activity_ms.emplace(current, 0.0).first;
    it->second += milliseconds(t - last_switch_real);
    last_switch_real = t;
    if (name != current)
        current.assign(name);
}

void LoadTraceState::note_disc_read(std::size_t bytes) {
    disc_bytes += bytes;
    ++disc_reads;
}

void LoadTraceState::note_memory_stick_read(std::size_t bytes) { memory_stick_bytes += bytes; }

void LoadTraceState::note_flip() { ++flips; }

void LoadTraceState::note_audio_peak(int peak) {
    audio_peak = std::max(audio_peak, peak);
    ++audio_blocks;
}

void LoadTraceState::note_pacing_sleep(double ms) { pacing_ms += ms; }

void LoadTraceState::tick(uint64_t virtual_us) {
    // The first call only sets the virtual baseline, so the first line's emu time counts from that
    // tick and not from zero.
    if (!last_line_virtual_set) {
        last_line_virtual = virtual_us;
        last_line_virtual_set = true;
    }
    const Clock::time_point t = now_();
    const double real = milliseconds(t - last_line_real);
    // Nothing is cleared on this path; the totals keep growing until a tick comes late enough.
    if (real < line_interval_ms)
        return;
    const std::string name = current;
    // Settles the running activity, which would otherwise be missing from the line if it had not
    // switched.
    run_as(name);

    std::vector<std::pair<std::string, double>> ranked(activity_ms.begin(), activity_ms.end());
    // Equal times keep the map's name order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string activities;
    for (size_t i = 0; i < ranked.size() && i < listed_activities; ++i) {
        // The list is sorted downwards, so the first entry under 1 ms ends it.
        if (ranked[i].second < 1.0)
            break;
        char entry[activity_text_limit];
        std::snprintf(entry, sizeof entry, " %s=%.0f", ranked[i].first.c_str(), ranked[i].second);
        activities += entry;
    }

    const double emu = static_cast<double>(virtual_us - last_line_virtual) / 1000.0;
    output_(format("[loadtrace] t=%.2fs real=%.0fms emu=%.0fms flips=%zu disc=%zuKiB/%zu ms0=%zuKiB pace=%.0fms "
                   "audio=%d/%zu |%s\n",
                   std::chrono::duration<double>(t - created_real).count(), real, emu, static_cast<size_t>(flips),
                   static_cast<size_t>(disc_bytes / 1024), static_cast<size_t>(disc_reads),
                   static_cast<size_t>(memory_stick_bytes / 1024), pacing_ms, audio_peak,
                   static_cast<size_t>(audio_blocks), activities.c_str()));

    last_line_real = t;
    last_line_virtual = virtual_us;
    // The current activity and its switch time survive the reset, so charging continues without a
    // gap.
    activity_ms.clear();
    disc_bytes = disc_reads = memory_stick_bytes = flips = audio_blocks = 0;
    pacing_ms = 0;
    audio_peak = 0;
}

bool enabled() {
    static const bool on = env_set("TRACE_LOAD");
    return on;
}

namespace {

// Built at the first feed with the trace on, which is where t= starts counting.
LoadTraceState& state() {
    static LoadTraceState process_state;
    return process_state;
}

}  // namespace

void run_as(std::string_view name) {
    if (enabled())
        state().run_as(name);
}

void note_disc_read(std::size_t bytes) {
    if (enabled())
        state().note_disc_read(bytes);
}

void note_memory_stick_read(std::size_t bytes) {
    if (enabled())
        state().note_memory_stick_read(bytes);
}

void note_flip() {
    if (enabled())
        state().note_flip();
}

void note_audio_peak(int peak) {
    if (enabled())
        state().note_audio_peak(peak);
}

void note_pacing_sleep(double milliseconds) {
    if (enabled())
        state().note_pacing_sleep(milliseconds);
}

void tick(uint64_t virtual_us) {
    if (enabled())
        state().tick(virtual_us);
}

}  // namespace halvard::load_trace
