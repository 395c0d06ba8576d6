// The frame trace: one CSV row per flip timing the backend's work in the flip's interval,
// counting what it did and, with the Metal shell's help, telling when its picture was shown.
// The file is written under a temporary name and renamed into place when the trace closes.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "game/metal/metal_backend.h"
#include "game/metal/metal_shared.h"

namespace skelda::gpu::metal_backend {

namespace {

double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The names stand in the order write_trace_row() prints them: 22 fields in its first call, then
// three from the shell, two for the screen and other_ms last. A column added, moved or dropped
// here needs the same change there, or the values slide under the wrong names.
constexpr const char* trace_header =
    "flip,t_ms,frame_ms,submit_ms,pipeline_ms,texture_ms,present_ms,memory_ms,wait_ms,wait_depth_ms,wait_frame_ms,"
    "wait_guest_ms,wait_capture_ms,wait_ring_ms,pipelines,depth_states,decoded,decoded_kb,stencil_copies,draws,passes,"
    "copies,shell_ms,drawable_ms,occluded,shown_ms,latency_ms,other_ms";

}  // namespace

// Subtracts field by field, so a counter missing from this list, such as uploads, keeps its
// default in the result. A new trace column fed from Stats needs its own line here.
Stats MetalGeBackend::since(const Stats& snapshot) const {
    Stats d;
    d.draws = stats.draws - snapshot.draws;
    d.passes = stats.passes - snapshot.passes;
    d.textures_decoded = stats.textures_decoded - snapshot.textures_decoded;
    d.target_copies = stats.target_copies - snapshot.target_copies;
    d.stencil_copies = stats.stencil_copies - snapshot.stencil_copies;
    d.decoded_bytes = stats.decoded_bytes - snapshot.decoded_bytes;
    d.pipelines_made = stats.pipelines_made - snapshot.pipelines_made;
    d.depth_states_made = stats.depth_states_made - snapshot.depth_states_made;
    return d;
}

// Time is gathered only while a trace is open; several calls for the same timer within one
// interval add up.
void MetalGeBackend::add_time(Timer timer, std::chrono::steady_clock::time_point started) {
    if (trace_file != nullptr) timers[timer] += ms_between(started, now());
}

void MetalGeBackend::open_trace(const char* path) {
    const std::filesystem::path target(path);
    std::error_code error;
    // The error is not looked at here: if the folder could not be made, the open that follows
    // fails and reports it.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), error);
    // The one file writer's temporary, formatted through a stream of its own descriptor; a
    // device, FIFO, link or folder at the name is left alone.
    trace_output = std::make_unique<corvane::FileReplacement>();
    // The stream gets a duplicate descriptor because fclose() closes the one it owns, while
    // trace_output still needs its own for the commit in close_trace().
    const int fd = trace_output->open(target) ? ::dup(trace_output->fd()) : -1;
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        // When fdopen() fails no stream has taken over the duplicate, so it is closed by hand.
        if (fd >= 0) ::close(fd);
        // A name that is not a regular file says what it is.
        const bool refused = !corvane::replacement_refusal(target).empty();
        std::cout << "[metal] cannot write the frame trace to " << path
                  << (refused ? " (" + trace_output->why() + ")" : std::string()) << std::endl;
        // Dropped only after the message, which still asks it for the reason.
        trace_output.reset();
        return;
    }
    // A non-null trace_file is what marks the trace as open for add_time() and close_trace().
    trace_file = file;
    trace_path = path;
    std::fprintf(trace_file, "%s\n", trace_header);
    // Counters run on from before the trace, so this baseline keeps earlier work out of the first
    // row.
    stats_at_interval = stats;
    for (double& timer : timers) timer = 0;
    std::cout << "[metal] frame trace: a row per flip -> " << path << std::endl;
}

void MetalGeBackend::end_trace_interval() {
    const auto time = now();
    // The first interval has no earlier flip to start from and is measured from start_time.
    const auto interval_start = interval_ended ? interval_end : start_time;
    interval_end = time;
    interval_ended = true;
    TraceRow row;
    row.flip = frames + 1;
    row.t_ms = ms_between(start_time, time);
    row.frame_ms = ms_between(interval_start, time);
    // Timers are matched to fields by position alone, so this list must follow the order of the
    // Timer values and have an entry for each; a missing one would leave a null pointer for the
    // loop below to write through.
    double* fields[timer_count] = {&row.submit_ms,     &row.pipeline_ms,   &row.texture_ms,    &row.present_ms,
                                   &row.memory_ms,     &row.wait_depth_ms, &row.wait_frame_ms, &row.wait_guest_ms,
                                   &row.wait_capture_ms, &row.wait_ring_ms};
    for (uint32_t i = 0; i < timer_count; ++i) {
        *fields[i] = timers[i];
        timers[i] = 0;
    }
    row.stats = since(stats_at_interval);
    // The new baseline is taken right after the difference, so each counted item falls into
    // exactly one row.
    stats_at_interval = stats;
    const auto presents = skelda::metal::take_shell_presents();
    row.shell_ms = presents.shell_ms;
    row.drawable_ms = presents.drawable_ms;
    row.occluded = presents.occluded;
    // Set once and not cleared here: after the first reported present, rows wait for their screen
    // time and the shell columns are filled.
    if (presents.presents != 0) shell_reports = true;
    // Queued before the flush, so without a reporting shell the row is written in this same call.
    pending_rows.push_back(row);
    flush_trace(false);
}

