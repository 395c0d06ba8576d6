#pragma once
// The draw programs as SPIR-V words, compiled from shaders/ when the library is built.

#include <cstdint>
#include <span>
#include <vector>

namespace halvard::gpu::spirv {

std::span<const uint32_t> vertex_program();        // CPU-decoded vertices
std::span<const uint32_t> decode_program();        // raw GE vertices
std::span<const uint32_t> decode_check_program();  // raw GE vertices, also writing check_out
std::span<const uint32_t> fragment_program();      // with the dual-source output (index 1)

// The fragment program for devices without dual-source blending: the output decorated
// Index 1 gets Index 0 and Location 1.
std::vector<uint32_t> patch_second_output(std::span<const uint32_t> words);

}  // namespace halvard::gpu::spirv
