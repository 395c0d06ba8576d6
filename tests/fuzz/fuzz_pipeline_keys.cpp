// deps: halvard_vulkan
// Arbitrary bytes as pipeline_keys.bin: the reader accepts only whole files of the right
// header and length, at most 4096 records, every key inside its fields' ranges, and reads
// nothing past the data.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kit/gpu/vulkan/pipeline_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvard::gpu;
    // A copy of exactly the input's size, so that ASan sees any read past its end.
    const std::vector<uint8_t> file(data, data + size);
    std::vector<PipelineKey> keys;
    const bool accepted = decode_pipeline_keys(std::span<const uint8_t>(file.data(), file.size()), keys);
    if (!accepted) {
        if (!keys.empty()) std::abort();
        return 0;
    }
    if (keys.size() > kPipelineKeysMax || size != 16 + keys.size() * kPipelineKeyWords * 4) std::abort();
    for (const PipelineKey& k : keys) {
        if (k.blend_enable > 1 || k.depth_test > 1 || k.depth_write > 1 || k.cull > 1 || k.cull_clockwise > 1 ||
            k.alpha_test > 1 || k.raw_vertices > 1 || k.depth_clamp > 1 || k.dither > 1) {
            std::abort();
        }
        if (k.colour_mask > 0xF || k.alpha_output > 4 || k.stencil_state > 0x1FFF || k.stencil_values > 0xFFFFFF ||
            k.colour_test > 7 || k.colour_reference > 0xFFFFFF || k.colour_test_mask > 0xFFFFFF ||
            k.sixteen_bit > 3 || k.fixed_source > 0xFFFFFF || k.fixed_destination > 0xFFFFFF) {
            std::abort();
        }
    }
    // What was read writes back to a file that reads as the same keys.
    std::vector<PipelineKey> again;
    if (!decode_pipeline_keys(encode_pipeline_keys(keys), again) || again.size() != keys.size()) std::abort();
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!(again[i] == keys[i])) std::abort();
    }
    return 0;
}
