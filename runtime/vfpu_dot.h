#pragma once
// The VFPU dot product. Its arithmetic is not a plain float sum: by default
// (mode 0) the mantissa products are accumulated exactly in an integer and
// normalised once, truncating; the process-wide mode byte
// AllegrexContext::vfpu_dot_mode() set to 1 selects a fused multiply-add chain.
// The mode is read afresh at every dot product.

#include <cstdint>

namespace corvane {

// The dot product of the first n lanes of a and b. When n < 4 and a prefix made
// a lane at or beyond n non-zero (a NaN counts), all four lanes take part.
float vfpu_dot(const float a[4], const float b[4], unsigned n);

// The exact dot product of n <= 4 lanes: integer sum of the 48-bit mantissa
// products aligned to the largest exponent, keeping 27 bits each, normalised
// with truncation. Zero and denormal lanes contribute nothing; an infinity or
// NaN in any lane gives the plain sum of rounded products instead.
float vfpu_dot_exact(const float a[], const float b[], unsigned n);

// The game layer's one-time choice from SKELDA_VFPU_DOT at the first frame flip:
// a value that is set and not empty makes the mode 1 when it is exactly "ppsspp"
// and 0 otherwise; null or empty leaves the mode as it is.
void set_vfpu_dot_mode_from(const char* value);

// Whether dot products use the fused chain now (mode byte 1).
bool vfpu_dot_fused();

// The fused chain: a0 x b0 rounded, then fma of each further lane; +0.0 for n = 0.
float vfpu_dot_fused_chain(const float a[], const float b[], unsigned n);

// +0.0, then each rounded product added in lane order, each sum rounded.
float vfpu_dot_rounded_sum(const float a[], const float b[], unsigned n);

}  // namespace corvane
