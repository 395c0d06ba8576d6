#pragma once
// The PSP keeps its stencil in the frame buffer's alpha: which alpha a draw writes, whether
// that alpha is what the GE's stencil would leave (else the real stencil is copied into alpha
// later), and the stencil state of the pipeline key. Pure; reports of GE features that are not
// emulated are appended to a list for the caller to print.

#include <cstdint>
#include <string>
#include <vector>

#include "kit/gpu/draw_call.h"
#include "kit/gpu/vulkan/pipeline_key.h"

namespace halvard::gpu {

using Reports = std::vector<std::string>;

// The stencil reference as the format keeps it: 4444 the top nibble repeated, 5551 all or nothing.
uint32_t reduced_stencil_reference(uint32_t reference, uint32_t pixel_format);

// The stencil buffer holds the GE's stencil bits of a format (8888 all 8, 4444 4, 5551 1) in
// its top bits; the bits below are scratch.
uint32_t kept_stencil_bits(uint32_t pixel_format);
// The key's stencil values of a stencil-tested draw: the reference, compare mask and write mask
// on the kept bits.
uint32_t buffer_stencil_values(const DrawCall& call);
// A draw that increments or decrements a stencil of fewer than 8 bits is drawn after a prelude
// of the same fragments that writes nothing but the scratch bits: all set where it increments,
// clear where it decrements, so that the step carries into the kept bits and saturates as the
// GE's does. False (prelude untouched) when the draw needs none.
bool stencil_prelude_key(const PipelineKey& key, uint32_t pixel_format, PipelineKey& prelude);

// The alpha the draw's stencil pass operation writes, or -1 when alpha is left to the colour;
// stencil features that are not emulated are reported unless quiet.
int32_t stencil_alpha_value(const DrawCall& call, bool quiet, Reports* reports);

// Whether the alpha the draw writes equals what the GE stencil would leave.
bool alpha_follows_stencil(const DrawCall& call, bool depth_test, uint32_t depth_function);

// What the stencil and alpha step decided beyond the key.
struct AlphaChoice {
    int32_t forced = -1;    // the alpha the program writes, or -1
    float constant = 1.0f;  // the blend constants' alpha
    bool follows = true;    // the alpha follows the stencil
};

struct StencilContext {
    bool stencil_buffer = false;
    bool dual_source = false;
    bool no_stencil_alpha = false;  // SKELDA_NO_STENCIL_ALPHA
    bool no_dither = false;         // SKELDA_NO_DITHER: 16-bit targets drawn as 32-bit
    bool material = false;          // the material colour stands in for vertex colours
};

// Fills the key's colour mask, stencil state and values and alpha output (the blend fields
// must already be set).
AlphaChoice stencil_and_alpha(const DrawCall& call, const StencilContext& context, PipelineKey& key,
                              Reports* reports);

}  // namespace halvard::gpu
