#pragma once
// The renderer's switches (environment variables), each read once per process.

#include <cstdint>

namespace halvard::gpu {

struct RendererSwitches {
    bool no_robust_buffers = false;
    bool no_dual_source = false;
    bool no_stencil_buffer = false;
    bool no_stencil_alpha = false;
    bool no_clear_load = false;
    bool no_pipeline_cache = false;
    bool no_pipeline_prewarm = false;
    bool no_gpu_timestamps = false;
    bool no_lookup_cache = false;
    bool gpu_breadcrumbs = false;
    bool check_gpu_decode = false;
    bool trace_fb_textures = false;
    bool gpu_decode_wanted = false;  // GPU vertex decoding asked for and not ruled out by a trace
    uint32_t frames_in_flight = 2;
    // Test only: fence waits and submits see VK_ERROR_DEVICE_LOST (lavapipe never loses its device).
    bool test_device_lost = false;
};

const RendererSwitches& renderer_switches();

}  // namespace halvard::gpu
