// Reclaiming a frame slot's decoding check: its raw draws' GPU-decoded vertices against the CPU's.

#include <iostream>

#include "kit/gpu/vulkan/renderer_state.h"

namespace halvard::gpu {

void VulkanRenderer::Impl::compare_gpu_decode(uint32_t slot) {
    if (!check_gpu_decode || check_buffer.mapped == nullptr || slot >= frames.size()) return;
    std::vector<std::string> lines;
    compare_decoded(frames[slot].decode_capture, static_cast<const float*>(check_buffer.mapped),
                    kCheckBufferBytes / 16, decode_totals, frames_presented, lines);
    for (const std::string& line : lines) std::cout << line << '\n';
    if (!lines.empty()) std::cout.flush();
}

}  // namespace halvard::gpu
