#pragma once
// The process-wide state the Metal backend and the Metal shell share: the one device and
// command queue, the shell's drawable size, the backend's picture size, the Fill flag, and
// the hand-over of frame-trace figures from the shell's presents to the backend's trace.

#include <cstdint>
#include <memory>

#include "game/metal/layer/metal_layer.h"

namespace skelda::metal {

// Made on the first call by whichever of backend and shell comes first; kept for the process.
std::shared_ptr<layer::Device> device();
std::shared_ptr<layer::CommandQueue> queue();

void set_drawable_size(uint32_t width, uint32_t height);
void drawable_size(uint32_t& width, uint32_t& height);
void set_fill(bool on);
bool fill();
void set_view_size(uint32_t width, uint32_t height);
void view_size(uint32_t& width, uint32_t& height);

// SKELDA_METAL_TRACE set and not empty, read once.
bool trace_on();
// The flip being presented (main thread only).
void trace_flip(uint64_t flip);
uint64_t trace_current_flip();

struct ShellPresents {
    double shell_ms = 0;
    double drawable_ms = 0;
    uint32_t presents = 0;
    uint32_t occluded = 0;
};

// Any thread.
void trace_shell_present(double shell_ms, double drawable_ms, bool occluded);
// Keeps at most 4,097 flips, dropping the smallest when more than 4,096 are held.
void trace_presented(uint64_t flip, double presented_time, double latency_ms);
ShellPresents take_shell_presents();
// False (outputs untouched) when the flip has no entry.
bool take_presented(uint64_t flip, double& time, double& latency_ms);
// The entries held, for checks.
uint64_t presented_entries();

}  // namespace skelda::metal