void MetalGeBackend::flush_trace(bool final) {
    // Rows leave strictly in flip order, so a front row still waiting holds back those behind it.
    // With a reporting shell, the row of flip 100 is tried at flips 100 to 129 and written without
    // a screen time at flip 130 if none has come. A final flush waits for nothing.
    while (!pending_rows.empty()) {
        const TraceRow& row = pending_rows.front();
        double time = 0, latency = 0;
        const bool found = skelda::metal::take_presented(row.flip, time, latency);
        // A row waits for its on-screen time, but at most 30 flips.
        if (!final && !found && shell_reports && frames + 1 <= row.flip + 29) return;
        // The row is a reference into the queue, so it must be written before it is popped.
        write_trace_row(row, found, time, latency);
        pending_rows.pop_front();
    }
}

void MetalGeBackend::write_trace_row(const TraceRow& row, bool found, double presented_time, double latency_ms) {
    const double wait = row.wait_depth_ms + row.wait_frame_ms + row.wait_guest_ms + row.wait_capture_ms +
                        row.wait_ring_ms;
    const Stats& s = row.stats;
    std::fprintf(trace_file,
                 "%llu,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%llu,%llu,%llu,%.1f,%llu,%llu,"
                 "%llu,%llu,",
                 static_cast<unsigned long long>(row.flip), row.t_ms, row.frame_ms, row.submit_ms, row.pipeline_ms,
                 row.texture_ms, row.present_ms, row.memory_ms, wait, row.wait_depth_ms, row.wait_frame_ms,
                 row.wait_guest_ms, row.wait_capture_ms, row.wait_ring_ms,
                 static_cast<unsigned long long>(s.pipelines_made), static_cast<unsigned long long>(s.depth_states_made),
                 static_cast<unsigned long long>(s.textures_decoded), static_cast<double>(s.decoded_bytes) / 1024.0,
                 static_cast<unsigned long long>(s.stencil_copies), static_cast<unsigned long long>(s.draws),
                 static_cast<unsigned long long>(s.passes), static_cast<unsigned long long>(s.target_copies));
    // Both branches give three fields, which keeps later columns in place when the shell reports
    // nothing.
    if (shell_reports)
        std::fprintf(trace_file, "%.3f,%.3f,%u,", row.shell_ms, row.drawable_ms, row.occluded);
    else
        std::fputs(",,,", trace_file);
    // Three outcomes: a positive time means the picture was shown, a found row with no positive
    // time means it never was, and a row not found leaves both fields blank.
    if (found && presented_time > 0) {
        // Times are in seconds, so pictures shown at 10.000 and 10.017 give 17.000. The first
        // shown picture has no predecessor and leaves the field empty. Flips that never appeared
        // do not move last_shown, so the gap spans them.
        if (last_shown > 0) std::fprintf(trace_file, "%.3f,", (presented_time - last_shown) * 1000.0);
        else std::fputs(",", trace_file);
        std::fprintf(trace_file, "%.3f,", latency_ms);
        last_shown = presented_time;
        reached_screen += 1;
    } else if (found) {
        std::fputs("0,,", trace_file);
        never_shown += 1;
    } else {
        std::fputs(",,", trace_file);
    }
    // Only these four are taken off: a 16 ms frame with submit 5, present 2, memory 1 and shell 3
    // leaves 5. Pipeline, texture and wait times have columns of their own but are not subtracted.
    std::fprintf(trace_file, "%.3f\n", row.frame_ms - row.submit_ms - row.present_ms - row.memory_ms - row.shell_ms);
    trace_rows += 1;
    // At most 59 finished rows are left in the stream's buffer between these flushes.
    if (trace_rows % 60 == 0) std::fflush(trace_file);
}

// Does nothing without an open trace, so a second call has no effect.
void MetalGeBackend::close_trace() {
    if (trace_file == nullptr) return;
    // Rows still waiting for a screen time must go out while the stream is open.
    flush_trace(true);
    const bool flushed = std::fflush(trace_file) == 0;
    // Kept apart from the flush result so the stream is closed even when flushing failed.
    const bool closed = std::fclose(trace_file) == 0;
    trace_file = nullptr;
    std::unique_ptr<corvane::FileReplacement> output = std::move(trace_output);
    // The commit comes after the stream is closed, when every buffered row has reached the
    // descriptor. A failed flush or close skips it, so an incomplete trace is not put in place.
    if (!flushed || !closed || !output->commit()) {
        output->abandon();
        std::cout << "[metal] cannot write the frame trace to " << trace_path << std::endl;
        return;
    }
    std::cout << "[metal] frame trace: " << trace_rows << " rows -> " << trace_path;
    // The remainder is the rows written without any report: 600 rows with 590 shown and 4 never
    // shown leave 6.
    if (shell_reports)
        std::cout << "; the shell's pictures: " << reached_screen << " reached the screen, " << never_shown
                  << " never did, " << trace_rows - reached_screen - never_shown << " not reported";
    std::cout << std::endl;
}

}  // namespace skelda::gpu::metal_backend
