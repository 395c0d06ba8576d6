/*
 * Turns environment variables into one RendererSwitches value, filled in on the first call and
 * shared by reference afterwards, so a variable changed later in the run has no effect.
 */
#include "kit/gpu/vulkan/renderer_switches.h"

#include <cstring>

#include "kit/gpu/vulkan/device_choice.h"
#include "kit/settings/env.h"

namespace halvard::gpu {

const RendererSwitches& renderer_switches() {
    static const RendererSwitches switches = [] {
        RendererSwitches s;
        s.no_robust_buffers = env_set("NO_ROBUST_BUFFERS");
        s.no_dual_source = env_set("NO_DUAL_SOURCE");
        s.no_stencil_buffer = env_set("NO_STENCIL_BUFFER");
        s.no_stencil_alpha = env_set("NO_STENCIL_ALPHA");
        s.no_clear_load = env_set("NO_CLEAR_LOAD");
        s.no_pipeline_cache = env_set("NO_PIPELINE_CACHE");
        s.no_pipeline_prewarm = env_set("NO_PIPELINE_PREWARM");
        s.no_gpu_timestamps = env_set("NO_GPU_TIMESTAMPS");
        s.no_lookup_cache = env_set("NO_LOOKUP_CACHE");
        s.gpu_breadcrumbs = env_set("GPU_BREADCRUMBS");
        s.check_gpu_decode = env_set("CHECK_GPU_DECODE");
        s.trace_fb_textures = env_set("TRACE_FB_TEXTURES");
        const char* decode = env("GPU_DECODE");
        // Only the exact text 1 turns decoding on; GPU_DECODE=true does not. CHECK_GPU_DECODE asks
        // for it too.
        s.gpu_decode_wanted = s.check_gpu_decode || (decode != nullptr && std::strcmp(decode, "1") == 0);
        // Runs after the request so that a veto wins: GPU_DECODE=1 together with TRACE_GE ends up
        // false.
        for (const char* name : {"NO_DIRECT_VERTICES", "CHECK_DIRECT_VERTICES", "TRACE_GE", "TRACE_3D",
                                 "TRACE_SPRITES", "TRACE_LIGHTING", "TRACE_FB_TEXTURES"}) {
            if (env_set(name)) s.gpu_decode_wanted = false;
        }
        s.frames_in_flight = frames_in_flight_from(env("FRAMES_IN_FLIGHT"));
        s.test_device_lost = env_set("TEST_DEVICE_LOST");
        return s;
    }();
    return switches;
}

}  // namespace halvard::gpu
