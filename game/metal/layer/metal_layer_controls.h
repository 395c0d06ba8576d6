#pragma once
// What tests and benchmarks steer in the layer that stands in for Metal where the machine
// has none: whether a device exists, creations and command buffers that fail, held-back
// completions, the delay of pipelines made in the background, and the media clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace skelda::metal::layer::controls {

// Whether the next create_system_default_device() finds a device (true at start).
void set_device_present(bool present);

enum class Creation : uint8_t { buffer, texture, sampler, library, function, pipeline, depth_stencil };
// The next `count` creations of that kind fail (null, with `reason` where there is an error).
void fail_creations(Creation kind, uint32_t count, std::string reason = "");

// The next `count` committed command buffers end with the error status and this reason
// (empty: no error object).
void fail_command_buffers(uint32_t count, std::string reason);

// While held, committed command buffers wait before they run (completions held back).
void hold_completions(bool hold);
// Waits until every committed command buffer has run (release any hold first).
void drain();

// Pipelines made in the background complete after this delay; the next `failures` fail.
void set_pipeline_delay(std::chrono::milliseconds delay);
void fail_async_pipelines(uint32_t failures, std::string reason);

// The media clock (seconds); empty restores the steady clock.
void set_media_clock(std::function<double()> clock);

// Buffers made by devices since the process started.
uint64_t buffers_made();

}  // namespace skelda::metal::layer::controls
