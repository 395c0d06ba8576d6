/*
 * Embeds four SPIR-V programs as constant arrays and hands them out as spans over that static
 * storage, so callers have nothing to free. patch_second_output edits a copy of such words. It
 * walks the instructions twice, first to collect ids and then to move their locations.
 */
#include "kit/gpu/vulkan/spirv_programs.h"

namespace halvard::gpu::spirv {

namespace {
const uint32_t kVertex[] = {
#include "draw_vert.inc"
};
const uint32_t kDecode[] = {
#include "decode_vert.inc"
};
const uint32_t kDecodeCheck[] = {
#include "decode_check_vert.inc"
};
const uint32_t kFragment[] = {
#include "draw_frag.inc"
};

constexpr uint32_t kOpDecorate = 71;
constexpr uint32_t kDecorationLocation = 30;
constexpr uint32_t kDecorationIndex = 32;
constexpr size_t kHeaderWords = 5;
}  // namespace

std::span<const uint32_t> vertex_program() { return kVertex; }
std::span<const uint32_t> decode_program() { return kDecode; }
std::span<const uint32_t> decode_check_program() { return kDecodeCheck; }
std::span<const uint32_t> fragment_program() { return kFragment; }

std::vector<uint32_t> patch_second_output(std::span<const uint32_t> words) {
    std::vector<uint32_t> out(words.begin(), words.end());
    // Ids are gathered in a pass of their own because an id's Location decoration may come before
    // its Index decoration.
    std::vector<uint32_t> second;  // ids decorated Index 1
    for (size_t at = kHeaderWords; at < out.size();) {
        const uint32_t count = out[at] >> 16;
        // A zero count would loop forever and an overlong one would read past the end, so the walk
        // stops there.
        if (count == 0 || at + count > out.size()) break;
        if ((out[at] & 0xFFFF) == kOpDecorate && count >= 4 && out[at + 2] == kDecorationIndex && out[at + 3] == 1) {
            out[at + 3] = 0;
            second.push_back(out[at + 1]);
        }
        at += count;
    }
    for (size_t at = kHeaderWords; at < out.size();) {
        const uint32_t count = out[at] >> 16;
        if (count == 0 || at + count > out.size()) break;
        if ((out[at] & 0xFFFF) == kOpDecorate && count >= 4 && out[at + 2] == kDecorationLocation) {
            for (uint32_t id : second) {
                if (out[at + 1] == id) out[at + 3] = 1;
            }
        }
        at += count;
    }
    return out;
}

}  // namespace halvard::gpu::spirv
