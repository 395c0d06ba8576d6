// deps: skelda_game_metal
// Arbitrary bytes as a pipeline list: every key read is in range, and its text reads back as
// the same key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "game/metal/metal_backend.h"
#include "game/metal/metal_pipeline_list.h"

namespace mb = skelda::gpu::metal_backend;

// Nothing here catches an exception, so malformed text has to come back as a list, possibly an
// empty one, and never as a throw.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const mb::PipelineList list = mb::read_pipeline_list(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& k : list.render) {
        // Bounds are inclusive: a source of 18 passes, 19 aborts.
        if (k.blend > 1 || k.source > 18 || k.destination > 18 || k.alpha_destination > 18 || k.operation > 4 ||
            k.write_mask > 15 || k.dual_source > 1 || k.textured > 1 || k.alpha_test > 1 || k.color_test > 1 ||
            k.sixteen > 1)
            std::abort();
        // Only a key already in range is written out and read again. The size test comes first, so
        // element 0 is touched only when exactly one key came back.
        const auto back = mb::read_pipeline_list(mb::key_text(k));
        if (back.render.size() != 1 || !(back.render[0] == k)) std::abort();
    }
    for (const auto& k : list.depth) {
        if (k.compare > 7 || k.write > 1 || k.stencil > 1 || k.function > 7 || k.fail > 7 || k.depth_fail > 7 ||
            k.pass > 7)
            std::abort();
        // The same round trip for depth keys, looked up in the depth list of the result.
        const auto back = mb::read_pipeline_list(mb::key_text(k));
        if (back.depth.size() != 1 || !(back.depth[0] == k)) std::abort();
    }
    return 0;
}
