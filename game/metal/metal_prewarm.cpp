// The pre-warm: the render pipelines earlier runs used, made on the layer's threads while the
// game starts, and the list of this run's keys written at its end for the next one.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "game/metal/metal_backend.h"
#include "game/metal/metal_pipeline_list.h"
#include "kit/settings/env.h"
#include "runtime/read_regular_file.h"
#include "runtime/replace_file.h"

namespace skelda::gpu::metal_backend {

namespace fs = std::filesystem;

namespace {

// The steady clock keeps a change of the system time out of the measured span.
double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The error_code overload reports a missing or unreadable path as false instead of throwing.
bool regular(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Flushed and renamed into place by the one file writer; a device, FIFO, link or folder at the
// name is left alone.
bool write_replacing(const fs::path& path, const std::string& text) {
    return corvane::replace_file(path, text, corvane::Durability::durable);
}

}  // namespace

// METAL_PIPELINES overrides the search: an empty value or "0" turns the pre-warm off, and another
// value is returned without a check, so that start_prewarm_from can report a bad path. An empty
// result means no list.
std::string MetalGeBackend::find_pipeline_list() const {
    if (const char* chosen = halvard::env("METAL_PIPELINES")) {
        const std::string value = chosen;
        return value.empty() || value == "0" ? std::string() : value;
    }
    // Beside the application bundle, then the working folder (this layer has no bundle resources).
    std::vector<fs::path> candidates;
    std::error_code error;
    // Where /proc/self/exe cannot be read, the error drops this candidate and the working folder
    // is still tried.
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    // For an executable /opt/app/a/b/c/game this is /opt/app/a/b/c/../../../config, which
    // lexically_normal folds to /opt/app/config.
    if (!error) candidates.push_back(executable.parent_path() / "../../../config" / "metal_pipelines.txt");
    candidates.push_back(fs::path("config") / "metal_pipelines.txt");
    for (const auto& candidate : candidates)
        if (regular(candidate)) return candidate.lexically_normal().string();
    return {};
}

void MetalGeBackend::start_prewarm() { start_prewarm_from(find_pipeline_list()); }

// Depth-stencil states are made here before returning, while render pipelines are handed to the
// device and finish later. When the path is empty or the list cannot be read, prewarm stays null
// and render_pipeline_lookup makes each pipeline on first use.
void MetalGeBackend::start_prewarm_from(const std::string& path) {
    if (path.empty()) return;
    const auto started = std::chrono::steady_clock::now();
    // Opened without waiting and checked once open: a FIFO or a device named here is refused,
    // never read from.
    std::vector<uint8_t> bytes;
    corvane::RegularFileReader file;
    if (!file.open(path, pipeline_list_limit) || !file.read_all(bytes)) {
        // rfind with position 0 tests whether the reason starts with "too large". The 16 MiB is
        // written out by hand and has to change together with pipeline_list_limit.
        const std::string why =
            file.why().rfind("too large", 0) == 0 ? std::string("larger than 16 MiB") : file.why();
        std::cout << "[metal] cannot read the pipeline list " << path << " (" << why
                  << "); pipelines are made on first use" << std::endl;
        return;
    }
    const std::string text(bytes.begin(), bytes.end());
    const PipelineList list = read_pipeline_list(text);
    for (const auto& key : list.depth) {
        // The list keeps duplicates, so a repeated key is skipped before a second state is made
        // for it.
        if (depth_states.count(key) != 0) continue;
        layer::DepthStencilDescriptor d;
        d.depth_write = key.write != 0;
        d.label = key_text(key);
        depth_states.emplace(key, device->new_depth_stencil_state(d));
    }
    // Each completion handler holds its own reference, so the shared record outlives the backend
    // if pipelines are still being made.
    prewarm = std::make_shared<Prewarm>();
    prewarm->started = started;
    std::set<RenderKey> distinct;
    {
        std::lock_guard lock(prewarm->mutex);
        // Filled completely before the first request; otherwise an early handler could find
        // pending empty and record the finish too soon. The set also drops duplicates: three lines
        // with two alike give requested = 2.
        prewarm->pending.insert(list.render.begin(), list.render.end());
        prewarm->requested = static_cast<uint32_t>(prewarm->pending.size());
        distinct = prewarm->pending;
        // With no render keys no handler will run to set the finish time.
        if (distinct.empty()) prewarm->done_ms = ms_since(started);
    }
    // Walks a copy without holding the mutex, because handlers erase from pending meanwhile and
    // take that mutex themselves.
    for (const auto& key : distinct) {
        device->new_render_pipeline_async(
            pipeline_descriptor(key), [shared = prewarm, key](std::shared_ptr<layer::RenderPipeline> pipeline,
                                                              const layer::Error*) {
                // The result is stored and the key erased under one lock, so a draw woken by
                // notify_all finds the pipeline in finished or can tell that it failed.
                std::lock_guard lock(shared->mutex);
                if (pipeline != nullptr) shared->finished[key] = std::move(pipeline);
                else shared->failed += 1;
                shared->pending.erase(key);
                if (shared->pending.empty()) shared->done_ms = ms_since(shared->started);
                shared->changed.notify_all();
            });
    }
    pipeline_list = path;
    // Counts the lines in the list, duplicates included.
    listed_depth_keys = list.depth.size();
    prewarm_start_ms = ms_since(started);
    std::cout << "[metal] pre-warm: " << prewarm->requested << " render pipelines (made asynchronously) and "
              << listed_depth_keys << " depth-stencil states from " << path << ", " << prewarm_start_ms
              << " ms at start";
    if (list.not_read != 0) std::cout << " (" << list.not_read << " lines not read)";
    std::cout << std::endl;
}

// Meant to be called repeatedly: it prints nothing while a key is pending, and once the report is
// out prewarm_reported silences it.
void MetalGeBackend::report_prewarm_done() {
    if (prewarm == nullptr || prewarm_reported) return;
    std::lock_guard lock(prewarm->mutex);
    if (!prewarm->pending.empty()) return;
    prewarm_reported = true;
    std::cout << "[metal] pre-warm done: " << prewarm->requested - prewarm->failed << " render pipelines made in "
              << prewarm->done_ms << " ms";
    if (prewarm->failed != 0) std::cout << ", " << prewarm->failed << " failed";
    std::cout << " (frame " << frames << ")" << std::endl;
}

void MetalGeBackend::report_pipelines() const {
    // The size includes keys whose pipeline failed, as they are kept as null.
    std::cout << "[metal] pipelines: " << render_pipelines.size() << " render pipelines used, " << stats.pipelines_made
              << " made by a draw";
    if (prewarm != nullptr) {
        uint32_t requested = 0;
        {
            // Handlers may still be running, so the shared record is read under its mutex, which
            // is released before printing.
            std::lock_guard lock(prewarm->mutex);
            requested = prewarm->requested;
        }
        std::cout << " (" << prewarm_waits << " of them waited for the pre-warm, " << prewarm_misses
                  << " not in the list), " << prewarm_taken << " taken from the pre-warm of " << requested;
    }
    std::cout << "; " << depth_states.size() << " depth-stencil states, " << stats.depth_states_made << " made by a draw";
    if (prewarm != nullptr) std::cout << ", " << listed_depth_keys << " pre-warmed";
    std::cout << std::endl;
}

void MetalGeBackend::write_pipeline_list() const {
    if (pipeline_list_out.empty()) return;
    const fs::path path(pipeline_list_out);
    std::error_code error;
    // The error is not looked at because a folder that could not be made shows up as a failed
    // write just below.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
    // Both sets are ordered and free of duplicates, so the same keys give their lines in the same
    // order from run to run.
    if (!write_replacing(path, pipeline_list_text(used_render_keys, used_depth_keys))) {
        std::cout << "[metal] cannot write the pipeline list to " << pipeline_list_out << std::endl;
        return;
    }
    std::cout << "[metal] " << used_render_keys.size() << " render pipeline keys and " << used_depth_keys.size()
              << " depth-stencil keys -> " << pipeline_list_out << std::endl;
}

}  // namespace skelda::gpu::metal_backend
