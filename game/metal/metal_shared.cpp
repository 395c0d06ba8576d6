/*
 * Keeps the shared Metal objects and figures in function-local statics, so each is built on first
 * use instead of during static start-up. Sizes, the Fill flag and the current flip are plain
 * fields with no lock. The trace figures sit behind one mutex, because presented handlers may
 * report from other threads. Those figures are moved out as they are read, so a total or a flip's
 * entry is handed over once.
 */
#include "game/metal/metal_shared.h"

#include <map>
#include <mutex>
#include <utility>

#include "kit/settings/env.h"

namespace skelda::metal {
namespace {

struct Sizes {
    uint32_t drawable_width = 0, drawable_height = 0;
    uint32_t view_width = 0, view_height = 0;
    bool fill = false;
    uint64_t current_flip = 0;
};

Sizes& sizes() {
    static Sizes state;
    return state;
}

struct TraceExchange {
    std::mutex mutex;
    ShellPresents sums;
    std::map<uint64_t, std::pair<double, double>> presented;
};

TraceExchange& exchange() {
    static TraceExchange* state = new TraceExchange;  // handlers may run during exit
    return *state;
}

}  // namespace

std::shared_ptr<layer::Device> device() {
    static const std::shared_ptr<layer::Device> shared = layer::create_system_default_device();
    return shared;
}

std::shared_ptr<layer::CommandQueue> queue() {
    // Goes through device(), so the queue belongs to the shared device. Without a device the null
    // is kept for the rest of the process, since the static is set only once.
    static const std::shared_ptr<layer::CommandQueue> shared = device() ? device()->new_command_queue() : nullptr;
    return shared;
}

void set_drawable_size(uint32_t width, uint32_t height) {
    sizes().drawable_width = width;
    sizes().drawable_height = height;
}
void drawable_size(uint32_t& width, uint32_t& height) {
    width = sizes().drawable_width;
    height = sizes().drawable_height;
}
void set_fill(bool on) { sizes().fill = on; }
bool fill() { return sizes().fill; }
void set_view_size(uint32_t width, uint32_t height) {
    sizes().view_width = width;
    sizes().view_height = height;
}
void view_size(uint32_t& width, uint32_t& height) {
    width = sizes().view_width;
    height = sizes().view_height;
}

bool trace_on() {
    static const bool on = [] {
        const char* value = halvard::env("METAL_TRACE");
        return value != nullptr && value[0] != '\0';
    }();
    return on;
}
void trace_flip(uint64_t flip) { sizes().current_flip = flip; }
uint64_t trace_current_flip() { return sizes().current_flip; }

void trace_shell_present(double shell_ms, double drawable_ms, bool occluded) {
    TraceExchange& x = exchange();
    std::lock_guard lock(x.mutex);
    x.sums.shell_ms += shell_ms;
    x.sums.drawable_ms += drawable_ms;
    x.sums.presents += 1;
    if (occluded) x.sums.occluded += 1;
}

void trace_presented(uint64_t flip, double presented_time, double latency_ms) {
    TraceExchange& x = exchange();
    std::lock_guard lock(x.mutex);
    // The check runs before the insert, which bounds the map even if nobody collects entries. The
    // map is ordered by flip, so begin() is the lowest number.
    if (x.presented.size() > 4096) x.presented.erase(x.presented.begin());
    x.presented[flip] = {presented_time, latency_ms};
}

ShellPresents take_shell_presents() {
    TraceExchange& x = exchange();
    std::lock_guard lock(x.mutex);
    // Reading and resetting under one lock puts a present from another thread in this batch or the
    // next, never in both.
    return std::exchange(x.sums, ShellPresents{});
}

bool take_presented(uint64_t flip, double& time, double& latency_ms) {
    TraceExchange& x = exchange();
    std::lock_guard lock(x.mutex);
    auto it = x.presented.find(flip);
    if (it == x.presented.end()) return false;
    time = it->second.first;
    latency_ms = it->second.second;
    x.presented.erase(it);
    return true;
}

uint64_t presented_entries() {
    TraceExchange& x = exchange();
    std::lock_guard lock(x.mutex);
    return x.presented.size();
}

}  // namespace skelda::metal
