#pragma once
// The pipeline list (metal_pipelines.txt): one key a line, "render …" or "depth …", as
// key_text writes them. It comes from the bundle, the environment and earlier runs, so every
// field is range-checked before it can reach a pipeline descriptor.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "game/metal/metal_render_state.h"

namespace skelda::gpu::metal_backend {

inline constexpr uint64_t pipeline_list_limit = 16u << 20;

struct PipelineList {
    std::vector<RenderKey> render;      // file order, duplicates kept
    std::vector<DepthStencilKey> depth;
    uint64_t not_read = 0;              // lines with a missing or out-of-range field, or of another record
};

// Reads the whole list's text.
PipelineList read_pipeline_list(std::string_view text);

// The list's text for these keys: the header, then every render key, then every depth key.
std::string pipeline_list_text(const std::set<RenderKey>& render, const std::set<DepthStencilKey>& depth);

}  // namespace skelda::gpu::metal_backend
