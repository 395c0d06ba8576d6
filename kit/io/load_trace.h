#pragma once
// The load tracer (SKELDA_TRACE_LOAD): where real time goes while the game loads. It charges
// host time to the guest activity that runs, counts disc and memory-stick traffic, flips,
// audio peaks and pacing sleeps, and prints one "[loadtrace]" line per quarter second of
// real time. Without the variable every call returns at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace halvard::load_trace {

using Clock = std::chrono::steady_clock;

// One tracer's state; the process has one (used while the trace is on), tests make their own
// with a clock and an output of their choosing.
class LoadTraceState {
public:
    using Now = std::function<Clock::time_point()>;
    using Output = std::function<void(const std::string& line)>;

    // The default output writes to standard output and flushes it.
    explicit LoadTraceState(Now now = Clock::now, Output output = {});

    void run_as(std::string_view name);
    void note_disc_read(std::size_t bytes);
    void note_memory_stick_read(std::size_t bytes);
    void note_flip();
    void note_audio_peak(int peak);
    void note_pacing_sleep(double milliseconds);
    // Prints the line when at least 250 ms of real time passed since the last one.
    void tick(uint64_t virtual_us);

    const std::string& activity() const { return current; }

private:
    Now now_;
    Output output_;
    Clock::time_point last_line_real;
    Clock::time_point last_switch_real;
    Clock::time_point created_real;
    uint64_t last_line_virtual = 0;
    bool last_line_virtual_set = false;
    std::string current = "idle";
    std::map<std::string, double, std::less<>> activity_ms;
    uint64_t disc_bytes = 0;
    uint64_t disc_reads = 0;
    uint64_t memory_stick_bytes = 0;
    uint64_t flips = 0;
    double pacing_ms = 0;
    int audio_peak = 0;
    uint64_t audio_blocks = 0;
};

// Whether SKELDA_TRACE_LOAD is present (any value, the empty one included), read once.
bool enabled();

// The feeds of the process's tracer; each does nothing while the trace is off.
// Which guest code runs from now on: "idle", "interrupt" or a thread's name.
void run_as(std::string_view name);
// Bytes delivered by one read of the disc image, and by one of the memory stick.
void note_disc_read(std::size_t bytes);
void note_memory_stick_read(std::size_t bytes);
void note_flip();
// One audio block's peak absolute sample after volume.
void note_audio_peak(int peak);
// Real time the kernel spent pacing.
void note_pacing_sleep(double milliseconds);
// The per-vblank step, given the virtual time.
void tick(uint64_t virtual_us);

}  // namespace halvard::load_trace
